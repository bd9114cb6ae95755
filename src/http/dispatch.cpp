#include "http/dispatch.hpp"

#include <exception>
#include <string>

#include "http/failure_log.hpp"

namespace onesite::http {

boost::asio::awaitable<bool> dispatch(Handler& handler, ResponseWriter& w, BodyReader& body, Request& r,
                                      RequestOrigin origin, boost::asio::cancellation_signal& cancel) {
  r.body = &body;
  r.remoteAddr = &origin.remote;
  r.tls = origin.tls;
  r.cancelled = cancel.slot();
  bool failed = false;
  std::string what;
  try {
    co_await handler.serve(w, r);
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
  } catch (...) {
    failed = true;
    what = "unknown failure";
  }
  cancel.slot().clear();
  if (failed) logHandlerFailure(origin.remote.text(), what, origin.layer);
  co_return !failed;
}

}  // namespace onesite::http

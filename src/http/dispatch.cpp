/*
 * Wraps one handler call: the request is first bound to its connection's data, and whatever
 * escapes the handler becomes a log line and a false result.
 */
#include "http/dispatch.hpp"

#include <exception>
#include <string>

#include "http/failure_log.hpp"

namespace onesite::http {

void beginDispatch(BodyReader& body, Request& r, RequestOrigin origin, boost::asio::cancellation_signal& cancel) {
  r.body = &body;
  // Though origin is a by-value copy, remote is a reference inside it, so this address stays valid
  // after the call returns.
  r.remoteAddr = &origin.remote;
  r.tls = origin.tls;
  r.cancelled = cancel.slot();
}

bool endDispatch(RequestOrigin origin, boost::asio::cancellation_signal& cancel, std::exception_ptr failure) {
  // Cleared on success and failure alike, so a later emit on the signal reaches nothing this
  // request installed.
  cancel.slot().clear();
  if (!failure) return true;
  std::string what;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  logHandlerFailure(origin.remote.text(), what, origin.layer);
  return false;
}

boost::asio::awaitable<bool> dispatch(Handler& handler, ResponseWriter& w, BodyReader& body, Request& r,
                                      RequestOrigin origin, boost::asio::cancellation_signal& cancel) {
  beginDispatch(body, r, origin, cancel);
  std::exception_ptr failure;
  try {
    co_await handler.serve(w, r);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return endDispatch(origin, cancel, failure);
}

}  // namespace onesite::http

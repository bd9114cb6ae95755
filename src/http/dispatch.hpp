#pragma once
// Hands a request to the handler, for both protocols.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <string_view>

#include "base/net_text.hpp"
#include "http/handler.hpp"

namespace onesite::http {

// What a request carries from its connection rather than from its head.
struct RequestOrigin {
  const PeerAddress& remote;  // formatted only if asked for
  const TlsState* tls;        // null on the plain endpoint
  std::string_view layer;     // "http" or "http2", for the log line of a failure
};

// Completes `r` with its body, its origin and its cancellation slot and runs
// the handler. A failure escaping the handler is logged, with the call stack,
// and reported as false: the caller ends the exchange without a reply.
boost::asio::awaitable<bool> dispatch(Handler& handler, ResponseWriter& w, BodyReader& body, Request& r,
                                      RequestOrigin origin, boost::asio::cancellation_signal& cancel);

// dispatch in two steps around the handler, for a caller that awaits the
// handler in its own coroutine instead of in one more: beginDispatch
// completes `r`; endDispatch, given what escaped the handler (null when
// nothing did), clears the cancellation slot and logs the failure, and
// returns whether the handler succeeded.
void beginDispatch(BodyReader& body, Request& r, RequestOrigin origin, boost::asio::cancellation_signal& cancel);
bool endDispatch(RequestOrigin origin, boost::asio::cancellation_signal& cancel, std::exception_ptr failure);

}  // namespace onesite::http

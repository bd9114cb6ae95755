#pragma once
// Hands a request to the handler, for both protocols.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

}  // namespace onesite::http

#pragma once
// An HTTP/2 connection on the secure endpoint: the frame loop, streams and
// flow control, with each request's handler running as a task of its own.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/handler.hpp"
#include "http/transport.hpp"

namespace onesite::http {

// Serves the connection until it ends; the caller closes the transport
// afterwards. T: the TLS stream of the HTTPS endpoint, or an
// in-memory one in tests. remoteAddr must stay valid while it runs.
template <H2Transport T>
boost::asio::awaitable<void> serveHttp2(T& transport, Handler& handler, std::string_view remoteAddr,
                                        const TlsState* tls);

}  // namespace onesite::http

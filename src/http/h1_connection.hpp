#pragma once
// The HTTP/1.x request loop of one connection: reads heads, calls the
// handler, frames responses, and decides whether the connection carries
// another request.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "http/handler.hpp"

namespace onesite::http {

// Transport: TcpTransport, or the TLS stream of the HTTPS endpoint.
// remoteAddr must stay valid while the connection is served.
template <class Transport>
boost::asio::awaitable<void> serveHttp1(Transport& transport, Handler& handler, std::string_view remoteAddr,
                                        const TlsState* tls);

}  // namespace onesite::http

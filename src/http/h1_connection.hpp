#pragma once
// The HTTP/1.x request loop of one connection: reads heads, calls the
// handler, frames responses, and decides whether the connection carries
// another request.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "http/handler.hpp"
#include "http/transport.hpp"

namespace onesite::http {

// What a connection keeps while it waits for the client outside any task:
// whether it has served a request, whether that was a POST, and the bytes of
// the next request received so far (a few; a longer head waits in its task).
struct H1Pause {
  bool served = false;
  bool afterPost = false;
  std::string held;
};

enum class H1Turn : std::uint8_t {
  closed,   // the connection is done and closed
  waiting,  // it needs more bytes: call again once the socket is readable
};

// Serves requests for as long as their bytes are at hand. T:
// TcpTransport, or the TLS stream of the HTTPS endpoint. remoteAddr must
// stay valid while the connection is served.
template <H1Transport T>
boost::asio::awaitable<H1Turn> serveHttp1Turn(T& transport, Handler& handler, std::string_view remoteAddr,
                                              const TlsState* tls, H1Pause& pause);

// The whole connection in one task, which waits for the socket between turns.
template <H1Transport T>
boost::asio::awaitable<void> serveHttp1(T& transport, Handler& handler, std::string_view remoteAddr,
                                        const TlsState* tls);

}  // namespace onesite::http

/*
 * Instantiates the request loop for TcpTransport, so callers link against it without including the
 * template's definition.
 */
#include "http/h1_connection_impl.hpp"
#include "http/tcp_transport.hpp"

namespace onesite::http {

template asio::awaitable<H1Turn> serveHttp1Turn<TcpTransport>(TcpTransport&, Handler&, const PeerAddress&,
                                                              const TlsState*, H1Pause&);

}  // namespace onesite::http

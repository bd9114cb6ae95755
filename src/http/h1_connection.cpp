#include "http/h1_connection_impl.hpp"
#include "http/tcp_transport.hpp"

namespace onesite::http {

template asio::awaitable<void> serveHttp1<TcpTransport>(TcpTransport&, Handler&, std::string_view, const TlsState*);

}  // namespace onesite::http

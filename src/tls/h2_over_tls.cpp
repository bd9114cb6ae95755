// The HTTP/2 connection task over TLS. Instantiated here rather than in the
// HTTP layer, which knows nothing of TLS.
#include "http/h2_connection_impl.hpp"
#include "tls/tls_transport.hpp"

namespace onesite::http {

template asio::awaitable<void> serveHttp2<tls::TlsTransport>(tls::TlsTransport&, Handler&, std::string_view,
                                                             const TlsState*);

}  // namespace onesite::http

// The HTTP/2 connection task over TLS. Instantiated here rather than in the
// HTTP layer, which knows nothing of TLS.
#include "http/h2_connection_impl.hpp"
#include "tls/tls_transport.hpp"

namespace onesite::http {

template asio::awaitable<H2Turn> serveHttp2Turn<tls::TlsTransport>(tls::TlsTransport&, Handler&, std::string_view,
                                                                   const TlsState*, h2::ParkedSession&);

}  // namespace onesite::http

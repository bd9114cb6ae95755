// The HTTP/1.x connection task over TLS. Instantiated here rather than in the
// HTTP layer, which knows nothing of TLS.
#include "http/h1_connection_impl.hpp"
#include "http/tls_state.hpp"
#include "tls/tls_transport.hpp"

namespace onesite::http {

template asio::awaitable<H1Turn> serveHttp1Turn<tls::TlsTransport>(tls::TlsTransport&, Handler&,
                                                                   const PeerAddress&,
                                                                   const TlsState*, H1Pause&);

}  // namespace onesite::http

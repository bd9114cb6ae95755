#pragma once
// An HTTP/2 connection on the secure endpoint: the frame loop, streams and
// flow control, with each request's handler running as a task of its own.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "http/h2_parked.hpp"
#include "http/handler.hpp"
#include "http/transport.hpp"

namespace onesite::http {

enum class H2Turn : std::uint8_t {
  closed,   // the connection is done; the caller closes the transport
  waiting,  // it went quiet and parked: call again once the socket is readable
};

// Serves the connection while it is busy. Once it has stayed quiet for a
// while (h2_idle_sweep.hpp) its tasks end, what the client relies on goes
// into `parked` (h2_parked.hpp) and it returns `waiting`; the next call with
// that state takes the connection up where it left off. T: the TLS stream of
// the HTTPS endpoint, or an in-memory one in tests. remoteAddr must stay
// valid while it runs.
template <H2Transport T>
boost::asio::awaitable<H2Turn> serveHttp2Turn(T& transport, Handler& handler, std::string_view remoteAddr,
                                              const TlsState* tls, h2::ParkedSession& parked);

// The whole connection in one task, which waits for the transport while the
// connection is parked; the caller closes the transport afterwards.
template <H2Transport T>
boost::asio::awaitable<void> serveHttp2(T& transport, Handler& handler, std::string_view remoteAddr,
                                        const TlsState* tls);

}  // namespace onesite::http

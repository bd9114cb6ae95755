#include "tls/https_endpoint.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "base/log.hpp"
#include "base/net_text.hpp"
#include "http/h1_connection.hpp"
#include "http/h2_connection.hpp"
#include "http/listener.hpp"
#include "http/open_connections.hpp"
#include "http/park.hpp"
#include "tls/policy.hpp"
#include "tls/tls_transport.hpp"

namespace onesite::tls {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool speaksHttp1(std::string_view alpn) { return alpn.empty() || alpn == kAlpnHttp11 || alpn == "http/1.0"; }

// A connection of this endpoint. While it waits for the client (in the
// middle of its hello, between HTTP/1.x requests, or on an HTTP/2
// connection that went quiet) it is only this object (park.hpp); a task runs
// it while bytes are at hand.
struct SecureConnection {
  SecureConnection(http::ConnectionSocket socket, http::Handler& h, TlsContext& tls,
                   const asio::ip::tcp::endpoint& peer)
      : transport(std::move(socket), tls, peer), handler(h) {}

  http::ConnectionSocket& socket() { return transport.socket(); }

  TlsTransport transport;
  http::Handler& handler;
  bool established = false;
  http::H1Pause pause;
  http::h2::ParkedSession h2;  // HTTP/2's state while parked
  http::OpenConnection counted;
};

// The bottom frame of its own thread of execution (park.hpp), so it lets no
// exception out: one that comes drops the connection, which closes with the
// object.
http::TurnThread secureTurn(std::unique_ptr<SecureConnection> c) {
  try {
    TlsTransport& transport = c->transport;
    transport.budget().renew();
    const PeerAddress remote(transport.peer());
    if (!c->established) {
      std::string reason;
      switch (co_await transport.handshakeTurn(reason)) {
        case TlsTransport::HandshakeTurn::waiting:
          http::park<SecureConnection, &secureTurn>(std::move(c));
          co_return;
        case TlsTransport::HandshakeTurn::failed:
          // Closed without a close_notify: the last thing the client got is
          // the alert the handshake sent, if any.
          logLine("http: TLS handshake error from " + std::string(remote.text()) + ": " + reason);
          co_return;
        case TlsTransport::HandshakeTurn::established:
          c->established = true;
          break;
      }
      // "acme-tls/1" (a validation probe) and anything else end here at
      // once, with a close_notify.
      const std::string_view alpn = transport.state().alpn;
      if (alpn != kAlpnH2 && !speaksHttp1(alpn)) {
        co_await transport.finish();
        co_return;
      }
    }
    if (transport.state().alpn == kAlpnH2) {
      if (co_await http::serveHttp2Turn(transport, c->handler, remote.text(), &transport.state(), c->h2) ==
          http::H2Turn::waiting) {
        http::park<SecureConnection, &secureTurn>(std::move(c));
        co_return;
      }
      co_await transport.finish();
      co_return;
    }
    http::H1Turn turn = http::H1Turn::closed;
    try {
      turn = co_await http::serveHttp1Turn(transport, c->handler, remote, &transport.state(), c->pause);
    } catch (const std::exception&) {
      transport.close();
    }
    if (turn == http::H1Turn::waiting) {
      http::park<SecureConnection, &secureTurn>(std::move(c));
      co_return;
    }
    co_await transport.finish();
  } catch (...) {
  }
}

// A connection that has not sent a byte yet holds only its socket and
// address: the TLS state comes with the first byte.
struct SilentConnection {
  SilentConnection(http::ConnectionSocket s, http::Handler& h, TlsContext& t, const asio::ip::tcp::endpoint& p)
      : socket_(std::move(s)), handler(h), tls(t), peer(p) {}

  http::ConnectionSocket& socket() { return socket_; }

  http::ConnectionSocket socket_;
  http::Handler& handler;
  TlsContext& tls;
  asio::ip::tcp::endpoint peer;
  http::OpenConnection counted;
};

// Not a coroutine: the connection's first turn runs in secureTurn's frame,
// over the object that takes this one's place.
http::TurnThread firstTurn(std::unique_ptr<SilentConnection> s) {
  auto c = std::make_unique<SecureConnection>(std::move(s->socket_), s->handler, s->tls, s->peer);
  s.reset();
  return secureTurn(std::move(c));
}

}  // namespace

asio::awaitable<Failure> serveSecure(http::IoPool& pool, std::string_view addr, http::Handler& handler,
                                     TlsContext& tls) {
  http::ConnectionStarter start = [&handler, &tls](http::ConnectionSocket socket, const asio::ip::tcp::endpoint& peer) {
    auto c = std::make_unique<SilentConnection>(std::move(socket), handler, tls, peer);
    http::parkNew<SilentConnection, &firstTurn>(std::move(c));
  };
  // Named before it is awaited: GCC 12 destroys a by-value argument built
  // inside a co_await expression twice.
  auto serving = http::serveEndpoint(addr, pool, std::move(start));
  co_return co_await std::move(serving);
}

}  // namespace onesite::tls

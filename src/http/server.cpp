#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/h1_connection.hpp"
#include "http/listener.hpp"
#include "base/net_text.hpp"
#include "http/open_connections.hpp"
#include "http/park.hpp"
#include "http/tcp_transport.hpp"

namespace onesite::http {

namespace asio = boost::asio;

namespace {

// A plain connection. While it waits for the client it is only this object
// (park.hpp); a task runs it while bytes are at hand.
struct PlainConnection {
  PlainConnection(ConnectionSocket socket, Handler& h, const asio::ip::tcp::endpoint& p)
      : transport(std::move(socket)), handler(h), peer(p) {}

  ConnectionSocket& socket() { return transport.socket(); }

  TcpTransport transport;
  Handler& handler;
  asio::ip::tcp::endpoint peer;
  H1Pause pause;
  // Holds nothing: it takes no room in the object.
  [[no_unique_address]] OpenConnection counted;
};

// The bottom frame of its own thread of execution (park.hpp), so it lets no
// exception out.
TurnThread plainTurn(std::unique_ptr<PlainConnection> c) {
  c->transport.budget().renew();
  const PeerAddress remote(c->peer);
  H1Turn turn = H1Turn::closed;
  try {
    turn = co_await serveHttp1Turn(c->transport, c->handler, remote, nullptr, c->pause);
  } catch (...) {
    c->transport.close();
  }
  if (turn == H1Turn::waiting) park<PlainConnection, &plainTurn>(std::move(c));
}

}  // namespace

asio::awaitable<Failure> servePlain(IoPool& pool, std::string_view addr, Handler& handler) {
  ConnectionStarter start = [&handler](ConnectionSocket socket, const asio::ip::tcp::endpoint& peer) {
    auto c = std::make_unique<PlainConnection>(std::move(socket), handler, peer);
    parkNew<PlainConnection, &plainTurn>(std::move(c));
  };
  // Named before it is awaited: GCC 12 destroys a by-value argument built
  // inside a co_await expression twice.
  auto serving = serveEndpoint(addr, pool, std::move(start));
  co_return co_await std::move(serving);
}

}  // namespace onesite::http

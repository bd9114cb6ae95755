#include "tls/https_endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/log.hpp"
#include "http/h1_connection.hpp"
#include "http/h2_connection.hpp"
#include "http/listener.hpp"
#include "tls/policy.hpp"
#include "tls/tls_transport.hpp"

namespace onesite::tls {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool speaksHttp1(std::string_view alpn) { return alpn.empty() || alpn == kAlpnHttp11 || alpn == "http/1.0"; }

asio::awaitable<void> secureConnection(asio::ip::tcp::socket socket, http::Handler& handler, TlsContext& tls) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : http::formatRemote(peer);
  TlsTransport transport(std::move(socket), tls);
  std::string reason;
  if (!co_await transport.handshake(reason)) {
    // Closed without a close_notify: the last thing the client got is the
    // alert the handshake sent, if any.
    logLine("http: TLS handshake error from " + remote + ": " + reason);
    co_return;
  }
  const http::TlsState& state = transport.state();
  if (state.alpn == kAlpnH2) co_await http::serveHttp2(transport, handler, remote, &state);
  else if (speaksHttp1(state.alpn)) co_await http::serveHttp1(transport, handler, remote, &state);
  // "acme-tls/1" (a validation probe) and anything else end here at once,
  // with a close_notify.
  co_await transport.finish();
}

}  // namespace

asio::awaitable<error_code> serveSecure(http::IoPool& pool, std::string_view addr, http::Handler& handler,
                                        TlsContext& tls, std::string& what) {
  asio::ip::tcp::acceptor acceptor(pool.context(0));
  if (error_code ec = http::openListener(addr, acceptor, what)) co_return ec;
  http::ConnectionStarter start = [&handler, &tls](asio::ip::tcp::socket socket) {
    auto ex = socket.get_executor();
    asio::co_spawn(ex, secureConnection(std::move(socket), handler, tls), asio::detached);
  };
  // Named before it is awaited: GCC 12 destroys a by-value argument built
  // inside a co_await expression twice.
  auto serving = http::acceptLoop(acceptor, pool, std::move(start), what);
  co_return co_await std::move(serving);
}

}  // namespace onesite::tls

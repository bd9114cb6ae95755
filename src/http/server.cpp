#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/h1_connection_impl.hpp"
#include "http/listener.hpp"
#include "http/tcp_transport.hpp"

namespace onesite::http {

namespace asio = boost::asio;

namespace {
asio::awaitable<void> plainConnection(asio::ip::tcp::socket socket, Handler& handler) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote;
  if (!ec) remote = formatRemote(peer);
  TcpTransport transport(std::move(socket));
  // The connection lives in this frame rather than one more nested below it:
  // an idle keep-alive connection costs the frames it is suspended in.
  h1detail::H1Conn<TcpTransport> conn(transport, handler, remote, nullptr);
  try {
    co_await conn.run();
  } catch (const std::exception&) {
    transport.close();
  }
}
}  // namespace

asio::awaitable<error_code> servePlain(IoPool& pool, std::string_view addr, Handler& handler, std::string& what) {
  asio::ip::tcp::acceptor acceptor(pool.context(0));
  if (error_code ec = openListener(addr, acceptor, what)) co_return ec;
  co_return co_await acceptLoop(
      acceptor, pool,
      [&handler](asio::ip::tcp::socket socket) {
        auto ex = socket.get_executor();
        asio::co_spawn(ex, plainConnection(std::move(socket), handler), asio::detached);
      },
      what);
}

}  // namespace onesite::http

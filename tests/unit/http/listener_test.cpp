#include "http/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "http/connection_socket.hpp"
#include "http/park.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace onesite::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the server saw of one accepted connection, read from inside its first
// turn: the socket's options as the kernel reports them, and its first bytes.
struct Seen {
  int noDelay = -1, keepAlive = -1, keepIdle = -1, keepInterval = -1, keepCount = -1, inputHints = -1;
  bool nonBlocking = false, closeOnExec = false;
  std::string peer, firstBytes;
};

int option(int fd, int level, int name) {
  int v = -1;
  socklen_t size = sizeof v;
  return ::getsockopt(fd, level, name, &v, &size) == 0 ? v : -2;
}

struct Accepted {
  Accepted(ConnectionSocket s, const asio::ip::tcp::endpoint& p, std::vector<Seen>& out)
      : socket_(std::move(s)), peer(p), seen(out) {}
  ConnectionSocket& socket() { return socket_; }
  ConnectionSocket socket_;
  asio::ip::tcp::endpoint peer;
  std::vector<Seen>& seen;
};

asio::awaitable<void> recordFirstTurn(std::unique_ptr<Accepted> c) {
  const int fd = c->socket().native_handle();
  Seen s;
  s.noDelay = option(fd, IPPROTO_TCP, TCP_NODELAY);
  s.keepAlive = option(fd, SOL_SOCKET, SO_KEEPALIVE);
  s.keepIdle = option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  s.keepInterval = option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  s.keepCount = option(fd, IPPROTO_TCP, TCP_KEEPCNT);
  s.inputHints = option(fd, IPPROTO_TCP, TCP_INQ);
  s.nonBlocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  s.closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  s.peer = c->peer.address().to_string() + " " + std::to_string(c->peer.port());
  char buf[64];
  const ssize_t n = receiveInput(c->socket(), buf, sizeof buf);
  if (n > 0) s.firstBytes.assign(buf, static_cast<std::size_t>(n));
  c->seen.push_back(std::move(s));
  co_return;
}

enum class Client { tcp4, tcp6, mptcp4 };
enum class Sends { beforeTheAccept, afterTheAccept };

struct Case {
  const char* name;
  Client client;
  Sends sends;
};

const Case kCases[] = {
    {"IPv4 client whose bytes wait in the socket before it is accepted", Client::tcp4, Sends::beforeTheAccept},
    {"IPv4 client that sends once it is accepted", Client::tcp4, Sends::afterTheAccept},
    {"IPv6 client", Client::tcp6, Sends::beforeTheAccept},
    {"Multipath TCP client", Client::mptcp4, Sends::beforeTheAccept},
};

// Runs every case against one listener of openListener, on the calling
// thread, and checks what each connection's first turn saw.
void checkAcceptedSockets() {
  Result<ListeningSocket> opened = openListener(":0");
  ASSERT_TRUE(opened) << opened.error().text;
  sockaddr_in6 bound{};
  socklen_t boundSize = sizeof bound;
  ASSERT_EQ(::getsockname(opened->fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundSize), 0);
  const std::uint16_t port = ntohs(bound.sin6_port);  // the port sits at the same offset for IPv4
  const bool dualStack = opened->protocol == asio::ip::tcp::v6();

  IoPool pool(1);
  asio::io_context& ctx = pool.context(0);
  std::vector<Seen> seen;
  ConnectionStarter start = [&seen](ConnectionSocket socket, const asio::ip::tcp::endpoint& peer) {
    parkNew<Accepted, &recordFirstTurn>(std::make_unique<Accepted>(std::move(socket), peer, seen));
  };
  std::optional<Failure> ended;
  asio::co_spawn(ctx, serveListener(std::move(*opened), pool, std::move(start)),
                 [&](std::exception_ptr, Failure f) { ended = std::move(f); });
  auto runUntil = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < until) ctx.run_one_for(10ms);
  };

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool v6 = c.client == Client::tcp6;
    if (v6 && !dualStack) continue;
    UniqueFd client(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, c.client == Client::mptcp4 ? IPPROTO_MPTCP : 0));
    if (!client && c.client == Client::mptcp4) continue;  // a kernel without Multipath TCP
    ASSERT_TRUE(client);
    sockaddr_storage to{};
    socklen_t toSize;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      toSize = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      toSize = sizeof *a;
    }
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), toSize), 0) << std::strerror(errno);
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &fromSize), 0);
    const std::uint16_t fromPort = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
    std::string expectedPeer = v6 ? "::1" : dualStack ? "::ffff:127.0.0.1" : "127.0.0.1";
    expectedPeer += " " + std::to_string(fromPort);

    const std::string hello = "GET / HTTP/1.1\r\n";
    const std::size_t before = seen.size();
    if (c.sends == Sends::beforeTheAccept) {
      ASSERT_EQ(::send(client.get(), hello.data(), hello.size(), 0), ssize_t(hello.size()));
    } else {
      // Accepted and parked, with nothing to read yet.
      ctx.restart();
      ctx.run_for(50ms);
      ASSERT_EQ(seen.size(), before);
      ASSERT_EQ(::send(client.get(), hello.data(), hello.size(), 0), ssize_t(hello.size()));
    }
    ctx.restart();
    runUntil([&] { return seen.size() > before; });
    ASSERT_EQ(seen.size(), before + 1) << "the first turn never ran";
    const Seen& s = seen.back();
    EXPECT_EQ(s.firstBytes, hello);
    EXPECT_EQ(s.peer, expectedPeer);
    EXPECT_TRUE(s.nonBlocking);
    EXPECT_TRUE(s.closeOnExec);
    EXPECT_EQ(s.noDelay, 1);
    EXPECT_EQ(s.keepAlive, 1);
    EXPECT_EQ(s.keepIdle, 15);
    EXPECT_EQ(s.keepInterval, 15);
    EXPECT_EQ(s.keepCount, 9);
    if (!kEventLoopOnIoUring) {
      EXPECT_EQ(s.inputHints, 1);
    }
  }
  EXPECT_FALSE(ended) << ended->text;
  pool.stop();
}

// Linux copies a listening socket's options to the sockets it accepts, but
// not each one to every kind of connection (a Multipath TCP listener's input
// hints do not reach a connection that fell back to plain TCP): whatever the
// listener turns out to be, every accepted socket carries them all, is
// non-blocking and close-on-exec, comes with the client's address, and its
// first wait sees bytes that came before the accept as well as after it.
TEST(ListenerTest, AcceptedSocketsCarryTheServersOptions) {
  SCOPED_TRACE("this network namespace");
  checkAcceptedSockets();
}

// The same with a plain TCP listener, in a network namespace of its own
// where Multipath TCP is off (when the test may make one).
TEST(ListenerTest, AcceptedSocketsOfAPlainTcpListenerCarryTheServersOptions) {
  bool ran = false;
  std::string skipped;
  std::thread apart([&] {
    // A network namespace belongs to the thread that made it.
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP;
    if (!s || ::ioctl(s.get(), SIOCSIFFLAGS, &lo) != 0) {
      skipped = "loopback stays down";
      return;
    }
    {
      // /proc/sys/net follows the network namespace of the thread that opens it.
      std::ofstream mptcp("/proc/sys/net/mptcp/enabled");
      if (mptcp) mptcp << "0\n";
    }
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP));
    if (probe) {
      skipped = "Multipath TCP stays on";
      return;
    }
    checkAcceptedSockets();
    ran = true;
  });
  apart.join();
  if (!ran && !skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace onesite::http

#include "http/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "base/net_text.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace onesite::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code sysError(int e) { return error_code(e, boost::system::system_category()); }

bool kernelAtLeast(int major, int minor) {
  utsname u{};
  if (uname(&u) != 0) return false;
  int ma = 0, mi = 0;
  if (std::sscanf(u.release, "%d.%d", &ma, &mi) != 2) return false;
  return ma > major || (ma == major && mi >= minor);
}

bool v4MappedWorks() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  int off = 0;
  bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  ::close(fd);
  return ok;
}

// One attempt: socket, options, bind, listen. Returns the fd or -1 with
// `step` naming what failed.
int tryListen(int family, int protocol, std::uint16_t port, const char*& step, int& err) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) {
    step = "socket";
    err = errno;
    return -1;
  }
  int one = 1, zero = 0;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    step = "bind";
    err = errno;
    ::close(fd);
    return -1;
  }
  if (::listen(fd, listenBacklog()) != 0) {
    step = "listen";
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool transientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string acceptErrorText(asio::ip::tcp::acceptor& acceptor, const error_code& ec) {
  error_code ignored;
  auto local = acceptor.local_endpoint(ignored);
  std::string where = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  return "accept tcp " + where + ":" + std::to_string(local.port()) + ": accept4: " + errorText(ec);
}

}  // namespace

int listenBacklog() {
  long n = 0;
  std::ifstream f("/proc/sys/net/core/somaxconn");
  if (!(f >> n) || n <= 0) return 128;
  if (n > 65535 && !kernelAtLeast(4, 1)) n = 65535;
  if (n > 0x7fffffff) n = 0x7fffffff;
  return static_cast<int>(n);
}

Result<> openListener(std::string_view addr, asio::ip::tcp::acceptor& acceptor) {
  std::string_view portText = addr.substr(addr.rfind(':') + 1);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc{} || p != portText.data() + portText.size() || port > 65535) {
    return Failure{sysError(EINVAL), "listen tcp " + std::string(addr) + ": invalid port"};
  }
  int family = v4MappedWorks() ? AF_INET6 : AF_INET;
  const char* step = "";
  int err = 0;
  auto attempt = [&] {
    int fd = tryListen(family, IPPROTO_MPTCP, static_cast<std::uint16_t>(port), step, err);
    if (fd < 0) fd = tryListen(family, IPPROTO_TCP, static_cast<std::uint16_t>(port), step, err);
    return fd;
  };
  int fd = attempt();
  // On io_uring, the kernel tears down the ring of a process that died after
  // the process is gone, and its listening sockets stay bound until then (a
  // few milliseconds): a server started at once in its place waits for the
  // port for a while before it calls it busy.
  if constexpr (kEventLoopOnIoUring) {
    using namespace std::chrono_literals;
    auto until = std::chrono::steady_clock::now() + 1s;
    while (fd < 0 && err == EADDRINUSE && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      fd = attempt();
    }
  }
  if (fd < 0) {
    error_code ec = sysError(err);
    return Failure{ec, "listen tcp " + std::string(addr) + ": " + step + ": " + errorText(ec)};
  }
  error_code ec;
  acceptor.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Failure{ec, "listen tcp " + std::string(addr) + ": " + errorText(ec)};
  }
  return {};
}

void tuneAcceptedSocket(int fd) {
  int one = 1, idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

namespace {

asio::awaitable<Failure> acceptLoop(asio::ip::tcp::acceptor& acceptor, IoPool& pool, ConnectionStarter start) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    error_code ec;
    // The socket belongs to its connection's context from the start, but is
    // registered from this thread: the state the event loop keeps for it
    // lasts as long as the process and so lies among the accept thread's
    // allocations, not among the connections' memory, which it would keep
    // from going back to the system.
    ConnectionSocket socket =
        co_await acceptor.async_accept(pool.next(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      delay = 0ms;
      tuneAcceptedSocket(socket.native_handle());
      auto ex = socket.get_executor();
      asio::post(ex, asio::bind_allocator(HandOverAllocator<void>{}, [start, socket = std::move(socket)]() mutable {
                   start(std::move(socket));
                 }));
      continue;
    }
    if (ec == asio::error::connection_aborted) continue;
    if (transientAcceptError(ec)) {
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
      logLine("http: Accept error: " + acceptErrorText(acceptor, ec) + "; retrying in " + durationText(delay));
      timer.expires_after(delay);
      error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    co_return Failure{ec, acceptErrorText(acceptor, ec)};
  }
}

asio::awaitable<Failure> serveOnAcceptThread(std::string_view addr, IoPool& pool, ConnectionStarter start) {
  asio::ip::tcp::acceptor acceptor(pool.acceptContext());
  if (Result<> opened = openListener(addr, acceptor); !opened) co_return std::move(opened.error());
  // Named before it is awaited: GCC 12 destroys a by-value argument built
  // inside a co_await expression twice.
  auto serving = acceptLoop(acceptor, pool, std::move(start));
  co_return co_await std::move(serving);
}

}  // namespace

asio::awaitable<Failure> serveEndpoint(std::string_view addr, IoPool& pool, ConnectionStarter start) {
  auto serving = serveOnAcceptThread(addr, pool, std::move(start));
  co_return co_await asio::co_spawn(pool.acceptContext(), std::move(serving), asio::use_awaitable);
}

}  // namespace onesite::http

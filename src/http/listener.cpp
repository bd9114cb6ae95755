#include "http/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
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

// Compares numerically, so 4.10 counts as newer than 4.9. A release that can't be read counts as
// too old, which makes listenBacklog apply its cap.
bool kernelAtLeast(int major, int minor) {
  utsname u{};
  if (uname(&u) != 0) return false;
  int ma = 0, mi = 0;
  if (std::sscanf(u.release, "%d.%d", &ma, &mi) != 2) return false;
  return ma > major || (ma == major && mi >= minor);
}

// Tries the option on a throwaway socket, so the family is settled before the real one is opened.
// This fails where IPv6 is disabled.
bool v4MappedWorks() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  int off = 0;
  bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  ::close(fd);
  return ok;
}

// The options of AcceptedOption on `fd`, those of `which` only; the ones
// the socket refused.
unsigned setAcceptedOptions(int fd, unsigned which) {
  unsigned refused = 0;
  int one = 1, idle = 15, interval = 15, count = 9;
  auto set = [&](unsigned option, int level, int name, const int& value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) refused |= option;
  };
  if (which & kNoDelay) set(kNoDelay, IPPROTO_TCP, TCP_NODELAY, one);
  if (which & kKeepAlive) {
    set(kKeepAlive, SOL_SOCKET, SO_KEEPALIVE, one);
    set(kKeepAlive, IPPROTO_TCP, TCP_KEEPIDLE, idle);
    set(kKeepAlive, IPPROTO_TCP, TCP_KEEPINTVL, interval);
    set(kKeepAlive, IPPROTO_TCP, TCP_KEEPCNT, count);
  }
  if (which & kInputHints) set(kInputHints, IPPROTO_TCP, TCP_INQ, one);
  return refused;
}

// The options the connections use: input hints only where their reads look
// at them (connection_socket.hpp).
constexpr unsigned kAcceptedOptions = kNoDelay | kKeepAlive | (kEventLoopOnIoUring ? 0u : kInputHints);

// One attempt: socket, options, bind, listen. Returns the fd or -1 with
// `step` naming what failed.
int tryListen(int family, int protocol, std::uint16_t port, const char*& step, int& err, unsigned& perSocket) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) {
    step = "socket";
    err = errno;
    return -1;
  }
  int one = 1, zero = 0;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  perSocket = setAcceptedOptions(fd, kAcceptedOptions);
  if (protocol == IPPROTO_MPTCP) perSocket |= kAcceptedOptions & kInputHints;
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

// Whole seconds print as such: 1000 ms gives "1s", while 5 ms gives "5ms" and 1500 ms "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The category is checked first because the same number means something else in another category.
// Running out of descriptors is listed since it passes once other connections close.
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

template <class Acceptor>
std::string acceptErrorText(Acceptor& acceptor, const error_code& ec) {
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

Result<ListeningSocket> openListener(std::string_view addr) {
  std::string_view portText = addr.substr(addr.rfind(':') + 1);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc{} || p != portText.data() + portText.size() || port > 65535) {
    return Failure{sysError(EINVAL), "listen tcp " + std::string(addr) + ": invalid port"};
  }
  int family = v4MappedWorks() ? AF_INET6 : AF_INET;
  const char* step = "";
  int err = 0;
  unsigned perSocket = 0;
  auto attempt = [&] {
    int fd = tryListen(family, IPPROTO_MPTCP, static_cast<std::uint16_t>(port), step, err, perSocket);
    if (fd < 0) fd = tryListen(family, IPPROTO_TCP, static_cast<std::uint16_t>(port), step, err, perSocket);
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
  return ListeningSocket{UniqueFd(fd), family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), perSocket};
}

namespace {

// What the accept loops of one endpoint share: the listening socket, which
// every connection thread's event loop waits on, and the back-off after a
// transient accept error. Descriptors run out for the whole process at once,
// so every thread sees the error together; the first to see it logs the line
// and sets the retry time, and the others wait for the same moment quietly.
struct Listening {
  explicit Listening(ListeningSocket s)
      : owned(std::move(s.fd)), fd(owned.get()), protocol(s.protocol), perSocket(s.perSocket) {}
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  UniqueFd owned;
  const int fd;
  const asio::ip::tcp protocol;
  const unsigned perSocket;  // AcceptedOption bits set on each accepted socket
  // Whether a back-off is running: the first accept after it starts the
  // next one again at its shortest delay.
  std::atomic<bool> backingOff{false};
  // How many back-off steps have begun. An accept that succeeds counts as a
  // recovery only if no step began while it ran: one that took the last
  // descriptor just before another thread met the error proves nothing.
  std::atomic<std::uint64_t> steps{0};
  std::mutex lock;
  std::chrono::milliseconds delay{0};
  std::chrono::steady_clock::time_point retryAt{};
};

// The time to wait before the next accept after a transient error, and the
// line to log when this thread is the first to meet it.
std::chrono::steady_clock::time_point backOff(Listening& shared, std::string& line, const std::string& error) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard hold(shared.lock);
  if (now < shared.retryAt) return shared.retryAt;
  shared.delay = shared.delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(shared.delay * 2, 1000ms);
  shared.retryAt = now + shared.delay;
  shared.steps.fetch_add(1, std::memory_order_relaxed);
  shared.backingOff.store(true, std::memory_order_relaxed);
  line = "http: Accept error: " + error + "; retrying in " + durationText(shared.delay);
  return shared.retryAt;
}

// `stepsBefore`: the back-off steps begun when this accept started.
void accepted(Listening& shared, std::uint64_t stepsBefore) {
  using namespace std::chrono_literals;
  if (!shared.backingOff.load(std::memory_order_relaxed)) return;
  std::lock_guard hold(shared.lock);
  if (shared.steps.load(std::memory_order_relaxed) != stepsBefore) return;
  shared.delay = 0ms;
  shared.backingOff.store(false, std::memory_order_relaxed);
}

// At most this many connections are accepted in one go before the thread's
// other ready work runs again.
constexpr int kAcceptsPerTurn = 16;

// Runs on one connection thread: accepts on that thread's event loop and
// starts each connection at once, on the thread it will live on. The
// listening socket's readiness is edge-triggered in every thread's event
// loop, so a thread takes what is pending until none is left before it waits
// again; every few connections it lets the thread's other ready work run.
//
// A connection costs the accept4, which makes the socket non-blocking and
// close-on-exec and returns the client's address, and its registration with
// the event loop; the options come from the listener (openListener). An
// accept that finds nothing is what the wait after it knows, so that wait is
// queued without a system call (waitForInput, connection_socket.hpp).
asio::awaitable<Failure> acceptLoop(asio::io_context& context, std::shared_ptr<Listening> shared,
                                    ConnectionStarter start) {
  // The listening socket, as far as this thread's event loop sees it: a
  // socket that is only waited on.
  ConnectionSocket listener(context);
  error_code ec;
  listener.assign(shared->protocol, shared->fd, ec);
  if (ec) co_return Failure{ec, acceptErrorText(listener, ec)};
  // The descriptor is the endpoint's, not this thread's: it leaves this
  // event loop without being closed.
  struct Release {
    ConnectionSocket& s;
    ~Release() {
      error_code ignored;
      s.release(ignored);
    }
  } release{listener};
  asio::steady_timer timer(context);
  for (;;) {
    int taken = 0;
    for (;;) {
      std::uint64_t stepsBefore = shared->steps.load(std::memory_order_relaxed);
      asio::ip::tcp::endpoint peer;
      socklen_t peerSize = static_cast<socklen_t>(peer.capacity());
      int fd = ::accept4(shared->fd, peer.data(), &peerSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      accepted(*shared, stepsBefore);
      peer.resize(std::min<std::size_t>(peerSize, peer.capacity()));
      if (shared->perSocket) setAcceptedOptions(fd, shared->perSocket);
      ConnectionSocket socket(context);
      {
        SocketStateScope apart;
        socket.assign(shared->protocol, fd, ec);
      }
      if (ec) {
        ::close(fd);
        co_return Failure{ec, acceptErrorText(listener, ec)};
      }
      adoptAccepted(socket);
      start(std::move(socket), peer);
      if (++taken == kAcceptsPerTurn) {
        taken = 0;
        co_await asio::post(context, asio::use_awaitable);
      }
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      noteEmpty(listener);
      co_await asyncWaitInput(listener, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Failure{ec, acceptErrorText(listener, ec)};
      continue;
    }
    // A connection reset before it was taken: the next one may be there.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    ec = sysError(err);
    if (transientAcceptError(ec)) {
      std::string line;
      timer.expires_at(backOff(*shared, line, acceptErrorText(listener, ec)));
      if (!line.empty()) logLine(line);
      error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    co_return Failure{ec, acceptErrorText(listener, ec)};
  }
}

}  // namespace

asio::awaitable<Failure> serveEndpoint(std::string_view addr, IoPool& pool, ConnectionStarter start) {
  Result<ListeningSocket> opened = openListener(addr);
  if (!opened) co_return std::move(opened.error());
  // Named before it is awaited: GCC 12 destroys a by-value argument built
  // inside a co_await expression twice.
  auto serving = serveListener(std::move(*opened), pool, std::move(start));
  co_return co_await std::move(serving);
}

asio::awaitable<Failure> serveListener(ListeningSocket listening, IoPool& pool, ConnectionStarter start) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Listening>(std::move(listening));
  // The first loop to end ends serving, with its failure.
  struct Ending {
    explicit Ending(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<Failure> failure;
  };
  auto ending = std::make_shared<Ending>(ex);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    auto loop = acceptLoop(pool.context(i), shared, start);
    asio::co_spawn(pool.context(i), std::move(loop), [ending](std::exception_ptr e, Failure f) {
      if (e) f = Failure{make_error_code(boost::system::errc::io_error), "accept loop failed"};
      asio::post(ending->timer.get_executor(), [ending, f = std::move(f)]() mutable {
        if (ending->failure) return;
        ending->failure = std::move(f);
        ending->timer.cancel();
      });
    });
  }
  error_code ignored;
  while (!ending->failure) co_await ending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return std::move(*ending->failure);
}

}  // namespace onesite::http

#include "http/park.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/tcp_transport.hpp"

namespace onesite::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;

// A parked connection over loopback TCP whose turn only records that it ran.
struct Waiting {
  explicit Waiting(ConnectionSocket s) : transport(std::move(s)) {}
  ConnectionSocket& socket() { return transport.socket(); }
  TcpTransport transport;
};

std::unique_ptr<Waiting>* woken = nullptr;

asio::awaitable<void> recordWake(std::unique_ptr<Waiting> c) {
  *woken = std::move(c);
  co_return;
}

class ParkTest : public ::testing::Test {
 public:
  void SetUp() override {
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(acceptor.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ConnectionSocket socket(ctx);
    acceptor.accept(socket);
    conn = std::make_unique<Waiting>(std::move(socket));
    back.reset();
    woken = &back;
  }
  void TearDown() override {
    woken = nullptr;
    if (client >= 0) ::close(client);
  }

  void send(const std::string& bytes) { ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // What one read of the connection's own returns: bytes, or "EOF", or "EAGAIN".
  std::string read(std::size_t size = 4096) {
    std::string into(size, '\0');
    error_code ec;
    std::size_t n = 0;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      n = co_await conn->transport.readAvailable(into.data(), into.size(), ec);
    }, asio::detached);
    ctx.restart();
    ctx.poll();
    if (ec == asio::error::would_block) return "EAGAIN";
    if (ec) return ec.message();
    if (n == 0) return "EOF";
    return into.substr(0, n);
  }
  // Lets the event loop run (and take every event the kernel has for the
  // socket) while nothing waits on it.
  void spin(std::chrono::milliseconds d = 20ms) {
    asio::steady_timer t(ctx, d);
    t.async_wait([](const error_code&) {});
    ctx.restart();
    ctx.run();
  }
  void park() { http::park<Waiting, &recordWake>(std::move(conn)); }
  // Runs the loop until the turn ran; false if it did not within the (generous) limit.
  bool wokenUp(std::chrono::milliseconds limit = 2000ms) {
    ctx.restart();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!back && std::chrono::steady_clock::now() < until) ctx.run_one_for(10ms);
    if (!back) return false;
    conn = std::move(back);
    return true;
  }
  bool staysParked() {
    ctx.restart();
    ctx.run_for(50ms);
    return !back;
  }

  asio::io_context ctx{1};
  int client = -1;
  std::unique_ptr<Waiting> conn;
  std::unique_ptr<Waiting> back;
};

// Every order in which the client's bytes (or its end) and the connection's
// reads and park can meet: the wait never misses what came before it.
TEST_F(ParkTest, InputBeforeOrDuringTheWaitWakesTheConnection) {
  struct Case {
    const char* name;
    std::function<void(ParkTest&)> before;  // runs before the park
    std::function<void(ParkTest&)> during;  // runs once the connection is parked
    std::string next;                       // what the turn's first read then gets
  };
  const Case cases[] = {
      {"bytes on a new socket, before any read", [](ParkTest& t) { t.send("GET"); t.spin(); }, nullptr, "GET"},
      {"bytes after a read that found nothing",
       [](ParkTest& t) {
         EXPECT_EQ(t.read(), "EAGAIN");
         t.send("GET");
       },
       nullptr, "GET"},
      {"bytes after a read that took everything",
       [](ParkTest& t) {
         t.send("GET / HTTP/1.1\r\n\r\n");
         t.spin();
         EXPECT_EQ(t.read(), "GET / HTTP/1.1\r\n\r\n");
         t.send("GET");
       },
       nullptr, "GET"},
      {"bytes whose event the loop took while nothing waited",
       [](ParkTest& t) {
         EXPECT_EQ(t.read(), "EAGAIN");
         t.send("GET");
         t.spin();
       },
       nullptr, "GET"},
      {"bytes left behind a read that filled its buffer",
       [](ParkTest& t) {
         t.send("GET / HTTP/1.1\r\n\r\n");
         t.spin();
         EXPECT_EQ(t.read(4), "GET ");
       },
       nullptr, "/ HTTP/1.1\r\n\r\n"},
      {"bytes while parked after a drained read",
       [](ParkTest& t) { EXPECT_EQ(t.read(), "EAGAIN"); },
       [](ParkTest& t) { t.send("GET"); }, "GET"},
      {"bytes while parked after a read that took everything",
       [](ParkTest& t) {
         t.send("abc");
         t.spin();
         EXPECT_EQ(t.read(), "abc");
       },
       [](ParkTest& t) { t.send("GET"); }, "GET"},
      {"the end in the same segment as bytes, read together",
       [](ParkTest& t) {
         int on = 1;
         ::setsockopt(t.client, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
         t.send("abc");
         ::shutdown(t.client, SHUT_WR);
         t.spin();
         EXPECT_EQ(t.read(), "abc");
       },
       nullptr, "EOF"},
      {"the end after a read that took everything",
       [](ParkTest& t) {
         t.send("abc");
         t.spin();
         EXPECT_EQ(t.read(), "abc");
         ::shutdown(t.client, SHUT_WR);
         t.spin();
       },
       nullptr, "EOF"},
      {"the end while parked",
       [](ParkTest& t) { EXPECT_EQ(t.read(), "EAGAIN"); },
       [](ParkTest& t) { ::shutdown(t.client, SHUT_WR); }, "EOF"},
      {"a reset while parked",
       [](ParkTest& t) { EXPECT_EQ(t.read(), "EAGAIN"); },
       [](ParkTest& t) {
         linger hard{1, 0};
         ::setsockopt(t.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         ::close(t.client);
         t.client = -1;
       },
       "Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.before(*this);
    park();
    if (c.during) {
      EXPECT_TRUE(staysParked());
      c.during(*this);
    }
    if (!wokenUp()) {
      ADD_FAILURE() << "the connection missed its input";
      continue;
    }
    EXPECT_EQ(read(), c.next);
  }
}

// A connection whose socket is empty stays parked, and so does one woken for
// input it then read up.
TEST_F(ParkTest, AnEmptySocketKeepsTheConnectionParked) {
  park();
  EXPECT_TRUE(staysParked());
  send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(wokenUp());
  EXPECT_EQ(read(), "GET / HTTP/1.1\r\n\r\n");
  park();
  EXPECT_TRUE(staysParked());
  ASSERT_TRUE(conn == nullptr);
  send("x");
  ASSERT_TRUE(wokenUp());
  EXPECT_EQ(read(), "x");
}

// The transport's own waits: one queued on an empty socket ends with the
// socket's cancel, and one on a socket with input returns at once.
TEST_F(ParkTest, TransportWaitsEndOnInputOrCancel) {
  EXPECT_EQ(read(), "EAGAIN");
  bool done = false;
  error_code result;
  auto startWait = [&] {
    done = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      result = co_await conn->transport.waitReadable();
      done = true;
    }, asio::detached);
  };
  startWait();
  ctx.restart();
  ctx.run_for(50ms);
  EXPECT_FALSE(done);
  error_code ignored;
  conn->socket().cancel(ignored);
  ctx.restart();
  ctx.run_for(200ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(result, asio::error::operation_aborted);

  send("GET");
  spin();
  EXPECT_EQ(read(), "GET");
  send("x");
  startWait();
  ctx.restart();
  ctx.run_for(2000ms);
  EXPECT_TRUE(done);
  EXPECT_FALSE(result);
  EXPECT_EQ(read(), "x");
}

// Turns of both kinds: a task, which may throw, and the bottom frame of its
// own thread of execution. Either runs once the connection's input comes,
// one that waits goes on once its wait completes, and one that fails by an
// exception drops (and so closes) its connection while the event loop goes on.
int turnsDone = 0;

asio::awaitable<void> throwingTurn(std::unique_ptr<Waiting> c) {
  auto dropped = std::move(c);
  ++turnsDone;
  throw std::runtime_error("the turn fails");
  co_return;
}

asio::awaitable<void> throwingOddTurn(std::unique_ptr<Waiting> c) {
  auto dropped = std::move(c);
  ++turnsDone;
  throw 7;  // not a std::exception
  co_return;
}

TurnThread waitingThreadTurn(std::unique_ptr<Waiting> c) {
  asio::steady_timer t(c->socket().get_executor(), 5ms);
  co_await t.async_wait(asio::use_awaitable);
  ++turnsDone;
  co_return;  // the connection goes with the frame
}

TEST_F(ParkTest, TurnsOfEitherKindRunAndAFailedOneClosesItsConnection) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Waiting>)> park;
  };
  const Case cases[] = {
      {"a task that throws", [](auto c) { http::park<Waiting, &throwingTurn>(std::move(c)); }},
      {"a task that throws what is no std::exception", [](auto c) { http::park<Waiting, &throwingOddTurn>(std::move(c)); }},
      {"a thread's bottom frame that waits", [](auto c) { http::park<Waiting, &waitingThreadTurn>(std::move(c)); }},
      {"the first wait of a new connection", [](auto c) { http::parkNew<Waiting, &throwingTurn>(std::move(c)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    turnsDone = 0;
    c.park(std::move(conn));
    send("GET");
    ctx.restart();
    const auto until = std::chrono::steady_clock::now() + 2000ms;
    while (turnsDone == 0 && std::chrono::steady_clock::now() < until) ctx.run_one_for(10ms);
    EXPECT_EQ(turnsDone, 1);
    ctx.restart();
    ctx.run_for(20ms);
    // The connection is closed, with the client's bytes unread: the client
    // reads a reset (or its end), not a silence.
    timeval limit{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    const ssize_t n = ::recv(client, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  }
}

}  // namespace
}  // namespace onesite::http

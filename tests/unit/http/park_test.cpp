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
#include <chrono>
#include <functional>
#include <memory>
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

}  // namespace
}  // namespace onesite::http

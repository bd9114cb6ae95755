#include "tls/tls_transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls_context.hpp"
#include "unit/certs/cert_factory.hpp"
#include "unit/certs/temp_dir.hpp"

namespace onesite::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A transport on one end of a loopback connection whose other end is a
// library client that completes the handshake and then reads nothing, so
// the server's output backs up.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs::Hooks hooks;
    hooks.issuer = [](certs::IssueRequest r) -> asio::awaitable<certs::CertResult> {
      co_return certs::CertResult(certs::testing::certFor(r.host, r.key.get()));
    };
    manager = std::make_unique<certs::CertManager>(certs::Settings{{"example.com"}, tmp / "certs"}, hooks);
    auto made = TlsContext::create(Config{manager.get()});
    ASSERT_TRUE(made) << made.error().text;
    context = std::move(*made);

    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
    clientFd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(clientFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto endpoint = acceptor.local_endpoint();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(endpoint.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(clientFd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    http::ConnectionSocket socket(ctx);
    acceptor.accept(socket);
    socket.set_option(asio::socket_base::send_buffer_size(4096));
    serverFd = socket.native_handle();
    auto peer = socket.remote_endpoint();
    transport = std::make_unique<TlsTransport>(std::move(socket), *context, peer);

    std::thread client([this] {
      SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(cctx);
      SSL_set_fd(ssl, clientFd);
      SSL_set_tlsext_host_name(ssl, "example.com");
      clientConnected = SSL_connect(ssl) == 1;
      SSL_free(ssl);
      SSL_CTX_free(cctx);
    });
    bool established = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          std::string reason;
          for (;;) {
            TlsTransport::HandshakeTurn turn = co_await transport->handshakeTurn(reason);
            if (turn != TlsTransport::HandshakeTurn::waiting) {
              established = turn == TlsTransport::HandshakeTurn::established;
              break;
            }
            co_await transport->waitReadable();
          }
        },
        asio::detached);
    ctx.run();
    client.join();
    ASSERT_TRUE(established);
    ASSERT_TRUE(clientConnected);
  }

  void TearDown() override {
    if (clientFd >= 0) ::close(clientFd);
  }

  // Fills the connection towards the client behind the transport's back
  // until the socket takes nothing more, so that the close_notify waits.
  void backUpOutput() {
    char junk[4096] = {};
    while (::send(serverFd, junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }

  // Reads everything the server has sent so far, until the connection has
  // been quiet for a while.
  void drainClient() {
    char buffer[65536];
    for (int quiet = 0; quiet < 5;) {
      ssize_t n = ::recv(clientFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        quiet = 0;
        continue;
      }
      ++quiet;
      std::this_thread::sleep_for(2ms);
    }
  }

  // Starts finish() in a task that destroys the transport as soon as it
  // returns, as the connection's task does; runs until it waits.
  void finishAndDestroy(std::chrono::milliseconds limit) {
    asio::co_spawn(
        ctx,
        [this, limit]() -> asio::awaitable<void> {
          co_await transport->finish(limit);
          transport.reset();
          finished = true;
        },
        asio::detached);
    ctx.restart();
    ctx.poll();
  }

  // The context outlives the manager, whose workers may still hand it
  // results after the handshake.
  asio::io_context ctx;
  certs::testing::TempDir tmp;
  std::unique_ptr<certs::CertManager> manager;
  std::unique_ptr<TlsContext> context;
  int clientFd = -1;
  int serverFd = -1;
  bool finished = false;
  std::atomic<bool> clientConnected{false};
  std::unique_ptr<TlsTransport> transport;
};

// The close_notify goes out once the client reads again, and the deadline's
// handler, already due when the flush ended, runs after the transport is
// gone without touching it (the sanitizer build reports it otherwise).
TEST_F(TransportTest, DeadlineDueAsTheFlushEndsDoesNotOutliveTheTransport) {
  backUpOutput();
  finishAndDestroy(20ms);
  ASSERT_FALSE(finished);
  std::this_thread::sleep_for(60ms);
  drainClient();
  ctx.run();
  EXPECT_TRUE(finished);
}

// A client that reads nothing: the close_notify gets the time allowed and
// then the socket is closed.
TEST_F(TransportTest, CloseNotifyGivesUpAtTheDeadline) {
  backUpOutput();
  finishAndDestroy(20ms);
  ASSERT_FALSE(finished);
  ctx.run();
  EXPECT_TRUE(finished);
  // The client reads what the socket had taken, then the end.
  timeval wait{5, 0};
  ::setsockopt(clientFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(clientFd, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
}

// A write's pieces are cut into records by the ramp wherever they fall:
// every record is as large as the ramp allows but the last of a write, which
// takes what is left, and pieces are gathered into one record where they
// fit. Runs the writes in order on one connection, so the ramp's limit grows
// from case to case: 1186 bytes of payload per TLS 1.3 record more each time.
TEST_F(TransportTest, WritesAreCutIntoRecordsByTheRamp) {
  drainClient();  // the session tickets
  // Each record leaves at once, not behind the acknowledgement of the last.
  int on = 1;
  ::setsockopt(serverFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> records;  // payload sizes
  };
  const Case cases[] = {
      // the ramp's limits for the case's records in the comments
      {"a piece within a record", {500}, {500}},                                     // 1186
      {"a piece over two records", {5000}, {2372, 2628}},                            // 2372, 3558
      {"pieces gathered into one record", {100, 200, 300}, {600}},                   // 4744
      {"a piece that ends a record and starts the next", {1000, 5000}, {5930, 70}},  // 5930, 7116
      {"empty pieces behind the last", {7000, 0, 0}, {7000}},                        // 8302
      {"an empty piece first", {0, 9000}, {9000}},                                   // 9488
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> data;
    std::vector<iovec> iov;
    for (std::size_t n : c.pieces) data.emplace_back(n, 'x');
    for (std::string& d : data) iov.push_back({d.data(), d.size()});
    bool done = false;
    boost::system::error_code result;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          result = co_await transport->writeAll(iov.data(), static_cast<int>(iov.size()));
          done = true;
        },
        asio::detached);
    // The socket takes 4 KiB at a time: read while the write runs, until
    // every byte written has arrived.
    std::size_t total = 0;
    for (std::size_t n : c.pieces) total += n;
    std::vector<std::uint8_t> wire;
    std::vector<std::size_t> records;
    std::size_t parsed = 0, payload = 0;
    ctx.restart();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(done && payload == total) && std::chrono::steady_clock::now() < deadline) {
      ctx.poll();
      std::uint8_t buffer[65536];
      ssize_t n = ::recv(clientFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      wire.insert(wire.end(), buffer, buffer + n);
      while (parsed + 5 <= wire.size()) {
        std::size_t length = std::size_t{wire[parsed + 3]} << 8 | wire[parsed + 4];
        if (parsed + 5 + length > wire.size()) break;
        ASSERT_EQ(wire[parsed], 0x17);
        records.push_back(length - 17);  // inner content type and tag
        payload += length - 17;
        parsed += 5 + length;
      }
    }
    ASSERT_TRUE(done);
    ASSERT_FALSE(result) << result.message();
    EXPECT_EQ(records, c.records);
  }
}

}  // namespace
}  // namespace onesite::tls

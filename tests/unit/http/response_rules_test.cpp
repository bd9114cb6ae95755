// The rules both response writers share, seen on the wire of each protocol:
// the same handler gives the same status, Content-Length and field values
// over HTTP/1.1 and over HTTP/2.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "http/h1_connection_impl.hpp"
#include "http/response_rules.hpp"
#include "unit/http/h2_test_peer.hpp"

namespace onesite::http {
namespace {

// An HTTP/1.x peer that sends one request and then closes.
struct H1Transport {
  std::string input;
  std::size_t readPos = 0;
  std::string output;

  asio::awaitable<std::size_t> readSome(char* into, std::size_t size, error_code& ec) {
    ec = {};
    std::size_t n = std::min(size, input.size() - readPos);
    std::memcpy(into, input.data() + readPos, n);
    readPos += n;
    co_return n;
  }
  asio::awaitable<std::size_t> readAvailable(char* into, std::size_t size, error_code& ec) {
    return readSome(into, size, ec);
  }
  bool hasBufferedInput() const { return false; }
  asio::awaitable<error_code> waitReadable() { co_return error_code{}; }
  asio::awaitable<error_code> writeAll(iovec* iov, int count, bool = false) {
    for (int i = 0; i < count; ++i) output.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    co_return error_code{};
  }
  asio::awaitable<error_code> sendFile(int, std::uint64_t, std::uint64_t) { co_return asio::error::eof; }
  void shutdownSend() {}
  void close() {}
};

// What a client sees of one response.
struct Seen {
  int status = 0;
  std::map<std::string, std::string> fields;  // names in lower case
  std::string body;
};

using Body = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

struct FnHandler final : Handler {
  Body fn;
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override { co_await fn(w, r); }
};

Seen overHttp1(Body body) {
  H1Transport t;
  t.input = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  FnHandler h;
  h.fn = std::move(body);
  asio::io_context ctx;
  asio::co_spawn(ctx, serveHttp1(t, h, "192.0.2.1:1234", nullptr), asio::detached);
  ctx.run();
  Seen seen;
  std::size_t headEnd = t.output.find("\r\n\r\n");
  if (headEnd == std::string::npos) return seen;
  std::string_view head(t.output.data(), headEnd);
  seen.status = std::stoi(std::string(head.substr(9, 3)));
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    std::size_t colon = line.find(": ");
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.fields[name] = std::string(line.substr(colon + 2));
    at = next;
  }
  seen.body = t.output.substr(headEnd + 4);
  return seen;
}

Seen overHttp2(Body body) {
  FnHandler h;
  h.fn = std::move(body);
  test::Outcome o = test::serve(test::Client().preface().settings().get(1, "/").bytes, h);
  Seen seen;
  auto& stream = o.streams[1];
  if (stream.fields.count(":status")) seen.status = std::stoi(stream.fields[":status"]);
  seen.fields = stream.fields;
  seen.fields.erase(":status");
  seen.body = stream.body;
  return seen;
}

struct Case {
  const char* name;
  int status;                               // given to writeHeader
  std::optional<std::string> length;        // the handler's Content-Length
  std::string body;                         // written in one write
  int sentStatus;                           // what goes out
  std::optional<std::string> sentLength;    // the content-length that goes out
  bool writeFails;                          // the write is refused
};

TEST(ResponseRules, StatusAndContentLengthOnBothProtocols) {
  const Case cases[] = {
      {"a status above 999", 1000, {}, "x", 500, "1", false},
      {"a status below 100", 99, {}, "x", 500, "1", false},
      {"a negative status", -200, {}, "x", 500, "1", false},
      {"the largest three-digit status", 999, {}, "x", 999, "1", false},
      {"Content-Length with blanks around it", 200, " 10\t", "0123456789", 200, "10", false},
      {"a write beyond a Content-Length with blanks", 200, " 10 ", "0123456789a", 200, {}, true},
      {"Content-Length that is not a number", 200, "1x", "abc", 200, "3", false},
      {"Content-Length of blanks only", 200, "  ", "abc", 200, "3", false},
      {"Content-Length above 2^63-1", 200, "9223372036854775808", "abc", 200, "3", false},
      {"Content-Length with a sign", 200, "+3", "abc", 200, "3", false},
  };
  for (const Case& c : cases) {
    error_code written[2];
    for (int protocol = 0; protocol < 2; ++protocol) {
      Body body = [&c, &written, protocol](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        if (c.length) w.header().set("Content-Length", *c.length);
        w.writeHeader(c.status);
        written[protocol] = co_await w.write(c.body);
      };
      const char* name = protocol == 0 ? "HTTP/1.1" : "HTTP/2";
      Seen seen = protocol == 0 ? overHttp1(body) : overHttp2(body);
      EXPECT_EQ(bool(written[protocol]), c.writeFails) << c.name << ", " << name;
      if (c.writeFails) continue;
      EXPECT_EQ(seen.status, c.sentStatus) << c.name << ", " << name;
      EXPECT_EQ(seen.fields.count("content-length") ? std::optional(seen.fields["content-length"]) : std::nullopt,
                c.sentLength)
          << c.name << ", " << name;
      EXPECT_EQ(seen.body, c.body) << c.name << ", " << name;
    }
    EXPECT_EQ(written[0], written[1]) << c.name;
  }
}

TEST(ResponseRules, WriteHeaderZeroMeansAFailedHandler) {
  Body body = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.writeHeader(0);
    co_await w.write("x");
  };
  EXPECT_EQ(overHttp1(body).status, 500);
  EXPECT_EQ(overHttp2(body).status, 500);
}

TEST(ResponseRules, HandlerValuesAreCleanedAlike) {
  struct Case {
    std::string value;
    std::string sent;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {" \tpadded\t ", "padded"},
      {"line\r\nbreak", "line  break"},
      {"\r\nat the ends\r\n", "at the ends"},  // no blank is left at either end
      {"\r \n", ""},
  };
  for (const Case& c : cases) {
    Body body = [&c](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      w.header().set("X-Value", c.value);
      co_await w.write("x");
    };
    Seen one = overHttp1(body), two = overHttp2(body);
    EXPECT_EQ(one.fields["x-value"], c.sent) << c.value;
    EXPECT_EQ(two.fields["x-value"], c.sent) << c.value;
  }
}

TEST(ResponseRules, ContentLengthValue) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"10", 10},
      {" \t10 \t", 10},
      {"007", 7},
      {"9223372036854775807", 9'223'372'036'854'775'807ULL},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {std::string_view("00000000000000000000000000000000000000000000000000000000000000000000000000000000005"), 5},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1 0", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x10", std::nullopt},
      {"1\r", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(contentLengthValue(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace onesite::http

// The rules both response writers share, seen on the wire of each protocol:
// the same handler gives the same status, Content-Length and field values
// over HTTP/1.1 and over HTTP/2; and the ResponseWriter contract as one
// table run against both, including how a response whose body cannot be
// completed is cut short (HTTP/1.x: the connection ends with it; HTTP/2:
// the stream is reset).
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
#include "support/memory_transport.hpp"
#include "support/temp_file.hpp"
#include "unit/http/h2_test_peer.hpp"

namespace onesite::http {
namespace {

// What the handler does; returns what its last write or sendFile returned.
using Act = std::function<asio::awaitable<error_code>(ResponseWriter&)>;

// What a client learns from one response, in a form that is the same for both protocols. Values
// that never arrive keep their defaults, so status 0 means that no response head was received.
struct Seen {
  int status = 0;
  std::map<std::string, std::string> fields;  // names in lower case
  std::string body;
  error_code lastWrite;
  bool cutShort = false;  // HTTP/1.x: no further request was served; HTTP/2: the stream was reset
};

// Runs the case's act for the first request and answers /next with a fixed body, which the
// HTTP/1.1 helper uses as a probe for a connection that is still usable.
struct ActHandler final : Handler {
  Act act;
  // Points into the caller's Seen and must be set before serving starts, since it is written
  // through without a check when act has finished.
  error_code* lastWrite = nullptr;
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    if (r.path == "/next") {
      co_await w.write("next");
      co_return;
    }
    *lastWrite = co_await act(w);
  }
};

// The request, then a second one on the same connection: whether it is
// answered tells whether the first response left the connection usable.
Seen overHttp1(const Act& act, std::string_view method) {
  MemoryTransport t;
  // Both requests are in the input from the start, as if pipelined. The second asks for the
  // connection to be closed, so the server doesn't wait for a third.
  t.input = std::string(method) + " / HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Seen seen;
  ActHandler h;
  h.act = act;
  h.lastWrite = &seen.lastWrite;
  // Declared after the transport, the handler and the result, so it is destroyed before them; a
  // coroutine still suspended inside it can't outlive what it refers to.
  asio::io_context ctx;
  asio::co_spawn(ctx, serveHttp1(t, h, "192.0.2.1:1234", nullptr), asio::detached);
  ctx.run();
  // The output ends this way only if /next was answered and its body came straight after its head,
  // with nothing behind it.
  seen.cutShort = !t.output.ends_with("\r\n\r\nnext");
  std::size_t headEnd = t.output.find("\r\n\r\n");
  if (headEnd == std::string::npos) return seen;
  std::string_view head(t.output.data(), headEnd);
  // The status follows the nine characters of "HTTP/1.1 " and is three digits long.
  seen.status = std::stoi(std::string(head.substr(9, 3)));
  // Each round starts at the line break before a field line, so the status line is skipped. The
  // head was cut before its blank line, which means the last field has no break after it and the
  // search result npos ends the loop.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    std::size_t colon = line.find(": ");
    std::string name(line.substr(0, colon));
    // Lower case matches the names HTTP/2 uses, so one expected name serves both protocols.
    // tolower needs a value in the unsigned char range, hence the inner cast.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.fields[name] = std::string(line.substr(colon + 2));
    at = next;
  }
  std::string rest = t.output.substr(headEnd + 4);
  // The body ends where the answer to /next begins. If there is no second response, find returns
  // npos and substr takes the rest of the output. The bytes are kept as sent, without undoing any
  // transfer coding.
  std::size_t second = rest.find("HTTP/1.1 200 OK\r\n");
  seen.body = rest.substr(0, second);
  return seen;
}

// Serves the same act as request stream 1 and fills the same Seen. No second request is needed
// here, since a response cut short shows as a reset of its own stream, which leaves a code of 0 or
// more in rst.
Seen overHttp2(const Act& act, std::string_view method) {
  Seen seen;
  ActHandler h;
  h.act = act;
  h.lastWrite = &seen.lastWrite;
  test::Client client;
  client.preface().settings().headers(
      1, {{":method", std::string(method)}, {":scheme", "https"}, {":authority", "x"}, {":path", "/"}});
  test::Outcome o = test::serve(client.bytes, h);
  auto& stream = o.streams[1];
  if (stream.fields.count(":status")) seen.status = std::stoi(stream.fields[":status"]);
  seen.fields = stream.fields;
  // The status travels as a field in HTTP/2 but not in HTTP/1.1; removing it keeps the two field
  // maps comparable.
  seen.fields.erase(":status");
  seen.body = stream.body;
  seen.cutShort = stream.rst >= 0;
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
    // Kept across the inner loop so that the two protocols can be compared with each other, not
    // just with the table.
    error_code written[2];
    for (int protocol = 0; protocol < 2; ++protocol) {
      // Capturing c by reference works because both helpers run the exchange to its end before
      // they return.
      Act body = [&c](ResponseWriter& w) -> asio::awaitable<error_code> {
        // The length must be set before writeHeader, which fixes the fields; a later change would
        // have no effect.
        if (c.length) w.header().set("Content-Length", *c.length);
        w.writeHeader(c.status);
        co_return co_await w.write(c.body);
      };
      const char* name = protocol == 0 ? "HTTP/1.1" : "HTTP/2";
      Seen seen = protocol == 0 ? overHttp1(body, "GET") : overHttp2(body, "GET");
      written[protocol] = seen.lastWrite;
      EXPECT_EQ(bool(written[protocol]), c.writeFails) << c.name << ", " << name;
      // After a refused write the protocols differ in what the client gets, so the row's status,
      // length and body aren't compared.
      if (c.writeFails) continue;
      EXPECT_EQ(seen.status, c.sentStatus) << c.name << ", " << name;
      EXPECT_EQ(seen.fields.count("content-length") ? std::optional(seen.fields["content-length"]) : std::nullopt,
                c.sentLength)
          << c.name << ", " << name;
      EXPECT_EQ(seen.body, c.body) << c.name << ", " << name;
    }
    // The handler must see the same error code on both protocols, so that it can react to a
    // refused write without knowing which one it serves.
    EXPECT_EQ(written[0], written[1]) << c.name;
  }
}

// Calls writeHeader(0) directly, because the writes helper below takes a status of 0 to mean that
// writeHeader is not called at all.
TEST(ResponseRules, WriteHeaderZeroMeansAFailedHandler) {
  Act body = [](ResponseWriter& w) -> asio::awaitable<error_code> {
    w.writeHeader(0);
    co_return co_await w.write("x");
  };
  EXPECT_EQ(overHttp1(body, "GET").status, 500);
  EXPECT_EQ(overHttp2(body, "GET").status, 500);
}

TEST(ResponseRules, HandlerValuesAreCleanedAlike) {
  struct Case {
    std::string value;
    std::string sent;
  };
  // CR and LF each become one space, so "\r\n" inside a value turns into two, and blanks at the
  // ends are removed after that. The order matters: trimming first would leave the spaces made
  // from line breaks at either end.
  const Case cases[] = {
      {"plain", "plain"},
      {" \tpadded\t ", "padded"},
      {"line\r\nbreak", "line  break"},
      {"\r\nat the ends\r\n", "at the ends"},  // no blank is left at either end
      {"\r \n", ""},
  };
  for (const Case& c : cases) {
    Act body = [&c](ResponseWriter& w) -> asio::awaitable<error_code> {
      w.header().set("X-Value", c.value);
      co_return co_await w.write("x");
    };
    Seen one = overHttp1(body, "GET"), two = overHttp2(body, "GET");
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
      {"999999999999999999", 999'999'999'999'999'999ULL},
      {"9999999999999999999", std::nullopt},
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

// Builds an act that writes the parts in turn. A status of 0 or a missing length leaves that call
// out, so the response takes its defaults.
Act writes(std::vector<std::string> parts, int status = 0, std::optional<std::string> length = {}) {
  // Captures by value, since the parameters are gone by the time the act runs. The coroutine reads
  // these copies from the function object, which must therefore live until the coroutine has
  // finished.
  return [=](ResponseWriter& w) -> asio::awaitable<error_code> {
    if (length) w.header().set("Content-Length", *length);
    if (status) w.writeHeader(status);
    error_code ec;
    // Keeps writing after a refusal and returns the result of the last write. With no parts the
    // result is success, as the HEAD rows without bytes expect.
    for (const auto& p : parts) ec = co_await w.write(p);
    co_return ec;
  };
}

// Four bytes of file sent as ten.
Act shortFile(std::optional<std::string> length) {
  return [=](ResponseWriter& w) -> asio::awaitable<error_code> {
    if (length) w.header().set("Content-Length", *length);
    // The descriptor is owned by the coroutine frame, so the file stays open while sendFile is
    // suspended and is closed when the act ends.
    UniqueFd fd = fileWith("abcd");
    co_return co_await w.sendFile(fd.get(), 0, 10);
  };
}

// A file whose bytes the handler holds (as the file server does for a small
// file shared within a turn), after the writes in `before`; `bytes` empty:
// none at hand, the writer reads the file.
Act fileWithBytes(std::string content, std::string before = {}, bool withBytes = true,
                  std::optional<std::string> length = {}) {
  return [=](ResponseWriter& w) -> asio::awaitable<error_code> {
    if (length) w.header().set("Content-Length", *length);
    if (!before.empty()) {
      if (error_code ec = co_await w.write(before)) co_return ec;
    }
    UniqueFd fd = fileWith(content);
    co_return co_await w.sendFileBytes(fd.get(), 0, content.size(), withBytes ? content : std::string_view{});
  };
}

// One row of the contract: the request method, what the handler does, and what the handler and the
// client must then see on either protocol.
struct ContractCase {
  const char* name;
  std::string_view method;
  Act act;
  int status;
  std::optional<std::string> length;  // the content-length that goes out
  std::string body;
  bool writeFails;
  bool cutShort;
};

enum class Wire { http1, http2 };

// Holds no state; the parameter alone selects the protocol, so each row meets the same
// expectations on both.
class ResponseWriterContract : public testing::TestWithParam<Wire> {};

TEST_P(ResponseWriterContract, Table) {
  const ContractCase cases[] = {
      {"a status above 999 is a failed handler's 500", "GET", writes({"x"}, 1000), 500, "1", "x", false, false},
      {"a status below 100 is a failed handler's 500", "GET", writes({"x"}, 99), 500, "1", "x", false, false},
      {"the largest three-digit status", "GET", writes({"x"}, 999), 999, "1", "x", false, false},
      {"header() after the status has no effect", "GET",
       [](ResponseWriter& w) -> asio::awaitable<error_code> {
         w.writeHeader(201);
         w.header().set("X-Late", "1");
         w.header().set("Content-Length", "5");
         co_return co_await w.write("x");
       },
       201, "1", "x", false, false},
      {"a declared length with blanks around it", "GET", writes({"0123456789"}, 0, " 10\t"), 200, "10",
       "0123456789", false, false},
      {"one write past the declared length is refused", "GET", writes({"abcd"}, 0, "3"), 200, "3", "", true, true},
      {"a second write past the declared length is refused", "GET", writes({"ab", "cd"}, 0, "3"), 200, "3", "ab",
       true, true},
      {"a write up to the declared length", "GET", writes({"ab", "c"}, 0, "3"), 200, "3", "abc", false, false},
      {"HEAD keeps the length of what was written and drops the body", "HEAD", writes({"hello"}), 200, "5", "",
       false, false},
      {"HEAD keeps a declared length", "HEAD", writes({}, 0, "42"), 200, "42", "", false, false},
      {"HEAD without bytes has no length", "HEAD", writes({}, 301), 301, {}, "", false, false},
      {"a file's bytes at hand are its body", "GET", fileWithBytes("abcd"), 200, "4", "abcd", false, false},
      {"a file's bytes at hand follow a write", "GET", fileWithBytes("cd", "ab"), 200, "4", "abcd", false, false},
      {"a file without its bytes at hand is read", "GET", fileWithBytes("abcd", "", false), 200, "4", "abcd", false,
       false},
      {"a file's bytes past the declared length are refused", "GET", fileWithBytes("abcd", "", true, "3"), 200, "3",
       "", true, true},
      {"a file's bytes too many for one buffer", "GET", fileWithBytes(std::string(20'000, 'z'), "", true, "20000"), 200,
       "20000",
       std::string(20'000, 'z'), false, false},
  };
  const Wire wire = GetParam();
  for (const ContractCase& c : cases) {
    Seen seen = wire == Wire::http1 ? overHttp1(c.act, c.method) : overHttp2(c.act, c.method);
    EXPECT_EQ(bool(seen.lastWrite), c.writeFails) << c.name;
    EXPECT_EQ(seen.cutShort, c.cutShort) << c.name;
    if (c.cutShort && wire == Wire::http2) {
      // Nothing was queued yet: the reset is all the client gets.
      EXPECT_EQ(seen.status, 0) << c.name;
      continue;
    }
    EXPECT_EQ(seen.status, c.status) << c.name;
    EXPECT_EQ(seen.fields.count("content-length") ? std::optional(seen.fields["content-length"]) : std::nullopt,
              c.length)
        << c.name;
    EXPECT_EQ(seen.fields.count("x-late"), 0u) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
  }
}

// A file that ends before the range asked for: the handler hears of it, and
// the client never takes what came for the whole file.
TEST_P(ResponseWriterContract, ShortFile) {
  // With a declared length of 10 the four bytes fall short of it. With no declared length the
  // shortfall against the ten bytes asked for must be noticed just the same.
  for (std::optional<std::string> length : {std::optional<std::string>(), std::optional<std::string>("10")}) {
    Seen seen = GetParam() == Wire::http1 ? overHttp1(shortFile(length), "GET") : overHttp2(shortFile(length), "GET");
    const char* name = length ? "with a declared length" : "without a length";
    EXPECT_TRUE(seen.lastWrite) << name;
    EXPECT_TRUE(seen.cutShort) << name;
  }
}

// Runs each TEST_P of this fixture once per protocol. The names returned below become part of the
// test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothProtocols, ResponseWriterContract, testing::Values(Wire::http1, Wire::http2),
                         [](const testing::TestParamInfo<Wire>& info) {
                           return info.param == Wire::http1 ? "Http1" : "Http2";
                         });

}  // namespace
}  // namespace onesite::http

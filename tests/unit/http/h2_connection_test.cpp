// The HTTP/2 connection task driven over an in-memory transport: frames made
// with our own writers and HPACK encoder go in, the frames that come out are
// decoded per stream.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/h2_connection_impl.hpp"

namespace onesite::http {
namespace {

using namespace h2;
using namespace std::chrono_literals;

// Input is handed out as written; once it is used up the peer stays quiet for
// a moment (so that handlers can answer) and then ends the stream.
struct FakeTransport {
  explicit FakeTransport(asio::io_context& ctx) : quiet(ctx) {}

  asio::awaitable<std::size_t> readSome(char* into, std::size_t size, error_code& ec) {
    ec = {};
    if (cancelled) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (pos < input.size()) {
      std::size_t n = std::min(size, input.size() - pos);
      if (framePerRead) {
        // Other tasks run between reads, as with a real peer.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // The preface, then one whole frame per read.
        std::size_t frameEnd = pos == 0 ? kClientPreface.size()
                                        : pos + kFrameHeaderSize +
                                              parseFrameHeader(reinterpret_cast<const std::uint8_t*>(input.data() + pos)).length;
        n = std::min(n, frameEnd - pos);
      }
      std::memcpy(into, input.data() + pos, n);
      pos += n;
      co_return n;
    }
    quiet.expires_after(300ms);
    error_code waited;
    co_await quiet.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (cancelled) ec = asio::error::operation_aborted;
    co_return 0;
  }
  asio::awaitable<error_code> waitReadable() { co_return error_code{}; }
  asio::awaitable<error_code> writeAll(iovec* iov, int count, bool = false) {
    for (int i = 0; i < count; ++i) output.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    co_return error_code{};
  }
  void cancel() {
    cancelled = true;
    quiet.cancel();
  }
  void close() {}

  std::string input;
  std::size_t pos = 0;
  bool framePerRead = false;  // else as much as asked for
  std::string output;
  bool cancelled = false;
  asio::steady_timer quiet;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// What a client sends, made with the server's own frame writers.
struct Client {
  std::string bytes;
  hpack::Encoder encoder{hpack::Encoder::Huffman::never};
  std::string block;

  Client& preface() {
    bytes.append(kClientPreface);
    return *this;
  }
  Client& settings(std::vector<Setting> values = {}) {
    appendSettings(bytes, values);
    return *this;
  }
  Client& settingsAck() {
    appendSettingsAck(bytes);
    return *this;
  }
  Client& headers(std::uint32_t id, const Fields& fields, bool endStream = true) {
    block.clear();
    encoder.beginBlock(block);
    for (const auto& [n, v] : fields) encoder.field(n, v, block);
    appendHeaders(bytes, id, block, endStream, 16'384);
    return *this;
  }
  Client& get(std::uint32_t id, std::string_view path, const Fields& extra = {}) {
    Fields f{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", std::string(path)}};
    f.insert(f.end(), extra.begin(), extra.end());
    return headers(id, f);
  }
  Client& data(std::uint32_t id, std::string_view payload, bool endStream) {
    appendDataHeader(bytes, id, static_cast<std::uint32_t>(payload.size()), endStream);
    bytes.append(payload);
    return *this;
  }
};

struct Frame {
  FrameHeader header;
  std::string payload;
};

struct StreamResult {
  std::map<std::string, std::string> fields;
  std::string body;
  bool ended = false;
  int rst = -1;
};

struct Outcome {
  std::vector<Frame> frames;
  std::map<std::uint32_t, StreamResult> streams;
  int goaway = -1;
  std::string log;
};

struct FieldCollector final : hpack::Decoder::FieldSink {
  std::map<std::string, std::string>* into = nullptr;
  bool field(std::string_view name, std::string_view value) override {
    (*into)[std::string(name)] = std::string(value);
    return true;
  }
};

Outcome decodeOutput(const std::string& out) {
  Outcome o;
  hpack::Decoder decoder;
  std::size_t pos = 0;
  std::string block;
  std::uint32_t blockStream = 0;
  bool blockEnds = false;
  while (pos + kFrameHeaderSize <= out.size()) {
    Frame f;
    f.header = parseFrameHeader(reinterpret_cast<const std::uint8_t*>(out.data() + pos));
    f.payload = out.substr(pos + kFrameHeaderSize, f.header.length);
    pos += kFrameHeaderSize + f.header.length;
    auto& st = o.streams[f.header.streamId];
    switch (static_cast<FrameType>(f.header.type)) {
      case FrameType::Headers:
      case FrameType::Continuation: {
        if (f.header.type == static_cast<std::uint8_t>(FrameType::Headers)) {
          block.clear();
          blockStream = f.header.streamId;
          blockEnds = f.header.flags & kFlagEndStream;
        }
        block.append(f.payload);
        if (f.header.flags & kFlagEndHeaders) {
          FieldCollector c;
          c.into = &o.streams[blockStream].fields;
          EXPECT_TRUE(decoder.decode({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, c).ok());
          if (blockEnds) o.streams[blockStream].ended = true;
        }
        break;
      }
      case FrameType::Data:
        st.body.append(f.payload);
        if (f.header.flags & kFlagEndStream) st.ended = true;
        break;
      case FrameType::RstStream:
        st.rst = static_cast<unsigned char>(f.payload[3]);
        break;
      case FrameType::Goaway:
        o.goaway = static_cast<unsigned char>(f.payload[7]);
        break;
      default:
        break;
    }
    o.frames.push_back(std::move(f));
  }
  return o;
}

using Body = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

struct RouteHandler final : Handler {
  std::map<std::string, Body> routes;
  int calls = 0;
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    ++calls;
    auto it = routes.find(std::string(r.path));
    if (it == routes.end()) {
      w.writeHeader(404);
      co_return;
    }
    co_await it->second(w, r);
  }
};

Body writes(std::vector<std::string> parts) {
  return [parts](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    for (const auto& p : parts) co_await w.write(p);
  };
}

Outcome serve(const std::string& input, RouteHandler& handler, bool framePerRead = false) {
  asio::io_context ctx;
  FakeTransport t(ctx);
  t.input = input;
  t.framePerRead = framePerRead;
  testing::internal::CaptureStderr();
  asio::co_spawn(ctx, serveHttp2(t, handler, "192.0.2.1:1234", nullptr), asio::detached);
  ctx.run();
  Outcome o = decodeOutput(t.output);
  o.log = testing::internal::GetCapturedStderr();
  return o;
}

RouteHandler standardRoutes() {
  RouteHandler h;
  h.routes["/hello"] = writes({"hello"});
  h.routes["/big"] = writes({std::string(3000, 'a'), std::string(3000, 'b')});
  h.routes["/throw"] = [](ResponseWriter&, Request&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  h.routes["/close"] = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Connection", "close");
    co_await w.write("x");
  };
  return h;
}

TEST(H2Connection, SettingsAndWindowLeadTheConnection) {
  RouteHandler h = standardRoutes();
  Outcome o = serve(Client().preface().settings().bytes, h);
  ASSERT_GE(o.frames.size(), 3u);
  const std::string settings("\x00\x05\x00\x10\x00\x00"
                             "\x00\x03\x00\x00\x00\xfa"
                             "\x00\x06\x00\x10\x01\x40"
                             "\x00\x01\x00\x00\x10\x00"
                             "\x00\x04\x00\x10\x00\x00",
                             30);
  EXPECT_EQ(o.frames[0].header.type, static_cast<std::uint8_t>(FrameType::Settings));
  EXPECT_EQ(o.frames[0].header.flags, 0);
  EXPECT_EQ(o.frames[0].payload, settings);
  EXPECT_EQ(o.frames[1].header.type, static_cast<std::uint8_t>(FrameType::WindowUpdate));
  EXPECT_EQ(o.frames[1].payload, std::string("\x00\x0f\x00\x01", 4));  // 983,041
  // Then the acknowledgement of the client's SETTINGS.
  EXPECT_EQ(o.frames[2].header.type, static_cast<std::uint8_t>(FrameType::Settings));
  EXPECT_EQ(o.frames[2].header.flags, kFlagAck);
}

TEST(H2Connection, ResponsesLengthSniffingAndDataFrames) {
  RouteHandler h = standardRoutes();
  Outcome o = serve(Client().preface().settings().get(1, "/hello").get(3, "/big").get(5, "/nothing").bytes, h);
  StreamResult& small = o.streams[1];
  EXPECT_EQ(small.fields[":status"], "200");
  EXPECT_EQ(small.fields["content-length"], "5");
  EXPECT_EQ(small.fields["content-type"], "text/plain; charset=utf-8");
  EXPECT_TRUE(small.fields.count("date"));
  EXPECT_EQ(small.body, "hello");
  EXPECT_TRUE(small.ended);

  StreamResult& big = o.streams[3];
  EXPECT_EQ(big.fields.count("content-length"), 0u);  // did not fit the 4,096-byte buffer
  EXPECT_EQ(big.body, std::string(3000, 'a') + std::string(3000, 'b'));
  EXPECT_TRUE(big.ended);

  EXPECT_EQ(o.streams[5].fields[":status"], "404");
  EXPECT_EQ(o.streams[5].fields.count("content-length"), 1u);
  EXPECT_TRUE(o.streams[5].ended);
  EXPECT_EQ(o.goaway, -1);
}

TEST(H2Connection, HandlerFailureResetsOnlyItsStream) {
  RouteHandler h = standardRoutes();
  Outcome o = serve(Client().preface().settings().get(1, "/throw").get(3, "/hello").bytes, h);
  EXPECT_EQ(o.streams[1].rst, static_cast<int>(ErrorCode::InternalError));
  EXPECT_EQ(o.streams[3].body, "hello");
  EXPECT_NE(o.log.find("http2: panic serving 192.0.2.1:1234: boom\n"), std::string::npos) << o.log;
}

TEST(H2Connection, LayerRepliesWithoutTheHandler) {
  struct Case {
    const char* name;
    Fields extra;
    std::string body;  // "" when the handler answers
  };
  const Case cases[] = {
      {"Connection field", {{"connection", "keep-alive"}}, "request header \"Connection\" is not valid in HTTP/2\n"},
      {"first in the list order wins", {{"upgrade", "h2c"}, {"keep-alive", "1"}},
       "request header \"Keep-Alive\" is not valid in HTTP/2\n"},
      {"Transfer-Encoding", {{"transfer-encoding", "chunked"}},
       "request header \"Transfer-Encoding\" is not valid in HTTP/2\n"},
      {"TE other than trailers", {{"te", "gzip"}}, "request header \"TE\" may only be \"trailers\" in HTTP/2\n"},
      {"TE with two values", {{"te", "trailers, deflate"}},
       "request header \"TE\" may only be \"trailers\" in HTTP/2\n"},
      {"TE trailers is fine", {{"te", "trailers"}}, ""},
  };
  for (const Case& c : cases) {
    RouteHandler h = standardRoutes();
    Outcome o = serve(Client().preface().settings().get(1, "/hello", c.extra).bytes, h);
    StreamResult& s = o.streams[1];
    if (c.body.empty()) {
      EXPECT_EQ(s.body, "hello") << c.name;
      EXPECT_EQ(h.calls, 1) << c.name;
      continue;
    }
    EXPECT_EQ(h.calls, 0) << c.name;
    EXPECT_EQ(s.fields[":status"], "400") << c.name;
    EXPECT_EQ(s.fields["content-type"], "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(s.fields["x-content-type-options"], "nosniff") << c.name;
    EXPECT_EQ(s.body, c.body) << c.name;
  }
}

TEST(H2Connection, MalformedRequestsAreStreamErrors) {
  const Fields base{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/hello"}};
  auto without = [&](std::string_view name) {
    Fields f;
    for (const auto& p : base)
      if (p.first != name) f.push_back(p);
    return f;
  };
  auto with = [&](Fields extra) {
    Fields f = base;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  struct Case {
    const char* name;
    Fields fields;
  };
  const Case cases[] = {
      {"no :path", without(":path")},
      {"no :method", without(":method")},
      {"scheme other than http or https",
       Fields{{":method", "GET"}, {":scheme", "ftp"}, {":authority", "x"}, {":path", "/hello"}}},
      {":protocol", with({{":protocol", "websocket"}})},
      {"upper-case name", with({{"X-Upper", "1"}})},
      {"pseudo-field after a regular one", Fields{{":method", "GET"}, {"accept", "*/*"}, {":scheme", "https"},
                                                  {":path", "/hello"}}},
      {"CONNECT with a path", Fields{{":method", "CONNECT"}, {":authority", "x:443"}, {":path", "/"}}},
      {"value with a line feed", with({{"x-a", "a\nb"}})},
  };
  for (const Case& c : cases) {
    RouteHandler h = standardRoutes();
    Outcome o = serve(Client().preface().settings().headers(1, c.fields).get(3, "/hello").bytes, h);
    EXPECT_EQ(o.streams[1].rst, static_cast<int>(ErrorCode::ProtocolError)) << c.name;
    EXPECT_EQ(o.streams[3].body, "hello") << c.name;
    EXPECT_EQ(h.calls, 1) << c.name;
  }
}

TEST(H2Connection, HostComesFromAuthorityOrHostField) {
  RouteHandler h;
  std::vector<std::string> hosts;
  h.routes["/"] = [&hosts](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    hosts.emplace_back(r.host);
    EXPECT_FALSE(r.headers->has("Host"));
    EXPECT_EQ(r.versionMajor, 2);
    co_await w.write("ok");
  };
  Client c;
  c.preface().settings().get(1, "/");
  c.headers(3, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "www.example.com"}});
  serve(c.bytes, h);
  EXPECT_EQ(hosts, (std::vector<std::string>{"example.com", "www.example.com"}));
}

TEST(H2Connection, ResponseBeforeTheRequestBodyEndsResetsWithNoError) {
  RouteHandler h = standardRoutes();
  Client c;
  c.preface().settings();
  c.headers(1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/hello"}}, false);
  c.data(1, "part of a body", false);
  Outcome o = serve(c.bytes, h);
  EXPECT_EQ(o.streams[1].body, "hello");
  EXPECT_TRUE(o.streams[1].ended);
  EXPECT_EQ(o.streams[1].rst, static_cast<int>(ErrorCode::NoError));
}

TEST(H2Connection, RequestBodyReachesTheHandler) {
  RouteHandler h;
  std::string got;
  h.routes["/upload"] = [&got](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    char buf[7];
    for (;;) {
      auto n = co_await r.body->read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    co_await w.write("done");
  };
  Client c;
  c.preface().settings();
  c.headers(1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/upload"}}, false);
  c.data(1, "first part, ", false).data(1, "second part", true);
  Outcome o = serve(c.bytes, h);
  EXPECT_EQ(got, "first part, second part");
  EXPECT_EQ(o.streams[1].body, "done");
  EXPECT_EQ(o.streams[1].rst, -1);
}

TEST(H2Connection, ExpectContinueGetsAnInterimResponseOnTheFirstRead) {
  RouteHandler h;
  h.routes["/upload"] = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    char buf[64];
    auto n = co_await r.body->read(buf);  // nothing has arrived: the 100 goes out
    if (n && *n > 0) co_await w.write("ok");
  };
  Client c;
  c.preface().settings();
  c.headers(1, {{":method", "PUT"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/upload"},
                {"expect", "100-continue"}},
            false);
  Outcome o = serve(c.bytes, h);
  // The client here never sends its body: the 100 is all the stream gets.
  int headers = 0;
  for (const Frame& f : o.frames)
    if (f.header.streamId == 1 && f.header.type == static_cast<std::uint8_t>(FrameType::Headers)) ++headers;
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(o.streams[1].fields[":status"], "100");
  EXPECT_FALSE(o.streams[1].ended);
}

TEST(H2Connection, SendWindowsBoundTheData) {
  RouteHandler h = standardRoutes();
  // The client allows 1,000 bytes per stream and never opens its window.
  Outcome o = serve(Client().preface().settings({{kSettingsInitialWindowSize, 1000}}).get(1, "/big").bytes, h);
  EXPECT_EQ(o.streams[1].body, std::string(1000, 'a'));
  EXPECT_FALSE(o.streams[1].ended);
}

TEST(H2Connection, ConnectionCloseFromTheHandlerEndsGracefully) {
  RouteHandler h = standardRoutes();
  Outcome o = serve(Client().preface().settings().get(1, "/close").bytes, h);
  EXPECT_EQ(o.streams[1].body, "x");
  EXPECT_EQ(o.streams[1].fields.count("connection"), 0u);
  EXPECT_EQ(o.goaway, static_cast<int>(ErrorCode::NoError));
}

TEST(H2Connection, ConnectionErrorsAreLogged) {
  struct Case {
    const char* name;
    std::string input;
    ErrorCode code;
    std::string logged;  // "" when nothing is logged
  };
  std::string ping;
  const std::uint8_t opaque[8] = {};
  appendPing(ping, false, opaque);
  std::string pushPromise;
  appendFrameHeader(pushPromise, 4, FrameType::PushPromise, kFlagEndHeaders, 1);
  pushPromise.append(4, '\0');
  std::string hugeFrame;
  appendFrameHeader(hugeFrame, 1'048'577, FrameType::Data, 0, 1);
  std::string windowOverflow;
  appendWindowUpdate(windowOverflow, 0, 0x7fffffff);
  const Case cases[] = {
      {"first frame not SETTINGS", Client().preface().bytes + ping, ErrorCode::ProtocolError,
       "http2: server connection error from 192.0.2.1:1234: connection error: PROTOCOL_ERROR"},
      {"PUSH_PROMISE from a client", Client().preface().settings().bytes + pushPromise, ErrorCode::ProtocolError,
       "connection error: PROTOCOL_ERROR"},
      {"frame above 1 MiB", Client().preface().settings().bytes + hugeFrame, ErrorCode::FrameSizeError, ""},
      {"send window overflow", Client().preface().settings().bytes + windowOverflow, ErrorCode::FlowControlError,
       ""},
  };
  for (const Case& c : cases) {
    RouteHandler h = standardRoutes();
    Outcome o = serve(c.input, h);
    EXPECT_EQ(o.goaway, static_cast<int>(c.code)) << c.name;
    if (c.logged.empty()) EXPECT_EQ(o.log.find("http2"), std::string::npos) << c.name << o.log;
    else EXPECT_NE(o.log.find(c.logged), std::string::npos) << c.name << o.log;
  }
}

TEST(H2Connection, WrongPrefaceIsLoggedAsBogusGreeting) {
  RouteHandler h = standardRoutes();
  Outcome o = serve("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", h);
  EXPECT_NE(o.log.find("http2: server: error reading preface from client 192.0.2.1:1234: bogus greeting "
                       "\"GET / HTTP/1.1\\r\\nHost: ex\""),
            std::string::npos)
      << o.log;
}

TEST(H2Connection, FieldBlockSpreadOverManyReads) {
  // While a block continues the connection is not idle: nothing of it may be
  // given back between reads.
  RouteHandler h = standardRoutes();
  Client c;
  c.preface().settings();
  c.get(1, "/hello", {{"x-big", std::string(50'000, 'v')}});
  Outcome o = serve(c.bytes, h, true);
  EXPECT_EQ(o.streams[1].body, "hello");
  EXPECT_EQ(o.goaway, -1);
}

TEST(H2Connection, OversizedHeaderListGets431) {
  RouteHandler h = standardRoutes();
  Client c;
  c.preface().settings();
  c.get(1, "/hello", {{"x-big", std::string(1'100'000, 'v')}});
  c.get(3, "/hello");
  Outcome o = serve(c.bytes, h);
  EXPECT_EQ(o.streams[1].fields[":status"], "431");
  EXPECT_EQ(o.streams[1].fields["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(o.streams[1].body, "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>");
  EXPECT_EQ(o.streams[3].body, "hello");
  EXPECT_EQ(h.calls, 1);
}

}  // namespace
}  // namespace onesite::http

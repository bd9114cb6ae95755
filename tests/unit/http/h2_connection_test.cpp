// The HTTP/2 connection task driven over an in-memory transport: frames made
// with our own writers and HPACK encoder go in, the frames that come out are
// decoded per stream.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "unit/http/h2_test_peer.hpp"

namespace onesite::http {
namespace {

using namespace h2;
using namespace std::chrono_literals;
using namespace test;

using Body = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Stands in for the application: an exact path picks the coroutine that answers, and an unknown
// path gets a bare 404. Tests read calls to tell an answer given by a route from one the HTTP/2
// layer produced by itself.
struct RouteHandler final : Handler {
  std::map<std::string, Body> routes;
  int calls = 0;
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    // Counted before the lookup, so a request that ends in the 404 counts as a handler call too.
    // Tests expecting 0 calls therefore rule out both outcomes.
    ++calls;
    // The map has no transparent comparator, so the path has to become a std::string before it can
    // be looked up.
    auto it = routes.find(std::string(r.path));
    if (it == routes.end()) {
      w.writeHeader(404);
      co_return;
    }
    co_await it->second(w, r);
  }
};

// Builds a route that makes one write call per part, so a test decides where the write boundaries
// fall. The coroutine reads parts from the closure, not from its own frame, so the Body stored in
// routes must outlive each response still running. Tests get this by declaring the handler before
// they call serve.
Body writes(std::vector<std::string> parts) {
  return [parts](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    for (const auto& p : parts) co_await w.write(p);
  };
}

// Returned by value, so each test or table row starts with calls at 0 and may add routes of its
// own without affecting others.
RouteHandler standardRoutes() {
  RouteHandler h;
  h.routes["/hello"] = writes({"hello"});
  // Neither write exceeds the 4,096-byte buffer alone, but together they make 6,000 bytes. The
  // overflow happens on the second write, before the total length is known.
  h.routes["/big"] = writes({std::string(3000, 'a'), std::string(3000, 'b')});
  // A single write of 6,006 bytes, larger than the buffer from the start. The leading tag is what
  // lets content sniffing report HTML.
  h.routes["/onebig"] = writes({"<html>" + std::string(6000, 'h')});
  // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
  // would leave the plain call that creates the awaitable instead of surfacing when the handler is
  // awaited.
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
  // Five settings of six bytes each, a 16-bit identifier and a 32-bit value, make 30 bytes. The
  // length is passed explicitly because the literal holds NULs and would otherwise end at its
  // first byte. The comparison is byte for byte, so the order of the settings is fixed here as
  // well as their values.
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
  // HTTP/2 starts the connection window at 65,535 bytes and SETTINGS cannot change it, so a
  // WINDOW_UPDATE has to: 65,535 + 983,041 = 1,048,576.
  EXPECT_EQ(o.frames[1].payload, std::string("\x00\x0f\x00\x01", 4));  // 983,041
  // Then the acknowledgement of the client's SETTINGS.
  EXPECT_EQ(o.frames[2].header.type, static_cast<std::uint8_t>(FrameType::Settings));
  EXPECT_EQ(o.frames[2].header.flags, kFlagAck);
}

TEST(H2Connection, ResponsesLengthSniffingAndDataFrames) {
  RouteHandler h = standardRoutes();
  // Four requests share one connection and cover four response shapes: a body that fits the
  // buffer, one that overflows it on the second write, a status without a body, and one that
  // overflows it at once.
  Outcome o = serve(
      Client().preface().settings().get(1, "/hello").get(3, "/big").get(5, "/nothing").get(7, "/onebig").bytes, h);
  StreamResult& small = o.streams[1];
  EXPECT_EQ(small.fields[":status"], "200");
  // The whole body was still in the buffer when the handler returned, so its length could be
  // stated in the header.
  EXPECT_EQ(small.fields["content-length"], "5");
  EXPECT_EQ(small.fields["content-type"], "text/plain; charset=utf-8");
  EXPECT_TRUE(small.fields.count("date"));
  EXPECT_EQ(small.body, "hello");
  EXPECT_TRUE(small.ended);

  StreamResult& big = o.streams[3];
  EXPECT_EQ(big.fields.count("content-length"), 0u);  // did not fit the 4,096-byte buffer
  EXPECT_EQ(big.body, std::string(3000, 'a') + std::string(3000, 'b'));
  EXPECT_TRUE(big.ended);

  // A first write that alone exceeds the buffer is the block sniffed.
  StreamResult& one = o.streams[7];
  EXPECT_EQ(one.fields["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(one.body, "<html>" + std::string(6000, 'h'));

  EXPECT_EQ(o.streams[5].fields[":status"], "404");
  // A response without a body still fits the buffer, so it carries a content-length as well.
  EXPECT_EQ(o.streams[5].fields.count("content-length"), 1u);
  EXPECT_TRUE(o.streams[5].ended);
  EXPECT_EQ(o.goaway, -1);
}

// The handler's fields as they leave: names in lower case (whatever their
// length and whichever token characters sit next to A-Z), values cleaned,
// names that are not tokens left out; and the same on every stream, where
// the later heads repeat the first one's bytes.
TEST(H2Connection, ResponseFieldsAsTheyLeave) {
  struct Case {
    std::string name, value;
    std::string sentName;  // "" when it is left out
    std::string sentValue;
  };
  const Case cases[] = {
      {"X", "1", "x", "1"},
      {"X-Ab", "2", "x-ab", "2"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "3", "abcdefghijklmnopqrstuvwxyz", "3"},
      {"X-^_`Az|~09Za-Q", "4", "x-^_`az|~09za-q", "4"},  // token characters around A-Z and a-z
      {"Already-lower-case-but-long", "5", "already-lower-case-but-long", "5"},
      {"X-Padded", " \t padded\t ", "x-padded", "padded"},
      {"X-Broken", "a\r\nb", "x-broken", "a  b"},
      {"X-@At", "6", "", ""},   // '@' sits before 'A' and is no token character
      {"X-[Br", "7", "", ""},   // nor is '[', after 'Z'
  };
  RouteHandler h;
  h.routes["/fields"] = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    for (const Case& c : cases) w.header().add(c.name, c.value);
    co_await w.write("x");
  };
  Outcome o = serve(Client().preface().settings().get(1, "/fields").get(3, "/fields").get(5, "/fields").bytes, h);
  for (std::uint32_t id : {1u, 3u, 5u}) {
    StreamResult& r = o.streams[id];
    EXPECT_EQ(r.body, "x") << id;
    for (const Case& c : cases) {
      if (c.sentName.empty()) continue;
      EXPECT_EQ(r.fields[c.sentName], c.sentValue) << c.name << " on stream " << id;
    }
    // :status, the fields sent, content-length, content-type and date.
    EXPECT_EQ(r.fields.size(), 1 + std::size(cases) - 2 + 3) << id;
  }
}

// Heads that repeat are copied from the last block; one that differs from
// the previous head in any part (a value of the handler's, the status, the
// layer's length or content type) is encoded from its own fields.
TEST(H2Connection, ARepeatedHeadIsCopiedOnlyWhenItIsTheSame) {
  struct Route {
    const char* path;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  const Route routes[] = {
      {"/a", 0, {{"X-A", "1"}}, "x"},
      {"/longer", 0, {{"X-A", "1"}}, "yy"},
      {"/value", 0, {{"X-A", "12"}}, "x"},
      {"/split", 0, {{"X-A1", ""}}, "x"},
      {"/status", 404, {{"X-A", "1"}}, "x"},
      {"/typed", 0, {{"X-A", "1"}, {"Content-Type", "text/x"}}, "x"},
      {"/more", 0, {{"X-A", "1"}, {"X-B", "2"}}, "x"},
  };
  RouteHandler h;
  for (const Route& r : routes) {
    h.routes[r.path] = [&r](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      for (const auto& [n, v] : r.fields) w.header().add(n, v);
      if (r.status) w.writeHeader(r.status);
      co_await w.write(r.body);
    };
  }
  // Each other route between two rounds of /a, which repeat.
  std::vector<const Route*> sequence{&routes[0], &routes[0], &routes[0]};
  for (const Route& r : routes) {
    sequence.push_back(&r);
    sequence.push_back(&routes[0]);
    sequence.push_back(&routes[0]);
  }
  Client c;
  c.preface().settings();
  for (std::size_t i = 0; i < sequence.size(); ++i) c.get(static_cast<std::uint32_t>(2 * i + 1), sequence[i]->path).pause();
  Outcome o = serve(c.bytes, h);
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const Route& r = *sequence[i];
    StreamResult& got = o.streams[static_cast<std::uint32_t>(2 * i + 1)];
    SCOPED_TRACE(std::string(r.path) + " as request " + std::to_string(i));
    EXPECT_EQ(got.body, r.body);
    EXPECT_EQ(got.fields[":status"], r.status ? std::to_string(r.status) : "200");
    EXPECT_EQ(got.fields["content-length"], std::to_string(r.body.size()));
    EXPECT_EQ(got.fields["content-type"], r.fields.size() > 1 && r.fields[1].first == "Content-Type"
                                              ? "text/x"
                                              : "text/plain; charset=utf-8");
    std::map<std::string, std::string> own;
    for (const auto& [n, v] : got.fields)
      if (n.starts_with("x-")) own[n] = v;
    std::map<std::string, std::string> want;
    for (auto [n, v] : r.fields) {
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (n.starts_with("x-")) want[n] = v;
    }
    EXPECT_EQ(own, want);
  }
}

// An exception from a handler becomes an INTERNAL_ERROR reset of its own stream plus a log line
// with the exception's text. The request on stream 3 proves that the connection survives.
TEST(H2Connection, HandlerFailureResetsOnlyItsStream) {
  RouteHandler h = standardRoutes();
  Outcome o = serve(Client().preface().settings().get(1, "/throw").get(3, "/hello").bytes, h);
  EXPECT_EQ(o.streams[1].rst, static_cast<int>(ErrorCode::InternalError));
  EXPECT_EQ(o.streams[3].body, "hello");
  EXPECT_NE(o.log.find("http2: panic serving 192.0.2.1:1234: boom\n"), std::string::npos) << o.log;
}

// Fields that belong to an HTTP/1 connection are answered with a 400 by the layer itself. This is
// an ordinary response with a body, unlike the malformed requests in the next test, which get a
// stream reset.
TEST(H2Connection, LayerRepliesWithoutTheHandler) {
  struct Case {
    const char* name;
    Fields extra;
    std::string body;  // "" when the handler answers
  };
  // In the second row the client sends upgrade before keep-alive, yet the reply names Keep-Alive:
  // the layer's own list decides which field is reported, not the order in the request. The TE
  // rows show that the whole value must be trailers; a list that merely contains it is refused.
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
    // Zero calls shows that the 400 came from the layer, since RouteHandler counts even the paths
    // it does not know.
    EXPECT_EQ(h.calls, 0) << c.name;
    EXPECT_EQ(s.fields[":status"], "400") << c.name;
    EXPECT_EQ(s.fields["content-type"], "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(s.fields["x-content-type-options"], "nosniff") << c.name;
    EXPECT_EQ(s.body, c.body) << c.name;
  }
}

// Each malformed request must cost only its own stream: a PROTOCOL_ERROR reset on stream 1, while
// stream 3 is served on the same connection.
TEST(H2Connection, MalformedRequestsAreStreamErrors) {
  const Fields base{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/hello"}};
  // Copies the valid request minus one field and keeps the order of the rest, so the omission is
  // the only thing wrong with it.
  auto without = [&](std::string_view name) {
    Fields f;
    for (const auto& p : base)
      if (p.first != name) f.push_back(p);
    return f;
  };
  // Appends after the four pseudo-fields. A regular field therefore lands in a valid position and
  // is rejected for its own content, not for its place.
  auto with = [&](Fields extra) {
    Fields f = base;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  struct Case {
    const char* name;
    Fields fields;
  };
  // Values with a NUL are built with an explicit length of 3, because a plain literal would stop
  // at the NUL and turn into a valid one-letter value. The later rows repeat the character checks
  // on pseudo-fields, which have to obey the same rules as regular ones.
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
      {"value with a carriage return", with({{"x-a", "a\rb"}})},
      {"value with NUL", with({{"x-a", std::string("a\0b", 3)}})},
      {"value ending in a blank", with({{"x-a", "a "}})},
      {":path with a line feed",
       Fields{{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/hel\nlo"}}},
      {":path with a carriage return",
       Fields{{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/hello\r"}}},
      {":authority with NUL",
       Fields{{":method", "GET"}, {":scheme", "https"}, {":authority", std::string("x\0y", 3)}, {":path", "/hello"}}},
      {":method with a line feed",
       Fields{{":method", "GET\n"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/hello"}}},
      {":scheme starting with a blank",
       Fields{{":method", "GET"}, {":scheme", " https"}, {":authority", "x"}, {":path", "/hello"}}},
  };
  for (const Case& c : cases) {
    RouteHandler h = standardRoutes();
    // Stream 3 is encoded after the malformed block by the same client. HPACK state is shared by
    // all blocks of a connection, so the server has to keep its decoder in step even for a request
    // it rejects.
    Outcome o = serve(Client().preface().settings().headers(1, c.fields).get(3, "/hello").bytes, h);
    EXPECT_EQ(o.streams[1].rst, static_cast<int>(ErrorCode::ProtocolError)) << c.name;
    EXPECT_EQ(o.streams[3].body, "hello") << c.name;
    // The single call is the one for stream 3; the malformed request did not reach the handler.
    EXPECT_EQ(h.calls, 1) << c.name;
  }
}

// The host is taken from :authority on stream 1 and from the host field on stream 3, where
// :authority is absent. In both cases the handler finds it in r.host and sees no Host among the
// headers.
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
  // Also guards the checks inside the route, which would pass unnoticed if the handler had not
  // run. The order shows stream 1 being handled before stream 3.
  EXPECT_EQ(hosts, (std::vector<std::string>{"example.com", "www.example.com"}));
}

// The request is left open after one DATA frame, and /hello does not read its body. The client
// must get the complete response first and then a NO_ERROR reset, which tells it to stop sending
// without marking the response as failed.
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
    // Smaller than either DATA frame on purpose: the 12 and 11 bytes take at least four reads, so
    // what remains of a frame has to be kept for the next read.
    char buf[7];
    for (;;) {
      auto n = co_await r.body->read(buf);
      // An empty result is a failed read and a count of 0 is the end of the body; both end the
      // loop.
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
  // The request was complete before the response ended, so no NO_ERROR reset follows, in contrast
  // to the test above.
  EXPECT_EQ(o.streams[1].rst, -1);
}

TEST(H2Connection, ExpectContinueGetsAnInterimResponseOnTheFirstRead) {
  RouteHandler h;
  h.routes["/upload"] = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    char buf[64];
    auto n = co_await r.body->read(buf);  // nothing has arrived: the 100 goes out
    // Writes only when body bytes did arrive. With none, the handler writes nothing, and the
    // interim response stays the only one on the stream.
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
  // Counts the raw HEADERS frames of stream 1, so a second response would be noticed even if the
  // decoded status still read 100.
  for (const Frame& f : o.frames)
    if (f.header.streamId == 1 && f.header.type == static_cast<std::uint8_t>(FrameType::Headers)) ++headers;
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(o.streams[1].fields[":status"], "100");
  EXPECT_FALSE(o.streams[1].ended);
}

// The socket takes part of a round at once and the rest after a wait: the
// rest, short or long, leaves after the part, and every response arrives
// whole.
TEST(H2Connection, ARoundTheSocketTakesInPartsLeavesWhole) {
  RouteHandler h = standardRoutes();
  std::string large;
  // Within the first windows: the three responses leave in one round.
  for (int i = 0; i < 4500; ++i) large += "line " + std::to_string(i) + "\n";
  h.routes["/large"] = writes({large});
  // None, a byte, a part leaving a long rest, one leaving a short rest, all.
  for (std::size_t takes : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{20000},
                            std::size_t{45000}, std::size_t{1} << 30}) {
    SCOPED_TRACE(takes);
    Outcome o = serve(Client().preface().settings().get(1, "/hello").get(3, "/large").get(5, "/big").bytes, h,
                      false, [takes](FakeTransport& t) { t.nowTakes = takes; });
    EXPECT_EQ(o.goaway, -1);
    EXPECT_EQ(o.streams[1].body, "hello");
    EXPECT_TRUE(o.streams[3].body == large) << o.streams[3].body.size() << " bytes";
    EXPECT_EQ(o.streams[5].body, std::string(3000, 'a') + std::string(3000, 'b'));
    for (std::uint32_t id : {1u, 3u, 5u}) EXPECT_TRUE(o.streams[id].ended) << id;
  }
}

// Of the 6,000 bytes written, exactly 1,000 may leave, all from the first part. END_STREAM must
// not appear, because the rest of the body is still waiting for window.
TEST(H2Connection, SendWindowsBoundTheData) {
  RouteHandler h = standardRoutes();
  // The client allows 1,000 bytes per stream and never opens its window.
  Outcome o = serve(Client().preface().settings({{kSettingsInitialWindowSize, 1000}}).get(1, "/big").bytes, h);
  EXPECT_EQ(o.streams[1].body, std::string(1000, 'a'));
  EXPECT_FALSE(o.streams[1].ended);
}

// A handler's write returns once its bytes are queued; what is queued but
// not yet sent is bounded by the stream's window (at least 4,096 bytes), so
// a client that does not open its window makes the handler wait rather than
// the server hold the page.
TEST(H2Connection, QueuedOutputFollowsTheSendWindow) {
  struct Case {
    const char* what;
    std::uint32_t window;
    std::uint32_t streams;
    std::size_t held;  // most bytes accepted but not sent, per stream
  };
  // For the 20,000-byte window the bound is 20,000 + 4,096 = 24,096, which allows one accepted
  // chunk of 16,384 bytes but not a second (32,768). For one stream with window 0 the bound is
  // 4,096, so not even the first write may have returned successfully.
  const Case cases[] = {
      {"window 0", 0, 1, 4096},
      {"window 0, many streams", 0, 12, 4096},
      {"window 20,000", 20'000, 1, 4096},
      {"window 1", 1, 3, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Four times the allowance of 4,096 bytes, so a write that returned without waiting for window
    // would break the bound at once.
    constexpr std::size_t kChunk = 16 * 1024;
    std::size_t accepted = 0;
    RouteHandler h;
    h.routes["/chunks"] = [&accepted](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      const std::string chunk(kChunk, 'c');
      for (int i = 0; i < 8; ++i) {
        // A true result is an error, and the chunk is then not counted. accepted thus grows only
        // by writes that returned successfully, and it sums over all streams of the case.
        if (co_await w.write(chunk)) co_return;
        accepted += kChunk;
      }
    };
    Client client;
    client.preface().settings({{kSettingsInitialWindowSize, c.window}});
    // Client streams have odd ids, so i maps to 1, 3, 5 and so on; twelve streams end at 23. The
    // checking loop below uses the same formula.
    for (std::uint32_t i = 0; i < c.streams; ++i) client.get(1 + 2 * i, "/chunks");
    Outcome o = serve(client.bytes, h);
    std::size_t sent = 0;
    for (std::uint32_t i = 0; i < c.streams; ++i) {
      const std::string& body = o.streams[1 + 2 * i].body;
      EXPECT_EQ(body, std::string(body.size(), 'c'));
      // Equality, not just an upper bound: the server must use the window in full, down to the
      // single byte of the last case.
      EXPECT_EQ(body.size(), c.window);  // the window never opens
      sent += body.size();
    }
    // accepted and sent are totals, so the allowance is multiplied by the number of streams: 12
    // streams with window 0 may hold 12 * 4,096 = 49,152 bytes together.
    EXPECT_LE(accepted, sent + c.streams * c.held);
  }
}

// Numbered lines, made as they are asked for; `made` counts the bytes handed
// out, so a test sees how far ahead of the client the body was made.
class CountedLines final : public BodySource {
 public:
  explicit CountedLines(std::size_t count) : lines_(count) {}
  bool fill(std::string& out, std::size_t want, std::size_t most) override {
    const std::size_t at = out.size();
    const bool more = lines_.fill(out, want, most);
    made += out.size() - at;
    return more;
  }
  std::size_t left(std::size_t limit) override { return lines_.left(limit); }
  static std::string whole(std::size_t count) {
    Lines l(count);
    std::string out;
    l.fill(out, SIZE_MAX, SIZE_MAX);
    return out;
  }
  std::size_t made = 0;

 private:
  struct Lines final : PieceSource {
    explicit Lines(std::size_t n) : n(n) {}
    std::size_t pieces() const override { return n; }
    void appendPiece(std::size_t i, std::string& out) const override {
      out.append("line ").append(std::to_string(i)).append(i % 9, '.').push_back('\n');
    }
    std::size_t n;
  };
  Lines lines_;
};

// A body made as it leaves is made only as far as the windows let it go: a
// stream whose client gives it no window sends its head and holds nothing of
// the body. What does leave is the body as written any other way.
TEST(H2Connection, ABodyFromASourceIsMadeAsTheWindowsLetItLeave) {
  const std::string page = CountedLines::whole(1200);  // about 13 kB
  const std::string small = CountedLines::whole(40);
  ASSERT_GT(page.size(), 12'000u);
  ASSERT_LT(small.size(), 4096u);
  Client updates;
  updates.frame(FrameType::WindowUpdate, 0, 1, std::string("\x00\x00\x00\x05", 4))
      .frame(FrameType::WindowUpdate, 0, 1, std::string("\x00\x01\x00\x00", 4));
  struct Case {
    const char* what;
    std::uint32_t window;
    std::string after;  // frames after the request
    const char* method;
    std::size_t lines;
    bool typed;
    std::size_t made;  // bytes made by the source
    std::string body;
    bool ended;
    const char* type;
  };
  const Case cases[] = {
      {"window 0", 0, "", "GET", 1200, true, 0, "", false, "text/plain"},
      {"window 1", 1, "", "GET", 1200, true, 1, page.substr(0, 1), false, "text/plain"},
      {"window 1,000", 1000, "", "GET", 1200, true, 1000, page.substr(0, 1000), false, "text/plain"},
      {"window opened later", 1000, updates.bytes, "GET", 1200, true, page.size(), page, true, "text/plain"},
      {"default window", 65'535, "", "GET", 1200, true, page.size(), page, true, "text/plain"},
      {"fits the buffer", 0, "", "GET", 40, true, small.size(), "", false, "text/plain"},
      {"fits, window open", 65'535, "", "GET", 40, true, small.size(), small, true, "text/plain"},
      {"untyped: sniffed", 65'535, "", "GET", 1200, false, page.size(), page, true, "text/plain; charset=utf-8"},
      {"HEAD", 65'535, "", "HEAD", 1200, true, 0, "", true, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t made = 0;
    error_code ec = asio::error::in_progress;
    RouteHandler h;
    h.routes["/page"] = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      if (c.typed) w.header().set("Content-Type", "text/plain");
      CountedLines lines(c.lines);
      ec = co_await w.writeFrom(lines);
      made = lines.made;
    };
    Client client;
    client.preface().settings({{kSettingsInitialWindowSize, c.window}});
    client.headers(1, {{":method", c.method}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/page"}});
    client.bytes += c.after;
    Outcome o = serve(client.bytes, h, /*framePerRead=*/true);
    StreamResult& r = o.streams[1];
    EXPECT_EQ(r.fields[":status"], "200");
    EXPECT_EQ(r.fields["content-type"], c.type);
    if (c.lines == 40) {
      EXPECT_EQ(r.fields["content-length"], std::to_string(small.size()));
    } else {
      EXPECT_EQ(r.fields.count("content-length"), 0u);
    }
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
    EXPECT_EQ(r.ended, c.ended);
    EXPECT_EQ(made, c.made);
    // A body cut off by the end of the connection fails its write.
    EXPECT_EQ(!ec, c.ended || c.lines == 40) << ec.message();
  }
}

// Handlers that complete without waiting run one after another; one that
// waits (on a timer, or for a window the client never opens) holds none of
// the streams that came after it, wherever it stands among them and however
// many there are.
TEST(H2Connection, AHandlerThatWaitsHoldsNoOtherStream) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;  // streams 1, 3, 5, ... in this order
    std::uint32_t window;            // the client's initial window; /hello streams get 100 more
  };
  auto many = [](std::size_t n, std::size_t at, const std::string& waiting) {
    std::vector<std::string> paths(n, "/hello");
    paths[at] = waiting;
    return paths;
  };
  const Case cases[] = {
      {"a timer first", {"/wait", "/hello", "/hello", "/hello"}, 65'535},
      {"a timer in the middle", {"/hello", "/hello", "/wait", "/hello", "/hello"}, 65'535},
      {"a timer before a long queue", many(150, 0, "/wait"), 65'535},
      {"two timers", {"/wait", "/wait", "/hello", "/hello"}, 65'535},
      {"a closed window first", {"/stuck", "/hello", "/hello"}, 0},
      {"a closed window before a long queue", many(100, 0, "/stuck"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteHandler h = standardRoutes();
    h.routes["/wait"] = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
      error_code ignored;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await w.write("late");
    };
    h.routes["/stuck"] = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      const std::string chunk(16 * 1024, 's');
      for (int i = 0; i < 8; ++i)
        if (co_await w.write(chunk)) co_return;
    };
    Client client;
    client.preface().settings({{kSettingsInitialWindowSize, c.window}});
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      const auto id = static_cast<std::uint32_t>(1 + 2 * i);
      client.get(id, c.paths[i]);
      if (c.window == 0 && c.paths[i] == "/hello") {
        std::string increment;
        appendWindowUpdate(increment, id, 100);
        client.bytes += increment;
      }
    }
    Outcome o = serve(client.bytes, h);
    // Where each stream's response ended, in the order of the frames.
    std::map<std::uint32_t, std::size_t> endedAt;
    for (std::size_t i = 0; i < o.frames.size(); ++i) {
      const FrameHeader& f = o.frames[i].header;
      if ((f.flags & kFlagEndStream) && !endedAt.contains(f.streamId)) endedAt[f.streamId] = i;
    }
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      const auto id = static_cast<std::uint32_t>(1 + 2 * i);
      const StreamResult& st = o.streams[id];
      if (c.paths[i] == "/hello") {
        EXPECT_TRUE(st.ended) << id;
        EXPECT_EQ(st.body, "hello") << id;
      } else if (c.paths[i] == "/wait") {
        EXPECT_TRUE(st.ended) << id;
        EXPECT_EQ(st.body, "late") << id;
      } else {
        EXPECT_FALSE(st.ended) << id;  // the window never opens
      }
    }
    // Every quick response was out before the first waiting one ended.
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      if (c.paths[i] != "/wait") continue;
      const auto waiting = static_cast<std::uint32_t>(1 + 2 * i);
      for (std::size_t j = 0; j < c.paths.size(); ++j) {
        if (c.paths[j] != "/hello") continue;
        EXPECT_LT(endedAt[static_cast<std::uint32_t>(1 + 2 * j)], endedAt[waiting]);
      }
    }
  }
}

// Connection is not a valid field in an HTTP/2 response, so the handler's value is taken as an
// instruction: it is left out of the header, the response is delivered, and the connection ends
// with a NO_ERROR GOAWAY.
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
  // A frame header with its four payload bytes added by hand, so the frame is complete and it is
  // the type that gets refused.
  appendFrameHeader(pushPromise, 4, FrameType::PushPromise, kFlagEndHeaders, 1);
  pushPromise.append(4, '\0');
  std::string hugeFrame;
  // One byte over 1 MiB, and only the header is sent. The error must come from the announced
  // length, without waiting for the payload.
  appendFrameHeader(hugeFrame, 1'048'577, FrameType::Data, 0, 1);
  std::string windowOverflow;
  // An increment of 2^31-1 on the connection's window, which is already above zero, takes it past
  // the largest value HTTP/2 allows.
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
    // An empty expectation is a check too: the client is told by GOAWAY, but no http2 line may
    // appear in the log.
    if (c.logged.empty()) EXPECT_EQ(o.log.find("http2"), std::string::npos) << c.name << o.log;
    else EXPECT_NE(o.log.find(c.logged), std::string::npos) << c.name << o.log;
  }
}

// The greeting quoted in the log is as long as the HTTP/2 preface, 24 bytes: 14 for the request
// line, 2 for its line end and 8 for the start of the Host line. The line end must appear escaped,
// so client input cannot start a new log line.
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
  // The last argument hands the input over one frame per read, so the server has to hold the
  // unfinished block across reads.
  Outcome o = serve(c.bytes, h, true);
  EXPECT_EQ(o.streams[1].body, "hello");
  EXPECT_EQ(o.goaway, -1);
}

// The header list limit and the rules on CONTINUATION apply at the fragment
// where they are broken: a list that goes over the limit within its last
// frame gets the layer's 431; once over the limit, any further fragment that
// is not empty, a fragment longer than twice what the limit leaves, and any
// CONTINUATION after an invalid field end the connection.
TEST(H2Connection, HeaderListLimitAppliesAtTheFragmentWhereItIsBroken) {
  const std::uint64_t limit = h2detail::kMaxHeaderListSize;
  const Fields pseudo{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/hello"}};
  // The size HTTP/2 uses for header lists: name, value and 32 bytes for each field. The four
  // fields of pseudo come to 42 + 44 + 53 + 43 = 182.
  auto sizeOf = [](const Fields& f) {
    std::uint64_t n = 0;
    for (const auto& [name, value] : f) n += name.size() + value.size() + 32;
    return n;
  };
  // The request's fields and `n` copies of a 235-byte field, which code to
  // one byte each after the first: a list far larger than its block.
  const std::pair<std::string, std::string> repeated{"x-r", std::string(200, 'r')};
  auto withRepeats = [&](std::uint64_t n) {
    Fields f = pseudo;
    f.insert(f.end(), n, repeated);
    return f;
  };
  // The smallest number of copies that goes over the limit. Rounding down gives the most that
  // still fit, even when they land exactly on it, and one more passes it.
  const std::uint64_t overByRepeats = (limit - sizeOf(pseudo)) / 235 + 1;
  // A literal field without indexing, `bytes` long in all.
  auto literalOfLength = [](std::size_t bytes) {
    // 00, a name of one byte, its length, then the value and its length.
    std::string len;
    // Starts from the largest value possible: three bytes precede the length, which takes at least
    // one itself. The loop then shrinks the value until the longer length encoding fits. For 200
    // bytes, 196 needs a two-byte length and gives 201, so 195 is chosen.
    std::size_t value = bytes - 4;
    for (;; --value) {
      len.clear();
      hpack::encodeInteger(0, 7, static_cast<std::uint32_t>(value), len);
      if (3 + len.size() + value == bytes) break;
    }
    return std::string("\x00\x01x", 3) + len + std::string(value, 'v');
  };
  // Leaves room for the pseudo-fields, the 32 bytes per field and the 5 letters of x-big, so the
  // list comes out at exactly the limit. One more byte in the value is the smallest excess.
  const std::string atLimit(limit - sizeOf(pseudo) - 32 - 5, 'v');

  struct Case {
    const char* name;
    std::function<void(Client&)> send;  // stream 1's request, after preface and SETTINGS
    int status;                         // of stream 1; 0: none
    int goaway;                         // -1: none
  };
  const Case cases[] = {
      {"over the limit within the last frame",
       [&](Client& c) { c.headers(1, withRepeats(overByRepeats)); }, 431, -1},
      {"over the limit, then an empty CONTINUATION",
       [&](Client& c) {
         // Built with frame() because the flags matter: without END_HEADERS the block stays open,
         // and the list is already over the limit when the CONTINUATION arrives.
         c.frame(FrameType::Headers, kFlagEndStream, 1, c.encode(withRepeats(overByRepeats)));
         c.frame(FrameType::Continuation, kFlagEndHeaders, 1, "");
       },
       431, -1},
      {"over the limit, then a CONTINUATION with a field",
       [&](Client& c) {
         c.frame(FrameType::Headers, kFlagEndStream, 1, c.encode(withRepeats(overByRepeats)));
         c.frame(FrameType::Continuation, kFlagEndHeaders, 1, "\x82");
       },
       0, static_cast<int>(ErrorCode::ProtocolError)},
      {"at the limit, one value over many frames",
       [&](Client& c) {
         Fields f = pseudo;
         f.emplace_back("x-big", atLimit);
         c.headers(1, f);
       },
       200, -1},
      {"one byte over, reached in the last frame",
       [&](Client& c) {
         Fields f = pseudo;
         // Pairs with the next case. Here the excess appears in the last fragment, so nothing
         // follows it and the 431 can be sent; there the value passes the limit earlier, and the
         // fragments that still follow end the connection.
         f.emplace_back("x-big", atLimit + "v");
         c.headers(1, f);
       },
       431, -1},
      {"a value whose bytes pass the limit before its last frame",
       [&](Client& c) {
         Fields f = pseudo;
         f.emplace_back("x-big", std::string(1'100'000, 'v'));
         c.headers(1, f);
       },
       0, static_cast<int>(ErrorCode::ProtocolError)},
      {"a CONTINUATION twice what the limit leaves",
       [&](Client& c) {
         // Dropping 30 copies from the first count over the limit leaves between 6,815 and 7,049
         // bytes of room. Twice that is at most 14,098, so the literal still fits one frame of
         // HTTP/2's default maximum, 16,384 bytes.
         const std::uint64_t n = overByRepeats - 30;
         const std::uint64_t left = limit - sizeOf(withRepeats(n));
         c.frame(FrameType::Headers, kFlagEndStream, 1, c.encode(withRepeats(n)));
         // The longest fragment that is still decoded. Its field does not fit in what is left, so
         // the outcome is a 431 and not a connection error; the next case adds a single byte to
         // cross over.
         c.frame(FrameType::Continuation, kFlagEndHeaders, 1, literalOfLength(2 * left));
       },
       431, -1},
      {"a CONTINUATION one byte longer",
       [&](Client& c) {
         const std::uint64_t n = overByRepeats - 30;
         const std::uint64_t left = limit - sizeOf(withRepeats(n));
         c.frame(FrameType::Headers, kFlagEndStream, 1, c.encode(withRepeats(n)));
         c.frame(FrameType::Continuation, kFlagEndHeaders, 1, literalOfLength(2 * left + 1));
       },
       0, static_cast<int>(ErrorCode::ProtocolError)},
      {"an invalid field, then a CONTINUATION",
       [&](Client& c) {
         Fields f = pseudo;
         f.emplace_back("X-Upper", "1");
         // The invalid field alone would be a stream error, as in the malformed request test. It
         // is the open block followed by a CONTINUATION, even an empty one, that ends the
         // connection.
         c.frame(FrameType::Headers, kFlagEndStream, 1, c.encode(f));
         c.frame(FrameType::Continuation, kFlagEndHeaders, 1, "");
       },
       0, static_cast<int>(ErrorCode::ProtocolError)},
  };
  for (const Case& c : cases) {
    RouteHandler h = standardRoutes();
    Client client;
    client.preface().settings();
    c.send(client);
    // Sent in every case: it must be answered after a 431 and must not reach the handler after a
    // connection error.
    client.get(3, "/hello");
    Outcome o = serve(client.bytes, h);
    EXPECT_TRUE(o.finished) << c.name;
    EXPECT_EQ(o.goaway, c.goaway) << c.name;
    if (c.goaway >= 0) {
      EXPECT_NE(o.log.find("http2: server connection error from 192.0.2.1:1234: connection error: PROTOCOL_ERROR"),
                std::string::npos)
          << c.name << o.log;
      EXPECT_EQ(h.calls, 0) << c.name;
      continue;
    }
    EXPECT_EQ(o.streams[1].fields[":status"], std::to_string(c.status)) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(o.streams[1].fields["content-type"], "text/html; charset=utf-8") << c.name;
      EXPECT_EQ(o.streams[1].body, "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>") << c.name;
    }
    // The connection and its decoder go on.
    EXPECT_EQ(o.streams[3].body, "hello") << c.name;
    // With a 431 only stream 3 reaches the handler; with a 200 both requests do.
    EXPECT_EQ(h.calls, c.status == 431 ? 1 : 2) << c.name;
  }
}

// Which HEADERS frames a stream id that is not new may carry.
TEST(H2Connection, HeadersOnStreamsThatAreNotNew) {
  const Fields post{{":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/upload"}};
  const Fields trailers{{"x-checksum", "1"}};
  struct Case {
    const char* name;
    std::function<void(Client&)> send;
    int goaway;         // -1: none
    int rst;            // of stream 1; -1: none
    std::string body1;  // of stream 1
  };
  // The outcomes fall into three groups: a connection error for an id that is lower, finished or
  // reset by the client; a stream reset for HEADERS the stream's state forbids; and no harm for
  // valid trailers or those that crossed the server's own reset.
  const Case cases[] = {
      {"an id lower than one used", [](Client& c) { c.get(5, "/hello").get(3, "/hello"); },
       static_cast<int>(ErrorCode::ProtocolError), -1, ""},
      {"an id used again after its stream ended",
       [](Client& c) { c.get(1, "/hello").pause().pause().get(1, "/hello"); },
       static_cast<int>(ErrorCode::ProtocolError), -1, "hello"},
      {"an id the client reset",
       [&](Client& c) {
         c.headers(1, post, false).rst(1, ErrorCode::Cancel).headers(1, trailers);
       },
       static_cast<int>(ErrorCode::ProtocolError), -1, ""},
      {"trailers of a request still coming in",
       [&](Client& c) { c.headers(1, post, false).data(1, "abc", false).headers(1, trailers); }, -1, -1,
       "got abc"},
      {"trailers without END_STREAM",
       [&](Client& c) { c.headers(1, post, false).data(1, "abc", false).headers(1, trailers, false); }, -1,
       static_cast<int>(ErrorCode::ProtocolError), ""},
      {"trailers in flight when the server reset the stream",
       // /hello answers at once: the stream is reset (NO_ERROR) before the
       // client's trailers arrive.
       [&](Client& c) {
         Fields f = post;
         // Index 3 is :path, so this depends on the order of the fields in post.
         f[3].second = "/hello";
         c.headers(1, f, false).data(1, "abc", false).pause().pause().headers(1, trailers);
       },
       -1, static_cast<int>(ErrorCode::NoError), "hello"},
      {"a request that has ended, its response under way",
       [](Client& c) { c.get(1, "/slow").get(1, "/slow"); }, -1, static_cast<int>(ErrorCode::StreamClosed), ""},
  };
  for (const Case& c : cases) {
    RouteHandler h = standardRoutes();
    h.routes["/upload"] = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      std::string got = "got ";
      char buf[16];
      for (;;) {
        auto n = co_await r.body->read(buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      co_await w.write(got);
    };
    h.routes["/slow"] = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      // Keeps the response pending long enough for the second HEADERS frame to arrive first. The
      // reset then comes before the write, which is why the expected body is empty.
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      error_code ignored;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await w.write("slow");
    };
    Client client;
    client.preface().settings();
    c.send(client);
    // A probe that the connection still works. Id 7 is higher than the ids used in the cases, so
    // it is new in each of them.
    if (c.goaway < 0) client.get(7, "/hello");
    // A frame per read, with the handlers running in between, as a client
    // that waits for nothing would have it.
    Outcome o = serve(client.bytes, h, true);
    EXPECT_TRUE(o.finished) << c.name;
    EXPECT_EQ(o.goaway, c.goaway) << c.name;
    EXPECT_EQ(o.streams[1].rst, c.rst) << c.name;
    EXPECT_EQ(o.streams[1].body, c.body1) << c.name;
    if (c.goaway >= 0) {
      EXPECT_NE(o.log.find("http2: server connection error from 192.0.2.1:1234: connection error: PROTOCOL_ERROR"),
                std::string::npos)
          << c.name << o.log;
    } else {
      EXPECT_EQ(o.streams[7].body, "hello") << c.name;
      EXPECT_EQ(o.log.find("http2"), std::string::npos) << c.name << o.log;
    }
  }
}

// Content-Length in a request: a number within 2^63-1 that the DATA frames
// must add up to.
TEST(H2Connection, RequestContentLength) {
  struct Case {
    const char* value;
    bool endStream;  // with the HEADERS frame
    bool served;
  };
  // The largest value accepted is 2^63-1. The next row is one above it, and the one after is 2^64,
  // which would wrap to 0 in 64-bit arithmetic and must be refused instead. A sign is not part of
  // the syntax, hence +5.
  const Case cases[] = {
      {"0", true, true},
      {"5", true, false},  // promised a body, sent none
      {"9223372036854775807", false, true},
      {"9223372036854775808", false, false},
      {"18446744073709551616", false, false},
      {"+5", false, false},
  };
  for (const Case& c : cases) {
    RouteHandler h = standardRoutes();
    Client client;
    client.preface().settings();
    client.headers(1,
                   {{":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/hello"},
                    {"content-length", c.value}},
                   c.endStream);
    Outcome o = serve(client.bytes, h);
    EXPECT_EQ(h.calls, c.served ? 1 : 0) << c.value;
    if (c.served) EXPECT_EQ(o.streams[1].body, "hello") << c.value;
    else EXPECT_EQ(o.streams[1].rst, static_cast<int>(ErrorCode::ProtocolError)) << c.value;
  }
}

// Padding uses up the stream's window like data does, and is given back
// without waiting for a handler to read anything.
TEST(H2Connection, PaddingIsGivenBackToTheStreamWindow) {
  RouteHandler h;
  h.routes["/upload"] = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    char buf[64];
    auto n = co_await r.body->read(buf);
    std::string got = "none";
    if (n && *n > 0) got.assign(buf, *n);
    co_await w.write(got);
  };
  Client c;
  c.preface().settings();
  c.headers(1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/upload"}}, false);
  // Frames of padding alone until more than half the stream's window is used.
  std::string padded(1 + 255, '\0');
  padded[0] = static_cast<char>(255);
  // The inclusive bound sends one frame beyond the half. If the half were 1,024, used would take
  // the values 0, 256, 512, 768 and 1,024, giving five frames or 1,280 bytes.
  for (std::uint32_t used = 0; used <= h2detail::kStreamReceiveWindow / 2; used += 256)
    c.frame(FrameType::Data, kFlagPadded, 1, padded);
  Outcome o = serve(c.bytes, h);
  std::uint64_t returned = 0;
  for (const Frame& f : o.frames) {
    // Updates for stream 0 return connection window and are skipped; only those for stream 1 show
    // that the stream got its padding back.
    if (f.header.type != static_cast<std::uint8_t>(FrameType::WindowUpdate) || f.header.streamId != 1) continue;
    std::uint32_t increment = 0;
    // Puts the increment together from its four bytes, most significant first. The cast stops a
    // byte above 127 from being sign-extended.
    for (char b : f.payload) increment = increment << 8 | static_cast<std::uint8_t>(b);
    returned += increment;
  }
  EXPECT_GE(returned, h2detail::kStreamReceiveWindow / 2);
}

// A client that sends PINGs without a pause and reads the replies gets every
// one of them: the reader's turns end, so the writer drains the replies long
// before the queue's limit of 10,000.
TEST(H2Connection, EveryPingOfAFloodIsAnswered) {
  RouteHandler h = standardRoutes();
  Client c;
  c.preface().settings();
  // Three times the queue's limit, so the connection survives only if replies are written out
  // while PINGs are still being read.
  constexpr std::uint32_t kPings = 30'000;
  for (std::uint32_t i = 0; i < kPings; ++i) {
    std::uint8_t opaque[8] = {};
    // Numbers each PING in its opaque data, which the reply must echo. It is copied in host byte
    // order and read back the same way below, so the check works on any machine.
    std::memcpy(opaque, &i, sizeof i);
    appendPing(c.bytes, false, opaque);
  }
  c.get(1, "/hello");
  Outcome o = serve(c.bytes, h);
  std::uint32_t next = 0;
  for (const Frame& f : o.frames) {
    if (f.header.type != static_cast<std::uint8_t>(FrameType::Ping)) continue;
    EXPECT_EQ(f.header.flags, kFlagAck);
    std::uint32_t i;
    std::memcpy(&i, f.payload.data(), sizeof i);
    // Requires replies in the order sent, without gaps or repeats. It is an assertion because a
    // single gap would make each later comparison fail as well.
    ASSERT_EQ(i, next);
    ++next;
  }
  EXPECT_EQ(next, kPings);
  EXPECT_EQ(o.streams[1].body, "hello");
}

// Two connections on one thread: one that never runs out of frames the
// server must ignore, and one with a request. The request is answered while
// the flood is still being read.
TEST(H2Connection, AFloodOfFramesLeavesTheThreadToOthers) {
  RouteHandler h = standardRoutes();
  asio::io_context ctx;
  FakeTransport flood(ctx);
  Client f;
  f.preface().settings();
  const std::string priority("\x00\x00\x05\x02\x00\x00\x00\x00\x01\x00\x00\x00\x00\x0f", 14);
  // 200,000 frames of 14 bytes make about 2.8 MB of input, enough to tell an answer given midway
  // from one given after the flood.
  for (int i = 0; i < 200'000; ++i) f.bytes += priority;
  flood.input = f.bytes;
  FakeTransport other(ctx);
  other.input = Client().preface().settings().get(1, "/hello").bytes;
  std::size_t floodReadWhenAnswered = 0;
  other.onWrite = [&] {
    // Runs on writes of the other connection and notes how far the flood had been read when stream
    // 1 first appears complete. The test for 0 comes first, so the position is kept and decoding
    // stops once it is set.
    if (floodReadWhenAnswered == 0 && decodeOutput(other.output).streams[1].ended) floodReadWhenAnswered = flood.pos;
  };
  int finished = 0;
  // The flood is started first and shares one io_context with the other connection, so the request
  // gets a turn only when the flood's reader gives one up. Both coroutines refer to the transports
  // and the handler, which are declared above and outlive the run.
  asio::co_spawn(ctx, serveHttp2(flood, h, "192.0.2.1:1", nullptr), [&](std::exception_ptr) { ++finished; });
  asio::co_spawn(ctx, serveHttp2(other, h, "192.0.2.2:2", nullptr), [&](std::exception_ptr) { ++finished; });
  // A limit in time, so a connection that hangs shows up as a failed count of finished tasks and
  // does not block the test run.
  ctx.run_for(20s);
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(decodeOutput(other.output).streams[1].body, "hello");
  EXPECT_GT(floodReadWhenAnswered, 0u);
  // An answer before half of the flood has been read shows that the thread was shared during the
  // flood, not handed over at its end.
  EXPECT_LT(floodReadWhenAnswered, flood.input.size() / 2);
}

// The connection's tasks end with it however they end: a failure of the
// writer or of the reader ends the connection with a log line, and no task
// is left running on it.
// The client's input in parts: the first at once, each later one `after`
// the one before, the client silent in between. The connection runs as the
// HTTPS endpoint runs it: a turn, and after a park the next turn once the
// client's next bytes are there.
struct Part {
  std::chrono::milliseconds after;
  std::string bytes;
};
struct PartsOutcome {
  Outcome o;
  int parks = 0;
  std::vector<std::string> outputBefore;  // what had been written when each later part came
};

PartsOutcome serveInParts(const std::vector<Part>& parts, Handler& h) {
  asio::io_context ctx;
  FakeTransport t(ctx);
  t.input = parts.front().bytes;
  t.silentAtEnd = parts.size() > 1;
  PartsOutcome out;
  bool finished = false;
  auto serve = [&]() -> asio::awaitable<void> {
    ParkedSession parked;
    while (co_await serveHttp2Turn(t, h, "192.0.2.1:1234", nullptr, parked) == H2Turn::waiting) {
      ++out.parks;
      // The shell ended its own wait to park; the client is still there.
      t.cancelled = false;
      co_await t.waitReadable();
    }
  };
  auto feed = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ctx);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      timer.expires_after(parts[i].after);
      co_await timer.async_wait(asio::use_awaitable);
      out.outputBefore.push_back(t.output);
      t.give(parts[i].bytes, i + 1 == parts.size());
    }
  };
  testing::internal::CaptureStderr();
  asio::co_spawn(ctx, serve(), [&finished](std::exception_ptr) { finished = true; });
  asio::co_spawn(ctx, feed(), asio::detached);
  ctx.run_for(20s);
  out.o = decodeOutput(t.output);
  out.o.log = testing::internal::GetCapturedStderr();
  out.o.finished = finished;
  return out;
}

std::size_t headerBlockBytes(const Outcome& o, std::uint32_t stream) {
  std::size_t n = 0;
  for (const Frame& f : o.frames)
    if (f.header.streamId == stream && (f.header.type == static_cast<std::uint8_t>(FrameType::Headers) ||
                                        f.header.type == static_cast<std::uint8_t>(FrameType::Continuation)))
      n += f.payload.size();
  return n;
}

// A connection that went quiet parks and is taken up again by the next
// bytes without the client telling: requests that refer to its entries in
// the server's HPACK table decode the same, responses refer to the entries
// of the client's table, and the connection's send window goes on where it
// was. A stream waiting for window keeps it awake.
TEST(H2Connection, AParkedConnectionWakesWithItsTablesAndWindows) {
  RouteHandler h = standardRoutes();
  h.routes["/fields"] = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.header().set("X-Server", std::string(200, 's'));
    co_await w.write(r.headers->value("x-client"));
  };
  h.routes["/60k"] = writes({std::string(60'000, 'z')});
  Client c;
  c.preface().settings({{kSettingsInitialWindowSize, 1 << 20}});
  c.get(1, "/fields", {{"x-client", "abc"}}).get(3, "/60k");
  std::string first = c.bytes;
  c.bytes.clear();
  // The same fields again: every one refers to the entry the first request
  // made in the server's table. /big is 6,000 bytes, the connection's
  // window 65,535 - 3 - 60,000 = 5,532.
  c.get(5, "/fields", {{"x-client", "abc"}}).get(7, "/big");
  std::string second = c.bytes;
  c.bytes.clear();
  std::string third;
  appendWindowUpdate(third, 0, 10'000);

  PartsOutcome r = serveInParts({{0ms, first}, {400ms, second}, {500ms, third}}, h);
  ASSERT_TRUE(r.o.finished) << r.o.log;
  EXPECT_EQ(r.parks, 1);  // after the first part; not while /big waited for window
  EXPECT_EQ(r.o.goaway, -1) << r.o.log;
  EXPECT_EQ(r.o.streams[1].body, "abc");
  EXPECT_EQ(r.o.streams[5].body, "abc");
  EXPECT_EQ(r.o.streams[5].fields["x-server"], std::string(200, 's'));
  EXPECT_GT(headerBlockBytes(r.o, 1), 150u);  // x-server, Huffman-coded
  EXPECT_LT(headerBlockBytes(r.o, 5), 40u);  // indices, and a date of a later second at most
  ASSERT_EQ(r.outputBefore.size(), 2u);
  EXPECT_EQ(decodeOutput(r.outputBefore[1]).streams[7].body.size(), 65'535u - 3 - 60'000 - 3);
  EXPECT_EQ(r.o.streams[7].body, std::string(3000, 'a') + std::string(3000, 'b'));
  EXPECT_TRUE(r.o.streams[7].ended);
}

// The connection's tasks end with it however they end: a failure of the
// writer or of the reader ends the connection with a log line, and no task
// is left running on it.
TEST(H2Connection, TasksEndWithTheConnectionOnEveryPath) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; all they do is set a
    // failure mode on the transport they are given.
    void (*configure)(FakeTransport&);
    std::string logged;
  };
  const Case cases[] = {
      {"the writer throws", [](FakeTransport& t) { t.throwOnWriteOf = "slow"; },
       "http2: server closing client connection: write failed"},
      {"the reader throws while a handler runs", [](FakeTransport& t) { t.throwAtEnd = true; },
       "http2: server closing client connection: transport failed"},
  };
  for (const Case& c : cases) {
    RouteHandler h = standardRoutes();
    bool handlerEnded = false;
    h.routes["/slow"] = [&handlerEnded](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      // The delay keeps the handler suspended while the reader reaches the end of the input and
      // fails. Its write then meets a connection that is already ending.
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      error_code ignored;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await w.write("slow");  // on a connection that may be gone
      // Reached only if the write returns on a failed connection, neither throwing nor waiting
      // without end. The flag is a local captured by reference, so no handler may outlive the call
      // to serve.
      handlerEnded = true;
    };
    Outcome o = serve(Client().preface().settings().get(1, "/slow").bytes, h, false, c.configure);
    EXPECT_TRUE(o.finished) << c.name;
    EXPECT_TRUE(handlerEnded) << c.name;
    EXPECT_NE(o.log.find(c.logged), std::string::npos) << c.name << o.log;
  }
}

}  // namespace
}  // namespace onesite::http

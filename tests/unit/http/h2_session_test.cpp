// The HTTP/2 session without a transport: bytes go in one call at a time,
// the frames it produces are decoded, and what it asks of its shell
// (handlers to start, the writer to wake, a drop) is recorded. Handlers are
// never run here: what they do is tested through the connection task.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "http/h2_scheduler.hpp"
#include "http/h2_session.hpp"
#include "unit/http/h2_test_peer.hpp"

namespace onesite::http {
namespace {

using namespace h2;
using test::Client;
using test::decodeOutput;
using test::Outcome;

struct NoHandler final : Handler {
  asio::awaitable<void> serve(ResponseWriter&, Request&) override { co_return; }
};

struct Recorder final : Session::Events {
  void startHandler(Stream& s) override { started.push_back(&s); }
  void wakeWriter() override { ++wakes; }
  void closeLater() override { ++closes; }
  void drop() override { ++drops; }

  std::vector<Stream*> started;
  int wakes = 0;
  int closes = 0;
  int drops = 0;
};

struct Fixture {
  Fixture() { session.start(); }

  // Feeds `bytes` as a shell would: each call takes at most one unit, and
  // bytes not yet taken stay in front.
  void feed(const std::string& bytes) {
    pending.append(bytes);
    for (;;) {
      auto in = std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size());
      std::size_t n = session.receive(in);
      if (n == 0) break;
      pending.erase(0, n);
    }
  }
  Outcome output() {
    std::string out;
    while (session.hasOutput()) {
      std::string part;
      session.produce(part);
      out += part;
    }
    return decodeOutput(out);
  }

  asio::io_context ctx;
  NoHandler handler;
  Recorder events;
  Session session{events, handler, "192.0.2.1:1234", nullptr, ctx.get_executor()};
  std::string pending;
};

std::uint32_t goawayLastStream(const Outcome& o) {
  for (const auto& f : o.frames) {
    if (f.header.type != static_cast<std::uint8_t>(FrameType::Goaway)) continue;
    std::uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id = (id << 8) | static_cast<unsigned char>(f.payload[i]);
    return id & 0x7fffffff;
  }
  return UINT32_MAX;
}

// The session takes the preface, then whole frames, one per call, and says
// how many bytes it needs before the next: a byte at a time makes the same
// replies as everything at once.
TEST(H2Session, TakesOnePrefaceOrFrameAtATime) {
  const std::string input = Client().preface().settings().pause().bytes;
  Fixture f;
  std::string buffered;
  std::vector<std::size_t> needs;
  for (char c : input) {
    buffered.push_back(c);
    auto in = std::span(reinterpret_cast<const std::uint8_t*>(buffered.data()), buffered.size());
    if (buffered.size() < f.session.need()) continue;
    needs.push_back(f.session.need());
    std::size_t n = f.session.receive(in);
    if (n > 0) buffered.erase(0, n);
    else needs.push_back(f.session.need());
  }
  EXPECT_TRUE(buffered.empty());
  // The preface; the SETTINGS frame (empty); the PING frame: header, then 9 + 8.
  EXPECT_EQ(needs, (std::vector<std::size_t>{24, 9, 9, 17, 17}));
  EXPECT_TRUE(f.session.firstFrameReceived());
  EXPECT_EQ(f.session.readerState(), ReaderState::frames);
  Outcome o = f.output();
  ASSERT_EQ(o.frames.size(), 3u);  // SETTINGS, WINDOW_UPDATE, SETTINGS ack (the PING was an ACK)
  EXPECT_EQ(o.frames[2].header.type, static_cast<std::uint8_t>(FrameType::Settings));
  EXPECT_EQ(o.frames[2].header.flags, kFlagAck);
}

// Each connection error: its code in the GOAWAY with the last stream the
// client opened, its reason, whether a line is logged; reading stops.
TEST(H2Session, ConnectionErrorsCarryTheirReason) {
  struct Case {
    std::string frames;  // after the preface and SETTINGS
    ErrorCode code;
    std::string_view reason;
    std::uint32_t lastStream;
    bool logged;
  };
  const test::Fields get{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
  auto frame = [](FrameType type, std::uint8_t flags, std::uint32_t id, std::string payload) {
    return Client().frame(type, flags, id, payload).bytes;
  };
  std::string hugeFrame;
  appendFrameHeader(hugeFrame, kMaxFrameSize + 1, FrameType::Data, 0, 1);
  std::string openBlock;  // HEADERS for stream 1 without END_HEADERS
  {
    Client c;
    const std::string& block = c.encode(get);
    openBlock = frame(FrameType::Headers, kFlagEndStream, 1, block);
  }
  const Case cases[] = {
      {frame(FrameType::Data, 0, 1, "x"), ErrorCode::ProtocolError, "DATA on an idle stream", 0, true},
      {Client().get(2, "/").bytes, ErrorCode::ProtocolError, "HEADERS on an even stream", 0, true},
      {Client().get(3, "/").get(1, "/").bytes, ErrorCode::ProtocolError, "HEADERS on a closed stream", 3, true},
      {frame(FrameType::Continuation, kFlagEndHeaders, 1, ""), ErrorCode::ProtocolError,
       "CONTINUATION without a field block in progress", 0, true},
      {openBlock + Client().pause().bytes, ErrorCode::ProtocolError, "field block interrupted", 1, true},
      {frame(FrameType::WindowUpdate, 0, 5, std::string("\0\0\0\1", 4)), ErrorCode::ProtocolError,
       "WINDOW_UPDATE on an idle stream", 0, true},
      {Client().rst(7, ErrorCode::Cancel).bytes, ErrorCode::ProtocolError, "RST_STREAM on an idle stream", 0, true},
      {frame(FrameType::PushPromise, kFlagEndHeaders, 1, std::string(4, '\0')), ErrorCode::ProtocolError,
       "PUSH_PROMISE from a client", 0, true},
      {frame(FrameType::Ping, 0, 0, "1234"), ErrorCode::FrameSizeError, "PING length is not 8", 0, true},
      {frame(FrameType::WindowUpdate, 0, 0, std::string("\x7f\xff\xff\xff", 4)), ErrorCode::FlowControlError,
       "connection window past 2^31-1", 0, false},
      {hugeFrame, ErrorCode::FrameSizeError, "frame larger than announced", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason));
    Fixture f;
    testing::internal::CaptureStderr();
    f.feed(Client().preface().settings().bytes + c.frames);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(f.session.reading());
    EXPECT_TRUE(f.session.failed());
    EXPECT_EQ(f.session.error().code, c.code);
    EXPECT_EQ(f.session.error().reason, c.reason);
    Outcome o = f.output();
    EXPECT_EQ(o.goaway, static_cast<int>(c.code));
    EXPECT_EQ(goawayLastStream(o), c.lastStream);
    EXPECT_EQ(log.find("connection error: " + std::string(errorCodeName(static_cast<std::uint32_t>(c.code)))) !=
                  std::string::npos,
              c.logged)
        << log;
  }
}

// What each sequence leaves its streams in, and which handlers it starts.
TEST(H2Session, StreamStatesFollowTheFrames) {
  struct Case {
    const char* name;
    std::string frames;  // after the preface and SETTINGS
    std::vector<StreamState> started;  // the state of each stream whose handler was asked for
  };
  const test::Fields post{{":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
  const Case cases[] = {
      {"a GET", Client().get(1, "/").bytes, {StreamState::halfClosedRemote}},
      {"a body still coming", Client().headers(1, post, false).data(1, "ab", false).bytes, {StreamState::open}},
      {"a body that ended", Client().headers(1, post, false).data(1, "ab", true).bytes,
       {StreamState::halfClosedRemote}},
      {"trailers end the body", Client().headers(1, post, false).data(1, "ab", false).headers(1, {{"x", "y"}}).bytes,
       {StreamState::halfClosedRemote}},
      {"reset by the client while sending", Client().headers(1, post, false).rst(1, ErrorCode::Cancel).bytes,
       {StreamState::reset}},
      {"reset by the client after its end", Client().get(1, "/").rst(1, ErrorCode::Cancel).bytes,
       {StreamState::resetAfterEnd}},
      {"DATA after the end: reset by the server", Client().get(1, "/").data(1, "x", false).bytes,
       {StreamState::resetAfterEnd}},
      {"a malformed request never starts", Client().headers(1, {{":method", "GET"}}).bytes, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.feed(Client().preface().settings().bytes + c.frames);
    EXPECT_FALSE(f.session.failed());
    std::vector<StreamState> states;
    for (Stream* s : f.events.started) states.push_back(s->state);
    EXPECT_EQ(states, c.started);
  }
}

// A request block the client repeats is decoded once and its fields copied
// while the decoder's table is unchanged; the same bytes mean other fields
// once the table has changed, and then they are decoded again. Each block is
// written out (static index 2 is GET, 7 https, 4 "/"; 0x41 adds :authority to
// the table, 0x01 sends it without indexing; 0xbe is the newest entry).
TEST(H2Session, RepeatedRequestBlocksMakeTheRequestsTheirBytesSay) {
  auto literal = [](std::uint8_t first, std::string_view value) {
    return std::string(1, static_cast<char>(first)) + static_cast<char>(value.size()) + std::string(value);
  };
  const std::string prefix = "\x82\x87\x84";
  const std::string plain = prefix + literal(0x01, "a.test") + literal(0x0f, "x/1").insert(1, "\x2b");
  const std::string addA = prefix + literal(0x41, "a.test");
  const std::string addB = prefix + literal(0x41, "b.test");
  const std::string newest = prefix + "\xbe";
  const std::string emptied = "\x20" + prefix + literal(0x01, "c.test");
  struct Case {
    const char* name;
    std::vector<std::string> blocks;    // on streams 1, 3, 5, ...
    std::vector<std::string> hosts;     // of the requests started, in order
    bool compressionError = false;
  };
  const Case cases[] = {
      {"a block that adds nothing, three times", {plain, plain, plain}, {"a.test", "a.test", "a.test"}},
      {"the newest entry, before and after another is added",
       {addA, newest, newest, addB, newest},
       {"a.test", "a.test", "a.test", "b.test", "b.test"}},
      {"a block that adds to the table, twice", {addA, addA, newest}, {"a.test", "a.test", "a.test"}},
      {"the newest entry after a size update emptied the table", {addA, newest, emptied, newest}, {"a.test", "a.test", "c.test"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Client client;
    client.preface().settings();
    std::uint32_t id = 1;
    for (const std::string& block : c.blocks) {
      client.frame(FrameType::Headers, kFlagEndHeaders | kFlagEndStream, id, block);
      id += 2;
    }
    f.feed(client.bytes);
    std::vector<std::string> hosts;
    for (Stream* s : f.events.started) {
      hosts.emplace_back(s->host);
      EXPECT_EQ(s->method, "GET");
      EXPECT_EQ(s->path, "/");
      EXPECT_EQ(s->reqHeaders.value("user-agent"), c.blocks[0] == plain ? "x/1" : "");
    }
    EXPECT_EQ(hosts, c.hosts);
    EXPECT_EQ(f.session.failed(), c.compressionError);
    if (c.compressionError) {
      EXPECT_EQ(f.session.error().code, ErrorCode::CompressionError);
    }
  }
}

// Past 250 open streams a new one is refused: as REFUSED_STREAM while the
// client may not have seen the limit yet, as PROTOCOL_ERROR once it has
// acknowledged the server's SETTINGS.
TEST(H2Session, StreamsPastTheLimitAreRefused) {
  for (bool acked : {false, true}) {
    Fixture f;
    Client c;
    c.preface().settings();
    if (acked) c.settingsAck();
    for (std::uint32_t i = 0; i <= kMaxConcurrentStreams; ++i) c.get(2 * i + 1, "/");
    f.feed(c.bytes);
    EXPECT_EQ(f.events.started.size(), kMaxConcurrentStreams);
    Outcome o = f.output();
    const std::uint32_t refused = 2 * kMaxConcurrentStreams + 1;
    EXPECT_EQ(o.streams[refused].rst, static_cast<int>(acked ? ErrorCode::ProtocolError : ErrorCode::RefusedStream));
    EXPECT_FALSE(f.session.failed());
  }
}

// A request counts as arriving when its field block is complete: one read
// after a handler kept something (as the file server shares a file) does not
// count as arriving before it.
TEST(H2Session, RequestsArriveWhenTheirFieldBlockIsComplete) {
  Fixture f;
  Client c;
  c.preface().settings().get(1, "/");
  f.feed(c.bytes);
  c.bytes.clear();
  const std::uint64_t kept = nextMoment();
  // A block in a HEADERS frame of 8 bytes and CONTINUATION frames.
  const std::string second =
      c.headers(3, {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/a-path-not-in-the-table"}}, true, 8)
          .bytes;
  f.feed(second.substr(0, 9 + 8));
  EXPECT_EQ(f.events.started.size(), 1u);
  const std::uint64_t keptWhileCut = nextMoment();
  f.feed(second.substr(9 + 8));
  ASSERT_EQ(f.events.started.size(), 2u);
  EXPECT_LT(f.events.started[0]->arrivedBy, kept);
  EXPECT_GE(f.events.started[1]->arrivedBy, keptWhileCut);
}

// A client that asks for control frames without reading them is dropped
// once more than 10,000 wait; taking the output starts the count again.
TEST(H2Session, ControlFramesNobodyReadsDropTheClient) {
  Fixture f;
  f.feed(Client().preface().settings().bytes);  // one: the SETTINGS acknowledgement
  std::string ping;
  const std::uint8_t opaque[8] = {};
  appendPing(ping, false, opaque);
  std::string pings;
  for (std::size_t i = 1; i < kMaxQueuedControlFrames; ++i) pings += ping;
  f.feed(pings);
  EXPECT_EQ(f.events.drops, 0);
  f.feed(ping);
  EXPECT_EQ(f.events.drops, 1);

  Fixture g;
  g.feed(Client().preface().settings().bytes + pings);
  g.output();
  g.feed(ping + ping);
  EXPECT_EQ(g.events.drops, 0);
}

// How much DATA the next frame may carry: the least of what the stream has,
// its window, the connection's window, the frame size and the batch left.
TEST(H2Scheduler, AllowanceIsTheLeastOfTheLimits) {
  struct Case {
    std::size_t pending;
    std::int64_t streamWindow, connectionWindow;
    std::uint32_t maxFrame;
    std::size_t budget, expected;
  };
  const Case cases[] = {
      {100, 1000, 1000, 16384, 1000, 100}, {5000, 10, 1000, 16384, 1000, 10},
      {5000, 1000, 7, 16384, 1000, 7},     {50000, 40000, 40000, 16384, 131072, 16384},
      {50000, 40000, 40000, 16384, 9, 9},
  };
  Fixture f;
  Stream s(f.session, f.ctx.get_executor());
  for (const Case& c : cases) {
    s.sendBuf.assign(c.pending, 'x');
    s.sendWindow = c.streamWindow;
    EXPECT_EQ(Scheduler::allowance(s, c.connectionWindow, c.maxFrame, c.budget), c.expected) << c.pending;
  }
}

// Streams take turns in the order they became ready; one without output, or
// with its window closed, does not join the round; one can leave it.
TEST(H2Scheduler, RoundRobinInTheOrderStreamsBecameReady) {
  Fixture f;
  std::vector<std::unique_ptr<Stream>> streams;
  for (std::uint32_t id : {1, 3, 5, 7, 9}) {
    streams.push_back(std::make_unique<Stream>(f.session, f.ctx.get_executor()));
    streams.back()->reset(id);
    streams.back()->state = StreamState::open;
    streams.back()->sendWindow = 100;
    streams.back()->sendBuf = "data";
  }
  streams[3]->sendBuf.clear();  // 7: nothing to send
  streams[4]->sendWindow = 0;   // 9: window closed
  Scheduler sched;
  for (int i : {2, 0, 3, 4, 1}) sched.add(*streams[i]);
  EXPECT_FALSE(sched.add(*streams[2]));  // already in the round
  sched.remove(*streams[0]);
  std::vector<std::uint32_t> order;
  while (Stream* s = sched.next()) order.push_back(s->id);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 3}));
  EXPECT_TRUE(sched.empty());
}

}  // namespace
}  // namespace onesite::http

/*
 * Checks an HTTP/2 frame codec at the byte level, along with the names it gives frames and errors
 * in logs and its list of refused TLS 1.2 cipher suites. Decoder tests write a payload by hand,
 * let headerOf derive the matching header, then either reduce the outcome to an optional error
 * through decodeAny or call one decoder and inspect the fields it returns. Writer tests append to
 * a string and compare it with literal bytes from wire, or cut it back into frames with
 * splitFrames. The tests share only these stateless helpers and can run in any order.
 */
#include "http/h2_frames.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace onesite::http::h2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that byte values above 0x7f and character literals can mix in one list without
// narrowing errors. Appending one at a time also keeps zero bytes, at which a string built from a
// C literal would end.
std::string wire(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The view borrows the span's bytes, so whatever buffer the span points into must outlive it.
std::string_view text(std::span<const std::uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// The length comes from the payload itself, so header and payload agree in each case built here.
// Size errors are therefore provoked by the payload's real size, not by a false length field.
FrameHeader headerOf(FrameType type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
  return {static_cast<std::uint32_t>(payload.size()), static_cast<std::uint8_t>(type), flags, stream};
}

// Runs the decoder for the frame's type; nullopt when the frame is valid.
std::optional<FrameError> decodeAny(const FrameHeader& h, std::span<const std::uint8_t> p) {
  // Generic because each decoder returns a different result type. They need only convert to bool
  // and offer error(), so the decoded value is dropped here and checked by separate tests.
  auto verdict = [](const auto& d) -> std::optional<FrameError> {
    if (d) return std::nullopt;
    return d.error();
  };
  // The header holds the type as a raw byte, hence the cast. A type with no case here records a
  // test failure; the nullopt after it only satisfies the return type and does not mean the frame
  // was accepted.
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::Data: return verdict(decodeData(h, p));
    case FrameType::Headers: return verdict(decodeHeaders(h, p));
    case FrameType::Priority: return verdict(decodePriority(h, p));
    case FrameType::RstStream: return verdict(decodeRstStream(h, p));
    case FrameType::Settings: return verdict(decodeSettings(h, p));
    case FrameType::Ping: return verdict(decodePing(h, p));
    case FrameType::Goaway: return verdict(decodeGoaway(h, p));
    case FrameType::WindowUpdate: return verdict(decodeWindowUpdate(h, p));
    case FrameType::Continuation: return verdict(decodeContinuation(h, p));
    default: ADD_FAILURE() << "no decoder for type " << int{h.type}; return std::nullopt;
  }
}

// Splits `bytes` into frames and returns their headers and payloads.
struct Frame {
  // The header is a copy, while the payload span points into the bytes given to splitFrames. That
  // string must stay alive and unmodified while the frames are in use.
  FrameHeader header;
  std::span<const std::uint8_t> payload;
};
std::vector<Frame> splitFrames(std::string_view bytes) {
  std::vector<Frame> frames;
  auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t at = 0;
  // `at` never passes bytes.size(), so this unsigned subtraction cannot wrap. It holds because the
  // header size is checked here and the payload length below before `at` moves over either.
  while (bytes.size() - at >= kFrameHeaderSize) {
    FrameHeader h = parseFrameHeader(p + at);
    at += kFrameHeaderSize;
    // Stops before forming a span that would reach past the end of the input.
    if (bytes.size() - at < h.length) break;
    frames.push_back({h, {p + at, h.length}});
    at += h.length;
  }
  // One to eight leftover bytes, too few for another header, fail here. EXPECT is used because the
  // ASSERT macros return void and would not compile in a function that returns a vector.
  EXPECT_EQ(at, bytes.size()) << "trailing bytes";
  return frames;
}

// ---------------------------------------------------------------------------
// Frame header

TEST(H2FrameHeader, ParsesFieldsAndDropsTheReservedBit) {
  // Three bytes of big-endian length, one of type, one of flags and four of stream id. The 0x80
  // that opens the id is the reserved bit, so 0x80000007 must read back as 7.
  const std::uint8_t raw[] = {0x12, 0x34, 0x56, 0x01, 0x25, 0x80, 0x00, 0x00, 0x07};
  FrameHeader h = parseFrameHeader(raw);
  EXPECT_EQ(h.length, 0x123456u);
  EXPECT_EQ(h.type, 1);
  EXPECT_EQ(h.flags, 0x25);
  EXPECT_EQ(h.streamId, 7u);
}

TEST(H2FrameHeader, WriterAndParserAgree) {
  std::string out = "x";  // writers append
  // Uses the largest length, flags and stream id, so a field written too narrow or spilling into
  // its neighbour would not survive the round trip. Parsing then starts at offset 1 to skip the
  // "x".
  appendFrameHeader(out, kMaxMaxFrameSize, FrameType::Continuation, 0xff, kMaxStreamId);
  ASSERT_EQ(out.size(), 1 + kFrameHeaderSize);
  FrameHeader h = parseFrameHeader(reinterpret_cast<const std::uint8_t*>(out.data() + 1));
  EXPECT_EQ(h.length, kMaxMaxFrameSize);
  EXPECT_EQ(h.type, 9);
  EXPECT_EQ(h.flags, 0xff);
  EXPECT_EQ(h.streamId, kMaxStreamId);
}

TEST(H2FrameHeader, ClientPrefaceIsTheTwentyFourBytes) {
  EXPECT_EQ(kClientPreface.size(), 24u);
  EXPECT_EQ(kClientPreface, std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
}

// ---------------------------------------------------------------------------
// Which frames each decoder accepts, and the error scope and code of the rest

TEST(H2Decode, AcceptsOrRefusesWithScopeAndCode) {
  // One frame and its expected outcome. An empty `error` means the decoder must accept the frame.
  struct Case {
    const char* what;
    FrameType type;
    std::uint8_t flags;
    std::uint32_t stream;
    Bytes payload;
    std::optional<FrameError> error;  // code and scope only
  };
  // The first member picks the scope: true condemns the whole connection, false just the one
  // stream. The reason stays empty because its wording is not compared.
  const auto conn = [](ErrorCode c) { return FrameError{true, c, {}}; };
  const auto strm = [](ErrorCode c) { return FrameError{false, c, {}}; };
  using enum ErrorCode;
  using enum FrameType;
  // Priority fields: a dependency on stream 1, then weight byte 15. On stream 3 they are valid. On
  // stream 1 the stream depends on itself, which the PRIORITY decoder refuses and the HEADERS
  // decoder lets through.
  const Bytes five = {0, 0, 0, 1, 15};
  const Bytes eightZeros(8, 0);
  // Many rows sit on either side of a limit. In a padded frame the first byte is the pad length
  // and must be smaller than the payload: {2, 0, 0} leaves zero data bytes and passes, {3, 0, 0}
  // fails. With priority fields too, {1, 0, 0, 0, 1, 15} has 6 - 1 - 5 = 0 bytes left for one byte
  // of padding. Rows with two faults fix the order of checks: a PRIORITY of wrong size on stream 0
  // reports the stream id, a connection error, rather than the size, a stream error.
  const Case cases[] = {
      {"DATA", Data, 0, 1, {'a'}, {}},
      {"DATA empty", Data, kFlagEndStream, 1, {}, {}},
      {"DATA on stream 0", Data, 0, 0, {'a'}, conn(ProtocolError)},
      {"DATA padding leaves nothing", Data, kFlagPadded, 1, {2, 0, 0}, {}},
      {"DATA pad length = payload length", Data, kFlagPadded, 1, {3, 0, 0}, conn(ProtocolError)},
      {"DATA pad length > payload length", Data, kFlagPadded, 1, {255}, conn(ProtocolError)},
      {"DATA padded without pad length", Data, kFlagPadded, 1, {}, conn(FrameSizeError)},

      {"HEADERS", Headers, kFlagEndHeaders, 1, {0x82}, {}},
      {"HEADERS on stream 0", Headers, 0, 0, {0x82}, conn(ProtocolError)},
      {"HEADERS padding leaves nothing", Headers, kFlagPadded, 1, {1, 0}, {}},
      {"HEADERS padding too long", Headers, kFlagPadded, 1, {2, 0}, conn(ProtocolError)},
      {"HEADERS padded without pad length", Headers, kFlagPadded, 1, {}, conn(FrameSizeError)},
      {"HEADERS priority fields only", Headers, kFlagPriority, 3, five, {}},
      {"HEADERS priority fields cut short", Headers, kFlagPriority, 3, {0, 0, 0, 1}, conn(FrameSizeError)},
      {"HEADERS padding eats priority fields", Headers, kFlagPadded | kFlagPriority, 3, {1, 0, 0, 0, 1, 15},
       conn(ProtocolError)},
      {"HEADERS depending on itself is left to the caller", Headers, kFlagPriority, 1, five, {}},

      {"PRIORITY", Priority, 0, 3, five, {}},
      {"PRIORITY on stream 0", Priority, 0, 0, five, conn(ProtocolError)},
      {"PRIORITY of 4 bytes", Priority, 0, 3, {0, 0, 0, 1}, strm(FrameSizeError)},
      {"PRIORITY of 6 bytes", Priority, 0, 3, {0, 0, 0, 1, 15, 0}, strm(FrameSizeError)},
      {"PRIORITY wrong size on stream 0", Priority, 0, 0, {0}, conn(ProtocolError)},
      {"PRIORITY depending on itself", Priority, 0, 1, five, strm(ProtocolError)},

      {"RST_STREAM", RstStream, 0, 1, {0, 0, 0, 8}, {}},
      {"RST_STREAM on stream 0", RstStream, 0, 0, {0, 0, 0, 8}, conn(ProtocolError)},
      {"RST_STREAM of 3 bytes", RstStream, 0, 1, {0, 0, 8}, conn(FrameSizeError)},
      {"RST_STREAM of 5 bytes", RstStream, 0, 1, {0, 0, 0, 8, 0}, conn(FrameSizeError)},

      {"SETTINGS empty", Settings, 0, 0, {}, {}},
      {"SETTINGS ack", Settings, kFlagAck, 0, {}, {}},
      {"SETTINGS on a stream", Settings, 0, 1, {}, conn(ProtocolError)},
      {"SETTINGS ack with payload", Settings, kFlagAck, 0, {0, 3, 0, 0, 0, 1}, conn(FrameSizeError)},
      {"SETTINGS of 5 bytes", Settings, 0, 0, {0, 3, 0, 0, 0}, conn(FrameSizeError)},
      {"SETTINGS of 7 bytes", Settings, 0, 0, {0, 3, 0, 0, 0, 1, 0}, conn(FrameSizeError)},
      {"ENABLE_PUSH 0", Settings, 0, 0, {0, 2, 0, 0, 0, 0}, {}},
      {"ENABLE_PUSH 1", Settings, 0, 0, {0, 2, 0, 0, 0, 1}, {}},
      {"ENABLE_PUSH 2", Settings, 0, 0, {0, 2, 0, 0, 0, 2}, conn(ProtocolError)},
      {"INITIAL_WINDOW_SIZE 2^31-1", Settings, 0, 0, {0, 4, 0x7f, 0xff, 0xff, 0xff}, {}},
      {"INITIAL_WINDOW_SIZE 2^31", Settings, 0, 0, {0, 4, 0x80, 0, 0, 0}, conn(FlowControlError)},
      {"MAX_FRAME_SIZE 16,383", Settings, 0, 0, {0, 5, 0, 0, 0x3f, 0xff}, conn(ProtocolError)},
      {"MAX_FRAME_SIZE 16,384", Settings, 0, 0, {0, 5, 0, 0, 0x40, 0}, {}},
      {"MAX_FRAME_SIZE 16,777,215", Settings, 0, 0, {0, 5, 0, 0xff, 0xff, 0xff}, {}},
      {"MAX_FRAME_SIZE 16,777,216", Settings, 0, 0, {0, 5, 1, 0, 0, 0}, conn(ProtocolError)},
      {"ENABLE_CONNECT_PROTOCOL 1", Settings, 0, 0, {0, 8, 0, 0, 0, 1}, {}},
      {"ENABLE_CONNECT_PROTOCOL 2", Settings, 0, 0, {0, 8, 0, 0, 0, 2}, conn(ProtocolError)},
      {"unknown setting with any value", Settings, 0, 0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {}},
      {"bad value after a good one", Settings, 0, 0, {0, 3, 0, 0, 0, 1, 0, 2, 0, 0, 0, 9}, conn(ProtocolError)},

      {"PING", Ping, 0, 0, eightZeros, {}},
      {"PING on a stream", Ping, 0, 1, eightZeros, conn(ProtocolError)},
      {"PING of 7 bytes", Ping, 0, 0, Bytes(7, 0), conn(FrameSizeError)},
      {"PING of 9 bytes", Ping, 0, 0, Bytes(9, 0), conn(FrameSizeError)},

      {"GOAWAY", Goaway, 0, 0, eightZeros, {}},
      {"GOAWAY on a stream", Goaway, 0, 1, eightZeros, conn(ProtocolError)},
      {"GOAWAY of 7 bytes", Goaway, 0, 0, Bytes(7, 0), conn(FrameSizeError)},

      {"WINDOW_UPDATE", WindowUpdate, 0, 0, {0, 0, 0, 1}, {}},
      {"WINDOW_UPDATE of 3 bytes", WindowUpdate, 0, 1, {0, 0, 1}, conn(FrameSizeError)},
      {"WINDOW_UPDATE of 5 bytes", WindowUpdate, 0, 0, {0, 0, 0, 1, 0}, conn(FrameSizeError)},
      {"WINDOW_UPDATE of 0 on a stream", WindowUpdate, 0, 1, {0, 0, 0, 0}, strm(ProtocolError)},
      {"WINDOW_UPDATE of 0 on the connection", WindowUpdate, 0, 0, {0, 0, 0, 0}, conn(ProtocolError)},
      {"WINDOW_UPDATE of 0 but for the reserved bit", WindowUpdate, 0, 1, {0x80, 0, 0, 0}, strm(ProtocolError)},

      {"CONTINUATION", Continuation, 0, 1, {0x82}, {}},
      {"CONTINUATION empty", Continuation, kFlagEndHeaders, 1, {}, {}},
      {"CONTINUATION on stream 0", Continuation, 0, 0, {0x82}, conn(ProtocolError)},
  };
  for (const Case& c : cases) {
    std::optional<FrameError> got = decodeAny(headerOf(c.type, c.flags, c.stream, c.payload), c.payload);
    // Has to be an ASSERT: past this line and the `continue`, both optionals are known to hold a
    // value, which makes the `c.error->` accesses below valid. A mismatch ends the test, so later
    // rows are not run.
    ASSERT_EQ(got.has_value(), c.error.has_value()) << c.what << (got ? got->reason : "");
    if (!got) continue;
    EXPECT_EQ(got->connection, c.error->connection) << c.what;
    EXPECT_EQ(got->code, c.error->code) << c.what << ": " << errorCodeName(static_cast<std::uint32_t>(got->code));
    // The text is free to change, but a refusal must carry some explanation.
    EXPECT_FALSE(got->reason.empty()) << c.what;
  }
}

// ---------------------------------------------------------------------------
// What the decoders return

TEST(H2Decode, DataStripsPaddingButCountsItForFlowControl) {
  // Six bytes: pad length 3, two of data, three of padding, so 6 - 1 - 3 = 2 bytes come back. Flow
  // control is charged for all six, pad length byte included; counting only the data would let the
  // two peers' windows drift apart.
  const Bytes payload = {3, 'a', 'b', 0, 0, 0};
  auto d = decodeData(headerOf(FrameType::Data, kFlagPadded | kFlagEndStream, 1, payload), payload);
  ASSERT_TRUE(d);
  EXPECT_EQ(text(d->data), "ab");
  EXPECT_TRUE(d->endStream);
  EXPECT_EQ(d->flowControlledLength, 6u);
}

TEST(H2Decode, HeadersReturnsFragmentFlagsAndPriority) {
  // Ten bytes: pad length 2, then 0x80000003 as exclusive bit plus dependency 3, weight byte 255,
  // the fragment "xy" and two bytes of padding. The weight on the wire is one less than its value,
  // so 255 means 256, which no longer fits in eight bits.
  const Bytes payload = {2, 0x80, 0, 0, 3, 255, 'x', 'y', 0, 0};
  auto d = decodeHeaders(
      headerOf(FrameType::Headers, kFlagPadded | kFlagPriority | kFlagEndStream | kFlagEndHeaders, 5, payload),
      payload);
  ASSERT_TRUE(d);
  EXPECT_EQ(text(d->fragment), "xy");
  EXPECT_TRUE(d->endStream);
  EXPECT_TRUE(d->endHeaders);
  ASSERT_TRUE(d->priority);
  EXPECT_EQ(d->priority->dependency, 3u);
  EXPECT_TRUE(d->priority->exclusive);
  EXPECT_EQ(d->priority->weight, 256);

  // With no flags set, nothing is taken off the front: the single byte is all fragment, not a pad
  // length or the start of priority fields.
  const Bytes plain = {'z'};
  auto p = decodeHeaders(headerOf(FrameType::Headers, 0, 5, plain), plain);
  ASSERT_TRUE(p);
  EXPECT_EQ(text(p->fragment), "z");
  EXPECT_FALSE(p->endStream || p->endHeaders || p->priority);
}

TEST(H2Decode, PriorityFields) {
  // The other end of the ranges: the exclusive bit is clear and weight byte 0 gives the lowest
  // weight, 1.
  const Bytes payload = {0x00, 0, 0, 9, 0};
  auto d = decodePriority(headerOf(FrameType::Priority, 0, 5, payload), payload);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dependency, 9u);
  EXPECT_FALSE(d->exclusive);
  EXPECT_EQ(d->weight, 1);
}

TEST(H2Decode, SettingsYieldsEveryParameterInOrder) {
  // Three entries of six bytes, each a 2-byte id and a 4-byte value; 0, 1, 0, 0 is 0x00010000, or
  // 65536. Id 4 appears twice and both must come through, since HTTP/2 applies settings in order
  // and the last value wins.
  const Bytes payload = {0, 4, 0, 1, 0, 0,  0, 0x2a, 0, 0, 0, 7,  0, 4, 0, 0, 0, 9};
  auto d = decodeSettings(headerOf(FrameType::Settings, 0, 0, payload), payload);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->ack);
  std::vector<Setting> got(d->begin(), d->end());
  const std::vector<Setting> want = {{4, 65536}, {0x2a, 7}, {4, 9}};  // unknown id kept, repeats in order
  EXPECT_EQ(got, want);
  // size() counts entries, not bytes: 18 / 6 = 3.
  EXPECT_EQ(d->size(), 3u);
}

TEST(H2Decode, FixedSizeFramesAndTheirValues) {
  const Bytes rst = {0, 0, 0, 0x1f};
  auto r = decodeRstStream(headerOf(FrameType::RstStream, 0, 1, rst), rst);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errorCode, 0x1fu);  // unknown codes pass through

  const Bytes ping = {1, 2, 3, 4, 5, 6, 7, 8};
  auto p = decodePing(headerOf(FrameType::Ping, kFlagAck, 0, ping), ping);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ack);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(p->opaque, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

  // The last stream id has its reserved bit set, so 0x80000005 must read as 5. What follows the
  // eight fixed bytes is debug data.
  const Bytes goaway = {0x80, 0, 0, 5, 0, 0, 0, 2, 'o', 'o', 'p', 's'};
  auto g = decodeGoaway(headerOf(FrameType::Goaway, 0, 0, goaway), goaway);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->lastStreamId, 5u);
  EXPECT_EQ(g->errorCode, 2u);
  EXPECT_EQ(g->debugData, "oops");

  // All 32 bits are set; dropping the reserved one leaves 2^31 - 1, the largest legal increment.
  const Bytes window = {0xff, 0xff, 0xff, 0xff};
  auto w = decodeWindowUpdate(headerOf(FrameType::WindowUpdate, 0, 3, window), window);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->increment, kMaxWindowSize);

  const Bytes fragment = {'f'};
  auto c = decodeContinuation(headerOf(FrameType::Continuation, kFlagEndHeaders, 3, fragment), fragment);
  ASSERT_TRUE(c);
  EXPECT_EQ(text(c->fragment), "f");
  EXPECT_TRUE(c->endHeaders);
}

// ---------------------------------------------------------------------------
// Writers: exact bytes

TEST(H2Write, FramesAreExactBytes) {
  // Deliberately not sorted by id: the expected bytes list ids 5, 3, 6, 1, 4, so the writer must
  // keep the caller's order. Five entries of six bytes give the length of 30.
  const Setting serverSettings[] = {
      {kSettingsMaxFrameSize, 1'048'576},     {kSettingsMaxConcurrentStreams, 250},
      {kSettingsMaxHeaderListSize, 1'048'896}, {kSettingsHeaderTableSize, 4'096},
      {kSettingsInitialWindowSize, 1'048'576},
  };
  const std::uint8_t opaque[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    // Wraps one writer call, so writers with different parameters fit in one table. Some rows
    // capture the local arrays by reference, which is fine as long as they run inside this test.
    std::function<void(std::string&)> write;
    std::string bytes;
  };
  // Expected bytes are spelled out, not built with the parser, so an error shared by writer and
  // parser cannot cancel out. The stream WINDOW_UPDATE row passes values with the top bit set:
  // 0x80000003 must go out as stream 3 and 0xffffffff as 0x7fffffff. The DATA rows expect nine
  // bytes only, because that writer emits the header and leaves the payload to its caller. In
  // "HEADERS split", ten bytes at a limit of 4 become 4 + 4 + 2, with flags 1, 0 and 4.
  const Case cases[] = {
      {"server SETTINGS", [&](std::string& o) { appendSettings(o, serverSettings); },
       wire({0, 0, 30, 4, 0, 0, 0, 0, 0,  //
             0, 5, 0, 0x10, 0, 0, 0, 3, 0, 0, 0, 250, 0, 6, 0, 0x10, 0x01, 0x40, 0, 1, 0, 0, 0x10, 0, 0, 4, 0,
             0x10, 0, 0})},
      {"SETTINGS ack", [](std::string& o) { appendSettingsAck(o); }, wire({0, 0, 0, 4, 1, 0, 0, 0, 0})},
      {"connection WINDOW_UPDATE", [](std::string& o) { appendWindowUpdate(o, 0, 983'041); },
       wire({0, 0, 4, 8, 0, 0, 0, 0, 0, 0, 0x0f, 0, 1})},
      {"stream WINDOW_UPDATE", [](std::string& o) { appendWindowUpdate(o, 0x8000'0003, 0xffff'ffff); },
       wire({0, 0, 4, 8, 0, 0, 0, 0, 3, 0x7f, 0xff, 0xff, 0xff})},
      {"RST_STREAM", [](std::string& o) { appendRstStream(o, 3, ErrorCode::Cancel); },
       wire({0, 0, 4, 3, 0, 0, 0, 0, 3, 0, 0, 0, 8})},
      {"PING ack", [&](std::string& o) { appendPing(o, true, opaque); },
       wire({0, 0, 8, 6, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"GOAWAY with debug text", [](std::string& o) { appendGoaway(o, 5, ErrorCode::ProtocolError, "bye"); },
       wire({0, 0, 11, 7, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 'b', 'y', 'e'})},
      {"DATA header", [](std::string& o) { appendDataHeader(o, 1, 0x10203, true); },
       wire({1, 2, 3, 0, 1, 0, 0, 0, 1})},
      {"DATA header, more to come", [](std::string& o) { appendDataHeader(o, 7, 0, false); },
       wire({0, 0, 0, 0, 0, 0, 0, 0, 7})},
      {"HEADERS in one frame", [](std::string& o) { appendHeaders(o, 1, "ab", true, 16'384); },
       wire({0, 0, 2, 1, 5, 0, 0, 0, 1, 'a', 'b'})},
      {"HEADERS split", [](std::string& o) { appendHeaders(o, 3, "abcdefghij", true, 4); },
       wire({0, 0, 4, 1, 1, 0, 0, 0, 3, 'a', 'b', 'c', 'd',  //
             0, 0, 4, 9, 0, 0, 0, 0, 3, 'e', 'f', 'g', 'h',  //
             0, 0, 2, 9, 4, 0, 0, 0, 3, 'i', 'j'})},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string catches a writer that overwrites or clears the output
    // instead of appending.
    std::string out = "prior";
    c.write(out);
    EXPECT_EQ(out, "prior" + c.bytes) << c.what;
  }
}

TEST(H2Write, HeaderBlocksSplitIntoContinuations) {
  struct Case {
    std::size_t blockSize;
    std::uint32_t maxFrameSize;
    bool endStream;
    std::vector<std::uint32_t> lengths;  // of each frame, HEADERS first
  };
  // An empty block still needs its one HEADERS frame. A block that is an exact multiple of the
  // limit, such as 8 over 4, must not end in an empty CONTINUATION, and one byte over the limit
  // adds a frame of length 1.
  const Case cases[] = {
      {0, 16'384, true, {0}},
      {1, 1, false, {1}},
      {8, 4, false, {4, 4}},
      {9, 4, true, {4, 4, 1}},
      {16'384, 16'384, false, {16'384}},
      {16'385, 16'384, true, {16'384, 1}},
      {5, 0, false, {1, 1, 1, 1, 1}},  // a zero limit is taken as 1
  };
  for (const Case& c : cases) {
    std::string block(c.blockSize, 'h');
    // Varied content lets the comparison of the joined payloads notice chunks that are swapped or
    // repeated; a block of identical letters would hide that.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::string out;
    appendHeaders(out, 9, block, c.endStream, c.maxFrameSize);
    std::vector<Frame> frames = splitFrames(out);
    // Stops the test on a wrong frame count, as the loop below indexes c.lengths by frame.
    ASSERT_EQ(frames.size(), c.lengths.size()) << c.blockSize << "/" << c.maxFrameSize;
    std::string joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const FrameHeader& h = frames[i].header;
      const bool first = i == 0, last = i + 1 == frames.size();
      EXPECT_EQ(h.type, static_cast<std::uint8_t>(first ? FrameType::Headers : FrameType::Continuation));
      EXPECT_EQ(h.length, c.lengths[i]);
      EXPECT_EQ(h.streamId, 9u);
      // END_STREAM belongs on the HEADERS frame even when CONTINUATIONs follow, and END_HEADERS on
      // the last frame alone. For 9 bytes over 4 with endStream the flags are 0x1, 0 and 0x4; a
      // lone frame carries both, 0x5.
      const std::uint8_t flags = (first && c.endStream ? kFlagEndStream : 0) | (last ? kFlagEndHeaders : 0);
      EXPECT_EQ(h.flags, flags) << "frame " << i;
      joined += text(frames[i].payload);
    }
    EXPECT_EQ(joined, block);
  }
}

TEST(H2Write, GoawayDebugTextIsCutToFitTheSmallestFrameLimit) {
  std::string out;
  // The text is longer than the frame may be. Eight bytes go to the last stream id and error code,
  // so 16,384 - 8 = 16,376 characters remain. No peer can set a lower limit than that, so the
  // frame fits whatever the peer has announced.
  appendGoaway(out, 1, ErrorCode::NoError, std::string(20'000, 'd'));
  std::vector<Frame> frames = splitFrames(out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.length, kMinMaxFrameSize);
  auto g = decodeGoaway(frames[0].header, frames[0].payload);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->debugData, std::string(kMinMaxFrameSize - 8, 'd'));
}

// ---------------------------------------------------------------------------
// Names and log lines

TEST(H2Names, SummariesForTheLog) {
  // The header's braces read length, type, flags, stream id.
  struct Case {
    FrameHeader header;
    std::string_view line;
  };
  // Flag names depend on the frame type: bit 0x1 is END_STREAM on DATA, ACK on SETTINGS and PING,
  // and plain hex on GOAWAY, which defines no flags. Named bits come first and the rest are merged
  // into one hex number, so 0xc4 on CONTINUATION gives END_HEADERS|0xc0. Zero flags and stream 0
  // are left out of the line.
  const Case cases[] = {
      {{8, 7, 0, 0}, "[FrameHeader GOAWAY len=8]"},
      {{8, 7, 0x1, 0}, "[FrameHeader GOAWAY flags=0x1 len=8]"},
      {{26, 7, 0xff, 0}, "[FrameHeader GOAWAY flags=0xff len=26]"},
      {{5, 0, kFlagEndStream, 1}, "[FrameHeader DATA flags=END_STREAM stream=1 len=5]"},
      {{0, 4, kFlagAck, 0}, "[FrameHeader SETTINGS flags=ACK len=0]"},
      {{8, 6, kFlagAck, 0}, "[FrameHeader PING flags=ACK len=8]"},
      {{40, 1, 0x2d, 3}, "[FrameHeader HEADERS flags=END_STREAM|END_HEADERS|PADDED|PRIORITY stream=3 len=40]"},
      {{3, 9, 0xc4, 3}, "[FrameHeader CONTINUATION flags=END_HEADERS|0xc0 stream=3 len=3]"},
      {{4, 8, 0, 2147483647}, "[FrameHeader WINDOW_UPDATE stream=2147483647 len=4]"},
      {{16777215, 0x10, 0x02, 0}, "[FrameHeader UNKNOWN_FRAME_TYPE_16 flags=0x2 len=16777215]"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeFrameHeader(c.header), c.line);
}

TEST(H2Names, ErrorCodes) {
  // The position in this array is the error code, so the order matters: entry 0 is NO_ERROR and
  // entry 13 HTTP_1_1_REQUIRED.
  const std::string_view names[] = {
      "NO_ERROR",      "PROTOCOL_ERROR",   "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
  };
  for (std::uint32_t code = 0; code < std::size(names); ++code) EXPECT_EQ(errorCodeName(code), names[code]);
  // Ties the enum's own value to the name table; the loop above uses bare numbers and would not
  // notice a misnumbered enumerator.
  EXPECT_EQ(errorCodeName(static_cast<std::uint32_t>(ErrorCode::Http11Required)), "HTTP_1_1_REQUIRED");
  // Two unknown names held at once stay distinct.
  std::string_view a = errorCodeName(0x1f), b = errorCodeName(0xffff'ffff);
  EXPECT_EQ(a, "unknown error code 0x1f");
  EXPECT_EQ(b, "unknown error code 0xffffffff");
  // 14 is the first code past the table, where an off-by-one bound would show.
  EXPECT_EQ(errorCodeName(14), "unknown error code 0xe");
}

TEST(H2Names, FrameTypes) {
  // Indexed by type number. PUSH_PROMISE must have a name here although decodeAny has no case for
  // it.
  const std::string_view names[] = {"DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS",
                                    "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
  for (std::uint8_t type = 0; type < std::size(names); ++type) EXPECT_EQ(frameTypeName(type), names[type]);
  // The first value past the table, then the largest a byte can hold. Unknown types are printed in
  // decimal, unlike unknown error codes, which are in hex.
  EXPECT_EQ(frameTypeName(10), "UNKNOWN_FRAME_TYPE_10");
  EXPECT_EQ(frameTypeName(255), "UNKNOWN_FRAME_TYPE_255");
}

// ---------------------------------------------------------------------------
// TLS 1.2 suites refused for HTTP/2

TEST(H2CipherBlockList, StaticAndNonAeadSuitesAreListed) {
  struct Case {
    std::uint16_t suite;
    bool listed;
  };
  // To stay off the list a suite needs both an ephemeral key exchange and an AEAD cipher; 0x0033
  // and 0x009C each have just one and are listed. The last rows show that membership is by
  // explicit listing: TLS 1.3 suites and unassigned numbers are not reported.
  const Case cases[] = {
      {0x0000, true},   // NULL_WITH_NULL_NULL
      {0x002F, true},   // RSA_WITH_AES_128_CBC_SHA
      {0x0033, true},   // DHE_RSA_WITH_AES_128_CBC_SHA: ephemeral, but CBC
      {0x009C, true},   // RSA_WITH_AES_128_GCM_SHA256: AEAD, but static RSA
      {0x00FF, true},   // EMPTY_RENEGOTIATION_INFO_SCSV
      {0xC013, true},   // ECDHE_RSA_WITH_AES_128_CBC_SHA
      {0xC0A9, true},   // PSK_WITH_AES_256_CCM_8, the last listed
      {0x009E, false},  // DHE_RSA_WITH_AES_128_GCM_SHA256
      {0x00AA, false},  // DHE_PSK_WITH_AES_128_GCM_SHA256
      {0xC02B, false},  // ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
      {0xC02F, false},  // ECDHE_RSA_WITH_AES_128_GCM_SHA256
      {0xC09E, false},  // DHE_RSA_WITH_AES_128_CCM
      {0xCCA8, false},  // ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
      {0xCCA9, false},  // ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
      {0x1301, false},  // TLS 1.3 AES_128_GCM_SHA256
      {0x001C, false},  // never assigned
      {0xFFFF, false},
  };
  // std::hex makes a failure print the suite in the same notation as the table.
  for (const Case& c : cases) EXPECT_EQ(isBlockListedTls12Suite(c.suite), c.listed) << std::hex << c.suite;
}

}  // namespace
}  // namespace onesite::http::h2

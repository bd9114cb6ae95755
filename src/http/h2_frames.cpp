// Frame header, payload decoders and frame writers.
#include "http/h2_frames.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

namespace onesite::http::h2 {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Converts between HTTP/2 wire bytes and frame structures. A decoder takes a parsed header and the
// complete payload, checks stream id, length and padding as its type requires, and returns either
// the frame or an error that says whether the connection or just the stream fails. Nothing here
// remembers earlier frames, so rules about the order of frames belong to the caller. The writers
// go the other way: they extend the output string once per call and fill in big-endian fields
// through a pointer.
std::uint32_t read32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// The top bit of these fields is reserved and ignored on receipt, so it is masked off, not
// rejected: 0x80000003 reads as 3.
std::uint32_t read31(const std::uint8_t* p) { return read32(p) & kMaxStreamId; }

void put32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Fills exactly nine bytes, for which the caller must have made room. The length field has 24
// bits, so 16384 goes out as 00 40 00.
void writeFrameHeader(char* p, std::uint32_t length, FrameType type, std::uint8_t flags, std::uint32_t streamId) {
  assert(length <= kMaxMaxFrameSize);
  p[0] = static_cast<char>(length >> 16);
  p[1] = static_cast<char>(length >> 8);
  p[2] = static_cast<char>(length);
  p[3] = static_cast<char>(type);
  p[4] = static_cast<char>(flags);
  put32(p + 5, streamId & kMaxStreamId);
}

// Room for `size` more bytes at the end of `out`, returned as a pointer to
// write them through; one resize instead of an append per field.
char* grow(std::string& out, std::size_t size) {
  // The old size is kept as an offset because the resize may move the buffer. For the same reason
  // the returned pointer is good only until the string grows again.
  std::size_t at = out.size();
  out.resize(at + size);
  return out.data() + at;
}

// The leading flag tells the caller how far the error reaches: true ends the whole connection,
// false concerns one stream.
constexpr FrameError connectionError(ErrorCode code, std::string_view reason) { return {true, code, reason}; }
constexpr FrameError streamError(ErrorCode code, std::string_view reason) { return {false, code, reason}; }

// The payload of a frame without its pad-length byte and padding, or nothing
// when the padding claims more than follows the `fixed` bytes of fields that
// precede the content. The caller has made sure those bytes are there.
std::optional<Bytes> unpad(const FrameHeader& header, Bytes payload, std::size_t fixed) {
  if ((header.flags & kFlagPadded) == 0) return payload;
  const std::size_t padLength = payload[0];
  // The subtraction cannot wrap, since callers have checked for the pad-length byte plus the fixed
  // fields. With a 10-byte payload and 5 fixed bytes, at most 4 bytes of padding are accepted.
  if (padLength > payload.size() - 1 - fixed) return std::nullopt;
  // The fixed fields stay at the front of the result. A 10-byte payload with pad length 3 leaves
  // the 6 bytes from index 1 on.
  return payload.subspan(1, payload.size() - 1 - padLength);
}

PriorityFields readPriority(const std::uint8_t* p) {
  std::uint32_t word = read32(p);
  // The top bit of the word is the exclusive flag and the rest is the dependency. The weight is
  // sent as one less than its value, so 0 to 255 becomes 1 to 256, which no longer fits in a byte.
  return {word & kMaxStreamId, (word >> 31) != 0, static_cast<std::uint16_t>(p[4] + 1)};
}

}  // namespace

// Reads nine bytes, which the caller must have. Type and flags are kept raw, so an unknown type
// still parses and can be skipped by its length.
FrameHeader parseFrameHeader(const std::uint8_t* p) {
  return {std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2], p[3], p[4], read31(p + 5)};
}

// ---------------------------------------------------------------------------
// Decoders

Decoded<DataFrame> decodeData(const FrameHeader& header, Bytes payload) {
  assert(payload.size() == header.length);
  if (header.streamId == 0) return connectionError(ErrorCode::ProtocolError, "DATA on stream 0");
  // Must come before unpad(), which reads the pad length from the first byte without checking that
  // there is one.
  if ((header.flags & kFlagPadded) != 0 && payload.empty())
    return connectionError(ErrorCode::FrameSizeError, "DATA too short for its pad length");
  std::optional<Bytes> data = unpad(header, payload, 0);
  if (!data) return connectionError(ErrorCode::ProtocolError, "DATA padding exceeds payload");
  // The last value is the full payload size, because flow control also counts padding and its
  // length byte: 10 bytes with 3 of padding carry 6 of data but use up 10 of the window.
  return DataFrame{*data, (header.flags & kFlagEndStream) != 0, static_cast<std::uint32_t>(payload.size())};
}

Decoded<HeadersFrame> decodeHeaders(const FrameHeader& header, Bytes payload) {
  assert(payload.size() == header.length);
  if (header.streamId == 0) return connectionError(ErrorCode::ProtocolError, "HEADERS on stream 0");
  const bool hasPriority = (header.flags & kFlagPriority) != 0;
  const std::size_t fixed = hasPriority ? 5 : 0;
  // With both flags set this is 6: one pad-length byte and five of priority. The check against it
  // is what lets unpad() and readPriority() read without checks of their own.
  const std::size_t minimum = fixed + ((header.flags & kFlagPadded) != 0 ? 1 : 0);
  // A frame that carries a field block changes connection state, so even its
  // size error ends the connection.
  if (payload.size() < minimum)
    return connectionError(ErrorCode::FrameSizeError, "HEADERS too short for its fields");
  std::optional<Bytes> body = unpad(header, payload, fixed);
  if (!body) return connectionError(ErrorCode::ProtocolError, "HEADERS padding exceeds payload");
  HeadersFrame frame;
  frame.endStream = (header.flags & kFlagEndStream) != 0;
  frame.endHeaders = (header.flags & kFlagEndHeaders) != 0;
  // The body already starts after any pad-length byte, so the priority fields are at offset 0
  // whether or not the frame is padded.
  if (hasPriority) frame.priority = readPriority(body->data());
  frame.fragment = body->subspan(fixed);
  return frame;
}

Decoded<PriorityFields> decodePriority(const FrameHeader& header, Bytes payload) {
  assert(payload.size() == header.length);
  if (header.streamId == 0) return connectionError(ErrorCode::ProtocolError, "PRIORITY on stream 0");
  // Unlike HEADERS, this frame carries no field block, so a wrong size costs only the stream.
  if (payload.size() != 5) return streamError(ErrorCode::FrameSizeError, "PRIORITY length is not 5");
  PriorityFields fields = readPriority(payload.data());
  if (fields.dependency == header.streamId)
    return streamError(ErrorCode::ProtocolError, "stream depends on itself");
  return fields;
}

Decoded<RstStreamFrame> decodeRstStream(const FrameHeader& header, Bytes payload) {
  assert(payload.size() == header.length);
  if (header.streamId == 0) return connectionError(ErrorCode::ProtocolError, "RST_STREAM on stream 0");
  if (payload.size() != 4) return connectionError(ErrorCode::FrameSizeError, "RST_STREAM length is not 4");
  // The code stays a plain 32-bit number, since a peer may send values that have no name.
  return RstStreamFrame{read32(payload.data())};
}

Setting SettingsFrame::Iterator::operator*() const {
  // An entry is six bytes: a 16-bit id, then a 32-bit value. The multiple-of-6 check in
  // decodeSettings() keeps the last read inside the payload.
  return {static_cast<std::uint16_t>(at_[0] << 8 | at_[1]), read32(at_ + 2)};
}

Decoded<SettingsFrame> decodeSettings(const FrameHeader& header, Bytes payload) {
  assert(payload.size() == header.length);
  if (header.streamId != 0) return connectionError(ErrorCode::ProtocolError, "SETTINGS on a stream");
  const bool ack = (header.flags & kFlagAck) != 0;
  if (ack && !payload.empty()) return connectionError(ErrorCode::FrameSizeError, "SETTINGS ack with payload");
  if (payload.size() % 6 != 0)
    return connectionError(ErrorCode::FrameSizeError, "SETTINGS length not a multiple of 6");
  SettingsFrame frame{ack, payload};
  // The values are checked before the frame is returned, so a bad entry late in the list rejects
  // the frame before the caller sees the earlier ones. An id that occurs twice is checked both
  // times.
  for (auto [id, value] : frame) {
    switch (id) {
      case kSettingsEnablePush:
        if (value > 1) return connectionError(ErrorCode::ProtocolError, "ENABLE_PUSH not 0 or 1");
        break;
      case kSettingsInitialWindowSize:
        if (value > kMaxWindowSize)
          return connectionError(ErrorCode::FlowControlError, "INITIAL_WINDOW_SIZE above 2^31-1");
        break;
      case kSettingsMaxFrameSize:
        // Both bounds are themselves allowed; the protocol sets them at 16384 and 16777215.
        if (value < kMinMaxFrameSize || value > kMaxMaxFrameSize)
          return connectionError(ErrorCode::ProtocolError, "MAX_FRAME_SIZE out of range");
        break;
      case kSettingsEnableConnectProtocol:
        if (value > 1) return connectionError(ErrorCode::ProtocolError, "ENABLE_CONNECT_PROTOCOL not 0 or 1");
        break;
      default: break;  // other values are unrestricted, unknown ids ignored
    }
  }
  return frame;
}

Decoded<PingFrame> decodePing(const FrameHeader& header, Bytes payload) {
  assert(payload.size() == header.length);
  if (header.streamId != 0) return connectionError(ErrorCode::ProtocolError, "PING on a stream");
  if (payload.size() != 8) return connectionError(ErrorCode::FrameSizeError, "PING length is not 8");
  PingFrame frame;
  frame.ack = (header.flags & kFlagAck) != 0;
  // The eight bytes have no meaning here, but an acknowledgement has to return them unchanged.
  std::copy_n(payload.data(), 8, frame.opaque.data());
  return frame;
}

Decoded<GoawayFrame> decodeGoaway(const FrameHeader& header, Bytes payload) {
  assert(payload.size() == header.length);
  if (header.streamId != 0) return connectionError(ErrorCode::ProtocolError, "GOAWAY on a stream");
  if (payload.size() < 8) return connectionError(ErrorCode::FrameSizeError, "GOAWAY shorter than 8");
  // Whatever follows the last stream id and the error code is debug data. It may be empty, and it
  // is raw bytes from the peer, not necessarily printable text.
  Bytes debug = payload.subspan(8);
  return GoawayFrame{read31(payload.data()), read32(payload.data() + 4),
                     {reinterpret_cast<const char*>(debug.data()), debug.size()}};
}

Decoded<WindowUpdateFrame> decodeWindowUpdate(const FrameHeader& header, Bytes payload) {
  assert(payload.size() == header.length);
  if (payload.size() != 4) return connectionError(ErrorCode::FrameSizeError, "WINDOW_UPDATE length is not 4");
  std::uint32_t increment = read31(payload.data());
  // The reserved bit is already masked off, so 0x80000000 counts as 0 too. A zero on stream 0 ends
  // the connection; on any other stream it fails that stream alone.
  if (increment == 0) {
    constexpr std::string_view reason = "WINDOW_UPDATE of 0";
    return header.streamId == 0 ? connectionError(ErrorCode::ProtocolError, reason)
                                : streamError(ErrorCode::ProtocolError, reason);
  }
  return WindowUpdateFrame{increment};
}

Decoded<ContinuationFrame> decodeContinuation(const FrameHeader& header, Bytes payload) {
  assert(payload.size() == header.length);
  if (header.streamId == 0) return connectionError(ErrorCode::ProtocolError, "CONTINUATION on stream 0");
  // CONTINUATION has no padding or priority fields, so the whole payload is a piece of the field
  // block. Whether it follows a HEADERS frame of the same stream is for the caller to check.
  return ContinuationFrame{payload, (header.flags & kFlagEndHeaders) != 0};
}

// ---------------------------------------------------------------------------
// Writers

void appendFrameHeader(std::string& out, std::uint32_t length, FrameType type, std::uint8_t flags,
                       std::uint32_t streamId) {
  writeFrameHeader(grow(out, kFrameHeaderSize), length, type, flags, streamId);
}

void appendSettings(std::string& out, std::span<const Setting> settings) {
  // Two settings make a 12-byte payload and 21 bytes in all. An empty list still yields a valid
  // frame of just the header.
  const std::size_t length = settings.size() * 6;
  char* p = grow(out, kFrameHeaderSize + length);
  writeFrameHeader(p, static_cast<std::uint32_t>(length), FrameType::Settings, 0, 0);
  p += kFrameHeaderSize;
  for (auto [id, value] : settings) {
    p[0] = static_cast<char>(id >> 8);
    p[1] = static_cast<char>(id);
    put32(p + 2, value);
    p += 6;
  }
}

void appendSettingsAck(std::string& out) { appendFrameHeader(out, 0, FrameType::Settings, kFlagAck, 0); }

void appendWindowUpdate(std::string& out, std::uint32_t streamId, std::uint32_t increment) {
  char* p = grow(out, kFrameHeaderSize + 4);
  writeFrameHeader(p, 4, FrameType::WindowUpdate, 0, streamId);
  // The mask keeps the reserved bit clear. An increment of 0 is an error to the receiver, so
  // callers pass at least 1.
  put32(p + kFrameHeaderSize, increment & kMaxWindowSize);
}

void appendRstStream(std::string& out, std::uint32_t streamId, ErrorCode code) {
  char* p = grow(out, kFrameHeaderSize + 4);
  writeFrameHeader(p, 4, FrameType::RstStream, 0, streamId);
  put32(p + kFrameHeaderSize, static_cast<std::uint32_t>(code));
}

// The span's fixed extent of 8 makes the payload size part of the type, so no length check is
// needed.
void appendPing(std::string& out, bool ack, std::span<const std::uint8_t, 8> opaque) {
  char* p = grow(out, kFrameHeaderSize + 8);
  writeFrameHeader(p, 8, FrameType::Ping, ack ? kFlagAck : 0, 0);
  std::memcpy(p + kFrameHeaderSize, opaque.data(), 8);
}

void appendGoaway(std::string& out, std::uint32_t lastStreamId, ErrorCode code, std::string_view debug) {
  // Every peer must accept payloads of 16384 bytes, so cutting the text to 16376 makes the frame
  // fit whatever limit the peer has announced.
  debug = debug.substr(0, kMinMaxFrameSize - 8);
  const std::size_t length = 8 + debug.size();
  char* p = grow(out, kFrameHeaderSize + length);
  writeFrameHeader(p, static_cast<std::uint32_t>(length), FrameType::Goaway, 0, 0);
  p += kFrameHeaderSize;
  put32(p, lastStreamId & kMaxStreamId);
  put32(p + 4, static_cast<std::uint32_t>(code));
  debug.copy(p + 8, debug.size());
}

// The block goes out as HEADERS followed by as many CONTINUATION frames as it needs, appended in
// one call, because no other frame may come between them on the connection.
void appendHeaders(std::string& out, std::uint32_t streamId, std::string_view block, bool endStream,
                   std::uint32_t maxFrameSize) {
  // The lower bound of 1 keeps the division below from dividing by zero.
  const std::size_t chunk = std::clamp<std::uint32_t>(maxFrameSize, 1, kMaxMaxFrameSize);
  // Rounds up: 40000 bytes in chunks of 16384 take 3 frames, of 16384, 16384 and 7232 bytes. An
  // empty block still needs one frame to carry the flags.
  const std::size_t frames = block.empty() ? 1 : (block.size() + chunk - 1) / chunk;
  char* p = grow(out, frames * kFrameHeaderSize + block.size());
  FrameType type = FrameType::Headers;
  std::uint8_t flags = endStream ? kFlagEndStream : 0;
  for (std::size_t i = 0; i < frames; ++i) {
    std::string_view piece = block.substr(i * chunk, chunk);
    // Only the last frame ends the block. When there is just one, it carries this flag together
    // with any END_STREAM.
    if (i + 1 == frames) flags |= kFlagEndHeaders;
    writeFrameHeader(p, static_cast<std::uint32_t>(piece.size()), type, flags, streamId);
    p += kFrameHeaderSize;
    piece.copy(p, piece.size());
    p += piece.size();
    type = FrameType::Continuation;
    // END_STREAM belongs on the HEADERS frame alone, even when CONTINUATION frames follow, so the
    // flags start from zero for the rest.
    flags = 0;
  }
}

// Writes only the header; the caller must send exactly `length` bytes of data right after it, or
// the peer loses the frame boundaries.
void appendDataHeader(std::string& out, std::uint32_t streamId, std::uint32_t length, bool endStream) {
  appendFrameHeader(out, length, FrameType::Data, endStream ? kFlagEndStream : 0, streamId);
}

}  // namespace onesite::http::h2

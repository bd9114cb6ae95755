#pragma once
// HTTP/2 frames without I/O: the 9-byte frame header, one checking decoder per
// frame type and writers that append frames to a caller's buffer. Connection
// state (streams, windows, negotiated settings, the frame size limit, the
// order of HEADERS and CONTINUATION) belongs to the caller; what is decided
// here is only what a single frame on its own says.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace onesite::http::h2 {

// ---------------------------------------------------------------------------
// Codes and constants shared with the connection layer

enum class ErrorCode : std::uint32_t {
  NoError = 0,
  ProtocolError = 1,
  InternalError = 2,
  FlowControlError = 3,
  SettingsTimeout = 4,
  StreamClosed = 5,
  FrameSizeError = 6,
  RefusedStream = 7,
  Cancel = 8,
  CompressionError = 9,
  ConnectError = 10,
  EnhanceYourCalm = 11,
  InadequateSecurity = 12,
  Http11Required = 13,
};
// "NO_ERROR" ... "HTTP_1_1_REQUIRED"; any other code reads
// "unknown error code 0x1f". The text of an unknown code lives in a small
// per-thread ring of buffers: keep it no longer than the next few calls.
std::string_view errorCodeName(std::uint32_t code);

enum class FrameType : std::uint8_t {
  Data = 0,
  Headers = 1,
  Priority = 2,
  RstStream = 3,
  Settings = 4,
  PushPromise = 5,
  Ping = 6,
  Goaway = 7,
  WindowUpdate = 8,
  Continuation = 9,
};
// "DATA" ... "CONTINUATION"; any other type reads "UNKNOWN_FRAME_TYPE_<n>".
// Every returned view is static.
std::string_view frameTypeName(std::uint8_t type);

inline constexpr std::uint8_t kFlagEndStream = 0x1;   // DATA, HEADERS
inline constexpr std::uint8_t kFlagAck = 0x1;         // SETTINGS, PING
inline constexpr std::uint8_t kFlagEndHeaders = 0x4;  // HEADERS, PUSH_PROMISE, CONTINUATION
inline constexpr std::uint8_t kFlagPadded = 0x8;      // DATA, HEADERS, PUSH_PROMISE
inline constexpr std::uint8_t kFlagPriority = 0x20;   // HEADERS

// What a client sends before its first frame.
inline constexpr std::string_view kClientPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

inline constexpr std::uint16_t kSettingsHeaderTableSize = 1;
inline constexpr std::uint16_t kSettingsEnablePush = 2;
inline constexpr std::uint16_t kSettingsMaxConcurrentStreams = 3;
inline constexpr std::uint16_t kSettingsInitialWindowSize = 4;
inline constexpr std::uint16_t kSettingsMaxFrameSize = 5;
inline constexpr std::uint16_t kSettingsMaxHeaderListSize = 6;
inline constexpr std::uint16_t kSettingsEnableConnectProtocol = 8;

// Bounds the frame layer itself relies on.
inline constexpr std::uint32_t kMaxStreamId = 0x7fff'ffff;
inline constexpr std::uint32_t kMaxWindowSize = 0x7fff'ffff;
inline constexpr std::uint32_t kMinMaxFrameSize = 16'384;  // every peer accepts frames this large
inline constexpr std::uint32_t kMaxMaxFrameSize = 0xff'ffff;

// True for the TLS 1.2 cipher suites an HTTP/2 connection must not run over
// (in short: every suite that is not an ephemeral key exchange with an AEAD
// cipher). Defined in h2_cipher_blocklist.cpp.
bool isBlockListedTls12Suite(std::uint16_t suite);

// ---------------------------------------------------------------------------
// The frame header

inline constexpr std::size_t kFrameHeaderSize = 9;

struct FrameHeader {
  std::uint32_t length = 0;  // of the payload, 24 bits
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t streamId = 0;  // 31 bits; the reserved bit is dropped
};

FrameHeader parseFrameHeader(const std::uint8_t* nineBytes);

// One line for the log, e.g. "[FrameHeader GOAWAY len=8]",
// "[FrameHeader DATA flags=END_STREAM stream=1 len=5]"; flags the type does
// not define print in hex ("flags=0x1" on GOAWAY, "END_HEADERS|0x40").
std::string summarizeFrameHeader(const FrameHeader& header);

// ---------------------------------------------------------------------------
// Decoding payloads
//
// Each decoder takes a frame's header and its whole payload (header.length
// bytes) and either returns the frame, whose views point into the payload, or
// the error the frame causes: for the whole connection (GOAWAY) or for its
// stream only (RST_STREAM). Checks on the stream id come before checks on the
// length, so a frame wrong in both ways gets the wider error.

struct FrameError {
  bool connection = true;  // else the error ends only the frame's stream
  ErrorCode code = ErrorCode::ProtocolError;
  std::string_view reason;  // short static text, for debugging
};

template <class Frame>
class Decoded {
 public:
  Decoded(const Frame& frame) : frame_(frame) {}
  Decoded(const FrameError& error) : error_(error), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Frame& operator*() const { return frame_; }   // when ok()
  const Frame* operator->() const { return &frame_; }  // when ok()
  const FrameError& error() const { return error_; }   // when !ok()

 private:
  Frame frame_{};
  FrameError error_{};
  bool failed_ = false;
};

struct DataFrame {
  std::span<const std::uint8_t> data;  // padding removed
  bool endStream = false;
  std::uint32_t flowControlledLength = 0;  // the whole payload, padding included
};
Decoded<DataFrame> decodeData(const FrameHeader& header, std::span<const std::uint8_t> payload);

struct PriorityFields {
  std::uint32_t dependency = 0;  // the stream this one depends on
  bool exclusive = false;
  std::uint16_t weight = 16;  // 1..256 (the wire carries weight - 1)
};

// A stream that depends on itself is a stream PROTOCOL_ERROR; this decoder
// leaves that to the caller, who must still feed the fragment to the header
// decoder to keep its state in step with the peer's.
struct HeadersFrame {
  std::span<const std::uint8_t> fragment;  // padding and priority fields removed
  bool endStream = false;
  bool endHeaders = false;
  std::optional<PriorityFields> priority;  // when the PRIORITY flag is set
};
Decoded<HeadersFrame> decodeHeaders(const FrameHeader& header, std::span<const std::uint8_t> payload);

// Includes the self-dependency check: a PRIORITY frame carries nothing else.
Decoded<PriorityFields> decodePriority(const FrameHeader& header, std::span<const std::uint8_t> payload);

struct RstStreamFrame {
  std::uint32_t errorCode = 0;  // unknown codes are kept as they came
};
Decoded<RstStreamFrame> decodeRstStream(const FrameHeader& header, std::span<const std::uint8_t> payload);

using Setting = std::pair<std::uint16_t, std::uint32_t>;  // (identifier, value)

// The parameters of a checked SETTINGS frame in the order sent, unknown
// identifiers included (the caller ignores them); iterating reads them from
// the payload, so nothing is allocated.
struct SettingsFrame {
  class Iterator {
   public:
    using value_type = Setting;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(const std::uint8_t* at) : at_(at) {}
    Setting operator*() const;
    Iterator& operator++() {
      at_ += 6;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      at_ += 6;
      return was;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const std::uint8_t* at_ = nullptr;
  };

  bool ack = false;
  std::span<const std::uint8_t> entries;  // 6 bytes per parameter

  Iterator begin() const { return Iterator(entries.data()); }
  Iterator end() const { return Iterator(entries.data() + entries.size()); }
  std::size_t size() const { return entries.size() / 6; }
};
Decoded<SettingsFrame> decodeSettings(const FrameHeader& header, std::span<const std::uint8_t> payload);

struct PingFrame {
  bool ack = false;
  std::array<std::uint8_t, 8> opaque{};
};
Decoded<PingFrame> decodePing(const FrameHeader& header, std::span<const std::uint8_t> payload);

struct GoawayFrame {
  std::uint32_t lastStreamId = 0;
  std::uint32_t errorCode = 0;  // unknown codes are kept as they came
  std::string_view debugData;
};
Decoded<GoawayFrame> decodeGoaway(const FrameHeader& header, std::span<const std::uint8_t> payload);

struct WindowUpdateFrame {
  std::uint32_t increment = 0;  // 1..2^31-1
};
Decoded<WindowUpdateFrame> decodeWindowUpdate(const FrameHeader& header, std::span<const std::uint8_t> payload);

struct ContinuationFrame {
  std::span<const std::uint8_t> fragment;
  bool endHeaders = false;
};
Decoded<ContinuationFrame> decodeContinuation(const FrameHeader& header, std::span<const std::uint8_t> payload);

// ---------------------------------------------------------------------------
// Writing frames
//
// Each writer appends complete frames (or, for DATA, the header only) to
// `out`, which the caller reuses for the life of a connection, and allocates
// nothing beyond growing it. Stream ids and window increments lose their top
// bit; lengths are the caller's to keep within the peer's frame size limit.

void appendFrameHeader(std::string& out, std::uint32_t length, FrameType type, std::uint8_t flags,
                       std::uint32_t streamId);
void appendSettings(std::string& out, std::span<const Setting> settings);
void appendSettingsAck(std::string& out);
void appendWindowUpdate(std::string& out, std::uint32_t streamId, std::uint32_t increment);
void appendRstStream(std::string& out, std::uint32_t streamId, ErrorCode code);
void appendPing(std::string& out, bool ack, std::span<const std::uint8_t, 8> opaque);
// Debug text beyond what fits a frame of kMinMaxFrameSize is cut, so the
// GOAWAY itself is never too large for the peer.
void appendGoaway(std::string& out, std::uint32_t lastStreamId, ErrorCode code, std::string_view debug);
// A field block as one HEADERS frame followed by as many CONTINUATION frames
// as needed, each payload at most maxFrameSize bytes (clamped to 1..2^24-1);
// END_HEADERS goes on the last frame, END_STREAM (when asked) on the HEADERS.
void appendHeaders(std::string& out, std::uint32_t streamId, std::string_view block, bool endStream,
                   std::uint32_t maxFrameSize);
// The header of a DATA frame of `length` bytes; the payload goes separately.
void appendDataHeader(std::string& out, std::uint32_t streamId, std::uint32_t length, bool endStream);

}  // namespace onesite::http::h2

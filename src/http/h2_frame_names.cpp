// Names of error codes, frame types and flags, for log lines.
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/h2_frames.hpp"

namespace onesite::http::h2 {
namespace {

// Turns the numeric fields of HTTP/2 frames into text. Error codes and frame types index their
// tables directly, and values past the end get a generated name instead: types from a table built
// at compile time, codes from a small ring of buffers kept per thread. The frame summary joins the
// type name, the flag names that apply to that type and the remaining numbers into one line. Names
// from the tables are static views, while the view of an unknown code holds only until its buffer
// is reused.
constexpr std::string_view kErrorNames[] = {
    "NO_ERROR",       "PROTOCOL_ERROR",     "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
    "STREAM_CLOSED",  "FRAME_SIZE_ERROR",   "REFUSED_STREAM",      "CANCEL",             "COMPRESSION_ERROR",
    "CONNECT_ERROR",  "ENHANCE_YOUR_CALM",  "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
};

// The type byte is the index, so the order must follow the wire values, from 0 for DATA to 9 for
// CONTINUATION.
constexpr std::string_view kTypeNames[] = {
    "DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS", "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE",
    "CONTINUATION",
};

// "UNKNOWN_FRAME_TYPE_<n>" for every type byte, built at compile time so that
// each name is a static view.
struct UnknownTypeNames {
  static constexpr std::string_view kPrefix = "UNKNOWN_FRAME_TYPE_";
  // Three digits are enough for the largest type, 255. The text has no terminator, so its length
  // is stored beside it.
  static constexpr std::size_t kWidth = kPrefix.size() + 3;
  std::array<std::array<char, kWidth>, 256> text{};
  std::array<std::uint8_t, 256> length{};

  constexpr UnknownTypeNames() {
    for (int type = 0; type < 256; ++type) {
      std::size_t n = 0;
      for (char c : kPrefix) text[type][n++] = c;
      if (type >= 100) text[type][n++] = static_cast<char>('0' + type / 100);
      // Testing the whole number, not the digit, keeps an inner zero: 207 gives '2', '0', '7',
      // while 42 gives '4', '2'.
      if (type >= 10) text[type][n++] = static_cast<char>('0' + type / 10 % 10);
      text[type][n++] = static_cast<char>('0' + type % 10);
      length[type] = static_cast<std::uint8_t>(n);
    }
  }
  std::string_view operator[](std::uint8_t type) const { return {text[type].data(), length[type]}; }
};
constexpr UnknownTypeNames kUnknownTypeNames;

struct FlagName {
  std::uint8_t bit;
  std::string_view name;
};
constexpr FlagName kDataFlags[] = {{kFlagEndStream, "END_STREAM"}, {kFlagPadded, "PADDED"}};
constexpr FlagName kHeadersFlags[] = {
    {kFlagEndStream, "END_STREAM"}, {kFlagEndHeaders, "END_HEADERS"}, {kFlagPadded, "PADDED"}, {kFlagPriority, "PRIORITY"}};
constexpr FlagName kAckFlags[] = {{kFlagAck, "ACK"}};
constexpr FlagName kPushPromiseFlags[] = {{kFlagEndHeaders, "END_HEADERS"}, {kFlagPadded, "PADDED"}};
constexpr FlagName kContinuationFlags[] = {{kFlagEndHeaders, "END_HEADERS"}};

// One bit can mean different things by type: 0x1 is END_STREAM on DATA but ACK on PING. Types that
// get an empty list have their flags printed in hex.
std::span<const FlagName> flagNames(std::uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::Data: return kDataFlags;
    case FrameType::Headers: return kHeadersFlags;
    case FrameType::Settings:
    case FrameType::Ping: return kAckFlags;
    case FrameType::PushPromise: return kPushPromiseFlags;
    case FrameType::Continuation: return kContinuationFlags;
    default: return {};
  }
}

void appendNumber(std::string& out, std::uint32_t value, int base = 10) {
  // Ten characters hold the largest 32-bit value in decimal, 4294967295, and hex needs fewer.
  char digits[10];
  auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  out.append(digits, end);
}

}  // namespace

std::string_view errorCodeName(std::uint32_t code) {
  if (code < std::size(kErrorNames)) return kErrorNames[code];
  // Unknown codes are rare (a peer's extension or garbage); a few rotating
  // buffers let one log line name more than one of them.
  static constexpr std::string_view kPrefix = "unknown error code 0x";
  // Eight hex digits cover any 32-bit code. The fifth unknown code named on a thread overwrites
  // the first, so a view that must last longer has to be copied.
  thread_local std::array<std::array<char, kPrefix.size() + 8>, 4> ring;
  thread_local std::size_t next = 0;
  auto& buf = ring[next++ % ring.size()];
  kPrefix.copy(buf.data(), kPrefix.size());
  auto end = std::to_chars(buf.data() + kPrefix.size(), buf.data() + buf.size(), code, 16).ptr;
  return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

std::string_view frameTypeName(std::uint8_t type) {
  if (type < std::size(kTypeNames)) return kTypeNames[type];
  return kUnknownTypeNames[type];
}

std::string summarizeFrameHeader(const FrameHeader& header) {
  std::string line = "[FrameHeader ";
  line += frameTypeName(header.type);
  if (header.flags != 0) {
    line += " flags=";
    // Holds the bits not yet named. SETTINGS with flags 0x3 prints "flags=ACK|0x2"; with 0x2 alone
    // no bar is written.
    std::uint8_t rest = header.flags;
    bool first = true;
    for (const FlagName& f : flagNames(header.type)) {
      if ((rest & f.bit) == 0) continue;
      if (!first) line += '|';
      line += f.name;
      rest &= static_cast<std::uint8_t>(~f.bit);
      first = false;
    }
    if (rest != 0) {
      if (!first) line += '|';
      line += "0x";
      appendNumber(line, rest, 16);
    }
  }
  // Stream 0 stands for the connection itself and is left out, as in "[FrameHeader SETTINGS
  // flags=ACK len=0]".
  if (header.streamId != 0) {
    line += " stream=";
    appendNumber(line, header.streamId);
  }
  line += " len=";
  appendNumber(line, header.length);
  line += ']';
  return line;
}

}  // namespace onesite::http::h2

// HTTP/2 frames from arbitrary bytes. The input is read as a run of frames
// (a length longer than what is left is cut to it) and each goes to the
// decoder of its type. Besides memory errors, it traps when a decoded frame,
// written again with the frame writers, does not decode to the same values,
// and when a result breaks the decoders' own promises (views inside the
// payload, values in range, a reason on every error).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/h2_frames.hpp"

namespace {

using namespace onesite::http::h2;
using Bytes = std::span<const std::uint8_t>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(Bytes part, Bytes whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool same(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

Bytes bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Reused across inputs, as a connection reuses its output buffer.
std::string out;
std::vector<Setting> settings;

// The one frame `out` must hold, which must decode without error.
struct Rewritten {
  FrameHeader header;
  Bytes payload;
};
Rewritten onlyFrame(std::uint8_t type) {
  check(out.size() >= kFrameHeaderSize);
  FrameHeader h = parseFrameHeader(reinterpret_cast<const std::uint8_t*>(out.data()));
  check(h.type == type && out.size() == kFrameHeaderSize + h.length);
  return {h, bytesOf(std::string_view(out).substr(kFrameHeaderSize))};
}

template <class Frame>
bool accepted(const Decoded<Frame>& d) {
  if (!d) check(!d.error().reason.empty());
  return d.ok();
}

// Writes a decoded header block again, at a frame size limit taken from the
// input, and checks that HEADERS plus CONTINUATIONs carry the same block.
void rewriteHeaders(const FrameHeader& h, const HeadersFrame& f, std::uint32_t maxFrameSize) {
  out.clear();
  std::string_view block(reinterpret_cast<const char*>(f.fragment.data()), f.fragment.size());
  appendHeaders(out, h.streamId, block, f.endStream, maxFrameSize);
  std::string joined;
  std::size_t at = 0;
  bool first = true, ended = false;
  while (at < out.size()) {
    check(!ended && out.size() - at >= kFrameHeaderSize);
    FrameHeader next = parseFrameHeader(reinterpret_cast<const std::uint8_t*>(out.data() + at));
    at += kFrameHeaderSize;
    check(next.length <= std::max<std::uint32_t>(maxFrameSize, 1) && out.size() - at >= next.length);
    check(next.streamId == h.streamId);
    Bytes payload = bytesOf(std::string_view(out).substr(at, next.length));
    at += next.length;
    if (first) {
      check(next.type == static_cast<std::uint8_t>(FrameType::Headers));
      auto again = decodeHeaders(next, payload);
      check(again && again->endStream == f.endStream && !again->priority);
      joined.append(reinterpret_cast<const char*>(again->fragment.data()), again->fragment.size());
      ended = again->endHeaders;
    } else {
      check(next.type == static_cast<std::uint8_t>(FrameType::Continuation));
      auto again = decodeContinuation(next, payload);
      check(again.ok());
      joined.append(reinterpret_cast<const char*>(again->fragment.data()), again->fragment.size());
      ended = again->endHeaders;
    }
    first = false;
  }
  check(ended && joined == block);
}

void oneFrame(const FrameHeader& h, Bytes payload, std::uint32_t maxFrameSize) {
  check(!summarizeFrameHeader(h).empty());
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::Data: {
      auto d = decodeData(h, payload);
      if (!accepted(d)) return;
      check(inside(d->data, payload) && d->flowControlledLength == payload.size());
      out.clear();
      appendDataHeader(out, h.streamId, static_cast<std::uint32_t>(d->data.size()), d->endStream);
      out.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
      Rewritten r = onlyFrame(h.type);
      auto again = decodeData(r.header, r.payload);
      check(again && same(again->data, d->data) && again->endStream == d->endStream);
      return;
    }
    case FrameType::Headers: {
      auto d = decodeHeaders(h, payload);
      if (!accepted(d)) return;
      check(inside(d->fragment, payload));
      check(!d->priority || (d->priority->weight >= 1 && d->priority->weight <= 256));
      rewriteHeaders(h, *d, maxFrameSize);
      return;
    }
    case FrameType::Priority: {
      auto d = decodePriority(h, payload);
      if (!accepted(d)) return;
      check(d->dependency != h.streamId && d->weight >= 1 && d->weight <= 256);
      return;
    }
    case FrameType::RstStream: {
      auto d = decodeRstStream(h, payload);
      if (!accepted(d)) return;
      errorCodeName(d->errorCode);
      out.clear();
      appendRstStream(out, h.streamId, static_cast<ErrorCode>(d->errorCode));
      Rewritten r = onlyFrame(h.type);
      auto again = decodeRstStream(r.header, r.payload);
      check(again && again->errorCode == d->errorCode && r.header.streamId == h.streamId);
      return;
    }
    case FrameType::Settings: {
      auto d = decodeSettings(h, payload);
      if (!accepted(d)) return;
      out.clear();
      settings.assign(d->begin(), d->end());
      check(settings.size() == d->size());
      if (d->ack) {
        check(settings.empty());
        appendSettingsAck(out);
      } else {
        appendSettings(out, settings);
      }
      Rewritten r = onlyFrame(h.type);
      auto again = decodeSettings(r.header, r.payload);
      check(again && again->ack == d->ack && std::ranges::equal(*again, settings));
      return;
    }
    case FrameType::Ping: {
      auto d = decodePing(h, payload);
      if (!accepted(d)) return;
      out.clear();
      appendPing(out, d->ack, d->opaque);
      Rewritten r = onlyFrame(h.type);
      auto again = decodePing(r.header, r.payload);
      check(again && again->ack == d->ack && again->opaque == d->opaque);
      return;
    }
    case FrameType::Goaway: {
      auto d = decodeGoaway(h, payload);
      if (!accepted(d)) return;
      errorCodeName(d->errorCode);
      out.clear();
      appendGoaway(out, d->lastStreamId, static_cast<ErrorCode>(d->errorCode), d->debugData);
      Rewritten r = onlyFrame(h.type);
      check(r.header.length <= kMinMaxFrameSize);
      auto again = decodeGoaway(r.header, r.payload);
      check(again && again->lastStreamId == d->lastStreamId && again->errorCode == d->errorCode);
      check(d->debugData.starts_with(again->debugData));
      check(again->debugData.size() == std::min<std::size_t>(d->debugData.size(), kMinMaxFrameSize - 8));
      return;
    }
    case FrameType::WindowUpdate: {
      auto d = decodeWindowUpdate(h, payload);
      if (!accepted(d)) return;
      check(d->increment >= 1 && d->increment <= kMaxWindowSize);
      out.clear();
      appendWindowUpdate(out, h.streamId, d->increment);
      Rewritten r = onlyFrame(h.type);
      auto again = decodeWindowUpdate(r.header, r.payload);
      check(again && again->increment == d->increment && r.header.streamId == h.streamId);
      return;
    }
    case FrameType::Continuation: {
      auto d = decodeContinuation(h, payload);
      if (!accepted(d)) return;
      check(inside(d->fragment, payload));
      return;
    }
    default:
      check(!frameTypeName(h.type).empty());
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the frame size limit for rewritten header blocks:
  // small limits force CONTINUATION frames.
  const std::uint32_t maxFrameSize = data[0] < 0xf0 ? data[0] : kMinMaxFrameSize << (data[0] - 0xf0) % 11;
  std::size_t at = 1;
  while (size - at >= kFrameHeaderSize) {
    FrameHeader h = parseFrameHeader(data + at);
    at += kFrameHeaderSize;
    h.length = static_cast<std::uint32_t>(std::min<std::size_t>(h.length, size - at));
    Bytes payload(data + at, h.length);
    at += h.length;
    // A private copy, so a view that strays past the payload shows up as a
    // heap overflow rather than a read of the next frame.
    std::vector<std::uint8_t> own(payload.begin(), payload.end());
    oneFrame(h, own, maxFrameSize);
  }
  return 0;
}

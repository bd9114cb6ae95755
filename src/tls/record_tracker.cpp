/*
 * Walks a byte stream split at arbitrary points, keeping a partial header or the count of unread
 * body bytes between calls.
 */
#include "tls/record_tracker.hpp"

#include <algorithm>
#include <cstring>

namespace onesite::tls {

std::optional<RecordHeader> RecordTracker::next(std::span<const std::uint8_t>& in) {
  while (!in.empty()) {
    if (bodyLeft_ > 0) {
      std::size_t skip = std::min(bodyLeft_, in.size());
      bodyLeft_ -= skip;
      in = in.subspan(skip);
      continue;
    }
    std::size_t take = std::min(sizeof header_ - headerFill_, in.size());
    std::memcpy(header_ + headerFill_, in.data(), take);
    headerFill_ += take;
    in = in.subspan(take);
    // The input ended inside the header; the bytes gathered so far wait for the next call.
    if (headerFill_ < sizeof header_) break;
    headerFill_ = 0;
    RecordHeader h{header_[0], static_cast<std::uint16_t>(header_[1] << 8 | header_[2]),
                   static_cast<std::uint16_t>(header_[3] << 8 | header_[4])};
    // A zero length makes the next byte start another header.
    bodyLeft_ = h.length;
    return h;
  }
  return std::nullopt;
}

}  // namespace onesite::tls

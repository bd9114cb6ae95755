#pragma once
// Follows the client's record layer over the rest of a handshake, once the
// ClientHello has gone to the TLS library: only the record headers, so that
// a failure can say which record the library refused and whether the client
// stopped between records or inside one.
#include <cstdint>
#include <optional>
#include <span>

namespace onesite::tls {

struct RecordHeader {
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  std::uint16_t length = 0;
};

class RecordTracker {
 public:
  // Takes the next bytes of the stream; returns each header as it completes.
  // Call again with the rest of `in` until it returns nothing.
  std::optional<RecordHeader> next(std::span<const std::uint8_t>& in);
  bool betweenRecords() const { return headerFill_ == 0 && bodyLeft_ == 0; }

 private:
  std::uint8_t header_[5] = {};
  std::size_t headerFill_ = 0;
  std::size_t bodyLeft_ = 0;
};

}  // namespace onesite::tls

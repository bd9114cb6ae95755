#pragma once
// Application-data record sizes that start small: the first records of a
// connection each fit in one TCP segment of a typical path, so a browser can
// start parsing the first bytes of a page before a whole 16 KiB record has
// arrived; once the connection is warm, records are full size.
#include <cstddef>
#include <cstdint>

namespace onesite::tls {

// What one record costs beyond its payload, by the negotiated suite.
struct RecordOverhead {
  bool tls13 = false;            // one byte of inner content type
  std::size_t explicitNonce = 0; // TLS 1.2: 8 for AES-GCM, the block size for CBC
  std::size_t tag = 0;           // AEAD tag
  std::size_t blockSize = 0;     // CBC only: the payload rounds down to whole blocks
  std::size_t mac = 0;           // CBC only
};

// The overhead for an enabled suite (its two-byte code) under a version.
// Every other code is taken for an AEAD suite with a 16-byte tag.
RecordOverhead recordOverhead(std::uint16_t version, std::uint16_t suite);

// The payload of a record whose whole size is 1208 bytes: the first record's
// payload, and the step by which later ones grow.
std::size_t basePayload(const RecordOverhead& o);

class RecordRamp {
 public:
  static constexpr std::size_t kMaxPayload = 16384;
  static constexpr std::uint64_t kWarmAfter = 131072;  // bytes sent, handshake included

  explicit RecordRamp(std::size_t base = kMaxPayload) : base_(base == 0 ? kMaxPayload : base) {}

  // The most the next application-data record may carry, given every byte
  // sent on the connection so far.
  std::size_t nextLimit(std::uint64_t bytesSent) const {
    if (bytesSent >= kWarmAfter) return kMaxPayload;
    std::uint64_t k = records_ + 1;
    std::uint64_t limit = k * base_;
    return limit >= kMaxPayload ? kMaxPayload : static_cast<std::size_t>(limit);
  }
  void recordSent() { ++records_; }
  std::uint64_t recordsSent() const { return records_; }

 private:
  std::size_t base_;
  std::uint64_t records_ = 0;
};

}  // namespace onesite::tls

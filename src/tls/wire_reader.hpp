#pragma once
// A cursor over big-endian TLS wire data. A read past the end, or a vector
// whose length breaks its bounds, latches the reader into a failed state; the
// caller checks `ok()` once at the end of a structure instead of after every
// field, and every later read yields zeros and empty spans.
#include <cstddef>
#include <cstdint>
#include <span>

namespace onesite::tls {

class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : rest_(data) {}

  bool ok() const { return ok_; }
  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }
  void fail() {
    ok_ = false;
    rest_ = {};
  }

  std::uint8_t u8() {
    auto b = take(1);
    return b.empty() ? 0 : b[0];
  }
  std::uint16_t u16() {
    auto b = take(2);
    return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  std::uint32_t u24() {
    auto b = take(3);
    return b.empty() ? 0 : std::uint32_t{b[0]} << 16 | std::uint32_t{b[1]} << 8 | b[2];
  }
  std::uint32_t u32() {
    auto b = take(4);
    return b.empty() ? 0 : std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }

  std::span<const std::uint8_t> take(std::size_t n) {
    if (!ok_ || n > rest_.size()) {
      fail();
      return {};
    }
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }

  // A vector with a one- or two-byte length prefix whose length must lie in
  // [min, max] (the <min..max> of the protocol's presentation language).
  std::span<const std::uint8_t> vec8(std::size_t min, std::size_t max) { return bounded(u8(), min, max); }
  std::span<const std::uint8_t> vec16(std::size_t min, std::size_t max) { return bounded(u16(), min, max); }

 private:
  std::span<const std::uint8_t> bounded(std::size_t n, std::size_t min, std::size_t max) {
    if (!ok_) return {};
    if (n < min || n > max) {
      fail();
      return {};
    }
    return take(n);
  }

  std::span<const std::uint8_t> rest_;
  bool ok_ = true;
};

}  // namespace onesite::tls

// Content sniffing on arbitrary bytes (the media-type files have a target of
// their own, content_types_fuzz).
//
// Beyond not crashing, two promises are checked: detection always names a
// type, and only the first kSniffLength bytes decide it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/content_sniff.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view type = onesite::detectContentType(std::span<const unsigned char>(data, size));
  check(!type.empty());
  // Only the first bytes may matter.
  if (size > onesite::kSniffLength)
    check(type == onesite::detectContentType(std::span<const unsigned char>(data, onesite::kSniffLength)));

  return 0;
}

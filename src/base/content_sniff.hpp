#pragma once
// Content-type detection from the first bytes of a body (at most 512 count).
// Shared by the HTTP layer (responses without a Content-Type) and the file
// server (files whose extension names no type).
#include <span>
#include <string_view>

namespace onesite {

inline constexpr std::size_t kSniffLength = 512;

// Never empty; "application/octet-stream" when no rule matches. The returned
// text has static storage.
std::string_view detectContentType(std::span<const unsigned char> sample);

inline std::string_view detectContentType(std::string_view sample) {
  return detectContentType(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(sample.data()), sample.size()));
}

}  // namespace onesite

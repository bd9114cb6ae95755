#pragma once
// The 61 predefined header fields that indices 1..61 refer to.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace onesite::http::hpack {

struct Field {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::size_t kStaticEntries = 61;

// index in 1..kStaticEntries.
Field staticField(std::size_t index);

struct StaticMatch {
  std::uint8_t field = 0;  // index of the entry with this name and value, or 0
  std::uint8_t name = 0;   // lowest index of an entry with this name, or 0
};
// Exact, case-sensitive look-up: names must come lower-case.
StaticMatch findStatic(std::string_view name, std::string_view value);

}  // namespace onesite::http::hpack

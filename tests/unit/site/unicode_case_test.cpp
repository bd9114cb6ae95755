#include "site/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace onesite::site {
namespace {

// decodeUtf8 reads at most what its input holds: cut or malformed sequences,
// and no input at all, decode to nothing.
TEST(DecodeUtf8, Table) {
  struct Case {
    std::string_view in;
    char32_t cp;
    std::size_t size;
  } cases[] = {
      {"", 0, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x84\xAA", 0x212A, 3},
      {"\xF0\x90\x90\x80", 0x10400, 4},
      {"\xC3", 0, 0},              // cut at the end of the input
      {"\xE2\x84", 0, 0},
      {"\xF0\x90\x90", 0, 0},
      {"\xC3" "a", 0, 0},          // no continuation byte
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    Utf8Char got = decodeUtf8(c.in);
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(std::string(c.in));
    if (c.size != 0) {
      EXPECT_EQ(got.cp, c.cp) << testing::PrintToString(std::string(c.in));
    }
  }
}

}  // namespace
}  // namespace onesite::site

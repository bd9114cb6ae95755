/*
 * Checks the text built for TLS failure reasons: lists of numbers or strings, quoted strings and
 * alert messages. Lists are bracketed and separated by spaces, with no commas. Alert reasons put a
 * local or remote prefix before the description, and the exact wording is compared.
 */
#include "tls/reason_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/alerts.hpp"

namespace onesite::tls {
namespace {

TEST(ReasonFormat, HexList) {
  EXPECT_EQ(hexList(std::vector<std::uint16_t>{}), "[]");
  EXPECT_EQ(hexList(std::vector<std::uint16_t>{0x0302, 0x0301}), "[302 301]");
  // Digits are lowercase with no leading zeros, so 0x000A prints as a, yet zero still prints one
  // digit.
  EXPECT_EQ(hexList(std::vector<std::uint16_t>{0xC02B, 0x000A, 0}), "[c02b a 0]");
}

TEST(ReasonFormat, Quoted) {
  struct Case {
    std::string in, out;
  };
  // The explicit length of 3 keeps the leading NUL, which would otherwise end the string.
  // Printable UTF-8 passes through unchanged. c2 85 decodes to (0x02 << 6) | 0x05 = 0x85 and is
  // escaped as a code point, while malformed input is escaped byte by byte.
  const Case cases[] = {
      {"h2", R"("h2")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},                    // a C1 control
      {"\xff\xc0\x80", R"("\xff\xc0\x80")"},          // not UTF-8; an overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.out;
  EXPECT_EQ(quotedList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quotedList(std::vector<std::string>{"foo", "bar"}), R"(["foo" "bar"])");
}

TEST(Alerts, DescriptionsAndReasons) {
  EXPECT_EQ(alertDescription(0), "close notify");
  EXPECT_EQ(alertDescription(20), "bad record MAC");
  EXPECT_EQ(alertDescription(70), "protocol version not supported");
  EXPECT_EQ(alertDescription(115), "unknown PSK identity");
  EXPECT_EQ(alertDescription(121), "encrypted client hello required");
  EXPECT_EQ(alertDescription(41), "");
  EXPECT_EQ(localErrorReason(alert::decodeError), "local error: tls: error decoding message");
  EXPECT_EQ(remoteErrorReason(48), "remote error: tls: unknown certificate authority");
  // 255 is reported by its number instead of words.
  EXPECT_EQ(remoteErrorReason(255), "remote error: tls: alert(255)");
  Failure f = localFailure(alert::missingExtension);
  EXPECT_EQ(alertOf(f), alert::missingExtension);
  EXPECT_EQ(f.text, "local error: tls: missing extension");
}

}  // namespace
}  // namespace onesite::tls

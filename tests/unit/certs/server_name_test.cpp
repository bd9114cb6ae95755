/*
 * Runs server names as a client might send them through checkServerName and compares either the
 * ASCII form or the exact error text. The table moves from names refused for their components,
 * through names that convert, to names refused for their characters. The conversion step,
 * idnaToAscii, is then called directly, where a refusal shows as nullopt without a text.
 */
#include "certs/server_name.hpp"

#include <gtest/gtest.h>

#include "certs/cert_errors.hpp"
#include "certs/idna.hpp"
#include "support/result_text.hpp"

namespace onesite::certs {
namespace {

// A row fills either ascii or error. An empty error means that the name must pass.
struct NameCase {
  std::string label;
  std::string sent;
  std::string ascii;           // expected conversion, when it succeeds
  std::string_view error = {};  // expected error, when it fails
};

// Prints the label only, since the names sent may hold NUL bytes or invalid UTF-8.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }
// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
std::string caseName(const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; }

class ServerNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServerNameTest, ChecksAndConverts) {
  Result<std::string> checked = checkServerName(GetParam().sent);
  // Both sides are checked for each row: a name that passes has no error text, and a refused one
  // yields no value.
  EXPECT_EQ(failureText(checked), GetParam().error);
  EXPECT_EQ(valueOr(checked), GetParam().error.empty() ? GetParam().ascii : "");
}

const std::string kLongLabel(70, 'a');
// Four labels of 70, three dots and ".example" make 291 characters, over the limit of 253, while
// each long label is over 63.
const std::string kLongName = kLongLabel + "." + kLongLabel + "." + kLongLabel + "." + kLongLabel + ".example";

// An ideographic stop at the end passes because "example.com" already holds a real dot; the
// conversion then turns the stop into one. The sharp s would become "fass.de" under transitional
// rules. The NUL row gives its length, 7, so that the bytes after the NUL are kept.
INSTANTIATE_TEST_SUITE_P(
    Names, ServerNameTest,
    ::testing::Values(
        NameCase{"empty", "", "", errors::kServerNameMissing},
        NameCase{"single_label", "localhost", "", errors::kServerNameComponents},
        NameCase{"single_label_in_dots", "..localhost..", "", errors::kServerNameComponents},
        NameCase{"only_dots", "...", "", errors::kServerNameComponents},
        // The component test reads the name as sent: an ideographic full
        // stop is no dot yet.
        NameCase{"ideographic_stop_inside", "example\u3002com", "", errors::kServerNameComponents},
        NameCase{"plain", "example.com", "example.com"},
        NameCase{"capitals", "WWW.Example.COM", "www.example.com"},
        NameCase{"fullwidth_letters", "\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com", "example.com"},
        NameCase{"unicode_label", "B\u00fccher.example", "xn--bcher-kva.example"},
        NameCase{"punycode_as_sent", "xn--bcher-kva.example", "xn--bcher-kva.example"},
        NameCase{"punycode_capitals", "XN--BCHER-KVA.example", "xn--bcher-kva.example"},
        NameCase{"nontransitional_sharp_s", "fa\u00df.de", "xn--fa-hia.de"},
        NameCase{"ideographic_stop_at_end", "example.com\u3002", "example.com."},
        NameCase{"trailing_dot", "example.com.", "example.com."},
        // No DNS length rules: empty, long labels and long names pass.
        NameCase{"empty_label", "a..example.com", "a..example.com"},
        NameCase{"leading_dot", ".example.com", ".example.com"},
        NameCase{"label_over_63", kLongLabel + ".com", kLongLabel + ".com"},
        NameCase{"name_over_253", kLongName, kLongName},
        NameCase{"underscore", "my_host.example.com", "", errors::kServerNameInvalidCharacter},
        NameCase{"space", "my host.example.com", "", errors::kServerNameInvalidCharacter},
        NameCase{"nul_byte", std::string("a\0b.com", 7), "", errors::kServerNameInvalidCharacter},
        NameCase{"leading_hyphen", "-example.com", "", errors::kServerNameInvalidCharacter},
        NameCase{"trailing_hyphen", "example-.com", "", errors::kServerNameInvalidCharacter},
        NameCase{"hyphens_3_4", "ab--cd.com", "", errors::kServerNameInvalidCharacter},
        NameCase{"bad_punycode", "xn--a.com", "", errors::kServerNameInvalidCharacter},
        NameCase{"zero_width_joiner", "a\u200db.com", "", errors::kServerNameInvalidCharacter},
        NameCase{"bidi_mixed", "\u05d0a.com", "", errors::kServerNameInvalidCharacter},
        NameCase{"leading_combining_mark", "\u0301a.com", "", errors::kServerNameInvalidCharacter},
        NameCase{"invalid_utf8", "\xff\xfe.com", "", errors::kServerNameInvalidCharacter}),
    caseName);

// The conversion alone: the length findings are the only ones ignored, each
// on its own and together.
TEST(IdnaToAscii, IgnoresOnlyLengthFindings) {
  EXPECT_EQ(idnaToAscii("a..b"), "a..b");
  EXPECT_EQ(idnaToAscii(kLongLabel), kLongLabel);
  // Two length findings in one name: a label of 300 and an empty one.
  EXPECT_EQ(idnaToAscii(std::string(300, 'a') + "..b"), std::string(300, 'a') + "..b");
  EXPECT_EQ(idnaToAscii("."), ".");
  // The name has the ignored findings too, but the leading hyphen must still refuse it. Passing a
  // name as soon as a length finding turns up would fail here and on the next line.
  EXPECT_EQ(idnaToAscii(kLongLabel + "..-b"), std::nullopt);
  EXPECT_EQ(idnaToAscii(kLongLabel + ".a_b"), std::nullopt);
}

}  // namespace
}  // namespace onesite::certs

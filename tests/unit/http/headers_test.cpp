#include "http/headers.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <string>

namespace onesite::http {
namespace {

// Names are compared eight bytes at a time: at every length and position, a
// byte matches its other case only when it is an ASCII letter, and bytes
// next to the letters ('@', '[', '`', '{') or above 0x7f that differ by the
// case bit stay different.
TEST(HeaderMap, NamesEqualIgnoringCaseOnlyForAsciiLetters) {
  auto reference = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
      if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  };
  for (std::size_t length = 1; length <= 20; ++length)
    for (std::size_t at = 0; at < length; ++at)
      for (int x = 0; x < 256; ++x)
        for (int flip : {0x00, 0x20, 0x01, 0x80}) {
          std::string a(length, 'k'), b(length, 'K');
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(x ^ flip);
          ASSERT_EQ(equalsIgnoreCase(a, b), reference(a, b)) << length << " " << at << " " << x << " " << flip;
          ASSERT_EQ(equalsIgnoreCase(b, a), reference(a, b)) << length << " " << at << " " << x << " " << flip;
        }
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("host", "hos"));
}

// A value read from the map and handed back to it must survive the storage
// growing underneath it.
TEST(HeaderMap, ValuesOfTheMapItselfCanBeStoredAgain) {
  HeaderMap h;
  const std::string big(5000, 'v');
  h.add("B", big);
  h.add("C", "c");
  for (int i = 0; i < 50; ++i) {
    h.set("A", h.value("B"));
    h.add("X-" + std::to_string(i), h.value("C"));
    h.set("B", h.value("A"));  // the field replaced is the one its new value views
  }
  EXPECT_EQ(h.value("A"), big);
  EXPECT_EQ(h.value("B"), big);
  EXPECT_EQ(h.count("A"), 1u);
  EXPECT_EQ(h.value("X-49"), "c");
  h.set("D", h.nameAt(0));
  EXPECT_EQ(h.value("d"), "C");
}

// Fields recorded as lines of a source text read as the parser cut them:
// the name up to the colon, the value to the line end without CR, blanks
// trimmed; and they mix with copied fields in one order.
TEST(HeaderMap, LinesOfASourceTextAndCopiedFields) {
  const std::string head =
      "Accept:  text/html \r\n"
      "x-empty:\n"
      "Tabbed:\tv w\t\r\n"
      "Accept: second\n"
      "Colon: a:b\r\n"
      "\r\n";
  HeaderMap h;
  h.setSource(head);
  for (std::size_t at = 0; at < head.size() - 2; at = head.find('\n', at) + 1)
    h.addLine(std::string_view(head).substr(at, head.find(':', at) - at));
  h.add("Own", "copied");
  ASSERT_EQ(h.size(), 6u);
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"Accept", "text/html"}, {"x-empty", ""}, {"Tabbed", "v w"}, {"Accept", "second"}, {"Colon", "a:b"},
      {"Own", "copied"}};
  for (std::size_t i = 0; i < h.size(); ++i) {
    EXPECT_EQ(h.nameAt(i), expected[i].first) << i;
    EXPECT_EQ(h.valueAt(i), expected[i].second) << i;
  }
  EXPECT_EQ(h.value("accept"), "text/html");
  EXPECT_EQ(h.count("ACCEPT"), 2u);
  EXPECT_TRUE(h.has("X-Empty"));
  EXPECT_FALSE(h.has("Accep"));
  EXPECT_FALSE(h.has("Accept:"));
  EXPECT_FALSE(h.has("Colon: a"));

  // A copied value of a source field outlives the source.
  h.set("Tabbed", h.value("Colon"));
  h.remove("accept");
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.nameAt(0), "x-empty");
  EXPECT_EQ(h.value("Tabbed"), "a:b");
  h.clear();
  EXPECT_TRUE(h.empty());
  h.add("After", "clear");
  EXPECT_EQ(h.value("after"), "clear");
}

// Fields whose name, or name and value, are referenced rather than copied
// read the same as copied ones, in the order added, while the storage of the
// copied ones moves as it grows; one of their values handed back to the map
// is copied like any other.
TEST(HeaderMap, ReferencedFieldsMixWithCopiedOnesAndSurviveStorageGrowth) {
  const std::string keptName = "Content-Type", keptValue = "text/html";
  HeaderMap h;
  h.addNamed("Last-Modified", std::string("Mon, 04 Jan 2027 10:00:00 GMT"));
  h.addKept(keptName, keptValue);
  h.add("X-Copied", "c");
  h.addNamed("Content-Length", "1024");
  for (int i = 0; i < 40; ++i) h.add("X-" + std::to_string(i), std::string(200, 'a' + i % 26));
  h.set("X-From-Kept", h.value("content-type"));
  h.add("X-From-Named", h.value("LAST-MODIFIED"));
  const std::pair<std::string_view, std::string_view> expected[] = {{"Last-Modified", "Mon, 04 Jan 2027 10:00:00 GMT"},
                                                                    {"Content-Type", "text/html"},
                                                                    {"X-Copied", "c"},
                                                                    {"Content-Length", "1024"}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(h.nameAt(i), expected[i].first) << i;
    EXPECT_EQ(h.valueAt(i), expected[i].second) << i;
  }
  EXPECT_EQ(h.nameAt(1).data(), keptName.data());
  EXPECT_EQ(h.valueAt(1).data(), keptValue.data());
  EXPECT_EQ(h.value("X-From-Kept"), "text/html");
  EXPECT_NE(h.value("X-From-Kept").data(), keptValue.data());
  EXPECT_EQ(h.value("X-From-Named"), "Mon, 04 Jan 2027 10:00:00 GMT");
  EXPECT_EQ(h.value("X-39"), std::string(200, 'a' + 39 % 26));
  h.set("Content-Type", "image/png");
  EXPECT_EQ(h.count("content-type"), 1u);
  EXPECT_EQ(h.value("Content-Type"), "image/png");
  h.remove("Last-Modified");
  EXPECT_FALSE(h.has("last-modified"));
  EXPECT_EQ(h.nameAt(0), "X-Copied");

  // The names a map may have, as a set of bits: a name never added is told
  // absent without a look at the fields.
  EXPECT_TRUE(h.mayHaveAny(HeaderMap::nameBit("content-length")));
  EXPECT_FALSE(h.mayHaveAny(HeaderMap::nameBit("If-None-Match") | HeaderMap::nameBit("Range")));
  h.clear();
  EXPECT_FALSE(h.mayHaveAny(HeaderMap::nameBit("Content-Length")));
}

}  // namespace
TEST(HeaderMap, LookupsFindEveryNameInEitherCaseAndOnlyWhatIsThere) {
  // Names of many lengths and first bytes, copied and as source lines.
  std::vector<std::string> names;
  for (std::size_t length = 1; length <= 24; ++length)
    for (char first : std::string("aZ0-~")) names.push_back(first + std::string(length - 1, 'k'));
  auto flip = [](std::string s) {
    for (char& c : s)
      if (std::isalpha(static_cast<unsigned char>(c))) c ^= 0x20;
    return s;
  };
  std::string source = "\n";
  for (std::size_t i = 1; i < names.size(); i += 2) source += names[i] + ": v" + std::to_string(i) + "\r\n";
  HeaderMap h;
  for (int round = 0; round < 2; ++round) {
    h.clear();
    h.setSource(source);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i % 2 == 0) h.add(names[i], "v" + std::to_string(i));
      else h.addLine(std::string_view(source).substr(source.find("\n" + names[i] + ":") + 1, names[i].size()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(h.value(flip(names[i])), "v" + std::to_string(i)) << names[i];
      EXPECT_EQ(h.count(names[i]), 1u) << names[i];
      EXPECT_FALSE(h.has(names[i] + "x")) << names[i];
      if (names[i].size() > 1) EXPECT_FALSE(h.has(names[i].substr(0, names[i].size() - 1) + "q")) << names[i];
    }
    h.remove(flip(names[0]));
    EXPECT_FALSE(h.has(names[0]));
    EXPECT_EQ(h.size(), names.size() - 1);
  }
  // A map cleared forgets every name.
  h.clear();
  for (const std::string& n : names) EXPECT_FALSE(h.has(n)) << n;
}

}  // namespace onesite::http

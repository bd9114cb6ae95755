#include "site/dir_listing.hpp"

#include <gtest/gtest.h>

namespace onesite::site {
namespace {

TEST(ListingLink, EncodesAllButTheKeptBytes) {
  struct Case {
    std::string_view name, link;
  } cases[] = {
      {"plain-Name_1.2~", "plain-Name_1.2~"},
      {"$&+,/:;=@", "$&+,/:;=@"},  // the colon comes after the first slash
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"q?#x", "q%3F%23x"},
      {"<a>\"'", "%3Ca%3E%22%27"},
      {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"*", "*"},
      {"**", "%2A%2A"},
      {"x:y", "./x:y"},
      {"x:y/", "./x:y/"},
      {"dir/x:y", "dir/x:y"},
      {"%3A", "%253A"},  // an escaped colon is not a colon
  };
  for (const Case& c : cases) {
    std::string out = "prefix";
    appendLink(c.name, out);
    EXPECT_EQ(out, "prefix" + std::string(c.link)) << c.name;
  }
}

TEST(ListingText, EscapesFiveCharacters) {
  std::string out;
  appendEscapedText("a&b<c>d\"e'f%g", out);
  EXPECT_EQ(out, "a&amp;b&lt;c&gt;d&#34;e&#39;f%g");
}

TEST(ListingOrder, SortsByUnsignedBytes) {
  std::vector<DirEntry> entries{{"b"}, {"\xC3\xA9"}, {"B"}, {"a b"}, {"_"}, {"100%"}, {"a"}};
  sortByName(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"100%", "B", "_", "a", "a b", "b", "\xC3\xA9"}));
}

}  // namespace
}  // namespace onesite::site

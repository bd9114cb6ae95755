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
    // A non-empty start shows that the link is appended and nothing before it is lost: "x:y" must
    // give "prefix./x:y".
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
  // As a signed char \xC3 would be negative and sort before "100%"; as a byte it is 195 and comes
  // last, after "b" at 98.
  std::vector<DirEntry> entries{{"b"}, {"\xC3\xA9"}, {"B"}, {"a b"}, {"_"}, {"100%"}, {"a"}};
  sortByName(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"100%", "B", "_", "a", "a b", "b", "\xC3\xA9"}));
}

// A page made part by part is the whole page, cut only between lines, and no
// part but the last is shorter than asked for.
TEST(ListingPage, PartsMakeTheWholePage) {
  std::vector<DirEntry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back({"entry <" + std::to_string(i) + ">", i % 7 == 0});
  std::string whole;
  appendListingPage(entries, whole);
  EXPECT_TRUE(whole.starts_with("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
                                "<a href=\"entry%20%3C0%3E/\">entry &lt;0&gt;/</a>\n"));
  EXPECT_TRUE(whole.ends_with("</pre>\n"));
  for (std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, whole.size()}) {
    ListingPage page(entries);
    std::string joined, part;
    bool more = true;
    while (more) {
      part.clear();
      more = page.fill(part, size, SIZE_MAX);
      if (more) {
        EXPECT_GE(part.size(), size);
      }
      EXPECT_EQ(part.back(), '\n') << size;
      joined += part;
    }
    EXPECT_EQ(joined, whole) << size;
  }
  std::string empty;
  appendListingPage({}, empty);
  EXPECT_EQ(empty, "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
}

// Made to a frame's measure, a page is cut anywhere: each part has exactly
// the bytes asked for (the last the rest), and what `left` counts is what
// follows, however the parts fell.
TEST(ListingPage, PartsCutToMeasureMakeTheWholePage) {
  std::vector<DirEntry> entries;
  for (int i = 0; i < 120; ++i) entries.push_back({"n&me " + std::string(i % 40, 'x') + std::to_string(i), i % 5 == 0});
  std::string whole;
  appendListingPage(entries, whole);
  const std::vector<DirEntry> none;
  std::string emptyPage;
  appendListingPage(none, emptyPage);
  struct Case {
    const std::vector<DirEntry>* entries;
    const std::string* page;
    std::vector<std::size_t> sizes;  // taken in turn, over and over
  } cases[] = {
      {&entries, &whole, {1}},
      {&entries, &whole, {7, 1, 300}},
      {&entries, &whole, {16384}},
      {&entries, &whole, {whole.size()}},
      {&entries, &whole, {whole.size() + 1}},
      {&none, &emptyPage, {1}},
      {&none, &emptyPage, {5, 100}},
  };
  for (const Case& c : cases) {
    ListingPage page(*c.entries);
    std::string joined = "before";
    std::size_t turn = 0;
    bool more = true;
    while (more) {
      const std::size_t size = c.sizes[turn++ % c.sizes.size()];
      const std::size_t rest = c.page->size() - (joined.size() - 6);
      ASSERT_EQ(page.left(rest), rest);
      if (rest > 0) {
        ASSERT_GT(page.left(rest - 1), rest - 1);
      }
      const std::size_t at = joined.size();
      more = page.fill(joined, size, size);
      ASSERT_EQ(joined.size() - at, std::min(size, rest)) << size;
      ASSERT_EQ(more, size < rest) << size;
    }
    EXPECT_EQ(page.left(100), 0u);
    EXPECT_EQ(joined, "before" + *c.page) << c.sizes.front();
  }
}

}  // namespace
}  // namespace onesite::site

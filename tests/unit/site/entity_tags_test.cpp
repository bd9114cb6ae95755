#include "site/entity_tags.hpp"

#include <gtest/gtest.h>

namespace onesite::site {
namespace {

TEST(EntityTags, ReadsOneTagAndTheRest) {
  struct Case {
    std::string_view text;
    bool read;
    std::string_view tag, rest;
  } cases[] = {
      {"\"abc\"", true, "\"abc\"", ""},
      {"W/\"abc\"", true, "W/\"abc\"", ""},
      {"  \"a\" , \"b\"  ", true, "\"a\"", " , \"b\""},
      {"\"\"", true, "\"\"", ""},
      {"\"!#~\x80\xFF\"x", true, "\"!#~\x80\xFF\"", "x"},
      {"\"", false, {}, {}},
      {"W/\"", false, {}, {}},
      {"\"abc", false, {}, {}},
      {"abc", false, {}, {}},
      {"w/\"abc\"", false, {}, {}},
      {"\"a b\"", false, {}, {}},    // space is not a tag byte
      {"\"a\x7F\"", false, {}, {}},  // nor is DEL
      {"\"a\tb\"", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = readEntityTag(c.text);
    ASSERT_EQ(t.has_value(), c.read);
    if (!t) continue;
    EXPECT_EQ(t->tag, c.tag);
    EXPECT_EQ(t->rest, c.rest);
  }
}

// The server itself never has a tag; the comparisons are checked here
// against real ones so that a broken comparison cannot hide behind that.
TEST(EntityTags, ListsCompareStronglyOrWeakly) {
  constexpr auto strong = TagComparison::strong;
  constexpr auto weak = TagComparison::weak;
  struct Case {
    std::string_view list, responseTag;
    TagComparison how;
    bool match;
  } cases[] = {
      {"\"a\"", "\"a\"", strong, true},
      {"\"x\", \"a\"", "\"a\"", strong, true},
      {",,\"x\",,\"a\"", "\"a\"", strong, true},
      {"W/\"a\"", "\"a\"", strong, false},
      {"W/\"a\"", "W/\"a\"", strong, false},  // a weak tag never matches strongly
      {"W/\"a\"", "\"a\"", weak, true},
      {"\"a\"", "W/\"a\"", weak, true},
      {"\"b\"", "\"a\"", weak, false},
      {"*", "", strong, true},
      {"\"x\", *", "", weak, true},  // a star counts wherever an element begins
      {"*junk", "", strong, true},
      {"junk, *", "", strong, false},  // reading stops at the first non-tag
      {"\"x\" junk, \"a\"", "\"a\"", strong, false},
      {"", "", strong, false},
      {" , , ", "", weak, false},
      {"\"\"", "", strong, false},  // the empty response tag matches nothing
      {"\"\"", "", weak, false},
      {"W/\"\"", "", weak, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tagListMatches(c.list, c.responseTag, c.how), c.match)
        << c.list << " vs " << c.responseTag << (c.how == strong ? " strong" : " weak");
  }
}

}  // namespace
}  // namespace onesite::site

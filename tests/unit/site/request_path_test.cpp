/*
 * Tables of paths check that cleanPath yields a rooted path without empty, dot or trailing
 * elements, and that lastElement picks a name without resolving dots.
 */
#include "site/request_path.hpp"

#include <gtest/gtest.h>

namespace onesite::site {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a", "/a"},
      {"/a/b/", "/a/b"},
      {"/a//b///c", "/a/b/c"},
      {"/./a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../../..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"..", "/"},
      {"/a/../../b/../c", "/c"},
      {"/...", "/..."},
      {"/.a/..b/c..", "/.a/..b/c.."},
      {"/a/./../b/", "/b"},
      {std::string_view("/a\0b/..", 7), "/"},
      {std::string_view("/a\0b", 4), std::string_view("/a\0b", 4)},
  };
  // Shared by the cases, so leftovers of a longer earlier result would show in the next one, as
  // when "/.a/..b/c.." is followed by "/b".
  std::string out;
  for (const Case& c : cases) {
    cleanPath(c.in, out);
    EXPECT_EQ(out, c.out) << "in: " << c.in;
  }
}

TEST(LastElement, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"/a", "a"}, {"/a/b", "b"}, {"/a/b//", "b"},
      {"/file.txt/./", "."}, {"a", "a"}, {"/docs/", "docs"}, {"/a/..", ".."},
  };
  // Trailing slashes are dropped before the name is taken, so "/a/b//" gives "b".
  for (const Case& c : cases) EXPECT_EQ(lastElement(c.in), c.out) << "in: " << c.in;
}

}  // namespace
}  // namespace onesite::site

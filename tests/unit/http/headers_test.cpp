#include "http/headers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace onesite::http {
namespace {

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

}  // namespace
}  // namespace onesite::http

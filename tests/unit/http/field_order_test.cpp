#include "http/field_order.hpp"

#include <gtest/gtest.h>

namespace onesite::http {
namespace {

// By name byte by byte (upper case before lower), equal names in the order
// set, and only the first `limit` fields.
TEST(FieldOrder, ByNameStableAndLimited) {
  HeaderMap h;
  for (const char* name : {"b", "a", "B", "a", "Content-Type", "a"}) h.add(name, std::to_string(h.size()));
  std::vector<std::uint32_t> order;
  orderFieldsByName(h, order);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 4, 1, 3, 5, 0}));
  orderFieldsByName(h, order, 3);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1, 0}));
  orderFieldsByName(HeaderMap{}, order);
  EXPECT_TRUE(order.empty());
}

}  // namespace
}  // namespace onesite::http

/*
 * Sorts field indexes rather than the fields, leaving the header map untouched.
 */
#include "http/field_order.hpp"

#include <algorithm>
#include <string_view>

namespace onesite::http {

void orderFieldsByName(const HeaderMap& h, std::vector<std::uint32_t>& order, std::size_t limit) {
  order.clear();
  const std::size_t n = std::min(h.size(), limit);
  for (std::size_t i = 0; i < n; ++i) order.push_back(static_cast<std::uint32_t>(i));
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::uint32_t item = order[i];
    const std::string_view name = h.nameAt(item);
    std::size_t j = i;
    // The strict comparison keeps equal names in index order: b, a, b starts as 0, 1, 2 and ends
    // as 1, 0, 2.
    for (; j > 0 && name < h.nameAt(order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = item;
  }
}

}  // namespace onesite::http

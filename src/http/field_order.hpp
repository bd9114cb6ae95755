#pragma once
// The order a response's fields go out in: by name, byte by byte, fields of
// the same name in the order the handler set them, for the response heads of
// both protocols (response_head.hpp).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "http/headers.hpp"

namespace onesite::http {

// Fills `order` with the indexes of the first `limit` fields of `h`, ordered
// by name. An insertion sort: a handful of fields, stable, no buffer of its own.
void orderFieldsByName(const HeaderMap& h, std::vector<std::uint32_t>& order,
                       std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace onesite::http

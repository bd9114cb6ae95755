#pragma once
// The static Huffman code that header compression uses for string literals.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace onesite::http::hpack {

// Appends the decoded bytes of `in` to `out`. False when `in` holds the
// end-of-string symbol, ends in more than 7 bits of padding or in padding
// that is not all ones; `out` then holds an unspecified partial result.
bool huffmanDecode(std::span<const std::uint8_t> in, std::string& out);

// Bytes huffmanEncode would append for `in`.
std::size_t huffmanEncodedLength(std::string_view in);

// Appends the code of `in`, padded to a whole byte with ones.
void huffmanEncode(std::string_view in, std::string& out);

}  // namespace onesite::http::hpack

#pragma once
// The static Huffman code that header compression uses for string literals.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace onesite::http::hpack {

// Decodes one string that may arrive in pieces: the bits of a code cut by the
// end of one piece are carried into the next.
class HuffmanDecoder {
 public:
  // Appends the symbols that the bytes of `in` complete to `out`. False when
  // they complete the end-of-string symbol; `out` then holds an unspecified
  // partial result.
  bool feed(std::span<const std::uint8_t> in, std::string& out);
  // Whether the string may end here: after whole symbols and at most 7 bits
  // of padding, all ones.
  bool complete() const { return mayEnd_; }

 private:
  std::uint8_t state_ = 0;  // the node of the code tree the bits so far lead to
  bool mayEnd_ = true;
};

// Appends the decoded bytes of `in` to `out`. False when `in` holds the
// end-of-string symbol, ends in more than 7 bits of padding or in padding
// that is not all ones; `out` then holds an unspecified partial result.
bool huffmanDecode(std::span<const std::uint8_t> in, std::string& out);

// Bytes huffmanEncode would append for `in`.
std::size_t huffmanEncodedLength(std::string_view in);

// Appends the code of `in`, padded to a whole byte with ones.
void huffmanEncode(std::string_view in, std::string& out);

}  // namespace onesite::http::hpack

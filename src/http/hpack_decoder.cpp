#include "http/hpack_decoder.hpp"

#include "http/hpack_huffman.hpp"
#include "http/hpack_integer.hpp"

namespace onesite::http::hpack {
namespace {

// At most a lowest and a final value since the previous block.
constexpr int kMaxSizeUpdates = 2;

constexpr std::string_view kTruncatedInteger = "truncated integer";
constexpr std::string_view kIntegerOverflow = "integer overflow";

std::string_view integerError(IntegerStatus s) {
  return s == IntegerStatus::truncated ? kTruncatedInteger : kIntegerOverflow;
}

}  // namespace

Decoder::Decoder() : table_(kTableLimit) {}

DecodeResult Decoder::decode(std::span<const std::uint8_t> block, FieldSink& sink) {
  std::size_t pos = 0;
  int sizeUpdates = 0;
  bool anyField = false;
  bool emitting = true;

  // Reads a string literal at pos; Huffman-coded ones decode into `scratch`.
  auto readString = [&](std::string& scratch, std::string_view& out) -> std::string_view {
    if (pos == block.size()) return "truncated string length";
    const bool huffman = (block[pos] & 0x80) != 0;
    std::uint32_t len = 0;
    if (IntegerStatus s = decodeInteger(block, pos, 7, len); s != IntegerStatus::ok) return integerError(s);
    if (len > block.size() - pos) return "string beyond the block";
    auto bytes = block.subspan(pos, len);
    pos += len;
    if (!huffman) {
      out = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
      return {};
    }
    scratch.clear();
    if (!huffmanDecode(bytes, scratch)) return "invalid Huffman code";
    out = scratch;
    return {};
  };

  // Name and value of wire index `index` (1-based), or an error.
  auto lookUp = [&](std::uint32_t index, Field& out) -> std::string_view {
    if (index == 0) return "index 0";
    if (index <= kStaticEntries) {
      out = staticField(index);
      return {};
    }
    if (index - kStaticEntries > table_.count()) return "index beyond the tables";
    out = table_.at(index - kStaticEntries - 1);
    return {};
  };

  while (pos < block.size()) {
    const std::uint8_t first = block[pos];

    if (first & 0x80) {  // indexed field
      std::uint32_t index = 0;
      if (IntegerStatus s = decodeInteger(block, pos, 7, index); s != IntegerStatus::ok) return {integerError(s)};
      Field f;
      if (std::string_view e = lookUp(index, f); !e.empty()) return {e};
      anyField = true;
      if (emitting) emitting = sink.field(f.name, f.value);
      continue;
    }

    if ((first & 0xe0) == 0x20) {  // dynamic table size update
      if (anyField) return {"size update after a field"};
      if (++sizeUpdates > kMaxSizeUpdates) return {"more than two size updates"};
      std::uint32_t size = 0;
      if (IntegerStatus s = decodeInteger(block, pos, 5, size); s != IntegerStatus::ok) return {integerError(s)};
      if (size > kTableLimit) return {"size update above the limit"};
      table_.setMaxSize(size);
      continue;
    }

    // A literal: 01 with incremental indexing (6-bit index), 0000 without
    // indexing and 0001 never indexed (4-bit index).
    const bool indexing = (first & 0x40) != 0;
    std::uint32_t nameIndex = 0;
    if (IntegerStatus s = decodeInteger(block, pos, indexing ? 6 : 4, nameIndex); s != IntegerStatus::ok)
      return {integerError(s)};
    Field f;
    if (nameIndex != 0) {
      if (std::string_view e = lookUp(nameIndex, f); !e.empty()) return {e};
      // The insert below may evict or move the entry the name comes from.
      if (indexing && nameIndex > kStaticEntries) {
        nameScratch_.assign(f.name);
        f.name = nameScratch_;
      }
    } else if (std::string_view e = readString(nameScratch_, f.name); !e.empty()) {
      return {e};
    }
    if (std::string_view e = readString(valueScratch_, f.value); !e.empty()) return {e};
    anyField = true;
    if (emitting) emitting = sink.field(f.name, f.value);
    if (indexing) table_.insert(f.name, f.value);
  }
  return {};
}

}  // namespace onesite::http::hpack

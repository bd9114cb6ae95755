#pragma once
// Decompression of header blocks received from the peer, without I/O: the
// connection hands over each complete block (HEADERS plus its CONTINUATION
// fragments, joined) in the order received.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/hpack_dynamic_table.hpp"

namespace onesite::http::hpack {

struct DecodeResult {
  // Empty when the block decoded; else why not, for our own logs. Any failure
  // is a connection error of type COMPRESSION_ERROR: the table is then out of
  // step with the peer's and the decoder must not be used again.
  std::string_view error;
  bool ok() const { return error.empty(); }
};

class Decoder {
 public:
  // The most the peer may make the table hold: the value our SETTINGS announce.
  static constexpr std::uint32_t kTableLimit = 4096;

  struct FieldSink {
    // Names come as sent (letter case unchecked). The views are valid during
    // the call only. Returning false stops the calls for the rest of the block
    // while decoding goes on, so that the table stays in step.
    virtual bool field(std::string_view name, std::string_view value) = 0;

   protected:
    ~FieldSink() = default;
  };

  Decoder();

  DecodeResult decode(std::span<const std::uint8_t> block, FieldSink& sink);

  const DynamicTable& table() const { return table_; }

 private:
  DynamicTable table_;
  // Huffman-decoded strings of the current field; reused, so they stop
  // allocating once as long as the longest seen.
  std::string nameScratch_;
  std::string valueScratch_;
};

}  // namespace onesite::http::hpack

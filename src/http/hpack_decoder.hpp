#pragma once
// Decompression of header blocks received from the peer, without I/O. A block
// arrives in fragments (a HEADERS payload, then each CONTINUATION payload);
// each is decoded as it comes, and a field cut by the end of one fragment is
// continued with the next, so nothing waits for the whole block.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/hpack_dynamic_table.hpp"
#include "http/hpack_huffman.hpp"
#include "http/hpack_integer.hpp"

namespace onesite::http::hpack {

struct DecodeResult {
  // Empty when the input decoded; else why not, for our own logs. Any failure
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

  // Decodes the next fragment of the current block; `endOfBlock` says that no
  // fragment follows, so the block must not end inside a field. The next call
  // after that starts a new block.
  DecodeResult decodeFragment(std::span<const std::uint8_t> fragment, bool endOfBlock, FieldSink& sink);

  // A whole block in one piece.
  DecodeResult decode(std::span<const std::uint8_t> block, FieldSink& sink) {
    return decodeFragment(block, true, sink);
  }

  // What the field cut at the end of the last fragment counts so far, as
  // header lists are measured (name and value bytes decoded, plus 32); 0 when
  // the fragment ended between fields. The field only grows from here.
  std::size_t unfinishedFieldSize() const;

  // Memory the decoder holds between blocks: its table and its scratch,
  // which it gives back at the end of a block that needed more than a few KiB.
  std::size_t heldBytes() const;

  const DynamicTable& table() const { return table_; }
  // Counts every change of the table (insert, size update): a block decoded
  // with the count unchanged before and after it left the table as it
  // found it, so the same bytes decode to the same fields while the count
  // stays where it was.
  std::uint64_t tableChanges() const { return tableChanges_; }

  // Between blocks, all the decoder keeps is its table: save() appends it
  // to `out`, restore() reads it back into a new decoder (DynamicTable).
  void save(std::string& out) const { table_.save(out); }
  bool restore(std::span<const std::uint8_t>& in) { return table_.restore(in); }

 private:
  enum class Kind : std::uint8_t { indexed, sizeUpdate, literal };
  // Where the representation in hand stands; `start` is between fields.
  enum class Step : std::uint8_t { start, index, nameLength, name, valueLength, value };

  std::string_view integerRead(FieldSink& sink);
  std::string_view stringRead(std::string_view value, FieldSink& sink);
  void emit(std::string_view name, std::string_view value, FieldSink& sink);
  DecodeResult fail(std::string_view why);

  DynamicTable table_;
  std::uint64_t tableChanges_ = 0;
  std::string_view error_;  // sticky: the decoder is done with

  // The block in hand.
  int sizeUpdates_ = 0;
  bool anyField_ = false;
  bool emitting_ = true;

  // The representation in hand.
  Step step_ = Step::start;
  Kind kind_ = Kind::indexed;
  bool indexing_ = false;
  bool integerBegun_ = false;  // else the next byte starts the integer
  unsigned prefixBits_ = 0;
  IntegerReader integer_;
  bool huffman_ = false;
  std::uint32_t stringLeft_ = 0;  // bytes of the string still to come
  HuffmanDecoder huffmanState_;
  // The field's name: from a table, or decoded into name_. A name from the
  // dynamic table is copied when the field is indexed, as the insert may
  // evict the entry it comes from.
  std::string_view fieldName_;
  std::string name_;
  // A value cut by the end of a fragment, or Huffman-coded, is gathered
  // here; both strings are reused up to a few KiB.
  std::string value_;
};

}  // namespace onesite::http::hpack

#pragma once
// Compression of the header blocks of our responses, without I/O. Output is
// appended to a string the caller reuses, so a warm encoder does not allocate.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/hpack_dynamic_table.hpp"

namespace onesite::http::hpack {

class Encoder {
 public:
  // Our table never grows past this, whatever the peer allows.
  static constexpr std::uint32_t kTableLimit = 4096;
  // Longer values are sent without indexing: they would crowd out the rest.
  static constexpr std::size_t kMaxIndexedValue = 256;

  enum class Huffman : bool { never, whenShorter };

  explicit Encoder(Huffman huffman = Huffman::whenShorter);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The peer's SETTINGS_HEADER_TABLE_SIZE. Our table becomes at most
  // min(kTableLimit, value) from the next block on, which starts with the
  // size update(s) that tell the peer: the lowest size since the previous
  // block first when it is below the final one, so the peer evicts alike.
  void setPeerTableSize(std::uint32_t settingsValue);

  // Call before the first field of each block.
  void beginBlock(std::string& out);

  // Appends one field. Names must be lower-case.
  void field(std::string_view name, std::string_view value, std::string& out);

  // Appends a whole block: beginBlock, then each field. A block with the same
  // fields as the previous one, in the same order, encodes to the same bytes
  // when that one added nothing to the table and the table has not changed
  // since (the usual case for a response repeated on a connection): those
  // bytes are copied instead of looking each field up again.
  void block(std::span<const Field> fields, std::string& out);

  // Appends the last block block() made again, and returns true, when
  // block() would make the same bytes of the same fields now: that block
  // added nothing to the table and the table has not changed since.
  // mayRepeatLast() says whether it would.
  bool mayRepeatLast() const { return lastStillHolds(); }
  bool repeatLast(std::string& out) {
    if (!lastStillHolds()) return false;
    out.append(lastBlock_);
    return true;
  }

  // Forgets the remembered block (memory given back while idle).
  void trim();

  const DynamicTable& table() const { return table_; }

  // The table and the size updates owed to the peer, appended to `out`;
  // restore() reads them back into a new encoder, which finds the same
  // entries as this one did.
  void save(std::string& out) const;
  bool restore(std::span<const std::uint8_t>& in);

 private:
  struct Index;  // hash chains over the table's entries

  void writeString(std::string_view s, std::string& out) const;
  std::uint32_t findField(std::uint32_t hash, std::string_view name, std::string_view value) const;
  std::uint32_t findName(std::uint32_t hash, std::string_view name) const;
  void insert(std::uint32_t nameHash, std::uint32_t fieldHash, std::string_view name, std::string_view value);
  bool matchesLast(std::span<const Field> fields) const;
  bool lastStillHolds() const {
    return lastValid_ && !sizeChanged_ && table_.oldestSeq() == lastOldest_ && table_.nextSeq() == lastNext_;
  }
  void link(std::uint64_t seq, std::uint32_t nameHash, std::uint32_t fieldHash);

  DynamicTable table_;
  std::unique_ptr<Index> index_;  // taken at the first insert
  Huffman huffman_;
  bool sizeChanged_ = false;
  std::uint32_t lowestSize_ = kTableLimit;  // since the previous block
  std::uint32_t finalSize_ = kTableLimit;

  // The last block made by block() that left the table as it found it: its
  // fields (each as name length, value length, name, value) and its bytes,
  // valid while the table holds the same entries (lastOldest_, lastNext_).
  std::string lastFields_;
  std::string lastBlock_;
  bool lastValid_ = false;
  std::uint64_t lastOldest_ = 0;
  std::uint64_t lastNext_ = 0;
};

}  // namespace onesite::http::hpack

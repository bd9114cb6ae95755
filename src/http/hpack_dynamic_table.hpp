#pragma once
// The table of recently indexed fields that one side of a connection keeps,
// in step with the peer's copy. Newest first: index 0 here is index 62 on the
// wire.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/hpack_static_table.hpp"

namespace onesite::http::hpack {

class DynamicTable {
 public:
  // Size an entry counts for: its name, its value and 32 bytes of overhead.
  static constexpr std::uint32_t kEntryOverhead = 32;

  // `capacity` bounds every later maxSize (at most 65,535). Memory is taken at
  // the first insert and grows with what the table holds, up to twice the
  // capacity for the bytes and a slot per 32 bytes of it.
  explicit DynamicTable(std::uint32_t capacity);

  std::size_t count() const { return count_; }
  std::uint32_t size() const { return size_; }
  std::uint32_t maxSize() const { return maxSize_; }
  std::uint32_t capacity() const { return capacity_; }
  // Memory taken for the entries.
  std::size_t heldBytes() const { return bytesSize_ + (slots_ ? (slotMask_ + 1) * sizeof(Slot) : 0); }

  // Evicts oldest entries until size() fits. maxSize must not exceed capacity().
  void setMaxSize(std::uint32_t maxSize);

  // Evicts oldest entries until the new one fits, then adds it. An entry larger
  // than maxSize() leaves the table empty and is not added (returns false).
  // name and value must not point into this table.
  bool insert(std::string_view name, std::string_view value);

  // i in [0, count()): 0 is the newest entry. The views stay valid until the
  // next insert or setMaxSize.
  Field at(std::size_t i) const { return bySeq(nextSeq_ - 1 - i); }

  // Every entry ever inserted has a sequence number, counting from 0; the live
  // ones are [oldestSeq(), nextSeq()). Index i holds nextSeq() - 1 - i.
  std::uint64_t oldestSeq() const { return nextSeq_ - count_; }
  std::uint64_t nextSeq() const { return nextSeq_; }
  Field bySeq(std::uint64_t seq) const {
    const Slot& s = slots_[seq & slotMask_];
    return {{bytes_.get() + s.offset, s.nameLen}, {bytes_.get() + s.offset + s.nameLen, s.valueLen}};
  }

  // The table in as few bytes as its entries take, for a connection that
  // waits without its task: maxSize, the count and each entry's lengths and
  // bytes, oldest first, appended to `out`. restore() reads that from the
  // front of `in` into an empty table of the same capacity, which then
  // holds the same entries at the same indices; false when `in` holds no
  // such table.
  void save(std::string& out) const;
  bool restore(std::span<const std::uint8_t>& in);

 private:
  struct Slot {
    std::uint32_t offset;  // of the name in bytes_; the value follows it
    std::uint16_t nameLen;
    std::uint16_t valueLen;
  };

  void evictOldest();
  void makeRoom(std::uint32_t len);
  void growSlots();

  std::uint32_t capacity_;
  std::uint32_t maxSize_;
  std::uint32_t size_ = 0;
  std::size_t count_ = 0;
  std::uint64_t nextSeq_ = 0;
  // Entries' bytes are appended at head_. When the end of the buffer is
  // reached, the live bytes move to the front if they fill at most half of
  // it, else to a buffer twice as large (never more than twice the
  // capacity); so each byte moves about once per insert of its size, and a
  // table that holds little takes little.
  std::uint32_t head_ = 0;
  std::uint32_t tail_ = 0;  // start of the oldest entry's bytes
  std::uint32_t bytesSize_ = 0;
  std::unique_ptr<char[]> bytes_;
  std::unique_ptr<Slot[]> slots_;  // ring indexed by sequence number, grown as entries are
  std::uint64_t slotMask_ = 0;     // ring size - 1
  std::uint64_t maxSlots_;         // every entry counts at least 32 bytes
};

// The two-byte numbers of a saved table, low byte first; also the encoder's
// own (sizes of at most kTableLimit).
inline void putSavedU16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline bool takeSavedU16(std::span<const std::uint8_t>& in, std::uint32_t& v) {
  if (in.size() < 2) return false;
  v = in[0] | (static_cast<std::uint32_t>(in[1]) << 8);
  in = in.subspan(2);
  return true;
}

}  // namespace onesite::http::hpack

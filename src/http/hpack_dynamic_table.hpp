#pragma once
// The table of recently indexed fields that one side of a connection keeps,
// in step with the peer's copy. Newest first: index 0 here is index 62 on the
// wire.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/hpack_static_table.hpp"

namespace onesite::http::hpack {

class DynamicTable {
 public:
  // Size an entry counts for: its name, its value and 32 bytes of overhead.
  static constexpr std::uint32_t kEntryOverhead = 32;

  // `capacity` bounds every later maxSize (at most 65,535). Memory is taken at
  // the first insert and kept.
  explicit DynamicTable(std::uint32_t capacity);

  std::size_t count() const { return count_; }
  std::uint32_t size() const { return size_; }
  std::uint32_t maxSize() const { return maxSize_; }
  std::uint32_t capacity() const { return capacity_; }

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

 private:
  struct Slot {
    std::uint32_t offset;  // of the name in bytes_; the value follows it
    std::uint16_t nameLen;
    std::uint16_t valueLen;
  };

  void evictOldest();
  void compact();

  std::uint32_t capacity_;
  std::uint32_t maxSize_;
  std::uint32_t size_ = 0;
  std::size_t count_ = 0;
  std::uint64_t nextSeq_ = 0;
  // Entries' bytes are appended at head_ in a buffer of twice the capacity.
  // When the end is reached, the live bytes (at most `capacity`) move to the
  // front, so each byte moves at most about once per insert of its size.
  std::uint32_t head_ = 0;
  std::uint32_t tail_ = 0;  // start of the oldest entry's bytes
  std::unique_ptr<char[]> bytes_;
  std::unique_ptr<Slot[]> slots_;  // ring indexed by sequence number
  std::uint64_t slotMask_;
};

}  // namespace onesite::http::hpack

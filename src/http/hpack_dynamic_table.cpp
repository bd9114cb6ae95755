#include "http/hpack_dynamic_table.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace onesite::http::hpack {

DynamicTable::DynamicTable(std::uint32_t capacity)
    : capacity_(capacity),
      maxSize_(capacity),
      // Each entry counts at least 32 bytes, so the table never holds more.
      slotMask_(std::bit_ceil(std::max<std::uint64_t>(1, capacity / kEntryOverhead)) - 1) {
  assert(capacity <= 65535);
}

void DynamicTable::setMaxSize(std::uint32_t maxSize) {
  assert(maxSize <= capacity_);
  maxSize_ = maxSize;
  while (size_ > maxSize_) evictOldest();
}

bool DynamicTable::insert(std::string_view name, std::string_view value) {
  const std::size_t entrySize = name.size() + value.size() + kEntryOverhead;
  if (entrySize > maxSize_) {
    while (count_ > 0) evictOldest();
    return false;
  }
  while (size_ + entrySize > maxSize_) evictOldest();

  if (!bytes_) {
    bytes_ = std::make_unique<char[]>(2 * std::size_t{capacity_});
    slots_ = std::make_unique<Slot[]>(slotMask_ + 1);
  }
  const auto len = static_cast<std::uint32_t>(name.size() + value.size());
  if (head_ + len > 2 * capacity_) compact();

  name.copy(bytes_.get() + head_, name.size());
  value.copy(bytes_.get() + head_ + name.size(), value.size());
  slots_[nextSeq_ & slotMask_] = {head_, static_cast<std::uint16_t>(name.size()),
                                  static_cast<std::uint16_t>(value.size())};
  if (count_ == 0) tail_ = head_;
  head_ += len;
  ++nextSeq_;
  ++count_;
  size_ += static_cast<std::uint32_t>(entrySize);
  return true;
}

void DynamicTable::evictOldest() {
  const Slot& s = slots_[oldestSeq() & slotMask_];
  size_ -= s.nameLen + s.valueLen + kEntryOverhead;
  --count_;
  tail_ = s.offset + s.nameLen + s.valueLen;
  if (count_ == 0) head_ = tail_ = 0;
}

void DynamicTable::compact() {
  std::memmove(bytes_.get(), bytes_.get() + tail_, head_ - tail_);
  for (std::uint64_t seq = oldestSeq(); seq < nextSeq_; ++seq) slots_[seq & slotMask_].offset -= tail_;
  head_ -= tail_;
  tail_ = 0;
}

}  // namespace onesite::http::hpack

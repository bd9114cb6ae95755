/*
 * Keeps the entries' text back to back in one buffer and their positions in a ring of slots
 * addressed by sequence number. insert() first evicts, then makes room for bytes and for a slot,
 * then writes at head_. Eviction only moves tail_ and lowers the count, so freed bytes are
 * reclaimed later by makeRoom().
 */
#include "http/hpack_dynamic_table.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace onesite::http::hpack {

// The limit lets each name and value length fit a slot's 16 bits. The slot count is a power of two
// so that a mask can replace a modulo: capacity 4096 gives 128.
DynamicTable::DynamicTable(std::uint32_t capacity)
    : capacity_(capacity),
      maxSize_(capacity),
      maxSlots_(std::bit_ceil(std::max<std::uint64_t>(1, capacity / kEntryOverhead))) {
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

  const auto len = static_cast<std::uint32_t>(name.size() + value.size());
  // Only text takes buffer space; the 32 bytes of overhead are just counted in size_.
  if (!bytes_ || head_ + len > bytesSize_) makeRoom(len);
  // The ring is full when count_ equals its size, and another entry would overwrite the oldest
  // slot.
  if (!slots_ || count_ > slotMask_) growSlots();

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
  // The slot must be found before count_ drops, as oldestSeq() is computed from it.
  const Slot& s = slots_[oldestSeq() & slotMask_];
  size_ -= s.nameLen + s.valueLen + kEntryOverhead;
  --count_;
  tail_ = s.offset + s.nameLen + s.valueLen;
  if (count_ == 0) head_ = tail_ = 0;
}

void DynamicTable::makeRoom(std::uint32_t len) {
  // The live bytes and the new entry fit in maxSize, so in the capacity.
  const std::uint32_t live = head_ - tail_;
  const std::uint32_t need = live + len;
  // In a buffer of 512, a need of 240 is met by moving, one of 300 by a new buffer of 1024. At
  // twice the capacity, half the buffer always suffices.
  if (!bytes_ || need > bytesSize_ / 2) {
    auto grown = std::max<std::uint32_t>(64, std::bit_ceil(2 * need));
    grown = std::min(grown, 2 * capacity_);
    auto fresh = std::make_unique<char[]>(grown);
    if (live > 0) std::memcpy(fresh.get(), bytes_.get() + tail_, live);
    bytes_ = std::move(fresh);
    bytesSize_ = grown;
  } else {
    std::memmove(bytes_.get(), bytes_.get() + tail_, live);
  }
  // Uses the old tail_, so it must run before tail_ is reset.
  for (std::uint64_t seq = oldestSeq(); seq < nextSeq_; ++seq) slots_[seq & slotMask_].offset -= tail_;
  head_ = live;
  tail_ = 0;
}

void DynamicTable::growSlots() {
  const std::uint64_t size = slots_ ? std::min(2 * (slotMask_ + 1), maxSlots_) : std::min<std::uint64_t>(8, maxSlots_);
  auto fresh = std::make_unique<Slot[]>(size);
  // A slot's place depends on the mask: sequence number 9 moves from slot 1 of 8 to slot 9 of 16.
  for (std::uint64_t seq = oldestSeq(); seq < nextSeq_; ++seq) fresh[seq & (size - 1)] = slots_[seq & slotMask_];
  slots_ = std::move(fresh);
  slotMask_ = size - 1;
}

void DynamicTable::save(std::string& out) const {
  putSavedU16(out, maxSize_);
  putSavedU16(out, static_cast<std::uint32_t>(count_));
  for (std::uint64_t seq = oldestSeq(); seq < nextSeq_; ++seq) {
    const Field f = bySeq(seq);
    putSavedU16(out, static_cast<std::uint32_t>(f.name.size()));
    putSavedU16(out, static_cast<std::uint32_t>(f.value.size()));
    out.append(f.name).append(f.value);
  }
}

// On false, `in` may be partly consumed and the table partly filled.
bool DynamicTable::restore(std::span<const std::uint8_t>& in) {
  std::uint32_t maxSize = 0;
  std::uint32_t count = 0;
  if (count_ != 0 || !takeSavedU16(in, maxSize) || !takeSavedU16(in, count) || maxSize > capacity_) return false;
  setMaxSize(maxSize);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t nameLen = 0;
    std::uint32_t valueLen = 0;
    if (!takeSavedU16(in, nameLen) || !takeSavedU16(in, valueLen) || in.size() < nameLen + valueLen) return false;
    const char* p = reinterpret_cast<const char*>(in.data());
    // Entries that fitted before fit again: nothing is evicted.
    if (!insert({p, nameLen}, {p + nameLen, valueLen})) return false;
    in = in.subspan(nameLen + valueLen);
  }
  return true;
}

}  // namespace onesite::http::hpack

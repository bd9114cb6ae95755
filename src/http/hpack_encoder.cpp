#include "http/hpack_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/hpack_huffman.hpp"
#include "http/hpack_integer.hpp"
#include "http/hpack_static_table.hpp"

namespace onesite::http::hpack {
namespace {

constexpr std::uint32_t kHashStart = 2166136261u;

constexpr std::uint32_t hashBytes(std::uint32_t h, std::string_view s) {
  for (char c : s) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}

// Content-Range differs from one response to the next: indexing it would
// only evict entries that do repeat. Content-Length and Last-Modified are
// indexed: a file fetched again (the usual case on a connection that loads a
// page and its parts) then costs one byte for each.
bool variesPerResponse(std::uint8_t staticName) {
  constexpr std::uint8_t kContentRange = 30;
  return staticName == kContentRange;
}

constexpr std::uint32_t hashField(std::uint32_t nameHash, std::string_view value) {
  return hashBytes(hashBytes(nameHash, ":"), value);
}

}  // namespace

// Each live entry sits in two chains, by name and by name and value, linked
// newest to oldest by sequence number. Evicted entries are always the oldest,
// so a walk stops at the first sequence number below the table's oldest and
// nothing needs unlinking.
// The links are a ring indexed by sequence number, grown with the table's
// count of entries.
struct Encoder::Index {
  static constexpr std::size_t kBuckets = 16;
  static constexpr std::size_t kMaxLinks = kTableLimit / DynamicTable::kEntryOverhead;
  struct Link {
    std::uint32_t nameHash;
    std::uint32_t fieldHash;
    std::uint64_t nextName;  // sequence number + 1; 0 ends the chain
    std::uint64_t nextField;
  };
  std::array<std::uint64_t, kBuckets> nameHead{};
  std::array<std::uint64_t, kBuckets> fieldHead{};
  std::unique_ptr<Link[]> links;
  std::uint64_t mask = 0;  // ring size - 1

  const Link& at(std::uint64_t seq) const { return links[seq & mask]; }

  // Room for the links of the sequence numbers [oldest, next], those before
  // `next` kept.
  Link& place(std::uint64_t oldest, std::uint64_t next) {
    if (!links || next - oldest > mask) {
      const std::uint64_t size = links ? std::min<std::uint64_t>(2 * (mask + 1), kMaxLinks) : 8;
      auto fresh = std::make_unique<Link[]>(size);
      if (links)
        for (std::uint64_t seq = oldest; seq < next; ++seq) fresh[seq & (size - 1)] = links[seq & mask];
      links = std::move(fresh);
      mask = size - 1;
    }
    return links[next & mask];
  }
};

Encoder::Encoder(Huffman huffman) : table_(kTableLimit), huffman_(huffman) {}
Encoder::~Encoder() = default;

void Encoder::setPeerTableSize(std::uint32_t settingsValue) {
  const std::uint32_t size = std::min(settingsValue, kTableLimit);
  lowestSize_ = sizeChanged_ ? std::min(lowestSize_, size) : size;
  finalSize_ = size;
  sizeChanged_ = true;
}

void Encoder::beginBlock(std::string& out) {
  if (!sizeChanged_) return;
  sizeChanged_ = false;
  lastValid_ = false;
  // Nothing to tell when the size stays and nothing had to be evicted.
  if (lowestSize_ >= table_.maxSize() && finalSize_ == table_.maxSize()) return;
  if (lowestSize_ < finalSize_) {
    encodeInteger(0x20, 5, lowestSize_, out);
    table_.setMaxSize(lowestSize_);
  }
  encodeInteger(0x20, 5, finalSize_, out);
  table_.setMaxSize(finalSize_);
}

void Encoder::field(std::string_view name, std::string_view value, std::string& out) {
  const StaticMatch s = findStatic(name, value);
  if (s.field != 0) {
    encodeInteger(0x80, 7, s.field, out);
    return;
  }
  const bool indexing = value.size() <= kMaxIndexedValue && !variesPerResponse(s.name) &&
                        name.size() + value.size() + DynamicTable::kEntryOverhead <= table_.maxSize();
  const std::uint32_t nameHash = hashBytes(kHashStart, name);
  const std::uint32_t fieldHash = hashField(nameHash, value);
  if (indexing) {
    if (std::uint32_t i = findField(fieldHash, name, value); i != 0) {
      encodeInteger(0x80, 7, i, out);
      return;
    }
  }
  const std::uint32_t nameIndex = s.name != 0 ? s.name : findName(nameHash, name);
  // With indexing 01 and a 6-bit index; else 0000 (without indexing), 4-bit.
  if (indexing)
    encodeInteger(0x40, 6, nameIndex, out);
  else
    encodeInteger(0x00, 4, nameIndex, out);
  if (nameIndex == 0) writeString(name, out);
  writeString(value, out);
  if (indexing) insert(nameHash, fieldHash, name, value);
}

namespace {

// Fields longer than this are not remembered: comparing them would cost
// about as much as encoding them.
constexpr std::size_t kMaxRemembered = 1024;

void appendLength(std::string& s, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  char b[4];
  std::memcpy(b, &v, 4);
  s.append(b, 4);
}

std::uint32_t lengthAt(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

bool Encoder::matchesLast(std::span<const Field> fields) const {
  if (!lastStillHolds()) return false;
  const char* p = lastFields_.data();
  const char* end = p + lastFields_.size();
  for (const Field& f : fields) {
    if (end - p < 8) return false;
    const std::uint32_t nameLen = lengthAt(p);
    const std::uint32_t valueLen = lengthAt(p + 4);
    p += 8;
    if (nameLen != f.name.size() || valueLen != f.value.size() || static_cast<std::size_t>(end - p) < nameLen + valueLen)
      return false;
    if (std::memcmp(p, f.name.data(), nameLen) != 0 || std::memcmp(p + nameLen, f.value.data(), valueLen) != 0)
      return false;
    p += nameLen + valueLen;
  }
  return p == end;
}

void Encoder::block(std::span<const Field> fields, std::string& out) {
  if (matchesLast(fields)) {
    out.append(lastBlock_);
    return;
  }
  const std::size_t at = out.size();
  const bool sizeUpdate = sizeChanged_;
  beginBlock(out);
  const std::uint64_t oldest = table_.oldestSeq();
  const std::uint64_t next = table_.nextSeq();
  std::size_t text = 0;
  for (const Field& f : fields) {
    field(f.name, f.value, out);
    text += f.name.size() + f.value.size() + 8;
  }
  // Remembered only when replaying the bytes would leave the table as they
  // did: no size update, nothing inserted or evicted.
  lastValid_ = !sizeUpdate && table_.oldestSeq() == oldest && table_.nextSeq() == next && text <= kMaxRemembered;
  if (!lastValid_) return;
  lastOldest_ = oldest;
  lastNext_ = next;
  lastFields_.clear();
  for (const Field& f : fields) {
    appendLength(lastFields_, f.name.size());
    appendLength(lastFields_, f.value.size());
    lastFields_.append(f.name);
    lastFields_.append(f.value);
  }
  lastBlock_.assign(out, at, out.size() - at);
}

void Encoder::trim() {
  lastValid_ = false;
  std::string().swap(lastFields_);
  std::string().swap(lastBlock_);
}

void Encoder::writeString(std::string_view s, std::string& out) const {
  if (huffman_ == Huffman::whenShorter) {
    const std::size_t len = huffmanEncodedLength(s);
    if (len < s.size()) {
      encodeInteger(0x80, 7, static_cast<std::uint32_t>(len), out);
      huffmanEncode(s, out);
      return;
    }
  }
  encodeInteger(0x00, 7, static_cast<std::uint32_t>(s.size()), out);
  out.append(s);
}

std::uint32_t Encoder::findField(std::uint32_t hash, std::string_view name, std::string_view value) const {
  if (!index_) return 0;
  for (std::uint64_t next = index_->fieldHead[hash % Index::kBuckets]; next != 0 && next - 1 >= table_.oldestSeq();) {
    const std::uint64_t seq = next - 1;
    const Index::Link& link = index_->at(seq);
    if (link.fieldHash == hash) {
      Field f = table_.bySeq(seq);
      if (f.name == name && f.value == value)
        return static_cast<std::uint32_t>(kStaticEntries + table_.nextSeq() - seq);
    }
    next = link.nextField;
  }
  return 0;
}

std::uint32_t Encoder::findName(std::uint32_t hash, std::string_view name) const {
  if (!index_) return 0;
  for (std::uint64_t next = index_->nameHead[hash % Index::kBuckets]; next != 0 && next - 1 >= table_.oldestSeq();) {
    const std::uint64_t seq = next - 1;
    const Index::Link& link = index_->at(seq);
    if (link.nameHash == hash && table_.bySeq(seq).name == name)
      return static_cast<std::uint32_t>(kStaticEntries + table_.nextSeq() - seq);
    next = link.nextName;
  }
  return 0;
}

void Encoder::insert(std::uint32_t nameHash, std::uint32_t fieldHash, std::string_view name, std::string_view value) {
  const std::uint64_t seq = table_.nextSeq();
  if (table_.insert(name, value)) link(seq, nameHash, fieldHash);
}

// Entry `seq`, the newest, goes at the head of its two chains.
void Encoder::link(std::uint64_t seq, std::uint32_t nameHash, std::uint32_t fieldHash) {
  if (!index_) index_ = std::make_unique<Index>();
  Index::Link& link = index_->place(table_.oldestSeq(), seq);
  std::uint64_t& nameHead = index_->nameHead[nameHash % Index::kBuckets];
  std::uint64_t& fieldHead = index_->fieldHead[fieldHash % Index::kBuckets];
  link = {nameHash, fieldHash, nameHead, fieldHead};
  nameHead = seq + 1;
  fieldHead = seq + 1;
}

void Encoder::save(std::string& out) const {
  out.push_back(static_cast<char>(sizeChanged_));
  putSavedU16(out, lowestSize_);
  putSavedU16(out, finalSize_);
  table_.save(out);
}

bool Encoder::restore(std::span<const std::uint8_t>& in) {
  std::uint32_t lowest = 0, last = 0;
  if (in.empty()) return false;
  const bool changed = in[0] != 0;
  in = in.subspan(1);
  if (!takeSavedU16(in, lowest) || !takeSavedU16(in, last)) return false;
  lastValid_ = false;
  sizeChanged_ = changed;
  lowestSize_ = std::min<std::uint32_t>(lowest, kTableLimit);
  finalSize_ = std::min<std::uint32_t>(last, kTableLimit);
  if (!table_.restore(in)) return false;
  // The index is made again, oldest entry first, as the inserts made it.
  for (std::uint64_t seq = table_.oldestSeq(); seq < table_.nextSeq(); ++seq) {
    const Field f = table_.bySeq(seq);
    const std::uint32_t nameHash = hashBytes(kHashStart, f.name);
    link(seq, nameHash, hashField(nameHash, f.value));
  }
  return true;
}

}  // namespace onesite::http::hpack

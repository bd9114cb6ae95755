#include "http/h1_head_cache.hpp"

#include <cstring>
#include <utility>

namespace onesite::http {

namespace {

// Byte for byte equality of short texts, a word at a time: the last word
// overlaps the one before it rather than being compared byte by byte.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto half = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (word(a + i) != word(b + i)) return false;
    return word(a + n - 8) == word(b + n - 8);
  }
  if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

bool H1HeadCache::Entry::matches(const Key& k) const {
  const HeaderMap& h = *k.fields;
  if (!used || status != k.status || flags != k.flags || written != k.written || lengths.size() != 2 * h.size())
    return false;
  const char* p = bytes.data();
  for (std::size_t i = 0; i < h.size(); ++i) {
    const std::string_view name = h.nameAt(i);
    const std::string_view value = h.valueAt(i);
    if (name.size() != lengths[2 * i] || value.size() != lengths[2 * i + 1]) return false;
    if (!sameBytes(p, name.data(), name.size())) return false;
    p += name.size();
    if (!sameBytes(p, value.data(), value.size())) return false;
    p += value.size();
  }
  return true;
}

const H1HeadCache::Entry* H1HeadCache::find(const Key& key) const {
  // Responses come in runs of the same head: the entry that matched last is
  // tried first, so a run costs one comparison per response.
  if (entries_[hit_].matches(key)) return &entries_[hit_];
  for (std::size_t i = 0; i < kEntries; ++i) {
    if (i == hit_ || !entries_[i].matches(key)) continue;
    hit_ = i;
    return &entries_[i];
  }
  return nullptr;
}

void H1HeadCache::note(const Key& key) {
  Entry& e = noted_;
  e.used = false;
  e.status = key.status;
  e.flags = key.flags;
  e.written = key.written;
  e.lengths.clear();
  e.bytes.clear();
  for (std::size_t i = 0; i < key.fields->size(); ++i) {
    const std::string_view name = key.fields->nameAt(i);
    const std::string_view value = key.fields->valueAt(i);
    // Fields too long for a head worth keeping leave the note unused.
    if (name.size() + value.size() > kMaxHead - e.bytes.size()) return;
    e.lengths.push_back(static_cast<std::uint32_t>(name.size()));
    e.lengths.push_back(static_cast<std::uint32_t>(value.size()));
    e.bytes.append(name);
    e.bytes.append(value);
  }
  e.used = true;
}

void H1HeadCache::keep(std::string_view head, std::size_t dateAt, Outcome outcome) {
  if (!noted_.used || head.size() > kMaxHead) return;
  noted_.head.assign(head);
  noted_.dateAt = dateAt;
  noted_.outcome = outcome;
  // The note takes the place of the oldest entry, whose memory the next note reuses.
  std::swap(entries_[next_], noted_);
  noted_.used = false;
  next_ = (next_ + 1) % kEntries;
}

void H1HeadCache::clear() {
  for (Entry& e : entries_) e.used = false;
  next_ = 0;
}

H1HeadCache& H1HeadCache::local() {
  thread_local H1HeadCache cache;
  return cache;
}

}  // namespace onesite::http

#include "http/headers.hpp"

#include <algorithm>

namespace onesite::http {

namespace {

// What clear() lets a map keep: enough for the fields of an ordinary request
// or response.
constexpr std::size_t kKeptFields = 64;
constexpr std::size_t kKeptStorage = 4096;

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

template <class T>
void clearAndBound(std::vector<T>& v, std::size_t keep) {
  if (v.capacity() > keep) std::vector<T>().swap(v);
  else v.clear();
}

}  // namespace

std::string_view HeaderMap::lineName(std::uint32_t entry) const {
  std::string_view line = source_.substr(entry);
  return line.substr(0, line.find(':'));
}

std::string_view HeaderMap::lineValue(std::uint32_t entry) const {
  std::string_view line = source_.substr(entry);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  return v;
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  if (!mayHave(name)) return std::nullopt;
  for (std::size_t i = 0; i < order_.size(); ++i)
    if (nameIs(order_[i], name)) return valueAt(i);
  return std::nullopt;
}

std::size_t HeaderMap::count(std::string_view name) const {
  if (!mayHave(name)) return 0;
  return static_cast<std::size_t>(
      std::count_if(order_.begin(), order_.end(), [&](std::uint32_t e) { return nameIs(e, name); }));
}

// remove() leaves the bytes of dropped fields in place until clear(), so a
// view into the storage (a value read back from this very map) stays valid
// and is referenced where it lies. Both views are located before anything is
// appended: an append may move the storage and leave the other view dangling.
std::optional<std::uint32_t> HeaderMap::storedAt(std::string_view s) const {
  const char* base = storage_.data();
  const char* end = base + storage_.size();
  if (s.empty() || s.data() < base || s.data() >= end || s.size() > static_cast<std::size_t>(end - s.data()))
    return std::nullopt;
  return static_cast<std::uint32_t>(s.data() - base);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  // Both located before either is appended (see storedAt).
  std::optional<std::uint32_t> n = storedAt(name), v = storedAt(value);
  if (!n) {
    n = static_cast<std::uint32_t>(storage_.size());
    storage_.append(name);
  }
  if (!v) {
    v = static_cast<std::uint32_t>(storage_.size());
    storage_.append(value);
  }
  push(Field{nullptr, nullptr, *n, static_cast<std::uint32_t>(name.size()), *v, static_cast<std::uint32_t>(value.size())},
       name);
}

void HeaderMap::addNamed(std::string_view name, std::string_view value) {
  push(Field{name.data(), nullptr, 0, static_cast<std::uint32_t>(name.size()), stored(value),
             static_cast<std::uint32_t>(value.size())},
       name);
}

void HeaderMap::addLine(std::string_view name) {
  names_ |= nameBit(name);
  order_.push_back(static_cast<std::uint32_t>(name.data() - source_.data()));
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HeaderMap::remove(std::string_view name) {
  if (!mayHave(name)) return;
  std::erase_if(order_, [&](std::uint32_t e) { return nameIs(e, name); });
}

void HeaderMap::clear() {
  clearAndBound(order_, kKeptFields);
  clearAndBound(fields_, kKeptFields);
  if (storage_.capacity() > kKeptStorage) std::string().swap(storage_);
  else storage_.clear();
  source_ = {};
  names_ = 0;
}

}  // namespace onesite::http

#include "http/headers.hpp"

#include <algorithm>

namespace onesite::http {

namespace {
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const Field& f : fields_)
    if (equalsIgnoreCase(view(f.nameOff, f.nameLen), name)) return view(f.valueOff, f.valueLen);
  return std::nullopt;
}

std::size_t HeaderMap::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) {
    return equalsIgnoreCase(view(f.nameOff, f.nameLen), name);
  }));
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
  std::optional<std::uint32_t> n = storedAt(name), v = storedAt(value);
  if (!n) {
    n = static_cast<std::uint32_t>(storage_.size());
    storage_.append(name);
  }
  if (!v) {
    v = static_cast<std::uint32_t>(storage_.size());
    storage_.append(value);
  }
  fields_.push_back(Field{*n, static_cast<std::uint32_t>(name.size()), *v, static_cast<std::uint32_t>(value.size())});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(view(f.nameOff, f.nameLen), name); });
}

void HeaderMap::clear() {
  storage_.clear();
  fields_.clear();
}

}  // namespace onesite::http

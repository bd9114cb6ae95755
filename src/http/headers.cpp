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

std::uint32_t HeaderMap::store(std::string_view s) {
  auto off = static_cast<std::uint32_t>(storage_.size());
  storage_.append(s);
  return off;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  std::uint32_t n = store(name);
  std::uint32_t v = store(value);
  fields_.push_back(Field{n, static_cast<std::uint32_t>(name.size()), v, static_cast<std::uint32_t>(value.size())});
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

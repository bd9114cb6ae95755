#pragma once
// A list of header fields with case-insensitive lookup.
//
// A field comes from one of three places. add() copies name and value into
// storage owned by the map. addKept() records where name and value lie in
// text that outlives the map's use of them (a name or value written in the
// program, a media type from the process's tables), and addNamed() keeps the
// name so and copies the value: a response's known fields cost no copy of
// their names. addLine() records only where a field line lies in a source
// text the caller keeps (the request head in the read buffer), so a head of
// many short fields costs four bytes per field, not a copy of it.
// clear() keeps the map's memory while it is small, so a map reused for every
// request stops allocating once warm, and gives it back once a large head or
// response has made it grow.
// The views that get(), value(), nameAt() and valueAt() return stay readable
// until clear() or the next add() or set(), and may be handed back to add()
// or set() of the same map.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace onesite::http {

// ASCII letters match either case. Most lookups miss, and the length settles
// nearly all of them; names of one length are mostly of the same spelling,
// so eight bytes at a time are compared as they are first, and only a
// difference is judged byte by byte.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (word(a.data() + i) != word(b.data() + i)) break;
  // Every whole word the same: the last eight bytes, overlapping the word
  // before them, settle the rest without a byte loop when they are too.
  if (i + 8 > n && n >= 8 && word(a.data() + n - 8) == word(b.data() + n - 8)) return true;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (; i < n; ++i)
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  return true;
}

class HeaderMap {
 public:
  // First value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  // First value of the field, or the empty text.
  std::string_view value(std::string_view name) const { return get(name).value_or(std::string_view{}); }
  bool has(std::string_view name) const { return get(name).has_value(); }
  std::size_t count(std::string_view name) const;

  // Appends a field, keeping others of the same name.
  void add(std::string_view name, std::string_view value);
  // Appends a field whose name (addNamed) or name and value (addKept) stay
  // unchanged and in place until clear(): they are referenced, not copied.
  void addNamed(std::string_view name, std::string_view value);
  void addKept(std::string_view name, std::string_view value) {
    push(Field{name.data(), value.data(), 0, static_cast<std::uint32_t>(name.size()), 0,
               static_cast<std::uint32_t>(value.size())},
         name);
  }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear();

  // Fields taken from `text`, which must stay unchanged and in place until
  // clear(): addLine(name) appends the field whose line starts with `name`,
  // a view into `text` that is followed by a colon. The field's value is the
  // rest of the line up to its LF (and the CR before it), blanks trimmed.
  void setSource(std::string_view text) { source_ = text; }
  void addLine(std::string_view name);
  // Room for `fields` fields without growing.
  void reserve(std::size_t fields) { order_.reserve(fields); }

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  std::string_view nameAt(std::size_t i) const {
    if (const Field* f = owned(order_[i])) return nameOf(*f);
    return lineName(order_[i]);
  }
  std::string_view valueAt(std::size_t i) const {
    if (const Field* f = owned(order_[i])) return valueOf(*f);
    return lineValue(order_[i]);
  }
  // Whether a field of any of the names whose nameBit() is in `bits` may be
  // present: false settles that none is, without a pass over the fields.
  bool mayHaveAny(std::uint64_t bits) const { return (names_ & bits) != 0; }
  // A bit for each name by its length and first letter, either case: a
  // lookup of a name whose bit no field has set (most lookups: a request's
  // conditional fields, a response's Connection) misses without a scan. Bits
  // stay set when fields are removed, until clear().
  static constexpr std::uint64_t nameBit(std::string_view name) {
    const unsigned c = name.empty() ? 0u : static_cast<unsigned char>(name[0]) | 0x20u;
    return std::uint64_t{1} << ((name.size() * 7 + c) & 63);
  }
  // Memory the map holds for its fields, used or not.
  std::size_t heldBytes() const {
    return order_.capacity() * sizeof(std::uint32_t) + fields_.capacity() * sizeof(Field) + storage_.capacity();
  }

 private:
  // A part of a field lies at its offset in storage_, or at its offset from
  // the referenced text when that is set.
  struct Field {
    const char* nameRef;
    const char* valueRef;
    std::uint32_t nameOff, nameLen, valueOff, valueLen;
  };
  // An entry of order_ with this bit is an index into fields_; without it,
  // the offset of a field line in source_.
  static constexpr std::uint32_t kOwned = 0x8000'0000u;

  bool mayHave(std::string_view name) const { return (names_ & nameBit(name)) != 0; }

  std::string_view nameOf(const Field& f) const {
    return {(f.nameRef ? f.nameRef : storage_.data()) + f.nameOff, f.nameLen};
  }
  std::string_view valueOf(const Field& f) const {
    return {(f.valueRef ? f.valueRef : storage_.data()) + f.valueOff, f.valueLen};
  }
  void push(const Field& f, std::string_view name) {
    names_ |= nameBit(name);
    order_.push_back(kOwned | static_cast<std::uint32_t>(fields_.size()));
    fields_.push_back(f);
  }
  std::uint32_t stored(std::string_view s) {
    if (std::optional<std::uint32_t> at = storedAt(s)) return *at;
    const auto at = static_cast<std::uint32_t>(storage_.size());
    storage_.append(s);
    return at;
  }
  const Field* owned(std::uint32_t entry) const { return entry & kOwned ? &fields_[entry & ~kOwned] : nullptr; }
  std::optional<std::uint32_t> storedAt(std::string_view s) const;
  std::string_view lineName(std::uint32_t entry) const;
  std::string_view lineValue(std::uint32_t entry) const;
  // Whether the field of `entry` has `name`. Inline: every lookup asks it of
  // each field, and nearly every answer is settled by a length.
  bool nameIs(std::uint32_t entry, std::string_view name) const {
    if (entry & kOwned) {
      const Field& f = fields_[entry & ~kOwned];
      return f.nameLen == name.size() && equalsIgnoreCase(nameOf(f), name);
    }
    // The name of a source line runs up to its first colon.
    const std::size_t end = entry + name.size();
    return end < source_.size() && source_[end] == ':' && equalsIgnoreCase(source_.substr(entry, name.size()), name) &&
           name.find(':') == std::string_view::npos;
  }

  std::vector<std::uint32_t> order_;
  std::vector<Field> fields_;
  std::string storage_;
  std::string_view source_;
  std::uint64_t names_ = 0;
};

}  // namespace onesite::http

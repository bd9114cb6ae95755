#pragma once
// A list of header fields with case-insensitive lookup. Names and values live
// in one storage string owned by the map; clear() keeps its capacity, so a map
// reused for every request of a connection stops allocating once warm.
// The views that get(), value(), nameAt() and valueAt() return stay readable
// until clear(), and may be handed back to add() or set() of the same map.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace onesite::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class HeaderMap {
 public:
  HeaderMap() { fields_.reserve(16); }

  // First value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  // First value of the field, or the empty text.
  std::string_view value(std::string_view name) const { return get(name).value_or(std::string_view{}); }
  bool has(std::string_view name) const { return get(name).has_value(); }
  std::size_t count(std::string_view name) const;

  // Appends a field, keeping others of the same name.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear();

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::string_view nameAt(std::size_t i) const { return view(fields_[i].nameOff, fields_[i].nameLen); }
  std::string_view valueAt(std::size_t i) const { return view(fields_[i].valueOff, fields_[i].valueLen); }

 private:
  struct Field {
    std::uint32_t nameOff, nameLen, valueOff, valueLen;
  };
  std::string_view view(std::uint32_t off, std::uint32_t len) const { return {storage_.data() + off, len}; }
  std::optional<std::uint32_t> storedAt(std::string_view s) const;

  std::string storage_;
  std::vector<Field> fields_;
};

}  // namespace onesite::http

#pragma once
// Reading the authority's JSON: whole-document parsing that reports errors as
// values, and member access that checks types instead of throwing.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>
#include <optional>
#include <string_view>

namespace onesite::certs {

// A JSON text whose top level is an object; nullopt for anything else:
// malformed JSON, invalid UTF-8, nesting deeper than any ACME object needs.
inline std::optional<boost::json::object> parseJsonObject(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 16;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error, {}, options);
  if (error) return std::nullopt;
  if (boost::json::object* object = value.if_object()) return std::move(*object);
  return std::nullopt;
}

// A member that is a string, or null when it is absent or of another type.
inline const boost::json::string* stringMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  return value != nullptr ? value->if_string() : nullptr;
}

inline const boost::json::object* objectMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  return value != nullptr ? value->if_object() : nullptr;
}

inline const boost::json::array* arrayMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  return value != nullptr ? value->if_array() : nullptr;
}

}  // namespace onesite::certs

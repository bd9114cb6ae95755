/*
 * Finds a response header by scanning the fields in order and folding only ASCII letters.
 */
#include "certs/acme_transport.hpp"

namespace onesite::certs {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(field[i]) == lower(name[i]);
    // The view points into headers and is valid only as long as they are; an empty field still
    // counts as found.
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace onesite::certs

#pragma once
// Rules shared by the HTTP/1.x and HTTP/2 response writers: which statuses
// carry a body, what a field name may hold, how handler values are cleaned.
#include <array>
#include <boost/asio/error.hpp>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace onesite::http {

inline bool bodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

inline bool isTokenChar(unsigned char c) {
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  return table[c];
}

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// Calls fn with each item of a comma-separated field value, blanks around it
// trimmed, until fn returns false.
template <class Fn>
void forEachListItem(std::string_view list, Fn fn) {
  for (;;) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!fn(item) || comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

inline bool hasToken(std::string_view list, std::string_view token) {
  bool found = false;
  forEachListItem(list, [&](std::string_view item) {
    found = equalsIgnoreCase(item, token);
    return !found;
  });
  return found;
}

inline void appendNumber(std::string& s, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

inline void appendSanitizedValue(std::string& s, std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::size_t start = s.size();
  s.append(v);
  for (std::size_t i = start; i < s.size(); ++i)
    if (s[i] == '\r' || s[i] == '\n') s[i] = ' ';
}

inline const boost::system::error_code kBodyNotAllowed = boost::asio::error::make_error_code(boost::asio::error::operation_not_supported);
inline const boost::system::error_code kLengthExceeded = boost::asio::error::make_error_code(boost::asio::error::message_size);

}  // namespace onesite::http

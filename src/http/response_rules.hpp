#pragma once
// Rules shared by the HTTP/1.x and HTTP/2 response writers: which statuses
// carry a body, the status and Content-Length a handler's values stand for,
// what a field name may hold, how handler values are cleaned.
#include <array>
#include <boost/asio/error.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace onesite::http {

inline bool bodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

// The text without the blanks (spaces and tabs) around it.
inline std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The status a response goes out with: a handler's code outside 100..999
// cannot be written as three digits and stands for a failure of the handler.
inline int responseStatus(int code) { return code < 100 || code > 999 ? 500 : code; }

// The length a Content-Length value states: blanks around it trimmed, then a
// non-empty run of decimal digits no greater than the largest signed 64-bit
// number; nothing for any other value.
inline std::optional<std::uint64_t> contentLengthValue(std::string_view v) {
  v = trimBlanks(v);
  if (v.empty()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t n = 0;
  // Eighteen digits stay below kMax, so only a longer text needs the check
  // for each digit.
  const bool mayOverflow = v.size() > 18;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (mayOverflow && n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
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
    std::string_view item = trimBlanks(list.substr(0, comma));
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

// Room for n more bytes at the end of s, whose start it returns: a head is
// written in a few pieces of known size rather than append by append.
inline char* growBy(std::string& s, std::size_t n) {
  const std::size_t at = s.size();
  s.resize(at + n);
  return s.data() + at;
}

// Appends "name: value" and CRLF.
inline void appendFieldLine(std::string& s, std::string_view name, std::string_view value) {
  char* p = growBy(s, name.size() + value.size() + 4);
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  p[0] = ':';
  p[1] = ' ';
  std::memcpy(p + 2, value.data(), value.size());
  p += 2 + value.size();
  p[0] = '\r';
  p[1] = '\n';
}

// A handler's field value as it is sent: CR and LF replaced by spaces, then
// the blanks around it trimmed (so none of them is left at either end).
// SanitizedValue is the trimmed view; its CR and LF are replaced where it is
// copied to.
struct SanitizedValue {
  std::string_view trimmed;
};
inline SanitizedValue sanitizedValue(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return {v};
}
// Whether appendSanitizedValue would copy `v` unchanged.
inline bool isSanitized(std::string_view v) {
  if (v.empty()) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Two scans of the whole value rather than a look-up per byte.
  return !blank(v.front()) && !blank(v.back()) && std::memchr(v.data(), '\r', v.size()) == nullptr &&
         std::memchr(v.data(), '\n', v.size()) == nullptr;
}
inline void replaceLineBreaks(char* p, std::size_t n) {
  // Without a branch, so that the loop runs many bytes at a time.
  for (std::size_t i = 0; i < n; ++i) p[i] = (p[i] == '\r' || p[i] == '\n') ? ' ' : p[i];
}
inline void appendSanitizedValue(std::string& s, std::string_view v) {
  std::string_view t = sanitizedValue(v).trimmed;
  char* p = growBy(s, t.size());
  std::memcpy(p, t.data(), t.size());
  replaceLineBreaks(p, t.size());
}
inline void appendFieldLine(std::string& s, std::string_view name, SanitizedValue value) {
  const std::size_t at = s.size() + name.size() + 2;
  appendFieldLine(s, name, value.trimmed);
  replaceLineBreaks(s.data() + at, value.trimmed.size());
}

inline const boost::system::error_code kBodyNotAllowed = boost::asio::error::make_error_code(boost::asio::error::operation_not_supported);
inline const boost::system::error_code kLengthExceeded = boost::asio::error::make_error_code(boost::asio::error::message_size);

}  // namespace onesite::http

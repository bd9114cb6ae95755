/*
 * Reads and compares entity tags as views into the caller's text, so results last only as long as
 * that text. The list matcher takes one tag off the front, compares it and goes on with what
 * follows.
 */
#include "site/entity_tags.hpp"

namespace onesite::site {

namespace {

bool isTagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isHeaderBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view dropWeak(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

}  // namespace

bool isHeaderBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimHeaderBlanks(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isHeaderBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<EntityTag> readEntityTag(std::string_view text) {
  std::string_view s = trimHeaderBlanks(text);
  std::size_t open = s.starts_with("W/") ? 2 : 0;
  // The subtraction cannot wrap, as a "W/" prefix means at least two bytes; a bare W/ leaves 0 and
  // is refused.
  if (s.size() - open < 2 || s[open] != '"') return std::nullopt;
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return EntityTag{s.substr(0, i + 1), s.substr(i + 1)};
    if (!isTagByte(c)) return std::nullopt;
  }
  return std::nullopt;
}

bool tagsMatch(std::string_view a, std::string_view b, TagComparison how) {
  // With both sides equal, one first byte speaks for both: W/"a" fails even against itself.
  if (how == TagComparison::strong) return a == b && !a.empty() && a.front() == '"';
  return dropWeak(a) == dropWeak(b);
}

bool tagListMatches(std::string_view list, std::string_view responseTag, TagComparison how) {
  for (;;) {
    list = trimLeft(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::optional<EntityTag> t = readEntityTag(list);
    if (!t) return false;
    if (tagsMatch(t->tag, responseTag, how)) return true;
    // Each tag read removes at least two quotes, so the loop ends; no comma is required, and
    // "a""b" reads as two tags.
    list = t->rest;
  }
}

}  // namespace onesite::site

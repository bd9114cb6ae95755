#pragma once
// Entity tags as clients send them in If-Match, If-None-Match and If-Range,
// and the two ways of comparing them with the tag of a response. This server
// never gives a response a tag, so every comparison fails against the empty
// text; what varies between requests is only how far a list is read and
// whether it holds a "*".
#include <optional>
#include <string_view>

namespace onesite::site {

struct EntityTag {
  std::string_view tag;   // with its "W/" and both quotes
  std::string_view rest;  // the text after the closing quote
};

// Reads one tag from the start of text (blanks around it are skipped):
// optional "W/", a double quote, bytes 0x21, 0x23-0x7E or 0x80-0xFF, a
// closing double quote.
std::optional<EntityTag> readEntityTag(std::string_view text);

enum class TagComparison {
  strong,  // If-Match, If-Range: equal, and neither side weak
  weak,    // If-None-Match: equal once "W/" is dropped from both sides
};

bool tagsMatch(std::string_view a, std::string_view b, TagComparison how);

// Whether a comma-separated list (or "*") matches the response's tag. A "*"
// counts wherever a list element begins; an element that is not a tag ends
// the reading without a match.
bool tagListMatches(std::string_view list, std::string_view responseTag, TagComparison how);

// Space, tab, carriage return and line feed: the blanks of conditional and
// range header values.
bool isHeaderBlank(char c);
std::string_view trimHeaderBlanks(std::string_view s);

}  // namespace onesite::site

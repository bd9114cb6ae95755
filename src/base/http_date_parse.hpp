#pragma once
// Reading HTTP dates from header fields (a request's conditions, an ACME
// authority's Retry-After). Peers may send any of the three forms HTTP has
// known: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850
// form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Formatting lives in base/http_date.hpp: we
// only ever write IMF-fixdate.
#include <ctime>
#include <optional>
#include <string_view>

namespace onesite {

// Seconds since the Unix epoch, or nothing when the text is in none of the
// three forms. The forms are tried in the order above and must match whole:
// no surrounding blanks, letter case as written, single spaces.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace onesite

#pragma once
// HTTP dates in the IMF-fixdate form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
#include <ctime>
#include <string>
#include <string_view>

namespace onesite {

inline constexpr std::size_t kHttpDateLength = 29;

// Writes exactly kHttpDateLength bytes to out.
void formatHttpDate(std::time_t t, char* out);
std::string formatHttpDate(std::time_t t);

// The current time as an HTTP date; recomputed at most once a second per thread.
std::string_view currentHttpDate();

}  // namespace onesite

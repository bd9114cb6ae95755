#pragma once
// Log lines on standard error: "YYYY/MM/DD HH:MM:SS " in local time, the text,
// and a line feed, written with a single write(2) so that lines from
// concurrent threads never interleave.
#include <string_view>

namespace onesite {

void logLine(std::string_view text);

}  // namespace onesite

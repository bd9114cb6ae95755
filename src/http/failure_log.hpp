#pragma once
// The log line for a handler that failed with an escaping exception.
#include <string_view>

namespace onesite::http {

// Writes "http: panic serving <remote>: <what>" followed by the call stack of
// the failing task (at most 64 KiB of it).
void logHandlerFailure(std::string_view remote, std::string_view what);

}  // namespace onesite::http

#pragma once
// The log line for a handler that failed with an escaping exception.
#include <string_view>

namespace onesite::http {

// Writes "<layer>: panic serving <remote>: <what>" followed by the call stack
// of the failing task (at most 64 KiB of it); the layer is "http" or "http2".
void logHandlerFailure(std::string_view remote, std::string_view what, std::string_view layer = "http");

}  // namespace onesite::http

#pragma once
// How long the client waits before repeating a request to the authority or
// polling an order or authorisation again.
#include <chrono>
#include <optional>
#include <string_view>

namespace onesite::certs {

// A Retry-After value: whole seconds, or an HTTP date taken relative to
// `now`. An unreadable value or a date already past counts as zero.
std::chrono::seconds retryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// The wait before the n-th repetition (n from 1) of a refused request, with
// `random` (1 to 1000 ms) added: the Retry-After value when the response
// had one, without upper limit; otherwise 2^(n-1) s, the sum at most 10 s.
std::chrono::milliseconds repeatDelay(int n, std::optional<std::string_view> retryAfterHeader,
                                      std::chrono::system_clock::time_point now, std::chrono::milliseconds random);

// The wait between two polls: the Retry-After value, or 1 s when it is
// absent or zero.
std::chrono::milliseconds pollDelay(std::optional<std::string_view> retryAfterHeader,
                                    std::chrono::system_clock::time_point now);

// 1 to 1000 ms from the cryptographic random source, so that clients that
// were refused together do not return together.
std::chrono::milliseconds randomSpread();

}  // namespace onesite::certs

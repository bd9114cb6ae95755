#pragma once
// multipart/byteranges bodies (RFC 9110 section 14.6): several ranges of one
// file in one 206 reply. The body is never built in memory: its length is
// worked out from the ranges alone, so Content-Length can go out first, and
// the bytes are then streamed part by part from the file.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include "http/handler.hpp"
#include "site/range_parser.hpp"

namespace onesite::site {

inline constexpr std::size_t kBoundaryLength = 60;
using Boundary = std::array<char, kBoundaryLength>;

// 60 lower-case hex digits from 30 bytes of the kernel's random source, so
// that no file content can predict, and so contain, the delimiter.
std::error_code makeBoundary(Boundary& out);

// The exact number of body bytes sendMultipartBody produces.
std::uint64_t multipartLength(std::span<const ByteRange> ranges, std::int64_t fileSize, std::string_view partType);

// Sends the body: for each range a delimiter, its Content-Range and
// Content-Type lines and its bytes from fd; then the closing delimiter.
// Stops at the first failure of the file or the connection, leaving the
// body short; the headers are gone by then and nothing better can be said.
http::awaitable<http::error_code> sendMultipartBody(http::ResponseWriter& w, int fd,
                                                    std::span<const ByteRange> ranges, std::int64_t fileSize,
                                                    std::string_view boundary, std::string_view partType);

}  // namespace onesite::site

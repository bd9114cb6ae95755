/*
 * Frames several byte ranges of one file as a multipart body and sends them part by part.
 * multipartLength adds up the same pieces that sendMultipartBody writes, so both must be given the
 * same ranges, file size and part type. A change to appendPartHead or appendClosing needs the
 * matching change in multipartLength, or the computed length and the body no longer agree.
 */
#include "site/multipart.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "site/content_range.hpp"

namespace onesite::site {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kRangeField = "Content-Range: ";
constexpr std::string_view kTypeField = "Content-Type: ";

// Everything between one part's data and the next part's data.
void appendPartHead(std::string& out, bool first, std::string_view boundary, const ByteRange& r,
                    std::int64_t fileSize, std::string_view partType) {
  // This CRLF ends the previous part's data and counts as part of the delimiter, so the first part
  // goes without it.
  if (!first) out.append(kCrlf);
  out.append("--").append(boundary).append(kCrlf);
  out.append(kRangeField).append(ContentRange(r, fileSize).text()).append(kCrlf);
  out.append(kTypeField).append(partType).append(kCrlf);
  // The empty line closes the part's header fields; the file's bytes follow directly.
  out.append(kCrlf);
}

void appendClosing(std::string& out, std::string_view boundary) {
  out.append(kCrlf).append("--").append(boundary).append("--").append(kCrlf);
}

}  // namespace

std::error_code makeBoundary(Boundary& out) {
  std::array<unsigned char, kBoundaryLength / 2> bytes;
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so each round
  // fills only what is still missing.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    got += static_cast<std::size_t>(n);
  }
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half of each byte comes first: 0xA7 becomes "a7". No terminating null is stored.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return {};
}

std::uint64_t multipartLength(std::span<const ByteRange> ranges, std::int64_t fileSize, std::string_view partType) {
  // "--" boundary CRLF, and CRLF "--" boundary "--" CRLF.
  constexpr std::uint64_t kDelimiterLine = 2 + kBoundaryLength + 2;
  // With 60 boundary characters a delimiter line takes 64 bytes and the closing 68. The sum relies
  // on kBoundaryLength, so the boundary sent must have exactly that length.
  constexpr std::uint64_t kClosing = 2 + 2 + kBoundaryLength + 2 + 2;
  std::uint64_t total = kClosing;
  bool first = true;
  for (const ByteRange& r : ranges) {
    if (!first) total += kCrlf.size();
    first = false;
    total += kDelimiterLine;
    total += kRangeField.size() + ContentRange(r, fileSize).text().size() + kCrlf.size();
    total += kTypeField.size() + partType.size() + kCrlf.size();
    total += kCrlf.size();
    total += static_cast<std::uint64_t>(r.length);
  }
  return total;
}

http::awaitable<http::error_code> sendMultipartBody(http::ResponseWriter& w, int fd,
                                                    std::span<const ByteRange> ranges, std::int64_t fileSize,
                                                    std::string_view boundary, std::string_view partType) {
  // One small text reused for every part's framing; the file's bytes go
  // through sendFile and never gather here.
  std::string frame;
  bool first = true;
  for (const ByteRange& r : ranges) {
    frame.clear();
    appendPartHead(frame, first, boundary, r, fileSize, partType);
    first = false;
    // The frame is refilled only after this write has been awaited, so its text stays intact while
    // in use.
    if (http::error_code ec = co_await w.write(frame)) co_return ec;
    if (http::error_code ec = co_await w.sendFile(fd, static_cast<std::uint64_t>(r.start),
                                                  static_cast<std::uint64_t>(r.length)))
      co_return ec;
  }
  frame.clear();
  appendClosing(frame, boundary);
  co_return co_await w.write(frame);
}

}  // namespace onesite::site

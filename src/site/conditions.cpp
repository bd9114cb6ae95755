#include "site/conditions.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "site/content_range.hpp"
#include "site/preconditions.hpp"

namespace onesite::site {

namespace {

const http::HeaderMap& requestFields(const http::Request& r) {
  static const http::HeaderMap kNone;
  return r.headers ? *r.headers : kNone;
}

// A 304 describes a body the client already has: fields about this reply's
// own body would mislead. The validator Last-Modified stays, unless a
// stronger one (an entity tag) would be sent beside it.
void writeNotModified(http::ResponseWriter& w) {
  http::HeaderMap& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  if (!h.value("ETag").empty()) h.remove("Last-Modified");
  w.writeHeader(304);
}

RangeSelection refuse(std::string message, int status = 416) {
  RangeSelection s;
  s.kind = RangeSelection::Kind::refused;
  s.errorStatus = status;
  s.errorMessage = std::move(message);
  return s;
}

std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return text;
}

}  // namespace

FilePreconditions checkFilePreconditions(http::ResponseWriter& w, const http::Request& r, const timespec& mtime) {
  PreconditionResult p = evaluatePreconditions(requestFields(r), r.method, w.header().value("ETag"), mtime);
  switch (p.verdict) {
    case Verdict::notModified:
      writeNotModified(w);
      return {true, {}};
    case Verdict::preconditionFailed:
      w.writeHeader(412);
      return {true, {}};
    case Verdict::proceed:
      break;
  }
  return {false, p.range};
}

bool answerListingNotModified(http::ResponseWriter& w, const http::Request& r, const timespec& mtime) {
  if (ifModifiedSince(r.method, requestFields(r).value("If-Modified-Since"), mtime) != Outcome::fails) return false;
  writeNotModified(w);
  return true;
}

RangeSelection selectRanges(http::ResponseWriter& w, std::string_view rangeValue, int fd, std::uint64_t fileSize,
                            std::string_view contentType) {
  // The plain whole-file answer leaves before anything is allocated.
  if (rangeValue.empty()) return RangeSelection{};

  auto size = static_cast<std::int64_t>(fileSize);
  RangeSelection s;
  switch (parseRanges(rangeValue, size, s.ranges)) {
    case RangeParse::invalid:
      return refuse("invalid range");
    case RangeParse::noOverlap:
      // Nothing of an empty file can overlap anything; it is simply sent.
      if (size == 0) return RangeSelection{};
      w.header().set("Content-Range", ContentRange(size).text());
      return refuse("invalid range: failed to overlap");
    case RangeParse::ok:
      break;
  }

  // Ranges that together ask for more than the file are served as the whole
  // file; this bounds the work of any Range value by the file's size.
  std::int64_t asked = 0;
  for (const ByteRange& r : s.ranges) {
    if (r.length > size - asked) return RangeSelection{};
    asked += r.length;
  }
  if (s.ranges.empty()) return RangeSelection{};

  http::HeaderMap& h = w.header();
  s.kind = RangeSelection::Kind::partial;
  s.fileSize = size;
  if (s.ranges.size() == 1) {
    const ByteRange& r = s.ranges.front();
    // Only a file that cannot seek fails here; the refusal names the cause.
    if (::lseek(fd, r.start, SEEK_SET) < 0)
      return refuse(lowerCase("seek: " + std::error_code(errno, std::system_category()).message()));
    h.set("Content-Range", ContentRange(r, size).text());
    s.bodyLength = static_cast<std::uint64_t>(r.length);
    return s;
  }

  // Without a boundary no file content is known not to contain, the parts
  // could not be told apart; that is the server's failure, not the client's.
  if (makeBoundary(s.boundary)) return refuse("500 Internal Server Error", 500);
  s.partType.assign(contentType);
  s.bodyLength = multipartLength(s.ranges, size, s.partType);
  std::string_view boundary(s.boundary.data(), s.boundary.size());
  std::string type = "multipart/byteranges; boundary=";
  type.append(boundary);
  h.set("Content-Type", type);
  return s;
}

http::awaitable<http::error_code> sendPartialBody(http::ResponseWriter& w, int fd, const RangeSelection& selection) {
  if (selection.ranges.size() == 1) {
    const ByteRange& r = selection.ranges.front();
    co_return co_await w.sendFile(fd, static_cast<std::uint64_t>(r.start), static_cast<std::uint64_t>(r.length));
  }
  co_return co_await sendMultipartBody(w, fd, selection.ranges, selection.fileSize,
                                       std::string_view(selection.boundary.data(), selection.boundary.size()),
                                       selection.partType);
}

}  // namespace onesite::site

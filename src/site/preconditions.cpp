#include "site/preconditions.hpp"

#include <optional>

#include "base/http_date_parse.hpp"
#include "site/entity_tags.hpp"

namespace onesite::site {

namespace {

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The epoch is what a file system reports when it knows no time, so a
// validator built on it would be meaningless.
bool unusable(const timespec& mtime) { return mtime.tv_sec == 0 && mtime.tv_nsec == 0; }

// Dates in headers have whole seconds, so the file's time is cut to match
// before any comparison; otherwise every sub-second mtime would count as
// newer than the Last-Modified we sent for it.
bool modifiedAfter(const timespec& mtime, std::string_view date, bool& readable) {
  std::optional<std::time_t> t = parseHttpDate(date);
  readable = t.has_value();
  return readable && mtime.tv_sec > *t;
}

}  // namespace

Outcome ifMatch(std::string_view value, std::string_view etag) {
  if (value.empty()) return Outcome::absent;
  return tagListMatches(value, etag, TagComparison::strong) ? Outcome::holds : Outcome::fails;
}

Outcome ifUnmodifiedSince(std::string_view value, const timespec& mtime) {
  if (value.empty() || unusable(mtime)) return Outcome::absent;
  bool readable = false;
  bool after = modifiedAfter(mtime, value, readable);
  if (!readable) return Outcome::absent;
  return after ? Outcome::fails : Outcome::holds;
}

Outcome ifNoneMatch(std::string_view value, std::string_view etag) {
  if (value.empty()) return Outcome::absent;
  return tagListMatches(value, etag, TagComparison::weak) ? Outcome::fails : Outcome::holds;
}

Outcome ifModifiedSince(std::string_view method, std::string_view value, const timespec& mtime) {
  if (!isGetOrHead(method) || value.empty() || unusable(mtime)) return Outcome::absent;
  bool readable = false;
  bool after = modifiedAfter(mtime, value, readable);
  if (!readable) return Outcome::absent;
  return after ? Outcome::holds : Outcome::fails;
}

Outcome ifRange(std::string_view method, std::string_view value, std::string_view etag, const timespec& mtime) {
  if (!isGetOrHead(method) || value.empty()) return Outcome::absent;
  if (std::optional<EntityTag> t = readEntityTag(value))
    return tagsMatch(t->tag, etag, TagComparison::strong) ? Outcome::holds : Outcome::fails;
  // Here the epoch is an ordinary time: a date naming exactly that second
  // still validates.
  std::optional<std::time_t> date = parseHttpDate(value);
  return date && *date == mtime.tv_sec ? Outcome::holds : Outcome::fails;
}

PreconditionResult evaluatePreconditions(const http::HeaderMap& request, std::string_view method,
                                         std::string_view etag, const timespec& mtime) {
  Outcome a = ifMatch(request.value("If-Match"), etag);
  if (a == Outcome::absent) a = ifUnmodifiedSince(request.value("If-Unmodified-Since"), mtime);
  if (a == Outcome::fails) return {Verdict::preconditionFailed, {}};

  switch (ifNoneMatch(request.value("If-None-Match"), etag)) {
    case Outcome::fails:
      return {isGetOrHead(method) ? Verdict::notModified : Verdict::preconditionFailed, {}};
    case Outcome::absent:
      if (ifModifiedSince(method, request.value("If-Modified-Since"), mtime) == Outcome::fails)
        return {Verdict::notModified, {}};
      break;
    case Outcome::holds:
      break;  // a cache that holds none of the listed tags wants the body, whatever its dates
  }

  std::string_view range = request.value("Range");
  if (!range.empty() && ifRange(method, request.value("If-Range"), etag, mtime) == Outcome::fails) range = {};
  return {Verdict::proceed, range};
}

}  // namespace onesite::site

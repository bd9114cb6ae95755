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

namespace {

// The first value of each field the rules read ("" when absent), found in
// one pass over the request's fields rather than one pass per name.
struct ConditionFields {
  enum Name : unsigned { ifMatch, ifUnmodifiedSince, ifNoneMatch, ifModifiedSince, range, ifRange, count };
  std::string_view value[count];
  bool any = false;  // some field of these names is present

  explicit ConditionFields(const http::HeaderMap& request) {
    // Most requests carry none of them, and the map can tell without a pass.
    using M = http::HeaderMap;
    constexpr std::uint64_t kAny = M::nameBit("If-Match") | M::nameBit("If-Unmodified-Since") |
                                   M::nameBit("If-None-Match") | M::nameBit("If-Modified-Since") |
                                   M::nameBit("Range") | M::nameBit("If-Range");
    if (!request.mayHaveAny(kAny)) return;
    unsigned found = 0;
    for (std::size_t i = 0; i < request.size(); ++i) {
      const std::string_view name = request.nameAt(i);
      Name n = count;
      switch (name.size()) {
        case 5: n = http::equalsIgnoreCase(name, "Range") ? range : count; break;
        case 8:
          n = http::equalsIgnoreCase(name, "If-Match") ? ifMatch : http::equalsIgnoreCase(name, "If-Range") ? ifRange : count;
          break;
        case 13: n = http::equalsIgnoreCase(name, "If-None-Match") ? ifNoneMatch : count; break;
        case 17: n = http::equalsIgnoreCase(name, "If-Modified-Since") ? ifModifiedSince : count; break;
        case 19: n = http::equalsIgnoreCase(name, "If-Unmodified-Since") ? ifUnmodifiedSince : count; break;
        default: break;
      }
      if (n == count || (found & (1u << n))) continue;
      found |= 1u << n;
      value[n] = request.valueAt(i);
      any = true;
    }
  }
};

}  // namespace

PreconditionResult evaluatePreconditions(const http::HeaderMap& request, std::string_view method,
                                         std::string_view etag, const timespec& mtime) {
  const ConditionFields f(request);
  // Every rule holds without its field: a request that carries none of them
  // proceeds to the whole entity.
  if (!f.any) return {Verdict::proceed, {}};
  using F = ConditionFields;
  Outcome a = ifMatch(f.value[F::ifMatch], etag);
  if (a == Outcome::absent) a = ifUnmodifiedSince(f.value[F::ifUnmodifiedSince], mtime);
  if (a == Outcome::fails) return {Verdict::preconditionFailed, {}};

  switch (ifNoneMatch(f.value[F::ifNoneMatch], etag)) {
    case Outcome::fails:
      return {isGetOrHead(method) ? Verdict::notModified : Verdict::preconditionFailed, {}};
    case Outcome::absent:
      if (ifModifiedSince(method, f.value[F::ifModifiedSince], mtime) == Outcome::fails)
        return {Verdict::notModified, {}};
      break;
    case Outcome::holds:
      break;  // a cache that holds none of the listed tags wants the body, whatever its dates
  }

  std::string_view range = f.value[F::range];
  if (!range.empty() && ifRange(method, f.value[F::ifRange], etag, mtime) == Outcome::fails) range = {};
  return {Verdict::proceed, range};
}

}  // namespace onesite::site

#pragma once
// The conditional request headers, each judged on its own, and the order in
// which a file response weighs them (RFC 9110 section 13.2.2). Pure decisions:
// the replies they lead to are written by conditions.cpp.
#include <ctime>
#include <string_view>

#include "http/headers.hpp"

namespace onesite::site {

enum class Outcome {
  absent,  // the header is missing or empty, or does not apply
  holds,
  fails,
};

// mtime is the modification time as fstat reports it, which always gives
// one; the Unix epoch itself stands for "unknown" where the rules say so.
// etag is the response's entity tag: always empty here, since no response
// of this server carries one.
Outcome ifMatch(std::string_view value, std::string_view etag);
Outcome ifUnmodifiedSince(std::string_view value, const timespec& mtime);
Outcome ifNoneMatch(std::string_view value, std::string_view etag);
Outcome ifModifiedSince(std::string_view method, std::string_view value, const timespec& mtime);
Outcome ifRange(std::string_view method, std::string_view value, std::string_view etag, const timespec& mtime);

enum class Verdict { proceed, notModified, preconditionFailed };

struct PreconditionResult {
  Verdict verdict = Verdict::proceed;
  // For proceed: the Range value that counts, viewing the request's fields;
  // empty when there is none or an If-Range condition voided it.
  std::string_view range;
};

PreconditionResult evaluatePreconditions(const http::HeaderMap& request, std::string_view method,
                                         std::string_view etag, const timespec& mtime);

}  // namespace onesite::site

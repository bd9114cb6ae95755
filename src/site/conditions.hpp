#pragma once
// Conditional and range requests: the decisions the file server asks for at
// three points of its answer, and the 304, 412, 416 and 206 replies they
// lead to. The rules themselves live in preconditions.*, range_parser.* and
// multipart.*; this is where they meet the response.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "site/multipart.hpp"
#include "site/range_parser.hpp"

namespace onesite::site {

struct FilePreconditions {
  // A 304 or 412 reply has been written; the file server stops.
  bool answered = false;
  // Otherwise the Range value that counts: the request's, or "" when an
  // If-Range condition voids it. Views the request's storage.
  std::string_view range;
};

// Runs once Last-Modified is on w.header(), before Content-Type is chosen.
// A 304 or 412 reply has no body, so writing it needs no suspension.
FilePreconditions checkFilePreconditions(http::ResponseWriter& w, const http::Request& r, const timespec& mtime);

// The If-Modified-Since test for a listing, run before its Last-Modified is
// set. True when the directory counts as not modified: the 304 reply has then
// been written and the file server stops.
bool answerListingNotModified(http::ResponseWriter& w, const http::Request& r, const timespec& mtime);

// What of an opened file is sent.
struct RangeSelection {
  enum class Kind {
    wholeFile,  // status 200, the whole file
    partial,    // status 206 and its headers are set; sendPartialBody sends bodyLength bytes
    refused,    // answer with the plain-text error errorStatus/errorMessage
  };
  Kind kind = Kind::wholeFile;
  std::uint64_t bodyLength = 0;
  int errorStatus = 0;
  std::string errorMessage;
  // Kept for sendPartialBody. partType is a copy of the file's type: the
  // header it came from is replaced by the multipart type, and header
  // storage may move.
  std::vector<ByteRange> ranges;
  std::int64_t fileSize = 0;
  Boundary boundary{};
  std::string partType;
};

// Chooses what to send from the Range value handed back by
// checkFilePreconditions. contentType is the file's media type as already
// decided; fd is the opened file. For a refusal the headers it needs
// (Content-Range) are set here; the file server removes its validators and
// writes the error text.
RangeSelection selectRanges(http::ResponseWriter& w, std::string_view rangeValue, int fd, std::uint64_t fileSize,
                            std::string_view contentType);

// Sends the body of a partial reply: bodyLength bytes made from fd.
http::awaitable<http::error_code> sendPartialBody(http::ResponseWriter& w, int fd, const RangeSelection& selection);

}  // namespace onesite::site

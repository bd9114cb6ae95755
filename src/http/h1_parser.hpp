#pragma once
// Sans-I/O reading of HTTP/1.x request heads and chunked bodies. Nothing here
// touches a socket: the connection task feeds bytes and acts on the results.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace onesite::http {

// Bytes a request head may take on the connection: 1 MiB plus 4 KiB of slack.
inline constexpr std::size_t kMaxHeadBytes = 1'052'672;

// Position just past the empty line that ends a request head in buf (lines end
// in CRLF or a bare LF), or npos. Scanning starts at `from`, which lets a
// caller resume where an earlier call on a shorter buffer gave up (it backs
// off by up to three bytes itself).
std::size_t findHeadEnd(std::string_view buf, std::size_t from = 0);

enum class HeadError : std::uint8_t {
  none,
  badRequest,                   // any read or parse failure: "400 Bad Request"
  unsupportedTransferEncoding,  // 501 "Unsupported transfer encoding"
  // checks after a complete head, in this order:
  versionNotSupported,  // 505 "unsupported protocol version"
  missingHost,          // 400 "missing required Host header"
  malformedHost,        // 400 "malformed Host header"
  invalidHeaderName,    // 400 "invalid header name"
};

enum class BodyKind : std::uint8_t { none, length, chunked };

struct RequestHead {
  std::string_view method;
  std::string_view target;    // as received
  std::string_view path;      // percent-decoded path of the target
  std::string_view rawQuery;  // after "?", as received
  std::string_view host;      // authority of the target (host[:port]), else the Host field, else ""
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderMap headers;  // without Host; Transfer-Encoding dropped on 1.0; Content-Length dropped when chunked
  BodyKind bodyKind = BodyKind::none;
  std::uint64_t contentLength = 0;  // for BodyKind::length (never 0 there)
  bool isPri = false;               // "PRI * HTTP/2.0"
  bool connectionClose = false;     // a Connection field holds the token "close"
  bool connectionKeepAlive = false; // a Connection field holds the token "keep-alive"
  bool expectContinue = false;      // "100-continue", version >= 1.1 and a body that is not empty
  bool expectUnsupported = false;   // Expect holds something other than 100-continue

  std::string pathStorage;  // backing store of `path` when decoding changed it

  bool atLeast11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

// Parses one complete head (as delimited by findHeadEnd). The views in `out`
// point into `head`, which must outlive them. Checks run in the order of
// HeadError; the first failure is returned.
HeadError parseRequestHead(std::string_view head, RequestHead& out);

// The complete bytes written to the connection for a refused head: status
// line, "Content-Type: text/plain; charset=utf-8", "Connection: close", empty
// line and the body (without a line end).
std::string_view headErrorReply(HeadError e);
// The reply for a head that did not end within kMaxHeadBytes.
std::string_view headTooLargeReply();

// Decodes a chunked body (chunk extensions ignored, trailer fields skipped).
class ChunkedDecoder {
 public:
  enum class Status : std::uint8_t { needMore, data, done, error };
  // Looks at `in`. `consumed` is set to the bytes of `in` used up in every
  // case; with Status::data, `out` is a run of body bytes inside `in`.
  Status next(std::string_view in, std::size_t& consumed, std::string_view& out);
  void reset();

 private:
  enum class State : std::uint8_t {
    sizeStart, size, sizeBlank, extension, sizeLF,  // the chunk-size line
    data, dataCR, dataLF,                          // chunk data and its CRLF
    trailerStart, trailerLine, trailerLF, endLF,   // trailer section
    done, failed,
  };
  bool step(char c);

  State state_ = State::sizeStart;
  std::uint64_t remaining_ = 0;   // chunk size being read, then data bytes left
  std::size_t lineLength_ = 0;    // bytes of the current size or trailer line
  std::size_t trailerBytes_ = 0;  // bytes of the trailer section so far
};

// Percent-decodes a path into `out` (replacing its content); false on a
// malformed escape.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace onesite::http

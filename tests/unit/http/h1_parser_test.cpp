/*
 * Exercises an HTTP/1 parser from raw bytes to results, in the order a connection would need them:
 * finding the end of a head, parsing it into a RequestHead or a HeadError, choosing the fixed
 * reply for an error, and decoding a chunked body. Most tests are tables of input and expected
 * result walked by one loop, with the input streamed into the failure message because all rows
 * share the same assertion line. Refusals are checked through expectErrors, while the tests of
 * accepted heads look into the filled RequestHead. The chunked tests go through decode, which
 * plays the part of a connection that delivers its bytes in slices.
 */
#include "http/h1_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace onesite::http {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// findHeadEnd

TEST(FindHeadEnd, FindsTheEmptyLineWithEitherLineEnd) {
  struct Case {
    std::string_view buf;
    // Offset just past the empty line, so it is also the length of the head. In the first row that
    // is 16 bytes of request line, 9 of Host line and 2 of empty line, 27 in all; with bare LF the
    // same lines take 15 + 8 + 1 = 24.
    std::size_t end;
  };
  // Stands for a head that is not complete yet, which is a normal state while bytes are still
  // arriving.
  constexpr auto npos = std::string_view::npos;
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1", 27},  // a pipelined request stays outside
      {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", 26},
      {"GET / HTTP/1.0\r\n\r\n", 18},
      {"\r\n", 2},  // an empty request line ends the head at once (and fails to parse)
      {"GET / HTTP/1.1\r\nHost: a\r\n", npos},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", npos},
      {"GET / HTTP/1.1\r\nA: \r\r\n", npos},  // a CR alone is no line end
      {"", npos},
  };
  for (const Case& c : cases) EXPECT_EQ(findHeadEnd(c.buf), c.end) << c.buf;
}

// Grows a prefix by 1 to 4 bytes at a time and passes the length already seen as the second
// argument. The empty line can straddle two calls: at step 1 the 27-byte head is first seen as 26
// bytes ending in CR LF CR, and the next call has to find the end although only the last LF is
// new.
TEST(FindHeadEnd, ResumedScanAgreesWithAWholeScan) {
  const std::string_view inputs[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\nHost: a\n\n",
      "GET / HTTP/1.1\r\nHost: a\n\r\n",
  };
  for (std::string_view full : inputs) {
    for (std::size_t step = 1; step <= 4; ++step) {
      std::size_t scanned = 0, found = std::string_view::npos;
      for (std::size_t len = step; found == std::string_view::npos; len += step) {
        // substr clamps the count, so with 27 bytes and step 4 the last round has len 28 and still
        // yields the whole 27-byte input.
        std::string_view prefix = full.substr(0, len);
        found = findHeadEnd(prefix, scanned);
        scanned = prefix.size();
        // Ends the loop once the whole input has been offered. Without it a scan that missed the
        // end would repeat the same prefix forever instead of failing the check below.
        if (len >= full.size()) break;
      }
      // This proves agreement only; the absolute offsets of these three inputs are pinned in the
      // test above.
      EXPECT_EQ(found, findHeadEnd(full)) << full << " step " << step;
    }
  }
}

// ---------------------------------------------------------------------------
// parseRequestHead: which heads are refused, and with what

struct ErrorCase {
  // A view made from a plain literal stops at the first NUL, so a head containing a NUL byte
  // cannot be written in these tables. ControlBytesAnywhereInAValue builds such heads in a
  // std::string instead.
  std::string_view head;
  HeadError want;
};

// Runs each head against a fresh RequestHead, so no row depends on the one before it. The check is
// an EXPECT, so a failing row does not hide the rows after it. What `out` holds after a refusal is
// not examined.
void expectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    RequestHead out;
    EXPECT_EQ(parseRequestHead(c.head, out), c.want) << c.head;
  }
}

// Short names for the two most frequent results; the more specific errors are spelled out in the
// tables so that they stand out.
constexpr auto ok = HeadError::none;
constexpr auto bad = HeadError::badRequest;

// With major version 1 a single minor digit of any value passes, so 1.5 is fine while "1.10" and
// "1." are malformed. A well-formed version with another major gives versionNotSupported rather
// than badRequest. The exception is PRI with target * and HTTP/2.0: it passes the version check,
// and needs no Host as long as it has no fields at all.
TEST(ParseRequestHead, RequestLine) {
  expectErrors({
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"GET / HTTP/1.0\r\n\r\n", ok},
      {"GET / HTTP/1.5\r\nHost: a\r\n\r\n", ok},
      {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", bad},
      {"GET / HTTP/1.\r\nHost: a\r\n\r\n", bad},
      {"GET / http/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", bad},
      {"GET /  HTTP/1.1\r\nHost: a\r\n\r\n", bad},  // the version starts at the second space
      {"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /a HTTP/1.1 HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET\tHTTP/1.1 / HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"G@T / HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /\r\nHost: a\r\n\r\n", bad},
      {"GET\r\nHost: a\r\n\r\n", bad},
      {"\r\n", bad},
      {" GET / HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", bad},
      {"GET / HTTP/1.1", bad},                      // the head ends inside the request line
      {"GET / HTTP/1.1\r\nHost: a\r\n", bad},       // ... or inside the header section
      {"GET / HTTP/3.0\r\nHost: a\r\n\r\n", HeadError::versionNotSupported},
      {"GET / HTTP/0.9\r\nHost: a\r\n\r\n", HeadError::versionNotSupported},
      {"GET * HTTP/2.0\r\n\r\n", HeadError::versionNotSupported},
      {"PRI / HTTP/2.0\r\n\r\n", HeadError::versionNotSupported},
      {"PRI * HTTP/2.0\r\n\r\n", ok},
      {"PRI * HTTP/2.0\r\nX: y\r\n\r\n", HeadError::missingHost},
      {"PRI * HTTP/2.0\r\nHost: a\r\n\r\n", ok},
  });
}

// Covers the four target forms: a path, an absolute URI, host and port for CONNECT, and the
// asterisk, which is not tied to OPTIONS. Escapes are checked in the path but not in the query, so
// "/a%2" is refused and "?q=100%" passes. Control bytes are refused in both parts, while bytes
// above 0x7f are accepted unescaped.
TEST(ParseRequestHead, RequestTarget) {
  // When adding rows, note that a \x escape swallows all hex digits that follow it, so the
  // character after it must not be one of 0-9 or a-f in either case.
  expectErrors({
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"GET /a/b?c=d HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"GET //a HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"GET  HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET 1x:/a HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET :/a HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /a?\x1f HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /a% HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET /a?q=100% HTTP/1.1\r\nHost: a\r\n\r\n", ok},  // the query stays raw
      {"GET http://h.example/x HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"GET http://u:p@h.example:80/x HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"GET http://[::1]:8080/x HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"GET http://h.example:8x/ HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET http://h^x/ HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET http://[::1/ HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET http://h.example/%g0 HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"GET urn:x HTTP/1.1\r\nHost: a\r\n\r\n", ok},  // a rootless absolute URI
      {"CONNECT h.example:443 HTTP/1.1\r\n\r\n", ok},
      {"GET h.example:443 HTTP/1.1\r\nHost: a\r\n\r\n", ok},  // read as scheme "h.example"
      {"GET h.example HTTP/1.1\r\nHost: a\r\n\r\n", bad},    // authority form needs CONNECT
  });
}

// Separates two kinds of bad field name. A name whose sole fault is a space, inside it or before
// the colon, gives invalidHeaderName; an empty name or one with another forbidden byte gives
// badRequest, which also wins when both faults occur. Values may hold tabs and bytes above 0x7f
// but no other control bytes, and a continuation line is held to the same rule.
TEST(ParseRequestHead, FieldSyntax) {
  expectErrors({
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", bad},  // a header section starting with a blank
      {"GET / HTTP/1.1\r\n\tHost: a\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\n: v\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nA\"b: v\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nAb\t: v\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nA b: v\r\n\r\n", HeadError::invalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: a\r\nAb : v\r\n\r\n", HeadError::invalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: a\r\nA b\x01: v\r\n\r\n", bad},  // a bad byte after a space still counts
      {"GET / HTTP/1.1\r\nHost: a\r\nA: x\ty\r\n\r\n", ok},
      {"GET / HTTP/1.1\r\nHost: a\r\nA: x\x01y\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nA: x\x7fy\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nA: x\ry\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nA: x\r\n \x01\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nA: caf\xc3\xa9\r\n\r\n", ok},
      {"GET / HTTP/1.1\nHost: a\nA: b\n\n", ok},
  });
}

TEST(ParseRequestHead, ControlBytesAnywhereInAValue) {
  // Values of every length up to three words, with the byte at each place.
  struct Byte {
    // Plain char may be signed, in which case '\x80' and '\xff' are negative. They sit here beside
    // 0x7f and 0x7e to catch a comparison that takes them for control bytes, and the message casts
    // to unsigned char so that they print as 128 and 255.
    char c;
    HeadError expected;
  } bytes[] = {{'\x00', bad}, {'\x01', bad}, {'\x1f', bad}, {'\x7f', bad}, {'\t', ok},
               {' ', ok},      {'\x7e', ok}, {'\x80', ok}, {'\xff', ok}};
  // 24 bytes are three words of 8, so the byte visits each place within a word as well as the
  // leftover bytes of lengths that are no multiple of 8. Lengths 1 to 24 give 300 places, each
  // tried with nine bytes apart from the skipped blanks.
  for (std::size_t length = 1; length <= 24; ++length)
    for (std::size_t at = 0; at < length; ++at)
      for (const Byte& b : bytes) {
        // Blanks at either end are trimmed away before the check.
        if ((b.c == ' ' || b.c == '\t') && (at == 0 || at + 1 == length)) continue;
        std::string value(length, 'v');
        // Overwriting a byte of a std::string keeps its length, so the NUL case reaches the parser
        // whole instead of cutting the head short.
        value[at] = b.c;
        RequestHead out;
        EXPECT_EQ(parseRequestHead("GET / HTTP/1.1\r\nHost: a\r\nA: " + value + "\r\n\r\n", out), b.expected)
            << "length " << length << " at " << at << " byte " << int(static_cast<unsigned char>(b.c));
      }
}

// The Host value moves to `out.host` and its field leaves the list. The second head puts the value
// on a continuation line; the blank that joins the lines must be trimmed, or the host would begin
// with a space.
TEST(ParseRequestHead, HostIsTakenOutOfTheFields) {
  const char* heads[] = {"GET / HTTP/1.1\r\nA: 1\r\nHost: h.example\r\nB: 2\r\n\r\n",
                         "GET / HTTP/1.1\r\nA: 1\r\nHost:\r\n h.example\r\nB: 2\r\n\r\n"};
  for (const char* head : heads) {
    RequestHead out;
    // An ASSERT leaves the whole test at the first failure, so the fields of a refused head are
    // not inspected.
    ASSERT_EQ(parseRequestHead(head, out), HeadError::none) << head;
    EXPECT_EQ(out.host, "h.example") << head;
    EXPECT_FALSE(out.headers.has("Host")) << head;
    // Only A and B remain, which moves B from index 2 to index 1. The size is asserted first
    // because the indexed reads below rely on it.
    ASSERT_EQ(out.headers.size(), 2u) << head;
    EXPECT_EQ(out.headers.nameAt(1), "B");
    EXPECT_EQ(out.headers.valueAt(1), "2");
  }
}

// HTTP/1.1 requires the field, except for CONNECT; HTTP/1.0 does not. A second Host is refused on
// both versions, even when equal and whatever its letter case, whereas a single empty one is
// accepted. The last rows fix the order of the checks: version first, then a missing or malformed
// Host, then invalid field names. That is why "Host : a" reports missingHost and not
// invalidHeaderName.
TEST(ParseRequestHead, Host) {
  expectErrors({
      {"GET / HTTP/1.1\r\n\r\n", HeadError::missingHost},
      {"GET / HTTP/1.0\r\n\r\n", ok},
      {"GET http://h.example/ HTTP/1.1\r\n\r\n", HeadError::missingHost},  // the field is required even then
      {"CONNECT h.example:443 HTTP/1.1\r\n\r\n", ok},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadError::missingHost},  // "Host " is another name
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", bad},
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::malformedHost},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::malformedHost},
      {"GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", HeadError::malformedHost},
      {"GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", HeadError::malformedHost},  // folded with a space
      {"GET / HTTP/1.1\r\nHost: www.Example.com:8080\r\n\r\n", ok},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ok},
      {"GET / HTTP/1.1\r\nHost: !$%&'()*+,-.:;=[]_~\r\n\r\n", ok},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", ok},
      {"GET / HTTP/3.0\r\n\r\n", HeadError::versionNotSupported},             // 505 comes first
      {"GET / HTTP/1.1\r\nA b: c\r\n\r\n", HeadError::missingHost},          // before the name check
      {"GET / HTTP/1.1\r\nHost: a b\r\nA b: c\r\n\r\n", HeadError::malformedHost},
  });
}

// On 1.1 the one accepted transfer coding is a single "chunked" in any letter case; on 1.0 the
// field has no effect. Content-Length takes digits only, up to 9223372036854775807, the largest
// signed 64-bit value. Equal lengths in separate fields are accepted, but a list such as "5, 5" in
// one field is not. A malformed length is refused even beside chunked, where the length would not
// be used.
TEST(ParseRequestHead, BodyFraming) {
  expectErrors({
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::unsupportedTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HeadError::unsupportedTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadError::unsupportedTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", HeadError::unsupportedTransferEncoding},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", ok},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n", ok},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length:  5 \r\n\r\n", ok},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n", ok},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", bad},
      // the transfer coding is judged before the other field errors, but not
      // before a line that cannot be read at all
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n",
       HeadError::unsupportedTransferEncoding},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::unsupportedTransferEncoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nbroken\r\n\r\n", bad},
  });
}

// ---------------------------------------------------------------------------
// parseRequestHead: what an accepted head yields

TEST(ParseRequestHead, RequestParts) {
  struct Case {
    std::string_view head;
    std::string_view method, path, rawQuery, host;
    int major, minor;
  };
  const Case cases[] = {
      {"GET /a/b?c=d&e HTTP/1.1\r\nHost: Example.com:8080\r\n\r\n", "GET", "/a/b", "c=d&e", "Example.com:8080", 1, 1},
      {"GET /a%20b/%2F?x=%20 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a b//", "x=%20", "h", 1, 1},
      {"GET /?a?b HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", "a?b", "h", 1, 1},
      {"GET /a#frag HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a#frag", "", "h", 1, 1},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "", "", 1, 0},
      {"HEAD / HTTP/1.5\r\nHost: h\r\n\r\n", "HEAD", "/", "", "h", 1, 5},
      {"GET http://Abs.Example:81/p%41?q HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "/pA", "q", "Abs.Example:81", 1, 1},
      {"GET http://user@abs.example HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "", "", "abs.example", 1, 1},
      {"GET http:///p HTTP/1.1\r\nHost: fallback\r\n\r\n", "GET", "/p", "", "fallback", 1, 1},
      // Escapes in the authority or the query only, and in all three.
      {"GET http://u%41@h.example/p HTTP/1.1\r\nHost: o\r\n\r\n", "GET", "/p", "", "h.example", 1, 1},
      {"GET /p?%zz HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/p", "%zz", "h", 1, 1},
      {"GET http://u%41@h.example/%41?%41 HTTP/1.1\r\nHost: o\r\n\r\n", "GET", "/A", "%41", "h.example", 1, 1},
      {"CONNECT h.example:443 HTTP/1.1\r\nHost: other\r\n\r\n", "CONNECT", "", "", "h.example:443", 1, 1},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "", "h", 1, 1},
      {"PRI * HTTP/2.0\r\n\r\n", "PRI", "*", "", "", 2, 0},
      {"GET / HTTP/1.1\r\nHost:   h  \r\n\r\n", "GET", "/", "", "h", 1, 1},
      {"GET / HTTP/1.1\r\nHost: h\r\n \r\n\r\n", "GET", "/", "", "h", 1, 1},  // an empty continuation
  };
  for (const Case& c : cases) {
    RequestHead out;
    ASSERT_EQ(parseRequestHead(c.head, out), HeadError::none) << c.head;
    EXPECT_EQ(out.method, c.method) << c.head;
    EXPECT_EQ(out.path, c.path) << c.head;
    EXPECT_EQ(out.rawQuery, c.rawQuery) << c.head;
    EXPECT_EQ(out.host, c.host) << c.head;
    EXPECT_EQ(out.versionMajor, c.major) << c.head;
    EXPECT_EQ(out.versionMinor, c.minor) << c.head;
    EXPECT_FALSE(out.headers.has("Host")) << c.head;
    // The expected flag is derived from the method column, so the HTTP/2.0 row must set it and the
    // remaining rows must leave it false.
    EXPECT_EQ(out.isPri, c.method == "PRI") << c.head;
  }
}

// Checks how the body will be framed and which framing fields survive in the list. Chunked wins
// over a length in either field order and reports length 0; on 1.0 Transfer-Encoding is ignored
// and the length decides.
TEST(ParseRequestHead, BodyKindAndLength) {
  struct Case {
    // Owns its text, unlike the views in the other tables: some rows are concatenated at run time,
    // and a view of such a temporary would dangle once the row was initialised.
    std::string head;
    BodyKind kind;
    std::uint64_t length;
    // How many such fields remain in `out.headers`, not how many were sent. Equal Content-Length
    // fields collapse to one, chunked removes Content-Length, and a 1.0 request loses
    // Transfer-Encoding. A length of zero keeps its field although the body kind is none.
    std::size_t contentLengthFields, transferEncodingFields;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\n\r\n", BodyKind::none, 0, 0, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", BodyKind::none, 0, 1, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", BodyKind::length, 5, 1, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\n\r\n", BodyKind::length, 7, 1, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", BodyKind::length, 5, 1, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n", BodyKind::length,
       9223372036854775807u, 1, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", BodyKind::chunked, 0,
       0, 1},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: Chunked\r\n\r\n", BodyKind::chunked, 0,
       0, 1},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", BodyKind::length, 5, 1, 0},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", BodyKind::none, 0, 0, 0},
      // Leading zeros make a value of any length; equal duplicates of it once
      // overflowed a fixed buffer.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::string(200, '0') + "5\r\nContent-Length: " +
           std::string(200, '0') + "5\r\n\r\n",
       BodyKind::length, 5, 1, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::string(40, '0') + "5\r\ncontent-length:  " +
           std::string(40, '0') + "5\r\nContent-Length: " + std::string(40, '0') + "5\r\n\r\n",
       BodyKind::length, 5, 1, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::string(100000, '0') + "\r\nContent-Length: " +
           std::string(100000, '0') + "\r\n\r\n",
       BodyKind::none, 0, 1, 0},
  };
  for (const Case& c : cases) {
    RequestHead out;
    // The label is cut to 120 characters because the largest head here has more than 200000 bytes.
    ASSERT_EQ(parseRequestHead(c.head, out), HeadError::none) << c.head.substr(0, 120);
    EXPECT_EQ(out.bodyKind, c.kind) << c.head;
    EXPECT_EQ(out.contentLength, c.length) << c.head;
    EXPECT_EQ(out.headers.count("Content-Length"), c.contentLengthFields) << c.head;
    EXPECT_EQ(out.headers.count("Transfer-Encoding"), c.transferEncodingFields) << c.head;
  }
}

TEST(ParseRequestHead, FieldValues) {
  RequestHead out;
  ASSERT_EQ(parseRequestHead("GET / HTTP/1.1\r\n"
                             "Host: h\r\n"
                             "X-Fold: a  \r\n"
                             "   b\r\n"
                             "\tc \r\n"
                             "x-trim: \t v w \t\r\n"
                             "X-Empty:\r\n"
                             "X-Dup: 1\r\n"
                             "x-dup: 2\r\n"
                             "Content-Length: 3\r\n"
                             "Content-Length: 3\r\n"
                             "\r\n",
                             out),
            HeadError::none);
  // Folded lines are trimmed and joined by one space each, so the two blanks after "a" and the
  // three before "b" shrink to a single one.
  EXPECT_EQ(out.headers.value("x-fold"), "a b c");
  EXPECT_EQ(out.headers.value("X-TRIM"), "v w");
  EXPECT_TRUE(out.headers.has("X-Empty"));
  EXPECT_EQ(out.headers.count("X-Dup"), 2u);
  // Ordinary duplicates stay separate fields under a name matched without regard to case, and
  // value() gives the first of them.
  EXPECT_EQ(out.headers.value("X-Dup"), "1");
  EXPECT_EQ(out.headers.value("Content-Length"), "3");
  // X-Fold, x-trim, X-Empty, the two X-Dup fields and one Content-Length make six; Host has been
  // taken out and the equal lengths merged.
  EXPECT_EQ(out.headers.size(), 6u);
}

// Parses twice into the same object without clearing it in between, as a kept-alive connection
// might. The first head has an escaped path, a body length, and Connection and Expect fields, none
// of which the second has, so a member the parser failed to reset would show up below.
TEST(ParseRequestHead, ReusedHeadForgetsThePreviousRequest) {
  RequestHead out;
  ASSERT_EQ(parseRequestHead("POST /a%20b HTTP/1.0\r\nConnection: close\r\nExpect: x\r\nContent-Length: 4\r\n"
                             "Host: h\r\n\r\n",
                             out),
            HeadError::none);
  ASSERT_EQ(parseRequestHead("GET /c HTTP/1.1\r\nHost: h2\r\n\r\n", out), HeadError::none);
  EXPECT_EQ(out.path, "/c");
  EXPECT_EQ(out.host, "h2");
  EXPECT_EQ(out.versionMinor, 1);
  EXPECT_EQ(out.bodyKind, BodyKind::none);
  EXPECT_EQ(out.contentLength, 0u);
  // The second request's one field is Host, which is not kept in the list, so any entry here would
  // be left from the first request.
  EXPECT_EQ(out.headers.size(), 0u);
  EXPECT_FALSE(out.connectionClose || out.expectUnsupported);
}

// List members are compared whole and without regard to case: "Upgrade, CLOSE" counts as close but
// "closed" does not. A token is also found in a later field of the same name, as the row with two
// Connection lines shows.
TEST(ParseRequestHead, ConnectionAndExpect) {
  struct Case {
    std::string_view head;
    // The first two flags report tokens, not a decision: a plain 1.1 request has both false, so
    // the version must be considered as well. expectContinue needs HTTP/1.1, a non-empty body and
    // 100-continue somewhere in the list, even after an unknown member. expectUnsupported is for a
    // value that is not blank and lacks 100-continue.
    bool close, keepAlive, expectContinue, expectUnsupported;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true, false, false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, CLOSE\r\n\r\n", true, false, false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n", false, false, false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, true, false, false},
      {"GET / HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive , y\r\n\r\n", false, true, false, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false, false, true, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nExpect: x, 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n", false, false,
       true, false},
      // 100-continue without a body, or on 1.0, needs no interim reply and is not refused
      {"PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", false, false, false, false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false, false, false, false},
      {"PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false, false, false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", false, false, false, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect:  \r\n\r\n", false, false, false, false},
  };
  for (const Case& c : cases) {
    RequestHead out;
    ASSERT_EQ(parseRequestHead(c.head, out), HeadError::none) << c.head;
    EXPECT_EQ(out.connectionClose, c.close) << c.head;
    EXPECT_EQ(out.connectionKeepAlive, c.keepAlive) << c.head;
    EXPECT_EQ(out.expectContinue, c.expectContinue) << c.head;
    EXPECT_EQ(out.expectUnsupported, c.expectUnsupported) << c.head;
  }
}

// ---------------------------------------------------------------------------
// Fixed replies

TEST(HeadReplies, ExactBytes) {
  // Shared by all replies, including the empty line that ends their head. There is no
  // Content-Length, so the client recognises the end of the body by the connection closing.
  constexpr std::string_view fields = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string_view reply;
    // The status line carries its own CR LF, while the body has no line end. The body repeats the
    // status text except for the 501 reply, which names the cause instead.
    std::string_view statusLine, body;
  };
  const Case cases[] = {
      {headTooLargeReply(), "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
      {headErrorReply(HeadError::badRequest), "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {headErrorReply(HeadError::unsupportedTransferEncoding), "HTTP/1.1 501 Not Implemented\r\n",
       "Unsupported transfer encoding"},
      {headErrorReply(HeadError::versionNotSupported),
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {headErrorReply(HeadError::missingHost), "HTTP/1.1 400 Bad Request: missing required Host header\r\n",
       "400 Bad Request: missing required Host header"},
      {headErrorReply(HeadError::malformedHost), "HTTP/1.1 400 Bad Request: malformed Host header\r\n",
       "400 Bad Request: malformed Host header"},
      {headErrorReply(HeadError::invalidHeaderName), "HTTP/1.1 400 Bad Request: invalid header name\r\n",
       "400 Bad Request: invalid header name"},
  };
  // Joins the three parts in wire order and compares the whole reply. They are converted to
  // std::string first because two views cannot be joined with +.
  for (const Case& c : cases) EXPECT_EQ(c.reply, std::string(c.statusLine) + std::string(fields) + std::string(c.body));
  // An accepted head has no error reply, and the empty view says so.
  EXPECT_TRUE(headErrorReply(HeadError::none).empty());
}

// ---------------------------------------------------------------------------
// percentDecode

TEST(PercentDecode, DecodesOrRefuses) {
  struct Case {
    std::string_view in;
    bool ok;
    // Ignored in the refused rows. The "%00" row needs the sv suffix, since a plain "\0" literal
    // would become an empty view.
    std::string_view out;
  };
  const Case cases[] = {
      {"/plain", true, "/plain"}, {"/a%20b", true, "/a b"}, {"%2f%2F", true, "//"}, {"%00", true, "\0"sv},
      {"%c3%A9", true, "\xc3\xa9"}, {"+", true, "+"},   {"%", false, ""},        {"%4", false, ""},
      {"%4g", false, ""},          {"a%%41", false, ""},
  };
  for (const Case& c : cases) {
    // Starts with old text so that a decoder which appended to the output instead of replacing it
    // would fail.
    std::string out = "left over";
    EXPECT_EQ(percentDecode(c.in, out), c.ok) << c.in;
    // After a refusal the contents of `out` are left open: "a%%41", for one, fails at its first
    // '%', when "a" may or may not have been written.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// ---------------------------------------------------------------------------
// ChunkedDecoder

struct Decoded {
  ChunkedDecoder::Status last;
  std::string body;
  std::size_t consumed = 0;  // bytes of the input used up
};

// Feeds `input` in slices of `slice` bytes, as a connection would: bytes the
// decoder consumed are dropped, the rest stays in front of the next slice.
Decoded decode(std::string_view input, std::size_t slice) {
  // `slice` must be at least 1. With 0 nothing would ever be added to `pending`, and the loop
  // would not end on an unfinished input.
  ChunkedDecoder d;
  Decoded r{ChunkedDecoder::Status::needMore, {}, 0};
  std::string pending;
  std::size_t fed = 0;
  for (;;) {
    std::size_t used = 0;
    std::string_view out;
    // The first call sees an empty buffer, so the decoder must answer that with needMore rather
    // than an error.
    r.last = d.next(pending, used, out);
    // The body is copied before the erase below, because `out` may point into `pending` and
    // erasing moves the bytes there.
    r.body.append(out);
    pending.erase(0, used);
    r.consumed += used;
    if (r.last == ChunkedDecoder::Status::done || r.last == ChunkedDecoder::Status::error) return r;
    // After a data result the loop calls the decoder again without feeding it, since `pending` may
    // still hold complete chunks. New bytes are added just when the decoder asks for them.
    if (r.last == ChunkedDecoder::Status::needMore) {
      // The input is used up in the middle of a body, so needMore becomes the final result, as for
      // "5\r\nhel".
      if (fed == input.size()) return r;
      std::string_view more = input.substr(fed, slice);
      pending.append(more);
      fed += more.size();
    }
  }
}

// The status, the body and the number of bytes consumed must not depend on how the input was cut.
// Sizes are hexadecimal in either case, at most 7fffffffffffffff, and may be followed by blanks or
// an extension. Unlike in a head, a bare LF is not accepted as a line end.
TEST(ChunkedDecoder, DecodesTheSameWhateverTheSlicing) {
  using S = ChunkedDecoder::Status;
  struct Case {
    // Some rows refer to the local strings declared below, which therefore have to stay declared
    // before the table.
    std::string_view input;
    S last;
    std::string_view body;
    // On success this stops after the final empty line, so a following "GET /" is left for the
    // next request. On an error it includes the offending byte: for "5\r\nhelloX" that is 3 + 5 +
    // 1 = 9.
    std::size_t consumed;
  };
  // This and longTrailer exceed the line limit with text the decoder throws away. Byte 4097 of a
  // line is the one refused, and the count starts afresh with each line, hence 3 + 4097 for the
  // trailer after its "0\r\n".
  const std::string longExtension = "1;" + std::string(5000, 'x') + "\r\na\r\n0\r\n\r\n";
  const std::string longTrailer = "0\r\nX: " + std::string(5000, 'x') + "\r\n\r\n";
  // Leading zeros make a size line of any length; it is held to the line limit.
  const std::string zeroPadded = std::string(4000, '0') + "5\r\nhello\r\n0\r\n\r\n";
  // With 4001 digits zeroPadded stays below the limit and decodes normally; with 5001 digits this
  // one fails at byte 4097, although both spell the size 5.
  const std::string overPadded = std::string(5000, '0') + "5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", S::done, "hello", 15},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET /", S::done, "hello world", 26},
      {"A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", S::done, "01234567890123456789", 35},
      {"0005\r\nhello\r\n000\r\n\r\n", S::done, "hello", 20},
      {"5;name=value;x\r\nhello\r\n0;last\r\n\r\n", S::done, "hello", 33},
      {"5 \t;x\r\nhello\r\n0  \r\n\r\n", S::done, "hello", 21},
      {"0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", S::done, "", 25},
      {"7fffffffffffffff\r\nab", S::needMore, "ab", 20},
      {"5\r\nhel", S::needMore, "hel", 6},
      {"", S::needMore, "", 0},
      {"\r\n", S::error, "", 1},                  // no size
      {";x\r\n", S::error, "", 1},
      {"g\r\n", S::error, "", 1},
      {"5x\r\n", S::error, "", 2},
      {"5 5\r\nhello", S::error, "", 3},
      {"-5\r\n", S::error, "", 1},
      {"8000000000000000\r\n", S::error, "", 16},  // above the largest signed 64-bit size
      {"5\nhello\r\n", S::error, "", 2},          // bare LF after the size
      {"5\r\r\nhello\r\n", S::error, "", 3},
      {"5;x\nhello\r\n", S::error, "", 4},
      {"5\r\nhelloX\r\n0\r\n\r\n", S::error, "hello", 9},
      {"5\r\nhello\n0\r\n\r\n", S::error, "hello", 9},
      {"0\r\nX: 1\n\r\n", S::error, "", 8},
      {"0\r\n\n", S::error, "", 4},
      {"0\r\n\r\r\n", S::error, "", 5},
      {longExtension, S::error, "", 4097},
      {longTrailer, S::error, "", 3 + 4097},
      {zeroPadded, S::done, "hello", zeroPadded.size()},
      {overPadded, S::error, "", 4097},
  };
  for (const Case& c : cases) {
    // The first slice size delivers the input in one piece, and the + 1 keeps it above zero for
    // the empty input. The small sizes split CR LF pairs, size digits and chunk data at different
    // places.
    for (std::size_t slice : {c.input.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      Decoded r = decode(c.input, slice);
      std::string_view label = c.input.substr(0, 40);
      EXPECT_EQ(r.last, c.last) << label << " slice " << slice;
      EXPECT_EQ(r.body, c.body) << label << " slice " << slice;
      EXPECT_EQ(r.consumed, c.consumed) << label << " slice " << slice;
    }
  }
}

// Done and error are both final: later input is neither consumed nor interpreted until reset(), so
// bytes that follow a body cannot be mistaken for another chunk.
TEST(ChunkedDecoder, StaysDoneOrFailedUntilReset) {
  using S = ChunkedDecoder::Status;
  ChunkedDecoder d;
  std::size_t used = 0;
  std::string_view out;
  ASSERT_EQ(d.next("0\r\n\r\n", used, out), S::done);
  EXPECT_EQ(d.next("1\r\nx\r\n", used, out), S::done);
  // `used` is not cleared between the calls, so the decoder itself has to store the zero.
  EXPECT_EQ(used, 0u);
  d.reset();
  ASSERT_EQ(d.next("zz", used, out), S::error);
  EXPECT_EQ(d.next("1\r\nx\r\n", used, out), S::error);
  EXPECT_EQ(used, 0u);
  d.reset();
  // Chunk data is handed out as soon as it arrives, before the CR LF that closes the chunk. It
  // also shows that reset() leaves nothing of the earlier failure behind.
  ASSERT_EQ(d.next("1\r\nx", used, out), S::data);
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace onesite::http

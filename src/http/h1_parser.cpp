#include "http/h1_parser.hpp"

#include <array>
#include <cstring>
#include <limits>

namespace onesite::http {

namespace {

// Byte classes, so that every check on the hot path is one table lookup.
enum : std::uint8_t {
  kToken = 1,      // tchar: methods and field names
  kHostField = 2,  // allowed in a Host field value
  kScheme = 4,     // letters, digits, "+", "-", "." after a scheme's first letter
  kRegName = 8,    // unreserved and sub-delims: a host or userinfo in a target's authority
  kCtl = 16,       // control bytes, refused in targets and field values (HTAB aside)
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> t{};
  auto mark = [&t](std::string_view chars, std::uint8_t cls) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= cls;
  };
  for (int c = 0; c < 256; ++c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) t[c] |= kToken | kHostField | kScheme | kRegName;
    if (c < 0x20 || c == 0x7f) t[c] |= kCtl;
  }
  mark("!#$%&'*+-.^_`|~", kToken);
  mark("!$%&'()*+,-.:;=[]_~", kHostField);
  mark("+-.", kScheme);
  mark("-._~!$&'()*+,;=", kRegName);
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = makeClasses();

inline bool is(char c, std::uint8_t cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allOf(std::string_view s, std::uint8_t cls) {
  for (char c : s)
    if (!is(c, cls)) return false;
  return true;
}

// Whether a field value holds a control byte other than HTAB. Eight bytes
// are tested at a time for one below 0x20 or equal to 0x7f; only a word
// with one (most often a tab) is looked at byte by byte.
bool hasControl(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  auto control = [](char c) { return is(c, kCtl) && c != '\t'; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const std::uint64_t del = x ^ (kOnes * 0x7f);
    if ((((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del)) & kHigh) {
      for (std::size_t j = i; j < i + 8; ++j)
        if (control(s[j])) return true;
    }
  }
  for (; i < s.size(); ++i)
    if (control(s[i])) return true;
  return false;
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts the next line off `rest`, without its LF and the CR before it. False
// when no line end is left: the head stopped inside a line.
bool nextLine(std::string_view& rest, std::string_view& line) {
  const void* lf = std::memchr(rest.data(), '\n', rest.size());
  if (lf == nullptr) return false;
  std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data());
  line = rest.substr(0, n);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(n + 1);
  return true;
}

// True when the comma-separated list holds `token` as one of its elements.
bool listHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (equalsIgnoreCase(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// userinfo "@" host [":" port] of an absolute or authority-form target. The
// host handed on is host[:port] without the userinfo, as received.
bool parseAuthority(std::string_view authority, std::string_view& host) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo)
      if (!is(c, kRegName) && c != ':' && c != '%' && c != '@') return false;
    if (!validEscapes(userinfo)) return false;
    authority.remove_prefix(at + 1);
  }
  host = authority;
  std::string_view name = authority;
  std::string_view port;
  if (!name.empty() && name.front() == '[') {
    std::size_t close = name.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = name.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    name = name.substr(1, close - 1);
    // An IP literal: hexadecimal groups, dots of an embedded IPv4 address and
    // an escaped zone identifier.
    for (char c : name)
      if (!is(c, kRegName) && c != ':' && c != '%') return false;
  } else {
    std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
    }
    // Bytes above 0x7f pass: a raw internationalised name reaches the host
    // gate, which refuses what it does not know.
    for (char c : name)
      if (!is(c, kRegName) && c != '%' && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return allDigits(port) && validEscapes(name);
}

struct TargetParts {
  std::string_view path;       // raw, still escaped
  std::string_view rawQuery;
  std::string_view authority;  // host[:port], empty when the target has none
  bool decodePath = true;      // false for "*" and rootless (opaque) targets
  bool escaped = false;        // a "%" before the query, in the path or the authority
};

// "*", an absolute path, an absolute URI, or (with CONNECT) an authority.
// One pass over the target refuses control bytes and spaces and notes where
// its query starts and whether an escape comes before that, so that a
// plain target is not searched again for either.
bool parseTarget(std::string_view method, std::string_view target, TargetParts& parts) {
  if (target.empty()) return false;
  std::size_t query = std::string_view::npos;
  bool escaped = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (is(c, kCtl) || c == ' ') return false;
    if (c == '?' && query == std::string_view::npos) query = i;
    if (c == '%' && query == std::string_view::npos) escaped = true;
  }
  parts.escaped = escaped;
  if (target == "*") {
    parts.path = target;
    parts.decodePath = false;
    return true;
  }
  std::string_view rest = target;
  bool authorityForm = false;
  bool hasScheme = false;
  if (rest.front() != '/') {
    if (method == "CONNECT") {
      authorityForm = true;
    } else {
      char first = rest.front();
      if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
      std::size_t i = 1;
      while (i < rest.size() && is(rest[i], kScheme)) ++i;
      if (i == rest.size() || rest[i] != ':') return false;
      rest.remove_prefix(i + 1);
      hasScheme = true;
    }
  }
  // No "?" lies in a scheme, so the target's first one is the rest's.
  if (query != std::string_view::npos) {
    const std::size_t q = query - (target.size() - rest.size());
    parts.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (authorityForm || (hasScheme && rest.starts_with("//"))) {
    if (!authorityForm) rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (!parseAuthority(rest.substr(0, slash), parts.authority)) return false;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (hasScheme && !rest.starts_with("/")) {
    // A rootless absolute URI such as "urn:x" has no path a file could lie at.
    parts.path = {};
    parts.decodePath = false;
    return true;
  }
  parts.path = rest;
  return true;
}

// Name classes that the parser acts on, recognised while the fields are read.
enum class Known : std::uint8_t { other, host, contentLength, transferEncoding, connection, expect };

Known classify(std::string_view name) {
  switch (name.size()) {
    case 4: return equalsIgnoreCase(name, "host") ? Known::host : Known::other;
    case 6: return equalsIgnoreCase(name, "expect") ? Known::expect : Known::other;
    case 10: return equalsIgnoreCase(name, "connection") ? Known::connection : Known::other;
    case 14: return equalsIgnoreCase(name, "content-length") ? Known::contentLength : Known::other;
    case 17: return equalsIgnoreCase(name, "transfer-encoding") ? Known::transferEncoding : Known::other;
    default: return Known::other;
  }
}

// A non-empty run of decimal digits no greater than the largest signed
// 64-bit number.
bool parseContentLength(std::string_view s, std::uint64_t& n) {
  if (s.empty()) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return false;
    n = n * 10 + d;
  }
  return true;
}

void resetHead(RequestHead& out) {
  out.method = out.target = out.path = out.rawQuery = out.host = {};
  out.versionMajor = 1;
  out.versionMinor = 1;
  out.headers.clear();
  out.bodyKind = BodyKind::none;
  out.contentLength = 0;
  out.isPri = false;
  out.connectionClose = false;
  out.connectionKeepAlive = false;
  out.expectContinue = false;
  out.expectUnsupported = false;
  out.pathStorage.clear();
}

}  // namespace

std::size_t findHeadEnd(std::string_view buf, std::size_t from) {
  std::size_t i = from > 3 ? from - 3 : 0;
  while (i < buf.size()) {
    const void* hit = std::memchr(buf.data() + i, '\n', buf.size() - i);
    if (hit == nullptr) break;
    auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
    // The line this LF ends is empty when it starts at the LF itself or at a
    // CR right before it.
    std::size_t start = lf;
    if (start > 0 && buf[start - 1] == '\r') --start;
    if (start == 0 || buf[start - 1] == '\n') return lf + 1;
    i = lf + 1;
  }
  return std::string_view::npos;
}

HeadError parseRequestHead(std::string_view head, RequestHead& out) {
  resetHead(out);
  std::string_view rest = head;
  std::string_view line;

  // Request line: method, target and version, split at the first two
  // spaces. The method is a run of token bytes that a space ends, and the
  // version the line's last eight bytes after a space; the target between
  // them holds no space (parseTarget), so that space is the second one.
  if (!nextLine(rest, line)) return HeadError::badRequest;
  std::size_t sp1 = 0;
  while (sp1 < line.size() && is(line[sp1], kToken)) ++sp1;
  if (sp1 == 0 || sp1 == line.size() || line[sp1] != ' ') return HeadError::badRequest;
  if (line.size() < sp1 + 10) return HeadError::badRequest;
  const std::size_t sp2 = line.size() - 9;
  if (line[sp2] != ' ') return HeadError::badRequest;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' || version[5] > '9' ||
      version[7] < '0' || version[7] > '9')
    return HeadError::badRequest;
  TargetParts parts;
  if (!parseTarget(method, target, parts)) return HeadError::badRequest;
  out.method = method;
  out.target = target;
  out.rawQuery = parts.rawQuery;
  out.versionMajor = version[5] - '0';
  out.versionMinor = version[7] - '0';
  out.path = parts.path;
  if (parts.decodePath && parts.escaped && parts.path.find('%') != std::string_view::npos) {
    if (!percentDecode(parts.path, out.pathStorage)) return HeadError::badRequest;
    out.path = out.pathStorage;
  }

  // Header section. What later steps need is noted as each field goes by, so
  // that no lookup walks the fields again.
  std::size_t fieldCount = 0;
  std::size_t hostCount = 0, clCount = 0, teCount = 0;
  std::size_t firstCl = 0, firstTe = 0;
  std::string_view hostValue;  // points into `head` unless the Host field was folded
  bool hostFolded = false;
  bool clDiffer = false;
  bool nameWithSpace = false;
  bool expectSeen = false, expect100 = false, expectNonEmpty = false;
  // Folded values are joined here; obs-fold is rare enough that one buffer
  // per thread serves every connection.
  thread_local std::string folded;

  // Fields stay where they lie in the head; the map records each line once,
  // in room that a pooled exchange's map keeps from request to request.
  out.headers.setSource(head);
  if (!nextLine(rest, line)) return HeadError::badRequest;
  while (!line.empty()) {
    // Continuation lines are taken up with their field below, so a blank here
    // can only start the header section.
    if (isBlank(line.front())) return HeadError::badRequest;
    // The name runs up to the first colon, checked on the way to it.
    std::size_t colon = 0;
    for (; colon < line.size(); ++colon) {
      const char c = line[colon];
      if (is(c, kToken)) continue;
      if (c == ':') break;
      // A space in a name, before the colon too, is refused only after the
      // whole head has been read, behind the Host checks.
      if (c != ' ') return HeadError::badRequest;
      nameWithSpace = true;
    }
    if (colon == line.size() || colon == 0) return HeadError::badRequest;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));

    if (!nextLine(rest, line)) return HeadError::badRequest;
    bool isFolded = !line.empty() && isBlank(line.front());
    if (isFolded) {
      folded.assign(value);
      do {
        folded += ' ';
        folded += trimBlanks(line);
        if (!nextLine(rest, line)) return HeadError::badRequest;
      } while (!line.empty() && isBlank(line.front()));
      value = trimBlanks(folded);
    }
    if (hasControl(value)) return HeadError::badRequest;

    // The map leaves Host out; only a folded one, whose joined value has no
    // other place to stay, goes in until the checks below are done with it.
    bool keep = true;
    switch (classify(name)) {
      case Known::host:
        if (hostCount++ == 0) {
          hostValue = value;
          hostFolded = isFolded;
        }
        keep = isFolded;
        break;
      case Known::contentLength:
        if (clCount++ == 0)
          firstCl = out.headers.size();
        else if (value != out.headers.valueAt(firstCl))
          clDiffer = true;
        break;
      case Known::transferEncoding:
        if (teCount++ == 0) firstTe = out.headers.size();
        break;
      case Known::connection:
        if (listHasToken(value, "close")) out.connectionClose = true;
        if (listHasToken(value, "keep-alive")) out.connectionKeepAlive = true;
        break;
      case Known::expect:
        if (!expectSeen) {
          expectSeen = true;
          expect100 = listHasToken(value, "100-continue");
          expectNonEmpty = !value.empty();
        }
        break;
      case Known::other:
        break;
    }
    if (isFolded) out.headers.add(name, value);
    else if (keep) out.headers.addLine(name);
    ++fieldCount;
  }

  // Body framing. A refused transfer coding is answered before the other
  // field errors.
  bool chunked = false;
  if (teCount > 0 && out.atLeast11()) {
    if (teCount != 1 || !equalsIgnoreCase(out.headers.valueAt(firstTe), "chunked"))
      return HeadError::unsupportedTransferEncoding;
    chunked = true;
  }
  if (hostCount > 1) return HeadError::badRequest;
  std::uint64_t length = 0;
  if (clCount > 0) {
    // Equal duplicates pass; the length is checked even when chunked coding
    // overrides it, so that a broken value never slips through.
    if (clDiffer || !parseContentLength(out.headers.valueAt(firstCl), length)) return HeadError::badRequest;
  }

  // Only now change the fields: the positions noted above are used up.
  if (teCount > 0 && !out.atLeast11()) out.headers.remove("Transfer-Encoding");
  if (chunked) {
    out.headers.remove("Content-Length");
    out.bodyKind = BodyKind::chunked;
  } else if (clCount > 0) {
    // Equal duplicates collapse into one field; the map takes a value that
    // views its own storage without copying it anywhere.
    if (clCount > 1) out.headers.set("Content-Length", out.headers.valueAt(firstCl));
    if (length > 0) {
      out.bodyKind = BodyKind::length;
      out.contentLength = length;
    }
  }
  if (hostFolded) hostValue = out.headers.value("Host");

  // Checks that follow a complete head, in their fixed order.
  // The major version digit settles it for every ordinary request.
  out.isPri = out.versionMajor == 2 && method == "PRI" && target == "*" && version == "HTTP/2.0";
  if (out.versionMajor != 1 && !out.isPri) return HeadError::versionNotSupported;
  if (out.atLeast11() && hostCount == 0 && method != "CONNECT" && !(out.isPri && fieldCount == 0))
    return HeadError::missingHost;
  if (hostCount == 1 && !allOf(hostValue, kHostField)) return HeadError::malformedHost;
  if (nameWithSpace) return HeadError::invalidHeaderName;

  // The target's authority wins over the Host field; an empty authority
  // ("http:///x") is none.
  out.host = !parts.authority.empty() ? parts.authority : hostValue;
  if (hostFolded) out.headers.remove("Host");

  // "100-continue" without a body, or from a 1.0 client, simply needs no
  // interim response; only other expectations are refused.
  out.expectContinue = expect100 && out.atLeast11() && out.bodyKind != BodyKind::none;
  out.expectUnsupported = !expect100 && expectNonEmpty;
  return HeadError::none;
}

#define ONESITE_REPLY_FIELDS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define ONESITE_REPLY(status) "HTTP/1.1 " status ONESITE_REPLY_FIELDS status

std::string_view headErrorReply(HeadError e) {
  switch (e) {
    case HeadError::none:
      return {};
    case HeadError::badRequest:
      return ONESITE_REPLY("400 Bad Request");
    case HeadError::unsupportedTransferEncoding:
      return "HTTP/1.1 501 Not Implemented" ONESITE_REPLY_FIELDS "Unsupported transfer encoding";
    case HeadError::versionNotSupported:
      return ONESITE_REPLY("505 HTTP Version Not Supported: unsupported protocol version");
    case HeadError::missingHost:
      return ONESITE_REPLY("400 Bad Request: missing required Host header");
    case HeadError::malformedHost:
      return ONESITE_REPLY("400 Bad Request: malformed Host header");
    case HeadError::invalidHeaderName:
      return ONESITE_REPLY("400 Bad Request: invalid header name");
  }
  return ONESITE_REPLY("400 Bad Request");
}

std::string_view headTooLargeReply() { return ONESITE_REPLY("431 Request Header Fields Too Large"); }

#undef ONESITE_REPLY
#undef ONESITE_REPLY_FIELDS

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out.push_back(c);
  }
  return true;
}

// Chunked bodies. Every line of the framing must end in CR LF: a peer that
// took a bare LF for a line end would see other chunk boundaries than we do,
// and a body two parties read differently is how requests get smuggled.
namespace {
// Longest chunk-size line (extensions included) or trailer line.
constexpr std::size_t kMaxChunkLine = 4096;
// The trailer section gets the same allowance as a request head.
constexpr std::size_t kMaxTrailerBytes = kMaxHeadBytes;
constexpr std::uint64_t kMaxChunkSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}  // namespace

void ChunkedDecoder::reset() {
  state_ = State::sizeStart;
  remaining_ = 0;
  lineLength_ = 0;
  trailerBytes_ = 0;
}

bool ChunkedDecoder::step(char c) {
  switch (state_) {
    case State::sizeStart: {
      int v = hexValue(c);
      if (v < 0) return false;  // no size at all, or a line of its own
      remaining_ = static_cast<std::uint64_t>(v);
      lineLength_ = 1;
      state_ = State::size;
      return true;
    }
    case State::size: {
      int v = hexValue(c);
      if (v >= 0) {
        if (remaining_ > (kMaxChunkSize >> 4)) return false;
        remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(v);
      } else if (isBlank(c)) {
        state_ = State::sizeBlank;
      } else if (c == ';') {
        state_ = State::extension;
      } else if (c == '\r') {
        state_ = State::sizeLF;
      } else {
        return false;
      }
      break;
    }
    case State::sizeBlank:
      if (c == ';') {
        state_ = State::extension;
      } else if (c == '\r') {
        state_ = State::sizeLF;
      } else if (!isBlank(c)) {
        return false;
      }
      break;
    case State::extension:
      // Extensions are ignored, whatever they say.
      if (c == '\r') state_ = State::sizeLF;
      else if (c == '\n') return false;
      break;
    case State::sizeLF:
      if (c != '\n') return false;
      state_ = remaining_ > 0 ? State::data : State::trailerStart;
      lineLength_ = 0;
      return true;
    case State::dataCR:
      if (c != '\r') return false;
      state_ = State::dataLF;
      return true;
    case State::dataLF:
      if (c != '\n') return false;
      state_ = State::sizeStart;
      return true;
    case State::trailerStart:
      if (c == '\n') return false;
      state_ = c == '\r' ? State::endLF : State::trailerLine;
      lineLength_ = 0;
      break;
    case State::trailerLine:
      if (c == '\n') return false;
      if (c == '\r') state_ = State::trailerLF;
      break;
    case State::trailerLF:
      if (c != '\n') return false;
      state_ = State::trailerStart;
      break;
    case State::endLF:
      if (c != '\n') return false;
      state_ = State::done;
      return true;
    case State::data:
    case State::done:
    case State::failed:
      return false;
  }
  if (++lineLength_ > kMaxChunkLine) return false;
  if (state_ >= State::trailerStart && ++trailerBytes_ > kMaxTrailerBytes) return false;
  return true;
}

ChunkedDecoder::Status ChunkedDecoder::next(std::string_view in, std::size_t& consumed, std::string_view& out) {
  out = {};
  std::size_t i = 0;
  for (;;) {
    switch (state_) {
      case State::done:
        consumed = i;
        return Status::done;
      case State::failed:
        consumed = i;
        return Status::error;
      case State::data: {
        if (i == in.size()) break;
        std::size_t n = in.size() - i;
        if (remaining_ < n) n = static_cast<std::size_t>(remaining_);
        out = in.substr(i, n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::dataCR;
        consumed = i + n;
        return Status::data;
      }
      default:
        break;
    }
    if (i == in.size()) {
      consumed = i;
      return Status::needMore;
    }
    if (!step(in[i++])) {
      state_ = State::failed;
      consumed = i;
      return Status::error;
    }
  }
}

}  // namespace onesite::http

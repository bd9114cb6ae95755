// Request heads and chunked bodies from arbitrary bytes. Besides memory
// errors, it traps when the parsers disagree with themselves: a resumed head
// scan against a whole one, a reused RequestHead against a fresh one, and a
// chunked body fed a byte at a time against the same body fed at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/h1_parser.hpp"

namespace {

using namespace onesite::http;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

struct Decoded {
  ChunkedDecoder::Status last = ChunkedDecoder::Status::needMore;
  std::string body;
  std::size_t consumed = 0;
};

Decoded decode(std::string_view input, std::size_t slice) {
  ChunkedDecoder d;
  Decoded r;
  std::string pending;
  std::size_t fed = 0;
  for (;;) {
    std::size_t used = 0;
    std::string_view out;
    r.last = d.next(pending, used, out);
    check(used <= pending.size());
    check(inside(out, pending));
    r.body.append(out);
    pending.erase(0, used);
    r.consumed += used;
    if (r.last == ChunkedDecoder::Status::done || r.last == ChunkedDecoder::Status::error) return r;
    if (r.last == ChunkedDecoder::Status::needMore) {
      check(pending.empty());
      if (fed == input.size()) return r;
      std::string_view more = input.substr(fed, slice);
      pending.append(more);
      fed += more.size();
    }
  }
}

RequestHead reused;  // kept across inputs, as a connection keeps its own

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::size_t end = findHeadEnd(in);
  check(end == std::string_view::npos || (end > 0 && end <= in.size() && in[end - 1] == '\n'));
  // Resuming over growing prefixes finds the same end.
  std::size_t step = size > 0 ? data[0] % 7 + 1 : 1;
  std::size_t resumed = std::string_view::npos, scanned = 0;
  for (std::size_t len = step; resumed == std::string_view::npos; len += step) {
    std::string_view prefix = in.substr(0, len);
    resumed = findHeadEnd(prefix, scanned);
    scanned = prefix.size();
    if (len >= in.size()) break;
  }
  check(resumed == end);

  std::string_view head = end == std::string_view::npos ? in : in.substr(0, end);
  RequestHead fresh;
  HeadError e = parseRequestHead(head, fresh);
  check(parseRequestHead(head, reused) == e);
  check((e == HeadError::none) == headErrorReply(e).empty());
  if (e == HeadError::none) {
    check(inside(fresh.method, head) && inside(fresh.target, head) && inside(fresh.rawQuery, head));
    check(inside(fresh.path, head) || inside(fresh.path, fresh.pathStorage));
    check(fresh.path == reused.path && fresh.host == reused.host && fresh.headers.size() == reused.headers.size());
    check(!fresh.headers.has("Host"));
    check(fresh.bodyKind != BodyKind::length || fresh.contentLength > 0);
    check(!(fresh.expectContinue && fresh.expectUnsupported));
  }

  std::string_view body = end == std::string_view::npos ? in : in.substr(end);
  Decoded whole = decode(body, body.size() + 1);
  Decoded bytewise = decode(body, 1);
  check(whole.last == bytewise.last && whole.body == bytewise.body && whole.consumed == bytewise.consumed);
  return 0;
}

#pragma once
// The head of a response, decided once for both protocols: the status, the
// length the handler declared, whether the layer states the length itself,
// the sniffed type, and which of the handler's fields go out, in what order
// and how cleaned. Each protocol then writes the head in its own form.
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace onesite::http {

enum class Protocol : std::uint8_t { http1, http2 };

struct HeadFacts {
  Protocol protocol = Protocol::http1;
  bool final = false;   // the handler has returned: `written` is the whole body
  bool isHead = false;  // the request's method is HEAD
  std::uint64_t written = 0;     // body bytes the handler produced so far
  std::string_view firstBlock;   // the body's first bytes, for sniffing
};

struct HeadPlan {
  int status = 200;
  bool bodyAllowed = true;
  bool declared = false;        // the handler's Content-Length states `declaredLength`
  std::uint64_t declaredLength = 0;
  bool handlerFraming = false;  // HTTP/1.x: the handler set Transfer-Encoding
  bool layerLength = false;     // the layer adds "Content-Length: length"
  std::uint64_t length = 0;
  bool sniffs = false;          // the Content-Type is the layer's to sniff from the body
  std::string_view sniffed;     // the layer adds this Content-Type
};

// Plans the head of a response with `status` (0: 200) and settles the
// handler's fields it contradicts: an unreadable Content-Length goes, and in
// HTTP/1.x a status without a body loses its body fields. In HTTP/1.x the
// handler's Transfer-Encoding or Trailer leave the framing to it; HTTP/2
// never sends them, so they decide nothing there.
HeadPlan planHead(HeaderMap& h, int status, const HeadFacts& facts);

// Calls fn(name, value) for each of the handler's fields that goes out, in
// order by name, at most `limit` of them: names that are not tokens are
// left out, and in HTTP/2 the fields of a single HTTP/1 connection. The
// value is as set (appendSanitizedValue cleans it). Returns whether the
// handler set Date.
template <class Fn>
bool forEachSentField(const HeaderMap& h, Protocol protocol, std::vector<std::uint32_t>& order, std::size_t limit,
                      Fn fn);

// Calls fn(name, value) for the fields the layer adds after the handler's:
// Date (unless the handler set it), Content-Length and Content-Type.
template <class Fn>
void forEachLayerField(const HeadPlan& plan, bool handlerDate, Fn fn);

}  // namespace onesite::http

#include "http/response_head_impl.hpp"

/*
 * Settles a response's framing and content type ahead of writing the head. Fields that clash with
 * a bodiless HTTP/1.x status are dropped first, then one scan of the handler's map, combined with
 * the facts about the body, fills the plan. The map is edited in place, so its fields are to be
 * sent only after planning.
 */
#include "http/response_head.hpp"

#include <optional>
#include <string_view>

#include "base/content_sniff.hpp"
#include "http/response_rules.hpp"

namespace onesite::http {

HeadPlan planHead(HeaderMap& h, int status, const HeadFacts& facts) {
  HeadPlan p;
  p.status = status ? status : 200;
  p.bodyAllowed = bodyAllowedForStatus(p.status);
  const bool h1 = facts.protocol == Protocol::http1;
  // Runs before the scan, so a removed field cannot count as declared length or handler framing.
  if (h1 && !p.bodyAllowed) {
    h.remove("Content-Length");
    h.remove("Transfer-Encoding");
    if (p.status == 304) h.remove("Content-Type");
  }
  // The fields the plan depends on, found in one pass: the first value of
  // each, as get() would find it.
  std::optional<std::string_view> contentLength, contentEncoding;
  bool transferEncoding = false, trailer = false, contentType = false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const std::string_view name = h.nameAt(i);
    switch (name.size()) {
      case 7:
        trailer = trailer || equalsIgnoreCase(name, "Trailer");
        break;
      case 12:
        contentType = contentType || equalsIgnoreCase(name, "Content-Type");
        break;
      case 14:
        if (!contentLength && equalsIgnoreCase(name, "Content-Length")) contentLength = h.valueAt(i);
        break;
      case 16:
        if (!contentEncoding && equalsIgnoreCase(name, "Content-Encoding")) contentEncoding = h.valueAt(i);
        break;
      case 17:
        transferEncoding = transferEncoding || equalsIgnoreCase(name, "Transfer-Encoding");
        break;
      default:
        break;
    }
  }
  if (contentLength) {
    // " 42 " declares 42; "4x" is removed and leaves `declared` false, so the layer may still
    // state the length.
    if (std::optional<std::uint64_t> n = contentLengthValue(*contentLength)) {
      p.declared = true;
      p.declaredLength = *n;
    } else {
      h.remove("Content-Length");
    }
  }
  p.handlerFraming = h1 && transferEncoding;
  const bool handlerTrailer = h1 && trailer;
  // A HEAD handler that wrote nothing gets no length, since 0 would misstate what GET returns.
  if (!p.declared && p.bodyAllowed && facts.final && !p.handlerFraming && !handlerTrailer &&
      (!facts.isHead || facts.written > 0)) {
    p.layerLength = true;
    p.length = facts.written;
  }
  // An empty Content-Encoding counts as none, but even an empty Content-Type stops sniffing.
  p.sniffs = p.bodyAllowed && !contentType && contentEncoding.value_or(std::string_view{}).empty() && !p.handlerFraming;
  if (p.sniffs && !facts.firstBlock.empty()) p.sniffed = detectContentType(facts.firstBlock);
  return p;
}

}  // namespace onesite::http

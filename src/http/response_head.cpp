/*
 * Settles a response's status, framing and content type from the handler's headers and what is
 * known of the body. Fields are removed before the rest is read, so the plan agrees with the
 * headers left in the map.
 */
#include "http/response_head.hpp"

#include <optional>

#include "base/content_sniff.hpp"
#include "http/response_rules.hpp"

namespace onesite::http {

HeadPlan planHead(HeaderMap& h, int status, const HeadFacts& facts) {
  HeadPlan p;
  p.status = status ? status : 200;
  p.bodyAllowed = bodyAllowedForStatus(p.status);
  const bool h1 = facts.protocol == Protocol::http1;
  if (h1 && !p.bodyAllowed) {
    h.remove("Content-Length");
    h.remove("Transfer-Encoding");
    if (p.status == 304) h.remove("Content-Type");
  }
  if (auto cl = h.get("Content-Length")) {
    if (std::optional<std::uint64_t> n = contentLengthValue(*cl)) {
      p.declared = true;
      p.declaredLength = *n;
    } else {
      h.remove("Content-Length");
    }
  }
  p.handlerFraming = h1 && h.has("Transfer-Encoding");
  const bool handlerTrailer = h1 && h.has("Trailer");
  // A HEAD request with nothing written gets no length, since stating 0 could contradict what GET
  // would return.
  if (!p.declared && p.bodyAllowed && facts.final && !p.handlerFraming && !handlerTrailer &&
      (!facts.isHead || facts.written > 0)) {
    p.layerLength = true;
    p.length = facts.written;
  }
  if (p.bodyAllowed && !h.has("Content-Type") && h.value("Content-Encoding").empty() && !p.handlerFraming &&
      !facts.firstBlock.empty())
    p.sniffed = detectContentType(facts.firstBlock);
  return p;
}

}  // namespace onesite::http

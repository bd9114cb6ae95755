#include "certs/idna.hpp"

#include <unicode/uidna.h>

#include <memory>

namespace onesite::certs {

namespace {

// Names as clients send them are judged without the DNS length rules: long
// labels, long names and empty labels are the DNS's concern, not the
// conversion's. Every other finding (disallowed code points, hyphens, bad
// Punycode, joiners, bidi) fails the name.
constexpr std::uint32_t kLengthFindings =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

struct IdnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The converter is immutable once opened, so one serves every thread.
const UIDNA* converter() {
  static const std::unique_ptr<UIDNA, IdnaClose> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) opened = nullptr;
    return std::unique_ptr<UIDNA, IdnaClose>(opened);
  }();
  return idna.get();
}

}  // namespace

std::optional<std::string> idnaToAscii(std::string_view name) {
  const UIDNA* idna = converter();
  if (idna == nullptr || name.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(name.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kLengthFindings) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace onesite::certs

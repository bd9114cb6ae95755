#pragma once
// The certificate chain an authority hands out: PEM CERTIFICATE blocks, leaf
// first, read within fixed limits.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace onesite::certs {

// The most of a chain download that is read; a longer body is refused.
inline constexpr std::size_t kChainBodyLimit = 5'401'755;
// The most certificates a chain may hold.
inline constexpr std::size_t kChainLengthLimit = 5;

struct DownloadedChain {
  std::vector<std::vector<std::uint8_t>> der;  // leaf first
  std::vector<std::shared_ptr<X509>> chain;    // the same, parsed
};

// `tooLarge`: the body went past kChainBodyLimit and was cut. Refused: a body
// too large, a block of another type, more than kChainLengthLimit blocks,
// none at all, and anything that is not whole PEM and DER.
Result<DownloadedChain> readChain(std::string_view body, bool tooLarge);

}  // namespace onesite::certs

/*
 * Turns a downloaded PEM body into DER and parsed certificates, checking size, block type, count
 * and encoding, and hands out nothing unless the whole body passes.
 */
#include "certs/acme_chain.hpp"

#include "certs/acme_errors.hpp"
#include "certs/cert_errors.hpp"
#include "certs/cert_checks.hpp"
#include "certs/pem_blocks.hpp"

namespace onesite::certs {

namespace {

Failure refused(std::string_view error) { return certFailure(CertError::issuance, error); }

}  // namespace

Result<DownloadedChain> readChain(std::string_view body, bool tooLarge) {
  if (tooLarge || body.size() > kChainBodyLimit) return refused(errors::kChainTooBig);
  std::optional<std::vector<PemBlock>> blocks = splitPem(body);
  if (!blocks) return refused(errors::kChainUnreadable);
  DownloadedChain out;
  for (PemBlock& block : *blocks) {
    if (block.type != "CERTIFICATE") return refused(errors::acmeChainBlockType(block.type));
    // Tested before the block is added: five certificates pass and a sixth is refused.
    if (out.der.size() == kChainLengthLimit) return refused(errors::kChainTooLong);
    if (!block.der) return refused(errors::kChainUnreadable);
    out.der.push_back(std::move(*block.der));
  }
  // The caller takes the first certificate as the leaf, so success must mean at least one.
  if (out.der.empty()) return refused(errors::kChainEmpty);
  std::optional<std::vector<std::shared_ptr<X509>>> parsed = parseDerChain(out.der);
  if (!parsed) return refused(errors::kChainUnreadable);
  out.chain = std::move(*parsed);
  return out;
}

}  // namespace onesite::certs

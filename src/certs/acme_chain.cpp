#include "certs/acme_chain.hpp"

#include "certs/acme_errors.hpp"
#include "certs/cert_checks.hpp"
#include "certs/pem_blocks.hpp"

namespace onesite::certs {

namespace {

DownloadedChain refused(std::string error) {
  DownloadedChain out;
  out.error = std::move(error);
  return out;
}

}  // namespace

DownloadedChain readChain(std::string_view body, bool tooLarge) {
  if (tooLarge || body.size() > kChainBodyLimit) return refused(std::string(errors::kChainTooBig));
  std::optional<std::vector<PemBlock>> blocks = splitPem(body);
  if (!blocks) return refused(std::string(errors::kChainUnreadable));
  DownloadedChain out;
  for (PemBlock& block : *blocks) {
    if (block.type != "CERTIFICATE") return refused(errors::acmeChainBlockType(block.type));
    if (out.der.size() == kChainLengthLimit) return refused(std::string(errors::kChainTooLong));
    if (!block.der) return refused(std::string(errors::kChainUnreadable));
    out.der.push_back(std::move(*block.der));
  }
  if (out.der.empty()) return refused(std::string(errors::kChainEmpty));
  std::optional<std::vector<std::shared_ptr<X509>>> parsed = parseDerChain(out.der);
  if (!parsed) return refused(std::string(errors::kChainUnreadable));
  out.chain = std::move(*parsed);
  return out;
}

}  // namespace onesite::certs

// The certificate-cache entry reader on arbitrary bytes: PEM splitting, key
// decoding, chain parsing and the damaged-entry rule.
//
// Beyond not crashing, the promises the manager builds on are checked: a
// readable entry has a key and a chain parsed one for one; a damaged entry
// or a refused key leaves nothing behind; and what was read, written back in
// the cache's own form, reads as the same key and chain.
#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "certs/cache_entry.hpp"
#include "certs/cert_checks.hpp"
#include "certs/cert_errors.hpp"
#include "certs/pem_blocks.hpp"

namespace {

using namespace onesite::certs;

void check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "pem_chain_fuzz: check on line %d failed\n", line);
    std::abort();
  }
}

void checkBlocks(std::string_view text) {
  std::optional<std::vector<PemBlock>> blocks = splitPem(text);
  if (!blocks) return;
  std::string again;
  for (const PemBlock& block : *blocks) {
    if (block.der) again += pemEncode(block.type, *block.der);
  }
  std::optional<std::vector<PemBlock>> reread = splitPem(again);
  check(reread.has_value());
  std::size_t i = 0;
  for (const PemBlock& block : *blocks) {
    if (!block.der) continue;
    check(i < reread->size() && (*reread)[i].type == block.type && (*reread)[i].der == block.der);
    ++i;
  }
  check(i == reread->size());
}

void checkEntry(std::string_view text) {
  ParsedEntry parsed = parseCacheEntry(text);
  switch (parsed.kind) {
    case ParsedEntry::Kind::damaged:
    case ParsedEntry::Kind::badKey:
      check(!parsed.value.key && parsed.value.chain.empty() && parsed.value.chainDer.empty());
      check(parsed.kind == ParsedEntry::Kind::damaged
                ? parsed.error.empty()
                : parsed.error == errors::kKeyUnparsable || parsed.error == errors::kKeyTypeUnknown);
      return;
    case ParsedEntry::Kind::ok:
      break;
  }
  check(parsed.value.key != nullptr && parsed.error.empty());
  int type = EVP_PKEY_get_base_id(parsed.value.key.get());
  check(type == EVP_PKEY_EC || type == EVP_PKEY_RSA);
  check(parsed.value.chain.size() == parsed.value.chainDer.size());

  // The checks must judge whatever was read without tripping over it.
  auto now = std::chrono::system_clock::from_time_t(1717200000);
  (void)checkCertificate("example.com", KeyType::ecdsaP256, parsed.value.chain, parsed.value.key.get(), now);
  (void)checkCertificate("example.com", std::nullopt, parsed.value.chain, parsed.value.key.get(), now);

  boost::system::result<std::string> written = encodeCacheEntry(parsed.value.key.get(), parsed.value.chainDer);
  if (!written) return;
  ParsedEntry reread = parseCacheEntry(*written);
  check(reread.kind == ParsedEntry::Kind::ok);
  check(reread.value.chainDer == parsed.value.chainDer);
  check(EVP_PKEY_eq(reread.value.key.get(), parsed.value.key.get()) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkBlocks(text);
  checkEntry(text);
  return 0;
}

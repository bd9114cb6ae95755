#include "tls/pq/mlkem_hash.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <openssl/evp.h>

namespace onesite::tls::mlkem768::detail {
namespace {

// An explicitly fetched digest skips the name lookup that EVP_sha3_256() and
// friends repeat on every use. Each is fetched once and kept for the life of
// the process: releasing it at exit could run after libcrypto's own teardown.
// A failed fetch is retried on the next use, as a provider may load later.
const EVP_MD* cached(std::atomic<EVP_MD*>& slot, const char* name) {
  if (EVP_MD* md = slot.load(std::memory_order_acquire)) return md;
  EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  if (fetched == nullptr) return nullptr;
  EVP_MD* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
    EVP_MD_free(fetched);  // another thread won the race
    return expected;
  }
  return fetched;
}

constinit std::atomic<EVP_MD*> sha3_256{nullptr};
constinit std::atomic<EVP_MD*> sha3_512{nullptr};
constinit std::atomic<EVP_MD*> shake128{nullptr};
constinit std::atomic<EVP_MD*> shake256{nullptr};

}  // namespace

bool digestsAvailable() {
  return cached(sha3_256, "SHA3-256") != nullptr && cached(sha3_512, "SHA3-512") != nullptr &&
         cached(shake128, "SHAKE128") != nullptr && cached(shake256, "SHAKE256") != nullptr;
}

void Hasher::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()), failed_(ctx_ == nullptr) {}

void Hasher::h(std::span<const Byte> in, std::span<Byte, 32> out) {
  const std::array<std::span<const Byte>, 1> parts{in};
  run(cached(sha3_256, "SHA3-256"), parts, out, false);
}

void Hasher::g(std::span<const Byte> a, std::span<const Byte> b, std::span<Byte, 64> out) {
  const std::array<std::span<const Byte>, 2> parts{a, b};
  run(cached(sha3_512, "SHA3-512"), parts, out, false);
}

void Hasher::j(std::span<const Byte> a, std::span<const Byte> b, std::span<Byte, 32> out) {
  const std::array<std::span<const Byte>, 2> parts{a, b};
  run(cached(shake256, "SHAKE256"), parts, out, true);
}

void Hasher::prf(std::span<const Byte, 32> seed, Byte nonce, std::span<Byte> out) {
  const std::array<Byte, 1> suffix{nonce};
  const std::array<std::span<const Byte>, 2> parts{seed, suffix};
  run(cached(shake256, "SHAKE256"), parts, out, true);
}

void Hasher::xof(std::span<const Byte, 32> rho, Byte x, Byte y, std::span<Byte> out) {
  const std::array<Byte, 2> suffix{x, y};
  const std::array<std::span<const Byte>, 2> parts{rho, suffix};
  run(cached(shake128, "SHAKE128"), parts, out, true);
}

void Hasher::run(const EVP_MD* md, std::span<const std::span<const Byte>> parts, std::span<Byte> out,
                 bool extendable) {
  bool good = !failed_ && md != nullptr && EVP_DigestInit_ex2(ctx_.get(), md, nullptr) == 1;
  for (const auto part : parts) good = good && EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) == 1;
  if (good) {
    good = extendable ? EVP_DigestFinalXOF(ctx_.get(), out.data(), out.size()) == 1
                      : EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr) == 1;
  }
  if (!good) {
    failed_ = true;
    std::fill(out.begin(), out.end(), Byte{0});
  }
}

}  // namespace onesite::tls::mlkem768::detail

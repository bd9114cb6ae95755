#pragma once
// The hash functions of ML-KEM, all from the SHA-3 family in libcrypto:
// G = SHA3-512, H = SHA3-256, J and PRF = SHAKE256, XOF = SHAKE128.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

namespace onesite::tls::mlkem768::detail {

using Byte = std::uint8_t;

// Whether libcrypto offers every digest ML-KEM needs.
bool digestsAvailable();

// One digest context, reused by every hash of one ML-KEM operation. A
// failure is sticky: the output of the failing call is zeroed, so the
// operation runs to its end on harmless values, and ok() reports it once.
class Hasher {
 public:
  Hasher();

  bool ok() const { return !failed_; }

  void h(std::span<const Byte> in, std::span<Byte, 32> out);
  // SHA3-512(a || b).
  void g(std::span<const Byte> a, std::span<const Byte> b, std::span<Byte, 64> out);
  // SHAKE256(a || b), 32 bytes.
  void j(std::span<const Byte> a, std::span<const Byte> b, std::span<Byte, 32> out);
  // SHAKE256(seed || nonce) to the length of out.
  void prf(std::span<const Byte, 32> seed, Byte nonce, std::span<Byte> out);
  // SHAKE128(rho || x || y) to the length of out. A longer output starts
  // with the bytes of a shorter one.
  void xof(std::span<const Byte, 32> rho, Byte x, Byte y, std::span<Byte> out);

 private:
  void run(const EVP_MD* md, std::span<const std::span<const Byte>> parts, std::span<Byte> out, bool extendable);

  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  bool failed_ = false;
};

}  // namespace onesite::tls::mlkem768::detail

// Cost of the ML-KEM-768 operations that a hybrid TLS handshake performs:
// the server encapsulates against the client's key; a client generates a key
// pair and decapsulates.
#include <array>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "tls/pq/mlkem768.hpp"

namespace {

namespace kem = onesite::tls::mlkem768;
using kem::Byte;

// Built before each timed loop as one matching set: ct is encapsulated to ek and dk is the key
// made with ek, so BM_Decaps has a ciphertext meant for its own key. Setup aborts on failure
// because a constructor has no benchmark state to report to.
struct Material {
  std::array<Byte, kem::kEncapsulationKeySize> ek;
  std::array<Byte, kem::kDecapsulationKeySize> dk;
  std::array<Byte, kem::kCiphertextSize> ct;
  std::array<Byte, kem::kSharedSecretSize> secret;

  Material() {
    if (!kem::keyGen(ek, dk) || !kem::encaps(ek, ct, secret)) std::abort();
  }
};

void fail(benchmark::State& state) { state.SkipWithError("operation failed"); }

void BM_KeyGen(benchmark::State& state) {
  Material m;
  for (auto _ : state) {
    // The loop must be left once SkipWithError has been called, hence the return.
    if (!kem::keyGen(m.ek, m.dk)) return fail(state);
    // Keeps the compiler from discarding a result that nothing reads.
    benchmark::DoNotOptimize(m.dk.data());
  }
}
BENCHMARK(BM_KeyGen);

void BM_KeyGenDerand(benchmark::State& state) {
  Material m;
  // Just the first byte of each array is set, the rest are zero; with constant inputs each
  // iteration does the same derivation.
  const std::array<Byte, kem::kSeedSize> d{1}, z{2};
  for (auto _ : state) {
    kem::keyGenDerand(d, z, m.ek, m.dk);
    benchmark::DoNotOptimize(m.dk.data());
  }
}
BENCHMARK(BM_KeyGenDerand);

void BM_Encaps(benchmark::State& state) {
  Material m;
  for (auto _ : state) {
    if (!kem::encaps(m.ek, m.ct, m.secret)) return fail(state);
    benchmark::DoNotOptimize(m.secret.data());
  }
}
BENCHMARK(BM_Encaps);

void BM_Decaps(benchmark::State& state) {
  Material m;
  for (auto _ : state) {
    if (!kem::decaps(m.dk, m.ct, m.secret)) return fail(state);
    benchmark::DoNotOptimize(m.secret.data());
  }
}
BENCHMARK(BM_Decaps);

}  // namespace

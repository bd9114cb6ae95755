#include "tls/pq/mlkem_field.hpp"

namespace onesite::tls::mlkem768::detail {
namespace {

constexpr int kZeta = 17;

constexpr int powMod(int base, int exponent) {
  long long result = 1;
  for (int i = 0; i < exponent; ++i) result = result * base % kQ;
  return static_cast<int>(result);
}

constexpr int bitReverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// x * 2^16 mod q, centred on zero so that products with it stay small.
constexpr std::int16_t montgomeryForm(int x) {
  const int m = static_cast<int>(static_cast<long long>(x) * 65536 % kQ);
  return static_cast<std::int16_t>(m > kQ / 2 ? m - kQ : m);
}

template <typename Exponent>
constexpr std::array<std::int16_t, 128> table(Exponent exponent) {
  std::array<std::int16_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = montgomeryForm(powMod(kZeta, exponent(bitReverse7(i))));
  return t;
}

// The reductions are exercised here over every input they are used on, so a
// wrong constant fails the build rather than a handshake.
constexpr bool barrettHoldsForAllInputs() {
  for (int a = -32768; a <= 32767; ++a) {
    const int r = barrettReduce(static_cast<std::int16_t>(a));
    if (r < -(kQ - 1) / 2 || r > (kQ - 1) / 2 || ((a - r) % kQ) != 0) return false;
  }
  return true;
}
static_assert(barrettHoldsForAllInputs());
static_assert(powMod(kZeta, 128) == kQ - 1);  // 17 has order 256

}  // namespace

constinit const std::array<std::int16_t, 128> kZetas = table([](int r) { return r; });
constinit const std::array<std::int16_t, 128> kGammas = table([](int r) { return 2 * r + 1; });

}  // namespace onesite::tls::mlkem768::detail

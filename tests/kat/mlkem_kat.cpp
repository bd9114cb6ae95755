// Runs ML-KEM-768 on hex inputs read line by line from stdin, one answer
// line per input line, so that another implementation can check the answers:
//   keygen D Z   ->  EK DK
//   encaps EK M  ->  CT SS   (or "rejected")
//   decaps DK CT ->  SS      (or "rejected")
#include <array>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tls/pq/mlkem768.hpp"

namespace {

namespace kem = onesite::tls::mlkem768;
using kem::Byte;

template <std::size_t N>
std::optional<std::array<Byte, N>> fromHex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<Byte, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<Byte>(hi << 4 | lo);
  }
  return out;
}

std::string toHex(std::span<const Byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * bytes.size());
  for (const Byte b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// The answer to one line, or nothing when the line is malformed.
std::optional<std::string> answer(const std::string& line) {
  std::istringstream in(line);
  std::string op, first, second;
  if (!(in >> op >> first >> second)) return std::nullopt;
  if (op == "keygen") {
    const auto d = fromHex<kem::kSeedSize>(first);
    const auto z = fromHex<kem::kSeedSize>(second);
    if (!d || !z) return std::nullopt;
    std::array<Byte, kem::kEncapsulationKeySize> ek;
    std::array<Byte, kem::kDecapsulationKeySize> dk;
    kem::keyGenDerand(*d, *z, ek, dk);
    return toHex(ek) + " " + toHex(dk);
  }
  if (op == "encaps") {
    const auto ek = fromHex<kem::kEncapsulationKeySize>(first);
    const auto m = fromHex<kem::kSeedSize>(second);
    if (!ek || !m) return std::nullopt;
    std::array<Byte, kem::kCiphertextSize> ct;
    std::array<Byte, kem::kSharedSecretSize> ss;
    if (!kem::encapsDerand(*ek, *m, ct, ss)) return "rejected";
    return toHex(ct) + " " + toHex(ss);
  }
  if (op == "decaps") {
    const auto dk = fromHex<kem::kDecapsulationKeySize>(first);
    const auto ct = fromHex<kem::kCiphertextSize>(second);
    if (!dk || !ct) return std::nullopt;
    std::array<Byte, kem::kSharedSecretSize> ss;
    if (!kem::decaps(*dk, *ct, ss)) return "rejected";
    return toHex(ss);
  }
  return std::nullopt;
}

}  // namespace

int main() {
  std::string line;
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    const auto result = answer(line);
    if (!result) {
      std::fprintf(stderr, "mlkem_kat: line %zu is malformed\n", number);
      return 2;
    }
    std::cout << *result << '\n';
  }
  return 0;
}

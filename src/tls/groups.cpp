// Key-exchange groups: the client's order decides under TLS 1.2; under
// TLS 1.3 the server's, bent towards groups that need no HelloRetryRequest.
#include <algorithm>
#include <array>
#include <vector>

#include "tls/policy.hpp"
#include "tls/policy_parts.hpp"

namespace onesite::tls::detail {
namespace {

constexpr std::array<std::uint16_t, 4> kGroups12{kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1};
constexpr std::array<std::uint16_t, 5> kGroups13{kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1,
                                                 kGroupSecp521r1};

// ML-KEM-768 encapsulation key followed by the X25519 public value.
constexpr std::size_t kHybridShareSize = 1184 + 32;

}  // namespace

std::uint16_t chooseGroup12(const ClientHello& hello) {
  auto it = std::find_if(hello.supportedGroups.begin(), hello.supportedGroups.end(), [](std::uint16_t g) {
    return std::find(kGroups12.begin(), kGroups12.end(), g) != kGroups12.end();
  });
  return it == hello.supportedGroups.end() ? 0 : *it;
}

std::uint16_t chooseGroup13(const ClientHello& hello, bool hybridAvailable) {
  std::vector<std::uint16_t> candidates;
  for (std::uint16_t g : kGroups13)
    if ((g != kGroupX25519MLKEM768 || hybridAvailable) && hello.offersGroup(g)) candidates.push_back(g);
  if (candidates.empty()) return 0;
  std::stable_partition(candidates.begin(), candidates.end(), [&](std::uint16_t g) { return hello.sentShareFor(g); });
  // The hybrid group wins even at the price of a HelloRetryRequest.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](std::uint16_t g) { return g == kGroupX25519MLKEM768; });
  return candidates.front();
}

bool keyShareWellFormed(std::uint16_t group, std::span<const std::uint8_t> key) {
  auto uncompressedPoint = [&](std::size_t coordinate) { return key.size() == 1 + 2 * coordinate && key[0] == 4; };
  switch (group) {
    case kGroupX25519: return key.size() == 32;
    case kGroupSecp256r1: return uncompressedPoint(32);
    case kGroupSecp384r1: return uncompressedPoint(48);
    case kGroupSecp521r1: return uncompressedPoint(66);
    case kGroupX25519MLKEM768: return key.size() == kHybridShareSize;
    default: return false;
  }
}

}  // namespace onesite::tls::detail

#pragma once
// The TLS library configures suites, groups and signature schemes by name;
// the policy speaks in code points. These tables join the two for the
// values the endpoint can ever choose.
#include <cstdint>
#include <string_view>

namespace onesite::tls {

// "" for a value the endpoint never chooses.
std::string_view suiteName(std::uint16_t suite);
std::string_view groupName(std::uint16_t group);
std::string_view signatureSchemeName(std::uint16_t scheme);

// The enabled TLS 1.2 suites, in no particular order.
inline constexpr std::uint16_t kEnabledSuites12[] = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9,
                                                     0xCCA8, 0xC009, 0xC013, 0xC00A, 0xC014};

}  // namespace onesite::tls

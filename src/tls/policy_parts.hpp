#pragma once
// The tables behind the policy, shared by its files; not part of the
// engine's interface.
#include <cstdint>
#include <span>
#include <string>

#include "tls/client_hello.hpp"

namespace onesite::tls::detail {

// Whether the first suite of the client's list that this endpoint recognises
// (one of the 22 TLS 1.2 suites of its table or the three TLS 1.3 suites) is
// an AES-GCM suite with ECDHE or a TLS 1.3 AES-GCM suite.
bool firstRecognisedIsAesGcm(const ClientHello& hello);

// The first TLS 1.3 suite of the order the client lists; 0 when none.
std::uint16_t chooseSuite13(const ClientHello& hello, bool aesGcmFirst);

// "tls: no cipher suite supported by both client and server; client offered: [...]"
std::string noCommonSuiteReason(const ClientHello& hello);

// TLS 1.2: the client's first group this endpoint supports; 0 when none.
std::uint16_t chooseGroup12(const ClientHello& hello);

// TLS 1.3: the candidate groups reordered by shares sent and then the hybrid
// group first; 0 when the client lists none of them.
std::uint16_t chooseGroup13(const ClientHello& hello, bool hybridAvailable);

// Whether a key share has the size and form its group demands. This is the
// cheap part of the check; whether a point lies on its curve is the engine's.
bool keyShareWellFormed(std::uint16_t group, std::span<const std::uint8_t> key);

}  // namespace onesite::tls::detail

#pragma once
// The two kinds of certificate key the server holds per name: ECDSA P-256
// for clients that can verify it, RSA 2048 for the rest.
#include <cstdint>

namespace onesite::certs {

enum class KeyType : std::uint8_t { ecdsaP256, rsa2048 };

}  // namespace onesite::certs

#pragma once
// Which of a host name's two certificates a client gets: the ECDSA one when
// its hello shows it can use it, else the RSA one.
#include "certs/cert_manager.hpp"

namespace onesite::certs {

bool supportsEcdsa(const HelloInfo& hello);

inline KeyType keyTypeFor(const HelloInfo& hello) {
  return supportsEcdsa(hello) ? KeyType::ecdsaP256 : KeyType::rsa2048;
}

}  // namespace onesite::certs

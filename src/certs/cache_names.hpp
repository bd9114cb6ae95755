#pragma once
// Names of the entries in the cache directory, one file each, directly in it.
// A '+' never occurs in a host name or an ACME token, so the kinds of entry
// cannot collide.
#include <string>
#include <string_view>

#include "certs/cert_manager.hpp"

namespace onesite::certs {

// The ACME account's private key.
inline constexpr std::string_view kAccountKeyEntry = "acme_account+key";

// A slot's key and chain: "example.com" for ECDSA, "example.com+rsa" for RSA.
inline std::string slotEntryName(std::string_view host, KeyType type) {
  std::string name(host);
  if (type == KeyType::rsa2048) name += "+rsa";
  return name;
}

// An http-01 answer: the key authorisation, raw.
inline std::string http01EntryName(std::string_view token) { return std::string(token) + "+http-01"; }

// A tls-alpn-01 challenge certificate: key, then certificate.
inline std::string challengeCertEntryName(std::string_view host) { return std::string(host) + "+token"; }

}  // namespace onesite::certs

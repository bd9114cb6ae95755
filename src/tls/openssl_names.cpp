/*
 * Turns TLS code points into the name strings the TLS library takes, through three independent
 * switches that share no state. Each name is a string literal, so the returned view stays valid
 * for the whole run and its data() is null-terminated; a value without a case gives an empty view
 * whose data() is null, which a caller must test before passing it on as a C string.
 */
#include "tls/openssl_names.hpp"

namespace onesite::tls {

// The ten cases after the 0x13 ones are the values of kEnabledSuites12, so a suite added there
// needs a case here too.
std::string_view suiteName(std::uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0xC02B: return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case 0xC02F: return "ECDHE-RSA-AES128-GCM-SHA256";
    case 0xC02C: return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case 0xC030: return "ECDHE-RSA-AES256-GCM-SHA384";
    case 0xCCA9: return "ECDHE-ECDSA-CHACHA20-POLY1305";
    case 0xCCA8: return "ECDHE-RSA-CHACHA20-POLY1305";
    case 0xC009: return "ECDHE-ECDSA-AES128-SHA";
    case 0xC013: return "ECDHE-RSA-AES128-SHA";
    case 0xC00A: return "ECDHE-ECDSA-AES256-SHA";
    case 0xC014: return "ECDHE-RSA-AES256-SHA";
    default: return {};
  }
}

std::string_view groupName(std::uint16_t group) {
  switch (group) {
    case 4588: return "X25519MLKEM768";
    case 29: return "X25519";
    case 23: return "P-256";
    case 24: return "P-384";
    case 25: return "P-521";
    default: return {};
  }
}

std::string_view signatureSchemeName(std::uint16_t scheme) {
  switch (scheme) {
    case 0x0403: return "ecdsa_secp256r1_sha256";
    case 0x0503: return "ecdsa_secp384r1_sha384";
    case 0x0603: return "ecdsa_secp521r1_sha512";
    case 0x0804: return "rsa_pss_rsae_sha256";
    case 0x0805: return "rsa_pss_rsae_sha384";
    case 0x0806: return "rsa_pss_rsae_sha512";
    case 0x0401: return "rsa_pkcs1_sha256";
    case 0x0501: return "rsa_pkcs1_sha384";
    case 0x0601: return "rsa_pkcs1_sha512";
    default: return {};
  }
}

}  // namespace onesite::tls

/*
 * Builds the failures and error texts of the certificate code. certFailure joins a CertError kind,
 * which becomes an error code in this category, with a specific text, while the category's own
 * messages name just the kind. The builders for hosts, challenge types and entry names pass their
 * input through quote before placing it in the sentence.
 */
#include "certs/cert_errors.hpp"

#include <system_error>

namespace onesite::certs {
namespace {

class CertCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "certificate"; }
  std::string message(int value) const override {
    switch (static_cast<CertError>(value)) {
      case CertError::serverName: return "server name refused";
      case CertError::missing: return "no certificate";
      case CertError::deadline: return "deadline exceeded";
      case CertError::key: return "private key unusable";
      case CertError::cache: return "cache failure";
      case CertError::issuance: return "issuance failed";
      case CertError::challenge: return "challenge failed";
    }
    // Covers integers that match no CertError, 0 among them, since the kinds start at 1.
    return "certificate failure";
  }
};

}  // namespace

const boost::system::error_category& certCategory() {
  static const CertCategory category;
  return category;
}

boost::system::error_code make_error_code(CertError e) { return {static_cast<int>(e), certCategory()}; }

Failure certFailure(CertError kind, std::string_view text) { return {kind, std::string(text)}; }

}  // namespace onesite::certs

namespace onesite::certs::errors {

// Bytes outside 0x20 to 0x7e become \x and two hex digits, taken from the high and then the low
// four bits: a newline, 0x0a, is written \x0a. UTF-8 is escaped byte by byte, so é appears as
// \xc3\xa9.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xc3 would be negative and index
    // before the start of kHex.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string notAllowed(std::string_view host) {
  return "certificate: host " + quote(host) + " is not configured in the allow-list";
}

std::string noChallengeCertificate(std::string_view host) {
  return "certificate: no challenge certificate for " + quote(host);
}

std::string unknownChallengeType(std::string_view type) {
  return "certificate: challenge type " + quote(type) + " is not recognised";
}

// Takes an errno value and appends the system's wording for it, as in "certificate cache: read
// /c/example.com: No such file or directory" for ENOENT.
std::string cacheFailure(std::string_view operation, std::string_view path, int error) {
  std::string text = "certificate cache: ";
  text += operation;
  text += ' ';
  text += path;
  text += ": ";
  text += std::generic_category().message(error);
  return text;
}

std::string cacheNameRefused(std::string_view name) {
  return "certificate cache: entry name " + quote(name) + " would leave the cache directory";
}

}  // namespace onesite::certs::errors

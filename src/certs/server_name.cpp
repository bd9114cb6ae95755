#include "certs/server_name.hpp"

#include "certs/cert_errors.hpp"
#include "certs/idna.hpp"

namespace onesite::certs {

Result<std::string> checkServerName(std::string_view serverName) {
  if (serverName.empty()) return certFailure(CertError::serverName, errors::kServerNameMissing);

  // A single label such as "localhost" never gets a certificate, however many
  // dots surround it. The test looks at the name as sent, before mapping.
  std::string_view inner = serverName;
  while (!inner.empty() && inner.front() == '.') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '.') inner.remove_suffix(1);
  if (inner.find('.') == std::string_view::npos) return certFailure(CertError::serverName, errors::kServerNameComponents);

  std::optional<std::string> ascii = idnaToAscii(serverName);
  if (!ascii) return certFailure(CertError::serverName, errors::kServerNameInvalidCharacter);
  return std::move(*ascii);
}

}  // namespace onesite::certs

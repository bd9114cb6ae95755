#pragma once
// The checks a handshake's server name passes before anything is looked up:
// present, more than one label, and convertible to ASCII.
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace onesite::certs {

// The slot's host name in ASCII, or the failure (CertError::serverName).
Result<std::string> checkServerName(std::string_view serverName);

}  // namespace onesite::certs

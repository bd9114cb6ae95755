#pragma once
// The checks a handshake's server name passes before anything is looked up:
// present, more than one label, and convertible to ASCII.
#include <string>
#include <string_view>

namespace onesite::certs {

struct CheckedName {
  std::string ascii;  // the slot's host name when error is empty
  std::string error;
};

CheckedName checkServerName(std::string_view serverName);

}  // namespace onesite::certs

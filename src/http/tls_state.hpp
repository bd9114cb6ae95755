#pragma once
// What a request on the HTTPS endpoint can know of its connection: the
// outcome of the handshake, fixed once it completed.
#include <cstdint>
#include <string>

namespace onesite::http {

struct TlsState {
  std::uint16_t version = 0;      // 0x0304 or 0x0303
  std::uint16_t cipherSuite = 0;  // its two-byte code
  std::string alpn;               // "" when none was agreed
  std::string serverName;         // exactly as the client sent it; "" when none
  bool resumed = false;
};

}  // namespace onesite::http

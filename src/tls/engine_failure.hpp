#pragma once
// The reason a handshake failed when the TLS library, not this system's
// policy, ended it: the handshake log line must still say what happened in
// the endpoint's own words, and only what the library actually reported.
#include <cstdint>
#include <optional>
#include <string>

namespace onesite::tls {

struct EngineFailureFacts {
  unsigned long error = 0;  // the library's last queued error; 0 when none
  std::optional<std::uint8_t> alertSent;
  std::optional<std::uint8_t> alertReceived;
  std::uint16_t version = 0;  // the planned version; 0 before the hello was read
  std::optional<std::uint16_t> oversizedLength;     // first record over the limit
  std::optional<std::uint16_t> strayRecordVersion;  // first record with a wrong version field
};

std::string engineFailureReason(const EngineFailureFacts& facts);

}  // namespace onesite::tls

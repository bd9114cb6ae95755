#pragma once
// The per-handshake state the engine and its library callbacks share. It
// lives only until the handshake ends, so an established connection carries
// none of the parsed hellos.
#include <memory>
#include <optional>
#include <vector>

#include "certs/cert_manager.hpp"
#include "tls/client_hello.hpp"
#include "tls/hello_reader.hpp"
#include "tls/record_tracker.hpp"
#include "tls/policy.hpp"
#include "tls/tls_session.hpp"

namespace onesite::tls {

struct TlsSession::Handshake {
  // Which ClientHello the engine is waiting for. Bytes are held back from
  // the library until the policy has read the hello they carry.
  enum class Phase : std::uint8_t {
    firstHello,      // gathering the first ClientHello
    firstHelloFed,   // the library has it; whether a retry follows is not known yet
    secondHello,     // gathering the ClientHello that answers a HelloRetryRequest
    open,            // everything goes straight through
  };
  Phase phase = Phase::firstHello;
  // Received, not yet given to the library nor taken by the hello's reader.
  std::vector<std::uint8_t> inbox;
  // The hello being read, which keeps what it took of the inbox (only its
  // payload while its records are plain), and for the second hello the
  // bytes of the change_cipher_spec records in front of it, which stay at
  // the front of the inbox until the hello goes to the library.
  HelloReader helloReader;
  std::size_t skipped = 0;
  RecordTracker records;            // the open phase's record headers
  bool ended = false;               // the client closed its side

  // Allocated when read: a connection still sending its hello holds neither.
  std::unique_ptr<ClientHello> first;
  std::unique_ptr<ClientHello> second;
  const ClientHello& hello() const { return second ? *second : *first; }

  HelloPlan plan;
  bool planned = false;

  enum class Cert : std::uint8_t { notAsked, asked, ready };
  Cert cert = Cert::notAsked;
  certs::HelloInfo certRequest;
  certs::CertResult certResult;
  bool certApplied = false;

  // A failure this system decided (policy, certificate, ticket rules): its
  // alert replaces whatever the library would send.
  std::optional<Failure> decided;
  // What the library did, for the reason of a failure it decided itself.
  std::optional<std::uint8_t> alertSent;
  std::optional<std::uint8_t> alertReceived;
  std::optional<std::uint16_t> oversizedLength;
  std::optional<std::uint16_t> strayRecordVersion;
};

}  // namespace onesite::tls

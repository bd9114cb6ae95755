#include "tls/hello_reader.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace onesite::tls {
namespace {

constexpr std::uint8_t kAlertRecord = 21;
constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHelloType = 1;

// The starts of the requests a browser or a script pointed at the wrong
// scheme would send; other methods are not worth an answer.
constexpr std::array<std::string_view, 5> kHttpStarts{"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};

std::string handshakeTypeName(std::uint8_t type) {
  switch (type) {
    case 0: return "hello_request";
    case 2: return "server_hello";
    case 4: return "new_session_ticket";
    case 5: return "end_of_early_data";
    case 8: return "encrypted_extensions";
    case 11: return "certificate";
    case 12: return "server_key_exchange";
    case 13: return "certificate_request";
    case 14: return "server_hello_done";
    case 15: return "certificate_verify";
    case 16: return "client_key_exchange";
    case 20: return "finished";
    case 24: return "key_update";
    case 254: return "message_hash";
    default: return "message of type " + std::to_string(type);
  }
}

HelloRead failed(HelloRead read, Failure f) {
  read.status = HelloRead::Status::failed;
  read.failure = std::move(f);
  return read;
}

std::size_t u16At(std::span<const std::uint8_t> b, std::size_t i) { return std::size_t{b[i]} << 8 | b[i + 1]; }

}  // namespace

FirstRecord classifyFirstRecord(std::span<const std::uint8_t> head) {
  if (head[0] == 0x80) return FirstRecord::sslv2Hello;
  if ((head[0] == kHandshakeRecord || head[0] == kAlertRecord) && u16At(head, 1) < 0x1000) return FirstRecord::tls;
  std::string_view start(reinterpret_cast<const char*>(head.data()), 5);
  bool http = std::find(kHttpStarts.begin(), kHttpStarts.end(), start) != kHttpStarts.end();
  return http ? FirstRecord::httpRequest : FirstRecord::notTls;
}

std::optional<Failure> firstRecordFailure(FirstRecord kind) {
  switch (kind) {
    case FirstRecord::tls: return std::nullopt;
    case FirstRecord::sslv2Hello: return Failure{alert::protocolVersion, "tls: unsupported SSLv2 handshake received"};
    case FirstRecord::notTls: return Failure{std::nullopt, "tls: first record does not look like a TLS handshake"};
    case FirstRecord::httpRequest: return Failure{std::nullopt, "client sent an HTTP request to an HTTPS server"};
  }
  return std::nullopt;
}

HelloRead readClientHello(std::span<const std::uint8_t> input) {
  HelloRead read;
  if (input.size() >= 5) {
    read.first = classifyFirstRecord(input);
    if (auto f = firstRecordFailure(*read.first)) return failed(std::move(read), std::move(*f));
  }
  std::vector<std::uint8_t> handshake;
  std::size_t pos = 0;
  for (;;) {
    std::span<const std::uint8_t> rest = input.subspan(pos);
    if (rest.size() < 5) {
      read.midRecord = !rest.empty();
      return read;
    }
    std::uint8_t type = rest[0];
    std::size_t length = u16At(rest, 3);
    if (length > kMaxRecordPayload)
      return failed(std::move(read),
                    {alert::recordOverflow, "tls: oversized record received with length " + std::to_string(length)});
    if (type != kHandshakeRecord && type != kAlertRecord)
      return failed(std::move(read), localFailure(alert::unexpectedMessage));
    if (rest.size() - 5 < length) {
      read.midRecord = true;
      return read;
    }
    std::span<const std::uint8_t> payload = rest.subspan(5, length);
    pos += 5 + length;

    if (type == kAlertRecord) {
      if (payload.empty() || payload.size() % 2 != 0) return failed(std::move(read), localFailure(alert::decodeError));
      for (std::size_t i = 0; i < payload.size(); i += 2) {
        std::uint8_t level = payload[i], description = payload[i + 1];
        if (description == alert::closeNotify) return failed(std::move(read), {std::nullopt, "EOF"});
        // Before a version is settled, warnings are only informative.
        if (level != 1) return failed(std::move(read), {std::nullopt, remoteErrorReason(description)});
      }
      continue;
    }

    handshake.insert(handshake.end(), payload.begin(), payload.end());
    if (handshake.empty()) continue;
    if (handshake[0] != kClientHelloType)
      return failed(std::move(read),
                    {alert::unexpectedMessage, "tls: unexpected handshake message: received " +
                                                   handshakeTypeName(handshake[0]) + ", expected client_hello"});
    if (handshake.size() < 4) continue;
    std::size_t messageLength = std::size_t{handshake[1]} << 16 | u16At(handshake, 2);
    if (messageLength > kMaxHandshakeMessage)
      return failed(
          std::move(read),
          {alert::internalError, "tls: handshake message of length " + std::to_string(messageLength) +
                                     " bytes exceeds maximum of " + std::to_string(kMaxHandshakeMessage) + " bytes"});
    if (handshake.size() - 4 >= messageLength) {
      read.status = HelloRead::Status::done;
      read.body.assign(handshake.begin() + 4, handshake.begin() + 4 + static_cast<std::ptrdiff_t>(messageLength));
      read.consumed = pos;
      return read;
    }
  }
}

Failure endOfInputFailure(const HelloRead& read) { return {std::nullopt, read.midRecord ? "unexpected EOF" : "EOF"}; }

}  // namespace onesite::tls

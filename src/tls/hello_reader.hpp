#pragma once
// The first flight of a connection on the TLS port, read before the TLS
// library sees any of it: what the first five bytes say (a TLS record, an
// SSL 2.0 hello, plain HTTP or something else), and the records that carry
// the first ClientHello, reassembled into its body for parseClientHello.
// The reader keeps no state: it is given everything received so far and
// reads it again from the start, which costs little for a message of at
// most 64 KiB and leaves the engine free to hand the same bytes on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tls/alerts.hpp"

namespace onesite::tls {

enum class FirstRecord : std::uint8_t {
  tls,          // a handshake or alert record header
  sslv2Hello,   // first byte 0x80
  notTls,       // another content type, or a version field of 0x1000 or more
  httpRequest,  // notTls, and the five bytes begin one of the common requests
};

// Needs at least 5 bytes.
FirstRecord classifyFirstRecord(std::span<const std::uint8_t> head);

// Succeeds for `tls`; otherwise the failure of a first record that is not
// TLS. Only the SSL 2.0 hello gets an alert: the others are not talking TLS
// at all.
Result<> firstRecordFailure(FirstRecord kind);

// What a plain-HTTP client gets, unencrypted, before the connection closes.
inline constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

struct HelloRead {
  enum class Status : std::uint8_t { needMore, done, failed };
  Status status = Status::needMore;
  std::optional<FirstRecord> first;  // once 5 bytes are in
  std::vector<std::uint8_t> body;    // done: the ClientHello body, without its 4-byte header
  std::size_t consumed = 0;          // done: input up to the end of the record completing it
  bool midRecord = false;            // needMore: the input ends inside a record
  Failure failure;                   // failed
};

// Reads handshake records up to the end of the first handshake message,
// which must be a ClientHello. Client alerts on the way: close_notify ends
// the handshake as end of input ("EOF"), other warnings are ignored, a fatal
// alert fails it with the remote reason. Oversized records and handshake
// messages fail with their own alerts and reasons.
class HelloReader {
 public:
  // `input` is everything received so far: the input of the previous call
  // with more bytes appended. Only records not read before are looked at.
  // Once the result is `done` or `failed`, the reader is finished with.
  HelloRead read(std::span<const std::uint8_t> input);

  // Records taken in so far, and payload bytes gathered: each record and
  // each byte counts once however the input arrived.
  std::size_t recordsRead() const { return records_; }
  std::size_t bytesGathered() const { return message_.size(); }

 private:
  HelloRead failed(Failure f);

  std::size_t pos_ = 0;  // input up to here has been read
  std::size_t records_ = 0;
  std::optional<FirstRecord> first_;
  std::vector<std::uint8_t> message_;  // handshake bytes so far, header included
};

// The same for input that is complete as far as it goes.
HelloRead readClientHello(std::span<const std::uint8_t> input);

// The failure when the client closes the connection before the hello is
// complete: "EOF" between records, "unexpected EOF" inside one.
Failure endOfInputFailure(const HelloRead& read);

inline constexpr std::size_t kMaxRecordPayload = 16384 + 2048;
inline constexpr std::size_t kMaxHandshakeMessage = 65536;

}  // namespace onesite::tls

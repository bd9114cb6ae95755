#pragma once
// The first flight of a connection on the TLS port, read before the TLS
// library sees any of it: what the first five bytes say (a TLS record, an
// SSL 2.0 hello, plain HTTP or something else), and the records that carry
// the first ClientHello, reassembled into its body for parseClientHello.
//
// The reader takes whole records and reads each once; the caller drops the
// bytes it took and keeps only a record not yet whole. What it keeps of the
// records taken is what the TLS library is to get once the hello is whole.
// While every record is a non-empty handshake record of at most 16384 bytes
// in the version of the first, that is only their payload: the library gets
// it in records of the same version, up to 16384 bytes each, the last of
// them as long as the last one received, so the hello ends where it ended
// in the client's last record and what followed it in that record follows
// it there too. Record boundaries inside a handshake message mean nothing
// to the library, and a hello sent in one-byte records costs the payload,
// not six times that. Once any other record comes (an alert, an empty
// record, another version, a record longer than the library takes), the
// records are kept from there on as they came, behind the payload gathered
// so far in records of the first's version, so that the library sees and
// judges that record exactly where the client put it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // done, from readClientHello: the ClientHello body, without its 4-byte
  // header (a HelloReader lends its own: body()).
  std::vector<std::uint8_t> body;
  // The bytes of this call's input taken, all whole records: for done, up
  // to the end of the record completing the hello.
  std::size_t consumed = 0;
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
  // `input` is what the client sent after the bytes earlier calls took
  // (`consumed`): at most a record not yet whole from before, and what came
  // since. Once the result is `done` or `failed`, the reader is finished
  // with, but for body(), records() and copyRecords() after `done`.
  HelloRead read(std::span<const std::uint8_t> input);

  // done: the ClientHello body, without its 4-byte header.
  std::span<const std::uint8_t> body() const;
  // done: the records to give the TLS library in place of those taken, as
  // one or more pieces handed to `put` in order.
  template <typename Put>
  void records(Put&& put) const;
  // done: copies the bytes of those records from `offset` on into `into`
  // as far as it takes them; returns how many it copied.
  std::size_t copyRecords(std::size_t offset, std::span<std::uint8_t> into) const;

  // Records taken in so far, payload bytes gathered and input bytes taken:
  // each record and each byte counts once however the input arrived.
  std::size_t recordsRead() const { return records_; }
  std::size_t bytesGathered() const { return message_.size(); }
  std::size_t bytesTaken() const { return taken_; }
  // Whether the records are kept as they came (see above).
  bool keepsRecordsAsSent() const { return sent_ != nullptr; }
  // The memory it holds for what it took.
  std::size_t bytesHeld() const { return message_.capacity() + (sent_ ? sent_->capacity() : 0); }

 private:
  HelloRead failed(Failure f);
  void keep(std::uint8_t type, std::uint16_t version, std::span<const std::uint8_t> record);
  void gather(std::span<const std::uint8_t> payload);
  std::size_t announcedLength() const;
  template <typename Put>
  void frame(std::size_t end, std::size_t last, Put&& put) const;

  // Each connection still sending its hello has a reader: it is kept small.
  // The engine fails a connection long before the counts could overflow.
  std::uint32_t records_ = 0;
  std::uint32_t taken_ = 0;
  std::vector<std::uint8_t> message_;  // handshake bytes so far, header included
  std::unique_ptr<std::vector<std::uint8_t>> sent_;  // the records for the library, once kept as they came
  std::optional<FirstRecord> first_;
  std::uint16_t version_ = 0;     // the first record's version
  std::uint16_t lastLength_ = 0;  // payload of the last record taken
};

// The same for input that is complete as far as it goes.
HelloRead readClientHello(std::span<const std::uint8_t> input);

// The failure when the client closes the connection before the hello is
// complete: "EOF" between records, "unexpected EOF" inside one.
Failure endOfInputFailure(const HelloRead& read);

inline constexpr std::size_t kMaxRecordPayload = 16384 + 2048;
inline constexpr std::size_t kMaxPlainRecord = 16384;  // what the library takes before keys exist
inline constexpr std::size_t kMaxHandshakeMessage = 65536;

// ---- templates

// The payload in message_[0, end) as handshake records of the first
// record's version: full ones, and at the end one of `last` bytes.
template <typename Put>
void HelloReader::frame(std::size_t end, std::size_t last, Put&& put) const {
  std::span<const std::uint8_t> payload(message_.data(), end);
  std::size_t pos = 0;
  while (pos < end) {
    std::size_t left = end - pos;
    std::size_t n = left <= last ? left : std::min(kMaxPlainRecord, left - last);
    const std::uint8_t header[5] = {22, static_cast<std::uint8_t>(version_ >> 8), static_cast<std::uint8_t>(version_),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    put(std::span<const std::uint8_t>(header, 5));
    put(payload.subspan(pos, n));
    pos += n;
  }
}

template <typename Put>
void HelloReader::records(Put&& put) const {
  if (sent_) put(std::span<const std::uint8_t>(*sent_));
  else frame(message_.size(), lastLength_, put);
}

}  // namespace onesite::tls

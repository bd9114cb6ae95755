/*
 * Takes the client's first records off a growing input, checks each one and joins their payloads
 * until a whole ClientHello is there. For a record, read does the header checks first, then calls
 * keep, which settles the form the library will get it in, then gather, which extends message_.
 * That state outlives the call, so the caller must drop the consumed bytes before it calls again.
 * After a done result, body and copyRecords work from the same state.
 */
#include "tls/hello_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace onesite::tls {
namespace {

constexpr std::uint8_t kAlertRecord = 21;
constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHelloType = 1;

// The starts of the requests a browser or a script pointed at the wrong
// scheme would send; other methods are not worth an answer.
constexpr std::array<std::string_view, 5> kHttpStarts{"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};

// Type 1 has no case because the one caller asks only about messages that are not a client_hello.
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

// Big-endian and without a bounds check, so the caller must know that i + 1 is inside the span:
// 0x40 0x00 gives 16384.
std::size_t u16At(std::span<const std::uint8_t> b, std::size_t i) { return std::size_t{b[i]} << 8 | b[i + 1]; }

}  // namespace

FirstRecord classifyFirstRecord(std::span<const std::uint8_t> head) {
  if (head[0] == 0x80) return FirstRecord::sslv2Hello;
  if ((head[0] == kHandshakeRecord || head[0] == kAlertRecord) && u16At(head, 1) < 0x1000) return FirstRecord::tls;
  // The comparison is for equality, so an entry of kHttpStarts must be exactly five characters
  // long to match.
  std::string_view start(reinterpret_cast<const char*>(head.data()), 5);
  bool http = std::find(kHttpStarts.begin(), kHttpStarts.end(), start) != kHttpStarts.end();
  return http ? FirstRecord::httpRequest : FirstRecord::notTls;
}

Result<> firstRecordFailure(FirstRecord kind) {
  switch (kind) {
    case FirstRecord::tls: return {};
    case FirstRecord::sslv2Hello: return alertFailure(alert::protocolVersion, "tls: unsupported SSLv2 handshake received");
    case FirstRecord::notTls: return silentFailure("tls: first record does not look like a TLS handshake");
    case FirstRecord::httpRequest: return silentFailure("client sent an HTTP request to an HTTPS server");
  }
  return {};
}

HelloRead HelloReader::failed(Failure f) {
  HelloRead read;
  read.status = HelloRead::Status::failed;
  read.first = first_;
  read.failure = std::move(f);
  return read;
}

HelloRead HelloReader::read(std::span<const std::uint8_t> input) {
  // Runs once per reader, since first_ stays set. With fewer than five bytes nothing is consumed,
  // so the next input still begins with the connection's first byte.
  if (!first_ && input.size() >= 5) {
    first_ = classifyFirstRecord(input);
    if (auto f = firstRecordFailure(*first_); !f) return failed(std::move(f.error()));
  }
  HelloRead read;
  read.first = first_;
  std::size_t pos = 0;
  for (;;) {
    std::span<const std::uint8_t> rest = input.subspan(pos);
    if (rest.size() < 5) {
      read.midRecord = !rest.empty();
      read.consumed = pos;
      return read;
    }
    std::uint8_t type = rest[0];
    std::size_t length = u16At(rest, 3);
    // Decided from the header alone, before the payload arrives, and ahead of the type check: an
    // unknown type with length 20000 fails as an overflow.
    if (length > kMaxRecordPayload)
      return failed(alertFailure(alert::recordOverflow, "tls: oversized record received with length " + std::to_string(length)));
    if (type != kHandshakeRecord && type != kAlertRecord) return failed(localFailure(alert::unexpectedMessage));
    // A partial record changes no state. It stays with the caller, and its header is parsed again
    // on the next call.
    if (rest.size() - 5 < length) {
      read.midRecord = true;
      read.consumed = pos;
      return read;
    }
    std::span<const std::uint8_t> record = rest.first(5 + length);
    std::span<const std::uint8_t> payload = record.subspan(5);
    pos += record.size();
    taken_ += static_cast<std::uint32_t>(record.size());
    ++records_;
    // Must come after the count, because keep takes the version from record 1, and before gather,
    // because keep may frame all of message_ and then append this record raw. With the order
    // reversed, this payload would be stored twice.
    keep(type, static_cast<std::uint16_t>(u16At(record, 1)), record);

    if (type == kAlertRecord) {
      if (payload.empty() || payload.size() % 2 != 0) return failed(localFailure(alert::decodeError));
      for (std::size_t i = 0; i < payload.size(); i += 2) {
        std::uint8_t level = payload[i], description = payload[i + 1];
        // Tested before the level, so a close_notify ends the reading even when it is sent as a
        // warning.
        if (description == alert::closeNotify) return failed(silentFailure("EOF"));
        // Before a version is settled, warnings are only informative.
        if (level != 1) return failed(silentFailure(remoteErrorReason(description)));
      }
      continue;
    }

    gather(payload);
    if (message_.empty()) continue;
    if (message_[0] != kClientHelloType)
      return failed(alertFailure(alert::unexpectedMessage, "tls: unexpected handshake message: received " +
                                                   handshakeTypeName(message_[0]) + ", expected client_hello"));
    // The 4-byte message header may itself be split across records.
    if (message_.size() < 4) continue;
    std::size_t messageLength = announcedLength();
    if (messageLength > kMaxHandshakeMessage)
      return failed(alertFailure(alert::internalError, "tls: handshake message of length " + std::to_string(messageLength) +
                                               " bytes exceeds maximum of " + std::to_string(kMaxHandshakeMessage) +
                                               " bytes"));
    // Bytes after the message in its last record stay in message_, and body cuts them off. Later
    // records are left unconsumed.
    if (message_.size() - 4 >= messageLength) {
      read.status = HelloRead::Status::done;
      read.consumed = pos;
      return read;
    }
  }
}

// A record the library is to get as it came ends the payload-only form:
// what was gathered so far becomes records of the first record's version,
// and this record and every later one follow as they are.
void HelloReader::keep(std::uint8_t type, std::uint16_t version, std::span<const std::uint8_t> record) {
  std::size_t length = record.size() - 5;
  if (!sent_) {
    if (records_ == 1) version_ = version;
    if (type == kHandshakeRecord && version == version_ && length > 0 && length <= kMaxPlainRecord) {
      lastLength_ = static_cast<std::uint16_t>(length);
      return;
    }
    sent_ = std::make_unique<std::vector<std::uint8_t>>();
    // A last of 0 asks for no special final record: 20000 gathered bytes become records of 16384
    // and 3616. The pieces are copied because frame builds each header in a local array.
    frame(message_.size(), 0, [this](std::span<const std::uint8_t> piece) {
      sent_->insert(sent_->end(), piece.begin(), piece.end());
    });
  }
  sent_->insert(sent_->end(), record.begin(), record.end());
}

// Appends a record's payload. The buffer grows geometrically, so a hello in
// tiny records is copied a few times, not once per record; but never past
// the end the message's header announces, so that a hello of 64 KiB holds
// 64 KiB, and never to more than twice what has come, so that an announced
// length costs nothing before its bytes arrive.
void HelloReader::gather(std::span<const std::uint8_t> payload) {
  std::size_t need = message_.size() + payload.size();
  if (need > message_.capacity()) {
    std::size_t capacity = std::max(need, 2 * message_.capacity());
    if (message_.size() >= 4) {
      std::size_t announced = 4 + announcedLength();
      // With 2000 bytes held at capacity 2000 and 500 more coming, doubling gives 4000, but an
      // announced total of 2604 lowers that to 2604. The outer max covers a payload that runs past
      // the message's end.
      capacity = std::max(need, std::min(capacity, announced));
    }
    message_.reserve(capacity);
  }
  message_.insert(message_.end(), payload.begin(), payload.end());
}

// The body length in the message's header; needs its 4 bytes.
std::size_t HelloReader::announcedLength() const { return std::size_t{message_[1]} << 16 | u16At(message_, 2); }

// The span points into message_, so it holds only while the reader lives and reads no further.
std::span<const std::uint8_t> HelloReader::body() const {
  if (message_.size() < 4) return {};
  std::size_t length = announcedLength();
  if (message_.size() - 4 < length) return {};
  return std::span<const std::uint8_t>(message_).subspan(4, length);
}

std::size_t HelloReader::copyRecords(std::size_t offset, std::span<std::uint8_t> into) const {
  std::size_t at = 0, copied = 0;
  records([&](std::span<const std::uint8_t> piece) {
    std::size_t end = at + piece.size();
    // Here offset is never below at. With pieces of 5 and 100 bytes, offset 3 and room for 10, the
    // first gives 2 bytes and moves offset to 5, and the second gives 8.
    if (copied < into.size() && end > offset) {
      std::size_t n = std::min(end - offset, into.size() - copied);
      std::memcpy(into.data() + copied, piece.data() + (offset - at), n);
      copied += n;
      offset += n;
    }
    at = end;
  });
  return copied;
}

HelloRead readClientHello(std::span<const std::uint8_t> input) {
  HelloReader reader;
  HelloRead read = reader.read(input);
  // The body is copied because the reader that owns it ends with this function.
  if (read.status == HelloRead::Status::done) read.body.assign(reader.body().begin(), reader.body().end());
  return read;
}

// midRecord speaks of records, not of the message: a hello cut off exactly between two records
// still gives "EOF".
Failure endOfInputFailure(const HelloRead& read) { return silentFailure(read.midRecord ? "unexpected EOF" : "EOF"); }

}  // namespace onesite::tls

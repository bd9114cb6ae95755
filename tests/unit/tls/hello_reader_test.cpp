/*
 * Checks how the first bytes of a connection are classified and how a ClientHello is gathered from
 * TLS records that may cut it anywhere. readClientHello takes the whole input at once and serves
 * as the yardstick for HelloReader, which keeps state between calls and must be given only bytes
 * it has not consumed yet. Inputs come from HelloBuilder or from record(), which frames any
 * payload, so that tests can cut, mix and damage records. What HelloReader hands on for the TLS
 * library is checked by reading it again as a hello.
 */
#include "tls/hello_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "tls/client_hello.hpp"
#include "unit/tls/hello_builder.hpp"

namespace onesite::tls {
namespace {

using namespace test;

// Reads two bytes, high byte first: 3 and 235 give 1003. Both at and at + 1 must lie within b, as
// nothing checks them here. In a record, offset 1 holds the version and offset 3 the payload
// length.
std::size_t u16(const Bytes& b, std::size_t at) { return std::size_t{b[at]} << 8 | b[at + 1]; }

// Puts the five header bytes, type, version and length, in front of the payload. Record limits are
// not enforced, which lets tests build records over 16384 bytes, but the size has to fit the two
// length bytes.
Bytes record(std::uint8_t type, const Bytes& payload, std::uint16_t version = 0x0303) {
  Bytes r{type};
  put16(r, version);
  put16(r, payload.size());
  append(r, payload);
  return r;
}

TEST(ClassifyFirstRecord, ByTheFirstFiveBytes) {
  struct Case {
    Bytes head;
    FirstRecord kind;
  };
  // Types 21 and 22 count as TLS while the version is below 0x1000, so 0x0fff passes and 0x1000
  // does not. The length is not judged at this stage: 0xffff still classifies as TLS. An HTTP
  // method must be in capitals and, where five bytes reach that far, be followed by a space and a
  // slash, so "GET h" is not taken for HTTP; DELETE and PATCH are not recognised.
  const Case cases[] = {
      {{22, 3, 1, 0, 200}, FirstRecord::tls},        {{22, 3, 3, 0xff, 0xff}, FirstRecord::tls},
      {{21, 3, 3, 0, 2}, FirstRecord::tls},          {{22, 0x0f, 0xff, 0, 1}, FirstRecord::tls},
      {{22, 0x10, 0x00, 0, 1}, FirstRecord::notTls}, {{23, 3, 3, 0, 1}, FirstRecord::notTls},
      {{20, 3, 3, 0, 1}, FirstRecord::notTls},       {{0x80, 0x2e, 1, 0, 2}, FirstRecord::sslv2Hello},
      {text("GET /"), FirstRecord::httpRequest},     {text("HEAD "), FirstRecord::httpRequest},
      {text("POST "), FirstRecord::httpRequest},     {text("PUT /"), FirstRecord::httpRequest},
      {text("OPTIO"), FirstRecord::httpRequest},     {text("GET h"), FirstRecord::notTls},
      {text("PUT h"), FirstRecord::notTls},          {text("DELET"), FirstRecord::notTls},
      {text("PATCH"), FirstRecord::notTls},          {text("get /"), FirstRecord::notTls},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyFirstRecord(c.head), c.kind) << std::string(c.head.begin(), c.head.end());
}

TEST(ClassifyFirstRecord, Failures) {
  // A true result means there is no failure, so the loop below reads error() only after asserting
  // a false one.
  EXPECT_TRUE(firstRecordFailure(FirstRecord::tls));
  struct Case {
    FirstRecord kind;
    std::optional<std::uint8_t> alert;
    std::string reason;
  };
  const Case cases[] = {
      {FirstRecord::sslv2Hello, alert::protocolVersion, "tls: unsupported SSLv2 handshake received"},
      {FirstRecord::notTls, std::nullopt, "tls: first record does not look like a TLS handshake"},
      {FirstRecord::httpRequest, std::nullopt, "client sent an HTTP request to an HTTPS server"},
  };
  for (const Case& c : cases) {
    auto f = firstRecordFailure(c.kind);
    ASSERT_FALSE(f);
    EXPECT_EQ(alertOf(f.error()), c.alert);
    EXPECT_EQ(f.error().text, c.reason);
  }
  // Pins the length of the fixed answer, so that a change to its text is noticed here.
  EXPECT_EQ(kPlainHttpAnswer.size(), 76u);
}

TEST(ReadClientHello, WholeAndFragmentedHellos) {
  const HelloBuilder hello = tls13Hello();
  const Bytes body = hello.body();
  // 16384 bytes is the most a plaintext record may carry, while a size of 1 spreads even the
  // four-byte handshake header over four records.
  for (std::size_t fragment : {16384, 100, 7, 1}) {
    Bytes records = hello.records(fragment);
    HelloRead read = readClientHello(records);
    ASSERT_EQ(read.status, HelloRead::Status::done) << fragment;
    EXPECT_EQ(read.body, body) << fragment;
    EXPECT_EQ(read.consumed, records.size()) << fragment;
    EXPECT_EQ(read.first, FirstRecord::tls);

    // Bytes after the hello's last record are left alone.
    Bytes more = records;
    // Application data is an error inside an unfinished hello, but after a finished one it must be
    // neither judged nor consumed.
    append(more, record(23, {1, 2, 3}));
    EXPECT_EQ(readClientHello(more).consumed, records.size()) << fragment;
  }
}

TEST(ReadClientHello, EveryPrefixWantsMore) {
  Bytes records = tls12Hello().records(50);
  for (std::size_t n = 0; n < records.size(); ++n) {
    HelloRead read = readClientHello(std::span(records).first(n));
    ASSERT_EQ(read.status, HelloRead::Status::needMore) << n;
    // Each full record takes 55 bytes, so 0, 55 and 110 are boundaries and 56 is not. A shorter
    // last record does not upset this, because its end is the full length, which the loop never
    // reaches. Input that ends on a boundary reads as a plain EOF, anywhere else as an unexpected
    // one.
    bool boundary = n % (5 + 50) == 0;
    EXPECT_EQ(read.midRecord, !boundary) << n;
    EXPECT_EQ(endOfInputFailure(read).text, boundary ? "EOF" : "unexpected EOF") << n;
    EXPECT_FALSE(alertOf(endOfInputFailure(read)));
  }
}

// Input that grows a little at a time, the reader given each time what it
// has not taken yet, reads exactly as the same input given at once, at every
// length, and the last piece completes the hello.
TEST(HelloReader, GrowingInputReadsAsEachPrefix) {
  const HelloBuilder hello = tls13Hello();
  // Every record is six bytes long, so steps of 7 and 64 stop at shifting places inside headers
  // and payloads. The application data added next lets the final step run past the hello.
  Bytes records = hello.records(1);
  append(records, record(23, {1, 2, 3}));
  for (std::size_t step : {1, 3, 7, 64}) {
    HelloReader reader;
    Bytes pending;
    std::size_t n = 0, taken = 0;
    HelloRead read;
    // Relies on a fresh HelloRead having the status needMore; otherwise the loop would not run at
    // all.
    while (read.status == HelloRead::Status::needMore) {
      // Without this stop, a reader that missed the end of the hello would loop forever once the
      // input ran out.
      ASSERT_LT(n, records.size()) << step;
      std::size_t next = std::min(n + step, records.size());
      pending.insert(pending.end(), records.begin() + static_cast<std::ptrdiff_t>(n),
                     records.begin() + static_cast<std::ptrdiff_t>(next));
      n = next;
      read = reader.read(pending);
      // The reader remembers the records it has taken, so they must be dropped here; handing them
      // over again would add their payload twice.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(read.consumed));
      taken += read.consumed;
      // The yardstick starts from the first byte each time, so its consumed count is compared with
      // the running total and not with the count of the latest call.
      HelloRead whole = readClientHello(std::span(records).first(n));
      ASSERT_EQ(read.status, whole.status) << step << " " << n;
      EXPECT_EQ(read.midRecord, whole.midRecord) << step << " " << n;
      EXPECT_EQ(read.first, whole.first) << step << " " << n;
      EXPECT_EQ(taken, whole.consumed) << step << " " << n;
      EXPECT_EQ(reader.bytesTaken(), taken) << step << " " << n;
    }
    EXPECT_EQ(read.status, HelloRead::Status::done);
    EXPECT_EQ(Bytes(reader.body().begin(), reader.body().end()), hello.body());
    EXPECT_EQ(taken, hello.records(1).size());
    // One byte per record makes the record count equal to the message length, which is the body
    // plus four header bytes.
    EXPECT_EQ(reader.recordsRead(), hello.body().size() + 4) << step;
  }
}

// The largest hello cut into one-byte records that arrive one by one: each
// record is read once and each byte gathered once, and what the reader holds
// is the message, not the records.
TEST(HelloReader, TinyRecordsArrivingOneByOneAreEachReadOnce) {
  // The limit includes the four header bytes, type 1 and a three-byte length, so the length
  // written is four less. The filler is no real hello: the reader finishes by length and leaves
  // parsing to others.
  Bytes message{1};
  message.push_back(static_cast<std::uint8_t>((kMaxHandshakeMessage - 4) >> 16));
  put16(message, (kMaxHandshakeMessage - 4) & 0xffff);
  message.resize(kMaxHandshakeMessage, 0x5a);
  HelloReader reader;
  HelloRead read;
  for (std::uint8_t byte : message) {
    ASSERT_EQ(read.status, HelloRead::Status::needMore);
    Bytes one = record(22, {byte}, 0x0301);
    read = reader.read(one);
    ASSERT_EQ(read.consumed, one.size());
  }
  ASSERT_EQ(read.status, HelloRead::Status::done);
  EXPECT_EQ(reader.body().size(), kMaxHandshakeMessage - 4);
  // Each record is five header bytes and one payload byte, so keeping the records themselves would
  // need six times the room of the message. The bytesHeld check below rules that out.
  EXPECT_EQ(reader.bytesTaken(), message.size() * 6);
  EXPECT_EQ(reader.recordsRead(), kMaxHandshakeMessage);
  EXPECT_EQ(reader.bytesGathered(), kMaxHandshakeMessage);
  EXPECT_FALSE(reader.keepsRecordsAsSent());
  EXPECT_LE(reader.bytesHeld(), kMaxHandshakeMessage);
}

// What the TLS library gets for the records taken, for inputs of each kind.
// It always reads again as the same hello, ending at the end of what it was
// given; plain handshake records become the payload in records of at most
// 16384 bytes of the first record's version, the last of them the client's
// last; from the first record of another kind on, the records are the
// client's own, and what precedes it is the payload so far.
TEST(HelloReader, RecordsForTheLibrary) {
  const HelloBuilder big = [] {
    HelloBuilder h = tls13Hello();
    // The padding pushes the message past two full records, so that merging and splitting at 16384
    // bytes both come into play.
    h.set(ext::padding, Bytes(40000, 0));
    return h;
  }();
  const Bytes message = big.message();
  // The message in records of the given payload sizes (the last size
  // repeats), with `odd` in front of the record that starts at `oddAt`.
  auto cut = [&](std::vector<std::size_t> sizes, std::size_t oddAt = SIZE_MAX, Bytes odd = {},
                 std::uint16_t version = 0x0301, std::uint16_t laterVersion = 0x0301) {
    Bytes out;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < message.size(); ++i) {
      // The odd bytes go in only if a record starts exactly at oddAt: with sizes of 1000, 3000
      // works and 3500 would silently add nothing. The default matches no position.
      if (pos == oddAt) append(out, odd);
      // Sizes of 1, 2, 3 and 500 end records at 1, 3, 6 and 506, which cuts the four-byte
      // handshake header twice. The final record takes whatever is left.
      std::size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], message.size() - pos);
      // The version switches at oddAt even when odd is empty, which is how the case of another
      // version is built.
      append(out, record(22, Bytes(message.begin() + static_cast<std::ptrdiff_t>(pos),
                                   message.begin() + static_cast<std::ptrdiff_t>(pos + n)),
                         pos >= oddAt ? laterVersion : version));
      pos += n;
    }
    return out;
  };
  // The last record carries three bytes past the hello.
  Bytes trailing = cut({16384});
  // Drops the last record, its payload and five header bytes, so that it can be rebuilt with three
  // more bytes. This needs a message length that is not a multiple of 16384, since the remainder
  // is taken as the last payload.
  trailing.resize(trailing.size() - (message.size() % 16384) - 5);
  Bytes tail(message.end() - static_cast<std::ptrdiff_t>(message.size() % 16384), message.end());
  append(tail, {0xaa, 0xbb, 0xcc});
  append(trailing, record(22, tail, 0x0301));

  struct Case {
    const char* name;
    Bytes input;
    bool asSent;
    std::size_t firstOwn = 0;  // asSent: where the client's own records begin in the input
  };
  // An offset of 3 * 1005 skips three records of 1000 payload bytes with their headers, and so
  // points at the odd record itself, or at the first one with the new version. With the alert in
  // front there is no earlier payload and the offset is 0.
  const Case cases[] = {
      {"full records", cut({16384}), false},
      {"one-byte records", cut({1}), false},
      {"the handshake header cut", cut({1, 2, 3, 500}), false},
      {"bytes past the hello in its last record", trailing, false},
      {"a warning alert", cut({1000}, 3000, record(21, {1, 90}, 0x0301)), true, 3 * 1005},
      {"an empty record", cut({1000}, 3000, record(22, {}, 0x0301)), true, 3 * 1005},
      {"another version", cut({1000}, 3000, {}, 0x0301, 0x0303), true, 3 * 1005},
      {"a record longer than 16384 bytes", cut({1000, 1000, 16385}), true, 2 * 1005},
      {"an alert first", cut({1000}, 0, record(21, {1, 90}, 0x0301)), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloReader reader;
    HelloRead read = reader.read(c.input);
    ASSERT_EQ(read.status, HelloRead::Status::done);
    ASSERT_EQ(read.consumed, c.input.size());
    EXPECT_EQ(Bytes(reader.body().begin(), reader.body().end()), big.body());
    EXPECT_EQ(reader.keepsRecordsAsSent(), c.asSent);
    Bytes given;
    reader.records([&](std::span<const std::uint8_t> piece) { given.insert(given.end(), piece.begin(), piece.end()); });
    // Copied out in pieces that end anywhere, they are the same bytes.
    Bytes copied, piece(1000);
    // The number of bytes copied so far is the offset of the next piece, and a return of 0 marks
    // the end.
    while (std::size_t n = reader.copyRecords(copied.size(), piece))
      copied.insert(copied.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(copied, given);
    HelloRead again = readClientHello(given);
    ASSERT_EQ(again.status, HelloRead::Status::done);
    EXPECT_EQ(again.body, big.body());
    EXPECT_EQ(again.consumed, given.size());
    if (c.asSent) {
      // The client's records from the first odd one on, after the payload
      // before it in full records.
      ASSERT_GE(given.size(), c.input.size() - c.firstOwn);
      // Compared from the back, because the payload in front may have been cut into records anew
      // and so have another length than in the input. The size check above keeps the subtraction
      // within given.
      EXPECT_TRUE(std::equal(c.input.begin() + static_cast<std::ptrdiff_t>(c.firstOwn), c.input.end(),
                             given.end() - static_cast<std::ptrdiff_t>(c.input.size() - c.firstOwn)));
      // The part before the client's own records must not complete the hello by itself. It may be
      // empty, which also wants more.
      EXPECT_EQ(readClientHello(std::span(given).first(given.size() - (c.input.size() - c.firstOwn))).status,
                HelloRead::Status::needMore);
      continue;
    }
    // Records of the first version, none over 16384 bytes, the last one the
    // client's last.
    std::size_t pos = 0, last = 0;
    // Steps from header to header by the length each one states, leaving last at the start of the
    // final record. Ending exactly at given.size() shows that no length overruns the data.
    while (pos < given.size()) {
      EXPECT_EQ(given[pos], 22);
      EXPECT_EQ(u16(given, pos + 1), 0x0301);
      last = pos;
      pos += 5 + u16(given, pos + 3);
      EXPECT_LE(pos - last - 5, 16384u);
    }
    EXPECT_EQ(pos, given.size());
    std::size_t clientLast = 0;
    // The same walk over the input finds the client's last record. For one-byte records this is
    // six bytes that must come back unmerged, and for the trailing case it includes the three
    // extra bytes.
    for (std::size_t at = 0; at < c.input.size(); at += 5 + u16(c.input, at + 3)) clientLast = at;
    EXPECT_EQ(Bytes(given.begin() + static_cast<std::ptrdiff_t>(last), given.end()),
              Bytes(c.input.begin() + static_cast<std::ptrdiff_t>(clientLast), c.input.end()));
  }
}

TEST(ReadClientHello, AlertsAndBadRecords) {
  const Bytes hello = tls12Hello().records();
  // Places a record before a valid hello, so done proves that the record was skipped and failed
  // proves that reading stopped at it.
  auto then = [&](Bytes first) {
    append(first, hello);
    return first;
  };
  Bytes serverHello{2, 0, 0, 4, 3, 3, 0, 0};
  Bytes hugeHello{1, 0x01, 0x00, 0x01};  // claims 65537 bytes
  // These are bare headers without payload. A length of 18432, which is 16384 + 2048, is still
  // waited for, while 18433 is refused from the header alone.
  Bytes atLimit{22, 3, 3}, oversized{22, 3, 3};
  put16(atLimit, 18432);
  put16(oversized, 18433);
  // The handshake header promises ten body bytes and none follow, so the application data arrives
  // in the middle of the message.
  Bytes appDataInHello = record(22, {1, 0, 0, 10});
  append(appDataInHello, record(23, {0}));

  struct Case {
    const char* name;
    Bytes input;
    HelloRead::Status status;
    std::optional<std::uint8_t> alert = std::nullopt;
    std::string reason = {};
  };
  // An alert payload is a level and a description. Level 1 is skipped unless the description is 0,
  // close_notify, which reads as EOF; level 2 ends the read. No alert is given in answer to one
  // from the peer, except when its record is malformed.
  const Case cases[] = {
      {"warning alert ignored", then(record(21, {1, 90})), HelloRead::Status::done},
      {"empty handshake record skipped", then(record(22, {})), HelloRead::Status::done},
      {"close_notify", then(record(21, {1, 0})), HelloRead::Status::failed, std::nullopt, "EOF"},
      {"fatal alert", then(record(21, {2, 40})), HelloRead::Status::failed, std::nullopt,
       "remote error: tls: handshake failure"},
      {"fatal alert without a description", record(21, {2, 200}), HelloRead::Status::failed, std::nullopt,
       "remote error: tls: alert(200)"},
      {"alert record of one byte", record(21, {2}), HelloRead::Status::failed, alert::decodeError,
       "local error: tls: error decoding message"},
      {"record at the size limit still wants more", atLimit, HelloRead::Status::needMore},
      {"oversized record", oversized, HelloRead::Status::failed, alert::recordOverflow,
       "tls: oversized record received with length 18433"},
      {"first message not a ClientHello", record(22, serverHello), HelloRead::Status::failed, alert::unexpectedMessage,
       "tls: unexpected handshake message: received server_hello, expected client_hello"},
      {"unknown first message", record(22, {99}), HelloRead::Status::failed, alert::unexpectedMessage,
       "tls: unexpected handshake message: received message of type 99, expected client_hello"},
      {"handshake message too long", record(22, hugeHello), HelloRead::Status::failed, alert::internalError,
       "tls: handshake message of length 65537 bytes exceeds maximum of 65536 bytes"},
      {"application data within the hello", appDataInHello, HelloRead::Status::failed, alert::unexpectedMessage,
       "local error: tls: unexpected message"},
      {"not TLS at all", text("DELETE / HTTP/1.1\r\n"), HelloRead::Status::failed, std::nullopt,
       "tls: first record does not look like a TLS handshake"},
  };
  for (const Case& c : cases) {
    HelloRead read = readClientHello(c.input);
    EXPECT_EQ(read.status, c.status) << c.name;
    if (c.status == HelloRead::Status::done) {
      // Parsing the body shows that nothing from the skipped record leaked into it.
      EXPECT_TRUE(parseClientHello(read.body)) << c.name;
    }
    if (c.status != HelloRead::Status::failed) continue;
    EXPECT_EQ(alertOf(read.failure), c.alert) << c.name;
    EXPECT_EQ(read.failure.text, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace onesite::tls

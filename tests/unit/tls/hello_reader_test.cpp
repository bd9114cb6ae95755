/*
 * Feeds hand-built TLS records to the ClientHello reader and checks the status, the hello body,
 * the count of bytes consumed and the failure text and alert. The first five bytes of a connection
 * are classified on their own, then whole, fragmented, truncated and malformed inputs are read.
 * One-shot reads with readClientHello serve as the yardstick for HelloReader, which keeps its
 * progress between calls and is given a longer prefix of the same input each time. The counters of
 * records read and bytes gathered show that repeated calls don't repeat work.
 */
#include "tls/hello_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tls/client_hello.hpp"
#include "unit/tls/hello_builder.hpp"

namespace onesite::tls {
namespace {

using namespace test;

// Frames a payload as one record: type, two-byte version, two-byte length, then the bytes.
// record(23, {1, 2, 3}) gives 23, 3, 3, 0, 3, 1, 2, 3. Nothing is split, so the payload length has
// to fit in 16 bits.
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
  // The version bound lies between 0x0fff, accepted, and 0x1000, refused. A length of 0xffff still
  // classifies as TLS, because size is judged later by the reader. Application data (23) and
  // change_cipher_spec (20) can't open a connection. The HTTP methods are matched on five bytes
  // including the slash or space, so "GET /" matches and "GET h" doesn't.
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
  // The tls kind yields success rather than an error, which lets a caller treat the result as
  // permission to go on reading.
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
    // An empty optional means that the failure carries no alert; only the SSLv2 case has one here.
    EXPECT_EQ(alertOf(f.error()), c.alert);
    EXPECT_EQ(f.error().text, c.reason);
  }
  // Pins the length of the fixed plain-HTTP reply, so an edit to its text shows up here.
  EXPECT_EQ(kPlainHttpAnswer.size(), 76u);
}

TEST(ReadClientHello, WholeAndFragmentedHellos) {
  const HelloBuilder hello = tls13Hello();
  const Bytes body = hello.body();
  // With one-byte fragments even the four-byte handshake header is spread over four records, so
  // type and length must be gathered across records as well as the body.
  for (std::size_t fragment : {16384, 100, 7, 1}) {
    Bytes records = hello.records(fragment);
    HelloRead read = readClientHello(records);
    ASSERT_EQ(read.status, HelloRead::Status::done) << fragment;
    EXPECT_EQ(read.body, body) << fragment;
    // The count covers record headers too, so it equals the length of the input and not that of
    // the body.
    EXPECT_EQ(read.consumed, records.size()) << fragment;
    EXPECT_EQ(read.first, FirstRecord::tls);

    // Bytes after the hello's last record are left alone.
    Bytes more = records;
    append(more, record(23, {1, 2, 3}));
    EXPECT_EQ(readClientHello(more).consumed, records.size()) << fragment;
  }
}

TEST(ReadClientHello, EveryPrefixWantsMore) {
  Bytes records = tls12Hello().records(50);
  // The loop stops one byte short of the full input, since the full input would be done and not
  // needMore.
  for (std::size_t n = 0; n < records.size(); ++n) {
    HelloRead read = readClientHello(std::span(records).first(n));
    ASSERT_EQ(read.status, HelloRead::Status::needMore) << n;
    // Each full record takes 5 + 50 = 55 bytes, so n = 0 and n = 55 fall between records while n =
    // 56 is inside the second one. A shorter last record can't upset this, as its end is never
    // reached.
    bool boundary = n % (5 + 50) == 0;
    EXPECT_EQ(read.midRecord, !boundary) << n;
    // Input that ends between records is a plain end, while input cut inside a record is an
    // unexpected one. Neither carries an alert.
    EXPECT_EQ(endOfInputFailure(read).text, boundary ? "EOF" : "unexpected EOF") << n;
    EXPECT_FALSE(alertOf(endOfInputFailure(read)));
  }
}

// Input that grows a little at a time reads exactly as the same input
// given at once, at every length, and the last piece completes the hello.
TEST(HelloReader, GrowingInputReadsAsEachPrefix) {
  const HelloBuilder hello = tls13Hello();
  Bytes records = hello.records(1);
  // A record after the hello lets a large step run past the hello's end, so the checks on consumed
  // show that the reader stops in the right place.
  append(records, record(23, {1, 2, 3}));
  for (std::size_t step : {1, 3, 7, 64}) {
    HelloReader reader;
    std::size_t n = 0;
    HelloRead read;
    // Entering the loop relies on a fresh HelloRead having the status needMore.
    while (read.status == HelloRead::Status::needMore) {
      // Fails the test if the hello is still incomplete once the input is used up, instead of
      // looping forever.
      ASSERT_LT(n, records.size()) << step;
      n = std::min(n + step, records.size());
      // The reader is handed the whole prefix from byte 0 each time, not just the new bytes, and
      // finds its own place in it.
      read = reader.read(std::span(records).first(n));
      HelloRead whole = readClientHello(std::span(records).first(n));
      ASSERT_EQ(read.status, whole.status) << step << " " << n;
      EXPECT_EQ(read.midRecord, whole.midRecord) << step << " " << n;
      EXPECT_EQ(read.first, whole.first) << step << " " << n;
      EXPECT_EQ(read.consumed, whole.consumed) << step << " " << n;
    }
    EXPECT_EQ(read.status, HelloRead::Status::done);
    EXPECT_EQ(read.body, hello.body());
    EXPECT_EQ(read.consumed, hello.records(1).size());
    // One record per message byte: the body plus the four-byte handshake header. The trailing
    // application data record isn't counted.
    EXPECT_EQ(reader.recordsRead(), hello.body().size() + 4) << step;
  }
}

// The largest hello cut into one-byte records that arrive one by one: each
// record is read once and each byte gathered once, however many arrivals
// it took.
TEST(HelloReader, TinyRecordsArrivingOneByOneAreEachReadOnce) {
  // Builds the handshake header by hand: type 1, then a 24-bit length as its top byte and its low
  // 16 bits. The four header bytes count towards the maximum, so the length is
  // kMaxHandshakeMessage - 4.
  Bytes message{1};
  message.push_back(static_cast<std::uint8_t>((kMaxHandshakeMessage - 4) >> 16));
  put16(message, (kMaxHandshakeMessage - 4) & 0xffff);
  message.resize(kMaxHandshakeMessage, 0x5a);
  Bytes input;
  // Six bytes for each message byte: five of record header and the byte itself.
  input.reserve(message.size() * 6);
  HelloReader reader;
  HelloRead read;
  for (std::uint8_t byte : message) {
    ASSERT_EQ(read.status, HelloRead::Status::needMore);
    append(input, record(22, {byte}, 0x0301));
    read = reader.read(input);
  }
  ASSERT_EQ(read.status, HelloRead::Status::done);
  EXPECT_EQ(read.body.size(), kMaxHandshakeMessage - 4);
  EXPECT_EQ(read.consumed, input.size());
  // The counters add up over the calls. A reader that began again at each arrival would count 1 +
  // 2 + 3 and so on, far above one per record.
  EXPECT_EQ(reader.recordsRead(), kMaxHandshakeMessage);
  EXPECT_EQ(reader.bytesGathered(), kMaxHandshakeMessage);
}

TEST(ReadClientHello, AlertsAndBadRecords) {
  const Bytes hello = tls12Hello().records();
  // Puts a valid hello after the given record. A skipped record then ends in done, while a failure
  // shows that the reader stopped at the record although a good hello followed.
  auto then = [&](Bytes first) {
    append(first, hello);
    return first;
  };
  Bytes serverHello{2, 0, 0, 4, 3, 3, 0, 0};
  Bytes hugeHello{1, 0x01, 0x00, 0x01};  // claims 65537 bytes
  // Just record headers with no payload: the length field alone decides. 18432 is 16384 + 2048 and
  // still waits for its payload, 18433 fails at once.
  Bytes atLimit{22, 3, 3}, oversized{22, 3, 3};
  put16(atLimit, 18432);
  put16(oversized, 18433);
  // The handshake header promises ten body bytes, and a record of another type arrives before
  // them.
  Bytes appDataInHello = record(22, {1, 0, 0, 10});
  append(appDataInHello, record(23, {0}));

  struct Case {
    const char* name;
    Bytes input;
    HelloRead::Status status;
    std::optional<std::uint8_t> alert = std::nullopt;
    std::string reason = {};
  };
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
    // Parsing the body shows that a skipped alert or empty record left no stray bytes in it.
    if (c.status == HelloRead::Status::done) {
      EXPECT_TRUE(parseClientHello(read.body)) << c.name;
    }
    if (c.status != HelloRead::Status::failed) continue;
    EXPECT_EQ(alertOf(read.failure), c.alert) << c.name;
    EXPECT_EQ(read.failure.text, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace onesite::tls

#include "tls/tls_session.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "certs/cert_errors.hpp"
#include "tls/alerts.hpp"
#include "unit/tls/memory_client.hpp"
#include "unit/tls/session_driver.hpp"
#include "unit/tls/tls12_client.hpp"

namespace onesite::tls {
namespace {

using namespace test;

using ReadStatus = TlsSession::ReadStatus;
using Step = TlsSession::Step;

// A fatal alert as the engine sends it before any record is encrypted: in a
// TLS 1.0 record until the version is chosen, in a TLS 1.2 record after.
Bytes plainAlert(std::uint8_t code, std::uint8_t recordMinor = 3) {
  return {0x15, 0x03, recordMinor, 0x00, 0x02, 0x02, code};
}

// The ServerHello random that marks a HelloRetryRequest.
constexpr std::uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

bool isHelloRetryRequest(const Bytes& flight) {
  // record header (5), handshake header (4), legacy_version (2), random
  return flight.size() >= 43 && flight[0] == 0x16 && flight[5] == 2 &&
         std::equal(std::begin(kRetryRandom), std::end(kRetryRandom), flight.begin() + 11);
}

ReadStatus readOnce(TlsSession& session, std::string& data) {
  char buffer[256];
  std::size_t got = 0;
  ReadStatus status = session.read(buffer, sizeof buffer, got);
  data.assign(buffer, got);
  return status;
}

// A renegotiating ClientHello on an established TLS 1.2 connection is
// refused with a fatal unexpected_message alert and ends the connection,
// whether or not the client signalled secure renegotiation in its first
// hello (which decides whether the library would rather send a warning).
TEST(TlsSessionTest, RenegotiationIsRefusedWithFatalUnexpectedMessage) {
  for (bool signal : {true, false}) {
    SCOPED_TRACE(signal ? "with renegotiation_info" : "without any renegotiation signal");
    SessionDriver server;
    Tls12Client client(Tls12Client::defaultHello(signal));
    ASSERT_TRUE(server.connect(client));
    EXPECT_EQ(server.session.state().version, 0x0303);

    std::string data;
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    server.session.receive(client.seal(Tls12Client::applicationData, text(request)));
    ASSERT_EQ(readOnce(server.session, data), ReadStatus::data);
    EXPECT_EQ(data, request);

    server.session.receive(client.seal(Tls12Client::handshakeType, client.renegotiationHello()));
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::failed);
    client.receive(server.output());
    ASSERT_FALSE(client.failed());
    ASSERT_EQ(client.received().size(), 1u);
    EXPECT_EQ(client.received()[0].type, Tls12Client::alertType);
    EXPECT_EQ(client.received()[0].data, (Bytes{2, 10}));

    // Nothing more is read or written on the connection.
    server.session.receive(client.seal(Tls12Client::applicationData, text(request)));
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::failed);
    EXPECT_FALSE(server.session.writeRecord("x", 1));
    EXPECT_TRUE(server.output().empty());
  }
}

// A client whose only key share is for a group the server does not take gets
// a HelloRetryRequest for the server's choice among the groups it listed; the
// certificate is asked for once for both hellos, and the handshake ends on
// the retried group.
TEST(TlsSessionTest, HelloRetryRequestForAGroupWithoutAShare) {
  SessionDriver server;
  MemoryClient client({.groups = "ffdhe2048:P-256"});
  int asked = 0;
  auto run = [&](const Bytes& in) {
    server.session.receive(in);
    Step step;
    while ((step = server.session.advance()) == Step::needCertificate) {
      ++asked;
      server.session.provideCertificate(driverCertificate());
    }
    return step;
  };
  ASSERT_EQ(run(client.start()), Step::needInput);
  Bytes retry = server.output();
  ASSERT_TRUE(isHelloRetryRequest(retry));

  ASSERT_EQ(run(client.receive(retry)), Step::needInput);
  Bytes finished = client.receive(server.output());
  ASSERT_TRUE(client.established());
  EXPECT_EQ(run(finished), Step::established);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(SSL_get_negotiated_group(client.ssl()), NID_X9_62_prime256v1);
  EXPECT_EQ(server.session.state().version, 0x0304);
}

// The handshake stops at the certificate step with what the client's hello
// said, waits there silently until the answer comes, and goes on with it.
TEST(TlsSessionTest, CertificateStepCarriesTheHelloAndWaitsForTheAnswer) {
  SessionDriver server;
  MemoryClient client({.serverName = "Example.COM", .alpn = std::string("\x02h2\x08http/1.1", 12)});
  server.session.receive(client.start());
  ASSERT_EQ(server.session.advance(), Step::needCertificate);
  const certs::HelloInfo& asked = server.session.certificateRequest();
  EXPECT_EQ(asked.serverName, "Example.COM");
  EXPECT_EQ(asked.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_TRUE(asked.signatureSchemes.has_value());
  EXPECT_NE(std::find(asked.signatureSchemes->begin(), asked.signatureSchemes->end(), 0x0403),
            asked.signatureSchemes->end());
  EXPECT_NE(std::find(asked.cipherSuites.begin(), asked.cipherSuites.end(), 0x1301), asked.cipherSuites.end());

  EXPECT_EQ(server.session.advance(), Step::needCertificate);
  EXPECT_TRUE(server.output().empty());

  server.session.provideCertificate(driverCertificate());
  ASSERT_EQ(server.session.advance(), Step::needInput);
  Bytes finished = client.receive(server.output());
  ASSERT_TRUE(client.established());
  ASSERT_EQ(server.handshake(finished), Step::established);
  EXPECT_EQ(server.session.state().alpn, "h2");
  EXPECT_EQ(server.session.state().serverName, "Example.COM");
}

// A certificate step that yields no certificate ends the handshake with a
// plaintext alert and the reason the log prints.
TEST(TlsSessionTest, CertificateStepFailures) {
  struct Case {
    const char* name;
    certs::CertResult answer;
    std::uint8_t alert;
    std::string reason;
  };
  const Case cases[] = {
      {"the manager's error", certs::certFailure(certs::CertError::issuance, "certificate: order failed"), alert::internalError,
       "certificate: order failed"},
      {"nothing at all", {}, 112, "tls: no certificates configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDriver server;
    MemoryClient client;
    server.session.receive(client.start());
    ASSERT_EQ(server.session.advance(), Step::needCertificate);
    server.session.provideCertificate(c.answer);
    EXPECT_EQ(server.session.advance(), Step::failed);
    EXPECT_EQ(server.session.failureReason(), c.reason);
    Bytes out = server.output();
    EXPECT_EQ(out, plainAlert(c.alert));
    client.receive(out);
    EXPECT_TRUE(client.failed());
  }
}

// Alerts both ways: the policy's refusal goes out as a plaintext alert, and a
// client's fatal alert (here: it cannot verify the certificate) ends the
// handshake with the alert named in the reason.
TEST(TlsSessionTest, HandshakeAlerts) {
  {
    SessionDriver server;
    MemoryClient client({.alpn = std::string("\x03" "foo", 4)});
    EXPECT_EQ(server.handshake(client.start()), Step::failed);
    EXPECT_EQ(server.session.failureReason(), R"(tls: client requested unsupported application protocols (["foo"]))");
    Bytes out = server.output();
    EXPECT_EQ(out, plainAlert(alert::noApplicationProtocol, 1));
    client.receive(out);
    EXPECT_TRUE(client.failed());
  }
  {
    SessionDriver server;
    MemoryClient client({.verifyPeer = true});
    ASSERT_EQ(server.handshake(client.start()), Step::needInput);
    Bytes answer = client.receive(server.output());
    ASSERT_TRUE(client.failed());
    EXPECT_EQ(server.handshake(answer), Step::failed);
    EXPECT_EQ(server.session.failureReason(), remoteErrorReason(48));  // unknown_ca
    EXPECT_TRUE(server.output().empty());
  }
}

// How a test cuts a client's ClientHello into records: the records in
// front of it (a change_cipher_spec before a second hello) stay as they are,
// its handshake bytes go into records of `sizes` and then of `fragment`
// bytes, and `odd` (a whole record) goes in at the first record boundary at
// or after `oddAt` bytes of the message; records from there on carry
// `laterVersion` when it is set.
struct Cut {
  std::size_t fragment = 16384;
  std::vector<std::size_t> sizes{};
  std::size_t oddAt = SIZE_MAX;
  Bytes odd{};
  std::uint16_t laterVersion = 0;
};

Bytes recut(const Bytes& flight, const Cut& cut) {
  Bytes out, message;
  std::uint16_t version = 0;
  for (std::size_t pos = 0; pos + 5 <= flight.size();) {
    std::size_t length = std::size_t{flight[pos + 3]} << 8 | flight[pos + 4];
    auto record = flight.begin() + static_cast<std::ptrdiff_t>(pos);
    if (flight[pos] != 22) {
      out.insert(out.end(), record, record + static_cast<std::ptrdiff_t>(5 + length));
    } else {
      if (message.empty()) version = static_cast<std::uint16_t>(flight[pos + 1] << 8 | flight[pos + 2]);
      message.insert(message.end(), record + 5, record + static_cast<std::ptrdiff_t>(5 + length));
    }
    pos += 5 + length;
  }
  std::size_t pos = 0;
  bool oddDone = cut.oddAt == SIZE_MAX;
  for (std::size_t i = 0; pos < message.size(); ++i) {
    if (!oddDone && pos >= cut.oddAt) {
      oddDone = true;
      append(out, cut.odd);
      if (cut.laterVersion) version = cut.laterVersion;
    }
    std::size_t n = std::min(i < cut.sizes.size() ? cut.sizes[i] : cut.fragment, message.size() - pos);
    out.insert(out.end(), {22, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)});
    put16(out, n);
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(pos),
               message.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return out;
}

struct Outcome {
  Step step = Step::needInput;
  std::string reason{};
  Bytes alert{};  // what the server sent last when it failed
  std::uint16_t version = 0;
  bool retried = false;
};

// A handshake between a library client and the engine, with the client's
// first or second ClientHello cut as given. The client's bytes arrive seven
// at a time, so records and their headers also break across arrivals.
Outcome handshakeWithCuts(const ClientOptions& options, const Cut& first, const Cut& second) {
  SessionDriver server;
  MemoryClient client(options);
  Outcome outcome;
  Bytes toServer = recut(client.start(), first);
  for (int round = 0; round < 8; ++round) {
    for (std::size_t pos = 0; pos < toServer.size() && server.step != Step::failed; pos += 7)
      server.handshake(std::span(toServer).subspan(pos, std::min<std::size_t>(7, toServer.size() - pos)));
    Bytes toClient = server.output();
    if (server.step == Step::failed) {
      outcome.step = Step::failed;
      outcome.reason = server.session.failureReason();
      outcome.alert = toClient;
      return outcome;
    }
    if (server.step == Step::established && client.established()) {
      outcome.step = Step::established;
      outcome.version = server.session.state().version;
      return outcome;
    }
    bool retry = isHelloRetryRequest(toClient);
    toServer = client.receive(toClient);
    if (retry) {
      outcome.retried = true;
      toServer = recut(toServer, second);
    }
    if (client.failed()) return outcome;
  }
  return outcome;
}

// However the client cuts its ClientHello into records, the handshake ends
// as it does for the hello in one record: the engine keeps only the hello's
// payload while the records are plain, and hands the library whatever else
// came exactly where it came.
TEST(TlsSessionTest, ClientHelloCutIntoRecords) {
  const Bytes warning = {21, 3, 1, 0, 2, 1, 90};
  const Bytes ccs = {20, 3, 1, 0, 1, 1};
  const Bytes empty = {22, 3, 1, 0, 0};
  const ClientOptions plain{};
  const ClientOptions retried{.groups = "ffdhe2048:P-256"};
  const Cut whole{};
  struct Case {
    const char* name;
    ClientOptions options;
    Cut first, second;
    Step step;
    std::string reason = {};
    Bytes alert = {};
  };
  const Case cases[] = {
      {"one record", plain, whole, whole, Step::established},
      {"one-byte records", plain, {.fragment = 1}, whole, Step::established},
      {"records that cut the handshake header", plain, {.sizes = {1, 2, 3}}, whole, Step::established},
      {"a warning alert in front", plain, {.fragment = 40, .oddAt = 0, .odd = warning}, whole, Step::failed,
       "local error: tls: unexpected message", plainAlert(alert::unexpectedMessage, 1)},
      {"a warning alert inside", plain, {.fragment = 40, .oddAt = 100, .odd = warning}, whole, Step::failed,
       "local error: tls: unexpected message", plainAlert(alert::unexpectedMessage, 1)},
      {"an empty record in front", plain, {.fragment = 1, .oddAt = 0, .odd = empty}, whole, Step::established},
      {"an empty record inside", plain, {.fragment = 40, .oddAt = 100, .odd = empty}, whole, Step::established},
      {"a change_cipher_spec inside", plain, {.fragment = 40, .oddAt = 100, .odd = ccs}, whole, Step::failed,
       "local error: tls: unexpected message", plainAlert(alert::unexpectedMessage, 1)},
      {"another record version from the middle on", plain, {.fragment = 40, .oddAt = 100, .laterVersion = 0x0303},
       whole, Step::established},
      {"one-byte records, then the second hello whole", retried, {.fragment = 1}, whole, Step::established},
      {"a second hello of one-byte records", retried, whole, {.fragment = 1}, Step::established},
      {"a second hello with its header cut", retried, whole, {.sizes = {3, 1}}, Step::established},
      {"a second hello with a change_cipher_spec inside", retried, whole,
       {.fragment = 40, .oddAt = 100, .odd = {20, 3, 3, 0, 1, 1}}, Step::failed,
       "local error: tls: unexpected message", plainAlert(alert::unexpectedMessage)},
      {"a second hello with an empty record inside", retried, whole,
       {.fragment = 40, .oddAt = 100, .odd = {22, 3, 3, 0, 0}}, Step::failed, "local error: tls: unexpected message",
       plainAlert(alert::unexpectedMessage)},
      {"a second hello with a warning alert in front", retried, whole,
       {.fragment = 1, .oddAt = 0, .odd = {21, 3, 3, 0, 2, 1, 90}}, Step::established},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = handshakeWithCuts(c.options, c.first, c.second);
    EXPECT_EQ(outcome.retried, !c.options.groups.empty());
    EXPECT_EQ(outcome.step, c.step);
    EXPECT_EQ(outcome.reason, c.reason);
    if (c.step == Step::failed) {
      EXPECT_EQ(outcome.alert, c.alert);
    } else {
      EXPECT_EQ(outcome.version, 0x0304);
    }
  }
}

// close_notify both ways on an established connection.
TEST(TlsSessionTest, CloseNotifyBothWays) {
  SessionDriver server;
  MemoryClient client;
  ASSERT_TRUE(server.connect(client));
  client.read(server.output());

  ASSERT_TRUE(server.session.queueCloseNotify());
  int status = 0;
  EXPECT_EQ(client.read(server.output(), &status), "");
  EXPECT_EQ(status, SSL_ERROR_ZERO_RETURN);

  server.session.receive(client.shutdown());
  std::string data;
  EXPECT_EQ(readOnce(server.session, data), ReadStatus::closed);
  // Once taken, the close_notify is reported again, not a wait for input.
  EXPECT_EQ(readOnce(server.session, data), ReadStatus::closed);
}

// A record that arrives in two parts: reads before the second part wait for
// input, however often they are made, and the record is read whole after it.
TEST(TlsSessionTest, RecordInTwoParts) {
  const std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  struct Cut {
    const char* name;
    std::size_t at;  // bytes of the record in the first part
  };
  const Cut cuts[] = {{"inside the header", 3}, {"after the header", 5}, {"inside the body", 20},
                      {"before the last byte", 0}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    SessionDriver server;
    MemoryClient client;
    ASSERT_TRUE(server.connect(client));
    Bytes record = client.write(request);
    std::size_t at = c.at == 0 ? record.size() - 1 : c.at;
    std::string data;
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::needInput);
    server.session.receive(std::span(record).first(at));
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::needInput);
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::needInput);
    server.session.receive(std::span(record).subspan(at));
    ASSERT_EQ(readOnce(server.session, data), ReadStatus::data);
    EXPECT_EQ(data, request);
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::needInput);
  }
}

// Errors that something else left in the thread's error queue do not decide
// a read: a record cut short still waits for input, a close_notify still
// closes, a whole record is still read and a write still goes out, whether
// the stale error is the library's or the system's.
TEST(TlsSessionTest, StaleErrorsInTheQueueDoNotDecideAReadOrAWrite) {
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  const int libraries[] = {ERR_LIB_SSL, ERR_LIB_SYS};
  for (int library : libraries) {
    SCOPED_TRACE(library == ERR_LIB_SSL ? "a library error" : "a system error");
    auto stale = [library] {
      ERR_raise(library, library == ERR_LIB_SYS ? 32 : SSL_R_BAD_LENGTH);
    };
    SessionDriver server;
    MemoryClient client;
    ASSERT_TRUE(server.connect(client));
    client.read(server.output());
    std::string data;

    Bytes record = client.write(request);
    server.session.receive(std::span(record).first(record.size() - 1));
    stale();
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::needInput);
    server.session.receive(std::span(record).subspan(record.size() - 1));
    stale();
    ASSERT_EQ(readOnce(server.session, data), ReadStatus::data);
    EXPECT_EQ(data, request);

    stale();
    ASSERT_TRUE(server.session.writeRecord("pong", 4));
    EXPECT_EQ(client.read(server.output()), "pong");

    server.session.receive(client.shutdown());
    stale();
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::closed);
    ERR_clear_error();
  }
}

// A read that really fails still fails with stale errors queued, and the
// refusing alert goes out once.
TEST(TlsSessionTest, StaleErrorsDoNotHideAFailedRead) {
  SessionDriver server;
  Tls12Client client(Tls12Client::defaultHello(true));
  ASSERT_TRUE(server.connect(client));
  server.session.receive(client.seal(Tls12Client::handshakeType, client.renegotiationHello()));
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  std::string data;
  EXPECT_EQ(readOnce(server.session, data), ReadStatus::failed);
  ERR_clear_error();
  client.receive(server.output());
  ASSERT_FALSE(client.failed());
  ASSERT_EQ(client.received().size(), 1u);
  EXPECT_EQ(client.received()[0].data, (Bytes{2, 10}));
}

// An idle connection gives its buffers back only when nothing waits in them
// either way, keeps counting the bytes it sent, and makes new buffers for
// the next bytes in or out.
TEST(TlsSessionTest, IdleBuffersAreGivenBackOnlyWhenEmpty) {
  SessionDriver server;
  MemoryClient client;
  ASSERT_TRUE(server.connect(client));

  // A record still waits to go out: nothing is given back.
  ASSERT_TRUE(server.session.writeRecord("waiting", 7));
  server.session.trimBuffers();
  EXPECT_EQ(client.read(server.output()), "waiting");

  // A request read only in part: the rest survives a trim.
  const std::string request = "GET /" + std::string(600, 'a') + " HTTP/1.1\r\n\r\n";
  server.session.receive(client.write(request));
  std::string data, got;
  ASSERT_EQ(readOnce(server.session, data), ReadStatus::data);
  got += data;
  server.session.trimBuffers();
  while (readOnce(server.session, data) == ReadStatus::data) got += data;
  EXPECT_EQ(got, request);

  const std::size_t limit = server.session.nextRecordLimit();
  server.session.trimBuffers();
  EXPECT_TRUE(server.session.pendingOutput().empty());
  EXPECT_FALSE(server.session.hasBufferedInput());
  EXPECT_EQ(server.session.nextRecordLimit(), limit);

  ASSERT_TRUE(server.session.writeRecord("hello", 5));
  EXPECT_EQ(client.read(server.output()), "hello");
  server.session.trimBuffers();
  server.session.receive(client.write("again"));
  ASSERT_EQ(readOnce(server.session, data), ReadStatus::data);
  EXPECT_EQ(data, "again");

  // Part of a record the library took in survives a trim: reads wait for
  // the rest, which completes it.
  Bytes record = client.write("parted");
  server.session.receive(std::span(record).first(3));
  EXPECT_EQ(readOnce(server.session, data), ReadStatus::needInput);
  server.session.trimBuffers();
  EXPECT_EQ(readOnce(server.session, data), ReadStatus::needInput);
  server.session.receive(std::span(record).subspan(3));
  ASSERT_EQ(readOnce(server.session, data), ReadStatus::data);
  EXPECT_EQ(data, "parted");

  // A close_notify taken before a trim is still reported after it.
  server.session.receive(client.shutdown());
  EXPECT_EQ(readOnce(server.session, data), ReadStatus::closed);
  server.session.trimBuffers();
  EXPECT_EQ(readOnce(server.session, data), ReadStatus::closed);
}

// Buffers given back go to the thread's next connection; what they counted
// for their earlier owner does not count for it: a new connection starts
// with small records however much the one before it sent.
TEST(TlsSessionTest, ReusedBuffersStartTheNextConnectionCold) {
  std::size_t coldLimit = 0;
  {
    SessionDriver first;
    MemoryClient client;
    ASSERT_TRUE(first.connect(client));
    coldLimit = first.session.nextRecordLimit();
    ASSERT_LT(coldLimit, RecordRamp::kMaxPayload);
    // Records small enough that the buffers stay small and are kept for
    // reuse, until the connection is warm by the bytes it sent; as many
    // come in, so both buffers have counted that much.
    const std::string chunk(4096, 'x');
    std::string data;
    for (std::uint64_t sent = 0; sent <= RecordRamp::kWarmAfter; sent += chunk.size()) {
      ASSERT_TRUE(first.session.writeRecord(chunk.data(), chunk.size()));
      client.read(first.output());
      first.session.receive(client.write(chunk));
      while (readOnce(first.session, data) == ReadStatus::data) {
      }
      first.session.trimBuffers();
    }
    ASSERT_EQ(first.session.nextRecordLimit(), RecordRamp::kMaxPayload);
  }
  SessionDriver second;
  MemoryClient client;
  ASSERT_TRUE(second.connect(client));
  EXPECT_EQ(second.session.nextRecordLimit(), coldLimit);
}

}  // namespace
}  // namespace onesite::tls

// The TLS engine of one connection, driven as a client drives it. Either a
// real ClientHello (captured, or the input's own) is followed by arbitrary
// bytes, which exercises the handshake after the hello: the second hello of
// a retry, change_cipher_spec, alerts, record sizes and versions, early
// ends. Or a handshake is completed by a client of our own (TLS 1.2) or by
// the library's (TLS 1.3), and the input's records are then sealed under
// the connection's keys, so that they reach what follows a handshake:
// application data, alerts, renegotiating hellos, KeyUpdate, stray
// handshake messages and change_cipher_spec. Between records the server
// reads, writes and trims its buffers.
//
// Besides memory errors, it traps when the engine breaks its promises: no
// output and no progress after a failure, no data read after a failed read.
//
// Input: byte 0 picks the mode (its low two bits), byte 1 the options.
//   0  a captured ClientHello (byte 1 picks which), then the rest as bytes
//   1  the rest as the client's bytes from the start, then the end of input
//   2  TLS 1.2 by Tls12Client, then records; byte 1: bit 0 the renegotiation
//      signal, bit 1 the extended master secret
//   3  TLS 1.3 by the library's client, then records
// Byte 1 bit 7 gives the server an RSA certificate instead of ECDSA; bit 6
// makes the server write a record after each of the client's.
// Records: a type byte, a two-byte length (cut at the end of the input) and
// the payload; type 0xff puts the payload in unsealed.
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tls/policy.hpp"
#include "tls/pq/hybrid_provider.hpp"
#include "unit/tls/captured_hellos.hpp"
#include "unit/tls/session_driver.hpp"
#include "unit/tls/tls12_client.hpp"

namespace {

using namespace onesite::tls;
using namespace onesite::tls::test;
using Step = TlsSession::Step;
using ReadStatus = TlsSession::ReadStatus;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const onesite::certs::CertResult& rsaCertificate() {
  static const onesite::certs::CertResult result = [] {
    auto key = onesite::certs::testing::testKey(onesite::certs::KeyType::rsa2048);
    auto cert = onesite::certs::testing::certFor("example.com", key.get());
    cert->key = key;
    cert->keyType = onesite::certs::KeyType::rsa2048;
    return onesite::certs::CertResult(cert);
  }();
  return result;
}

struct Server {
  SessionDriver driver;
  bool failedOnce = false;

  Step handshake(std::span<const std::uint8_t> bytes) {
    Step step = driver.handshake(bytes);
    // A failed handshake stays failed and sends nothing more.
    if (failedOnce) check(step == Step::failed && driver.session.pendingOutput().empty());
    if (step == Step::failed) {
      failedOnce = true;
      driver.output();
    }
    return step;
  }

  // Reads what has arrived; a failed read stays failed.
  void readAll() {
    char buffer[4096];
    for (int i = 0; i < 64; ++i) {
      std::size_t got = 0;
      ReadStatus status = driver.session.read(buffer, sizeof buffer, got);
      if (status == ReadStatus::data) {
        check(got > 0 && got <= sizeof buffer);
        continue;
      }
      if (status == ReadStatus::failed) {
        check(driver.session.read(buffer, sizeof buffer, got) == ReadStatus::failed && got == 0);
        check(!driver.session.writeRecord("x", 1));
      }
      break;
    }
    driver.output();
  }

  void write() {
    static const std::vector<char> bytes(16384, 'w');
    std::size_t limit = driver.session.nextRecordLimit();
    check(limit > 0 && limit <= bytes.size());
    driver.session.writeRecord(bytes.data(), limit);
    driver.output();
  }

  void end() {
    driver.session.queueCloseNotify();
    driver.output();
    driver.session.trimBuffers();
  }
};

// The client's bytes in uneven slices, each followed by a step of the
// handshake; once it is done the rest is read as application data.
void feedRaw(Server& server, std::span<const std::uint8_t> bytes, bool endOfInput) {
  std::size_t at = 0, turn = 0;
  Step step = server.handshake({});
  while (at < bytes.size()) {
    std::size_t n = std::min(bytes.size() - at, std::size_t{1} + (turn++ * 7919 + at) % 1500);
    std::span<const std::uint8_t> slice = bytes.subspan(at, n);
    at += n;
    if (step == Step::established) {
      server.driver.session.receive(slice);
      server.readAll();
      continue;
    }
    step = server.handshake(slice);
    server.driver.output();
  }
  if (endOfInput && step != Step::established) {
    server.driver.session.receiveEnd();
    server.handshake({});
  }
  if (step == Step::established) server.end();
}

const std::vector<std::uint8_t>& capturedHello(std::uint8_t which) {
  static const std::vector<std::uint8_t>* hellos[] = {&kOpensslTls13Hello, &kOpensslTls12Hello, &kChromiumHello,
                                                      &kOpensslTls11Hello};
  return *hellos[which % std::size(hellos)];
}

// ---- TLS 1.3 records under the client's application traffic secret -------

Bytes hkdfExpandLabel(const Bytes& secret, std::string_view label, std::size_t size) {
  Bytes info;
  put16(info, size);
  std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // no context
  info.push_back(1);  // the first block is enough for 32 bytes
  Bytes out = tls12::hmac(secret, info);
  out.resize(size);
  return out;
}

std::string keylogLine;

void keylog(const SSL*, const char* line) {
  if (std::string_view(line).starts_with("CLIENT_TRAFFIC_SECRET_0 ")) keylogLine = line;
}

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(c, "X25519");
    SSL_CTX_set_keylog_callback(c, keylog);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

class Tls13Sealer {
 public:
  explicit Tls13Sealer(Bytes secret) { use(std::move(secret)); }

  Bytes seal(std::uint8_t type, std::span<const std::uint8_t> payload) {
    Bytes inner(payload.begin(), payload.end());
    inner.push_back(type);
    Bytes header{23, 3, 3};
    put16(header, inner.size() + 16);
    Bytes nonce = iv_;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
    ++seq_;
    std::array<std::uint8_t, 16> tag{};
    Bytes sealed = tls12::gcm(true, key_, nonce, header, inner, tag).value_or(Bytes{});
    Bytes record = header;
    append(record, sealed);
    record.insert(record.end(), tag.begin(), tag.end());
    // A lone KeyUpdate switches the client to its next secret.
    if (type == 22 && payload.size() == 5 && payload[0] == 24 && payload[3] == 1)
      use(hkdfExpandLabel(secret_, "traffic upd", 32));
    return record;
  }

 private:
  void use(Bytes secret) {
    secret_ = std::move(secret);
    key_ = hkdfExpandLabel(secret_, "key", 16);
    iv_ = hkdfExpandLabel(secret_, "iv", 12);
    seq_ = 0;
  }

  Bytes secret_, key_, iv_;
  std::uint64_t seq_ = 0;
};

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

// A TLS 1.3 handshake with the library's client; the client's application
// traffic secret, or nothing when the handshake did not complete.
std::optional<Bytes> connect13(Server& server) {
  keylogLine.clear();
  SSL* client = SSL_new(clientContext());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(client, in, out);
  SSL_set_connect_state(client);
  SSL_set_tlsext_host_name(client, "example.com");
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(client, alpn, sizeof alpn);
  Step step = Step::needInput;
  for (int round = 0; round < 6 && !(SSL_is_init_finished(client) && step == Step::established); ++round) {
    SSL_do_handshake(client);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    Bytes toServer(data, data + std::max(n, 0L));
    BIO_reset(out);
    step = server.handshake(toServer);
    Bytes toClient = server.driver.output();
    BIO_write(in, toClient.data(), static_cast<int>(toClient.size()));
  }
  SSL_free(client);
  std::size_t space = keylogLine.rfind(' ');
  if (step != Step::established || space == std::string::npos) return std::nullopt;
  return fromHex(std::string_view(keylogLine).substr(space + 1));
}

template <typename Seal>
void feedRecords(Server& server, std::span<const std::uint8_t> in, bool serverWrites, Seal seal) {
  std::size_t at = 0;
  while (in.size() - at >= 3) {
    std::uint8_t type = in[at];
    std::size_t length = std::min<std::size_t>(std::size_t{in[at + 1]} << 8 | in[at + 2], in.size() - at - 3);
    std::span<const std::uint8_t> payload = in.subspan(at + 3, length);
    at += 3 + length;
    if (type == 0xff) server.driver.session.receive(payload);
    else server.driver.session.receive(seal(type, payload));
    server.readAll();
    if (serverWrites) server.write();
  }
  server.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  driverContext(loadHybridProvider().has_value());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0] & 3, options = data[1];
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  Server server;
  if (options & 0x80) server.driver.certificate = &rsaCertificate();
  const bool serverWrites = options & 0x40;

  switch (mode) {
    case 0: {
      Bytes stream = capturedHello(options);
      stream.insert(stream.end(), rest.begin(), rest.end());
      feedRaw(server, stream, true);
      break;
    }
    case 1:
      feedRaw(server, rest, true);
      break;
    case 2: {
      HelloBuilder hello = Tls12Client::defaultHello(options & 1);
      if (!(options & 2)) hello.drop(ext::extendedMasterSecret);
      Tls12Client client(hello);
      if (!server.driver.connect(client)) break;
      feedRecords(server, rest, serverWrites,
                  [&](std::uint8_t type, std::span<const std::uint8_t> payload) { return client.seal(type, payload); });
      break;
    }
    case 3: {
      std::optional<Bytes> secret = connect13(server);
      if (!secret) break;
      Tls13Sealer sealer(*secret);
      feedRecords(server, rest, serverWrites,
                  [&](std::uint8_t type, std::span<const std::uint8_t> payload) { return sealer.seal(type, payload); });
      break;
    }
  }
  return 0;
}

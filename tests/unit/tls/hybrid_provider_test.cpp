/*
 * Exercises the X25519MLKEM768 provider through the EVP calls that libssl makes, then through real
 * handshakes. A client key gives an encoded share, a peer key is built from that share,
 * encapsulation yields the server share and a secret, and decapsulation with the client key must
 * return the same secret. The layout tests replace one side with separate ML-KEM and X25519 calls
 * to pin the order of the parts. The fixture loads the provider before the first test, because
 * each context is made from the default library context by the group's name.
 */
#include "tls/pq/hybrid_provider.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tls/pq/mlkem768.hpp"
#include "tls/pq/x25519.hpp"
#include "unit/certs/cert_factory.hpp"

namespace onesite::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pq::EvpPkey;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Serves both as the key type name that fetches the provider's key management and as the group
// name set on the context.
constexpr const char* kGroup = "X25519MLKEM768";
constexpr std::size_t kEk = mlkem768::kEncapsulationKeySize;
constexpr std::size_t kCt = mlkem768::kCiphertextSize;

// Loads the provider once for the suite. The tests pass a null library context, so they depend on
// the provider being found in the default one.
class HybridProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<> loaded = loadHybridProvider();
    ASSERT_TRUE(loaded) << loaded.error().text;
  }
};

// libssl's client: key generation, then the share to send.
EvpPkey clientKey() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kGroup, nullptr));
  // Has to start as null: EVP_PKEY_keygen allocates a key only then, and would otherwise take the
  // pointer for an existing key.
  EVP_PKEY* key = nullptr;
  // The group name is set after the init call, since that call selects the operation that the
  // parameter applies to.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), kGroup) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0)
    return nullptr;
  return EvpPkey(key);
}

Bytes encodedPublicKey(EVP_PKEY* key) {
  unsigned char* raw = nullptr;
  // OpenSSL allocates the buffer, so it goes back through OPENSSL_free after the copy. A failure
  // returns 0 and leaves raw null, which gives an empty result.
  std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &raw);
  Bytes out(raw, raw + n);
  OPENSSL_free(raw);
  return out;
}

// libssl's server: an empty key by parameter generation with the group's
// name, then the client's share set on it. Null when the share is refused.
EvpPkey peerKey(const Bytes& share) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kGroup, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), kGroup) <= 0 ||
      EVP_PKEY_paramgen(ctx.get(), &key) <= 0)
    return nullptr;
  // Ownership is taken before the share is set, so the key is freed when the share is refused.
  EvpPkey owned(key);
  if (EVP_PKEY_set1_encoded_public_key(key, share.data(), share.size()) <= 0) return nullptr;
  return owned;
}

struct Encapsulated {
  Bytes serverShare, secret;
};

// Encapsulates in two calls on one context: with null buffers the first call reports the sizes,
// and the second writes the share and the secret. An empty result stands for a failure in either
// call, so callers can't tell which step refused.
std::optional<Encapsulated> encapsulate(EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr));
  std::size_t shareLen = 0, secretLen = 0;
  if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) <= 0 ||
      EVP_PKEY_encapsulate(ctx.get(), nullptr, &shareLen, nullptr, &secretLen) <= 0)
    return std::nullopt;
  Encapsulated e{Bytes(shareLen), Bytes(secretLen)};
  // The lengths go in as buffer capacities and come back as bytes written, hence the resizing
  // below.
  if (EVP_PKEY_encapsulate(ctx.get(), e.serverShare.data(), &shareLen, e.secret.data(), &secretLen) <= 0)
    return std::nullopt;
  e.serverShare.resize(shareLen);
  e.secret.resize(secretLen);
  return e;
}

std::optional<Bytes> decapsulate(EVP_PKEY* own, const Bytes& serverShare) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t len = 0;
  // The server share is already passed with the size query, so a bad share may be refused here or
  // in the second call. Both give an empty result.
  if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) <= 0 ||
      EVP_PKEY_decapsulate(ctx.get(), nullptr, &len, serverShare.data(), serverShare.size()) <= 0)
    return std::nullopt;
  Bytes secret(len);
  if (EVP_PKEY_decapsulate(ctx.get(), secret.data(), &len, serverShare.data(), serverShare.size()) <= 0)
    return std::nullopt;
  secret.resize(len);
  return secret;
}

Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(HybridProvider, LoadingAgainIsHarmless) {
  // The fixture has already loaded the provider in this process, so this is a second load and must
  // report success again.
  Result<> loaded = loadHybridProvider();
  EXPECT_TRUE(loaded) << loaded.error().text;
}

TEST_F(HybridProvider, RoundTripThroughEvp) {
  EvpPkey client = clientKey();
  ASSERT_TRUE(client);
  Bytes share = encodedPublicKey(client.get());
  // The share is 1184 bytes of encapsulation key and 32 bytes of X25519 value.
  ASSERT_EQ(share.size(), 1216u);
  EvpPkey peer = peerKey(share);
  ASSERT_TRUE(peer);
  // The key built from the share must export the very bytes that were set on it.
  EXPECT_EQ(encodedPublicKey(peer.get()), share);
  auto server = encapsulate(peer.get());
  ASSERT_TRUE(server);
  // 1088 bytes of ciphertext and 32 of X25519 value; the secret joins two halves of 32 bytes.
  EXPECT_EQ(server->serverShare.size(), 1120u);
  EXPECT_EQ(server->secret.size(), 64u);
  auto secret = decapsulate(client.get(), server->serverShare);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, server->secret);

  // A second encapsulation against the same peer key uses a new X25519 key.
  auto again = encapsulate(peer.get());
  ASSERT_TRUE(again);
  // Compares the last 32 bytes of the two server shares, which hold the X25519 public value.
  EXPECT_FALSE(std::equal(again->serverShare.end() - 32, again->serverShare.end(), server->serverShare.end() - 32));
  EXPECT_EQ(decapsulate(client.get(), again->serverShare), again->secret);
}

// The layout of shares and secret, checked against the two halves computed
// on their own: ML-KEM first, X25519 second, in every part.
TEST_F(HybridProvider, ServerSideLayout) {
  std::array<std::uint8_t, kEk> ek{};
  std::array<std::uint8_t, mlkem768::kDecapsulationKeySize> dk{};
  // The client's halves are made outside the provider, so the test holds both private keys and can
  // redo each half of the exchange.
  ASSERT_TRUE(mlkem768::keyGen(ek, dk));
  pq::X25519KeyPair x;
  ASSERT_TRUE(pq::x25519Generate(nullptr, x));

  EvpPkey peer = peerKey(concat(ek, x.publicValue));
  ASSERT_TRUE(peer);
  auto server = encapsulate(peer.get());
  ASSERT_TRUE(server);
  std::array<std::uint8_t, 32> mlkemSecret{}, x25519Secret{};
  // The first kCt bytes of the server share must open with the ML-KEM key alone, and the 32 bytes
  // after them must work as an X25519 public value. Swapped halves would yield a different secret.
  ASSERT_TRUE(mlkem768::decaps(dk, std::span<const std::uint8_t, kCt>(server->serverShare.data(), kCt), mlkemSecret));
  ASSERT_TRUE(pq::x25519Derive(nullptr, x.privateKey.get(),
                               std::span<const std::uint8_t, 32>(server->serverShare.data() + kCt, 32), x25519Secret));
  EXPECT_EQ(server->secret, concat(mlkemSecret, x25519Secret));
}

TEST_F(HybridProvider, ClientSideLayout) {
  EvpPkey client = clientKey();
  ASSERT_TRUE(client);
  Bytes share = encodedPublicKey(client.get());
  std::array<std::uint8_t, kCt> ct{};
  std::array<std::uint8_t, 32> mlkemSecret{}, x25519Secret{};
  // The roles are turned round: the provider owns the client key, and the test plays the server
  // using the two halves of the exported share, split at kEk.
  ASSERT_TRUE(mlkem768::encaps(std::span<const std::uint8_t, kEk>(share.data(), kEk), ct, mlkemSecret));
  pq::X25519KeyPair x;
  ASSERT_TRUE(pq::x25519Generate(nullptr, x));
  ASSERT_TRUE(pq::x25519Derive(nullptr, x.privateKey.get(), std::span<const std::uint8_t, 32>(share.data() + kEk, 32),
                               x25519Secret));
  // A failed decapsulation gives an empty optional, which is unequal to any byte string, so this
  // one check covers success and content.
  EXPECT_EQ(decapsulate(client.get(), concat(ct, x.publicValue)), concat(mlkemSecret, x25519Secret));
}

// The share of a fresh client key.
Bytes validShare() {
  EvpPkey client = clientKey();
  return client ? encodedPublicKey(client.get()) : Bytes{};
}

TEST_F(HybridProvider, MalformedClientSharesAreRefusedWhenSet) {
  struct Case {
    const char* name;
    Bytes share;
  };
  Bytes valid = validShare();
  ASSERT_EQ(valid.size(), 1216u);
  // Each case starts from a copy of one accepted share and changes one thing, so a refusal can be
  // put down to that change.
  auto edited = [&](auto edit) {
    Bytes s = valid;
    edit(s);
    return s;
  };
  // Two u-coordinates of small order: any X25519 secret with them is zero.
  auto withX25519 = [&](std::uint8_t first) {
    Bytes s = valid;
    // Clears the 32 bytes of the X25519 value and sets the lowest one. The coordinate is
    // little-endian, so first is its whole value.
    std::fill(s.begin() + kEk, s.end(), 0);
    s[kEk] = first;
    return s;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte short", Bytes(valid.begin(), valid.end() - 1)},
      {"one byte long", edited([](Bytes& s) { s.push_back(0); })},
      {"only the encapsulation key", Bytes(valid.begin(), valid.begin() + kEk)},
      {"all-0xFF encapsulation key", edited([](Bytes& s) { std::fill(s.begin(), s.begin() + kEk, 0xFF); })},
      // 3329 = 0xD01 in the first coefficient's 12 bits.
      {"first coefficient equal to q", edited([](Bytes& s) { s[0] = 0x01, s[1] = (s[1] & 0xF0) | 0x0D; })},
      // 0xFFF in the second coefficient of the last pair before the seed.
      {"last coefficient above q", edited([](Bytes& s) { s[kEk - 33] = 0xFF, s[kEk - 34] |= 0xF0; })},
      {"X25519 value 0", withX25519(0)},
      {"X25519 value 1", withX25519(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal has to come while the share is being set, before any encapsulation is tried.
    EXPECT_FALSE(peerKey(c.share));
  }
}

TEST_F(HybridProvider, CoefficientsJustBelowQAndAnySeedAreAccepted) {
  Bytes s = validShare();
  ASSERT_EQ(s.size(), 1216u);
  // 3328 = 0xD00 in both coefficients of the first three bytes.
  s[0] = 0x00, s[1] = 0x0D, s[2] = 0xD0;
  // The last 32 bytes of the encapsulation key are a seed and not coefficients, so no range
  // applies to them.
  std::fill(s.begin() + kEk - 32, s.begin() + kEk, 0xFF);
  EvpPkey peer = peerKey(s);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(encapsulate(peer.get()));
}

TEST_F(HybridProvider, MalformedServerSharesFailDecapsulation) {
  EvpPkey client = clientKey();
  ASSERT_TRUE(client);
  // The temporary peer key lives until the end of this statement, long enough for the call that
  // borrows it.
  auto server = encapsulate(peerKey(encodedPublicKey(client.get())).get());
  ASSERT_TRUE(server);
  Bytes zeroX25519 = server->serverShare;
  // Zeroes the X25519 half and leaves the ciphertext whole, so the failure comes from the X25519
  // part.
  std::fill(zeroX25519.end() - 32, zeroX25519.end(), 0);
  const std::pair<const char*, Bytes> cases[] = {
      {"one byte short", Bytes(server->serverShare.begin(), server->serverShare.end() - 1)},
      {"one byte long", concat(server->serverShare, Bytes{0})},
      {"X25519 value 0", zeroX25519},
  };
  for (const auto& [name, share] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decapsulate(client.get(), share));
  }
}

TEST_F(HybridProvider, KeyWithoutShareCannotEncapsulate) {
  PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, kGroup, nullptr));
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen_init(gen.get()), 1);
  // Parameter generation yields a key object with neither a public share nor a private key.
  ASSERT_EQ(EVP_PKEY_paramgen(gen.get(), &key), 1);
  EvpPkey empty(key);
  EXPECT_FALSE(encapsulate(empty.get()));
  // The zeroed share has the right length of 1120 bytes, so its size can't be what makes this
  // fail.
  EXPECT_FALSE(decapsulate(empty.get(), Bytes(1120)));
}

// ---------------------------------------------------------------------------
// libssl on both ends, over a BIO pair.

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

struct Handshake {
  bool done = false;
  int group = 0;          // as the server reports it
  int serverHellos = 0;   // two with a HelloRetryRequest
};

// libssl calls this for each protocol message. A writeP of zero marks a received one, and a first
// byte of 2 is the server_hello type, which a HelloRetryRequest uses too. arg must point to an int
// that outlives the handshake.
void countServerHellos(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
  if (!writeP && contentType == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const std::uint8_t*>(buf)[0] == 2)
    ++*static_cast<int*>(arg);
}

Handshake handshake(const char* clientGroups, const char* serverGroups) {
  std::unique_ptr<SSL_CTX, SslFree> sctx(SSL_CTX_new(TLS_server_method())), cctx(SSL_CTX_new(TLS_client_method()));
  auto key = certs::testing::testKey(certs::KeyType::ecdsaP256);
  auto cert = certs::testing::makeCert(key.get(), {});
  SSL_CTX_use_certificate(sctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(sctx.get(), key.get());
  // The hybrid group exists for TLS 1.3 alone, so the client must not settle for less.
  SSL_CTX_set_min_proto_version(cctx.get(), TLS1_3_VERSION);
  Handshake out;
  // A group name that libssl can't resolve makes this call fail, and the result then goes back
  // with done still false.
  if (SSL_CTX_set1_groups_list(sctx.get(), serverGroups) != 1 || SSL_CTX_set1_groups_list(cctx.get(), clientGroups) != 1)
    return out;
  std::unique_ptr<SSL, SslFree> server(SSL_new(sctx.get())), client(SSL_new(cctx.get()));
  BIO *a = nullptr, *b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  // One BIO serves for both reading and writing, and the SSL object takes it over, so nothing here
  // frees a or b.
  SSL_set_bio(client.get(), a, a);
  SSL_set_bio(server.get(), b, b);
  SSL_set_msg_callback(client.get(), countServerHellos);
  SSL_set_msg_callback_arg(client.get(), &out.serverHellos);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  // Each side runs until it needs bytes from the other, so the two take turns. The limit of 20
  // rounds turns a stuck handshake into done = false instead of a hang.
  for (int i = 0; i < 20 && !out.done; ++i) {
    int c = SSL_do_handshake(client.get()), s = SSL_do_handshake(server.get());
    // A finished side returns 1 again when called once more, so both results can be 1 in the same
    // round.
    out.done = c == 1 && s == 1;
  }
  out.group = SSL_get_negotiated_group(server.get());
  // Drops errors that a failed attempt left in the thread's queue, so that they can't be mistaken
  // for those of a later call.
  ERR_clear_error();
  return out;
}

TEST_F(HybridProvider, LibsslNegotiatesTheGroupOnBothEnds) {
  struct Case {
    const char* name;
    const char* client;
    const char* server;
    int serverHellos;
  };
  // The client sends a share for the first group in its list. With X25519 first, a server that
  // accepts only the hybrid group has to ask again, which makes two messages of type 2.
  const Case cases[] = {
      {"share sent", "X25519MLKEM768:X25519", "X25519MLKEM768", 1},
      {"after a HelloRetryRequest", "X25519:X25519MLKEM768", "X25519MLKEM768", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h = handshake(c.client, c.server);
    EXPECT_TRUE(h.done);
    // For a group without a NID of its own, libssl returns the group id with a marker bit above
    // the low 16 bits. The mask leaves 0x11EC, which is 4588.
    EXPECT_EQ(h.group & 0xFFFF, 0x11EC);
    EXPECT_EQ(h.serverHellos, c.serverHellos);
  }
}

}  // namespace
}  // namespace onesite::tls

/*
 * Checks how a parsed ClientHello is turned into handshake decisions, with hellos made by
 * HelloBuilder and a few captured ones. planHandshake settles version, ALPN, group and the TLS 1.3
 * suite, or returns a failure with its alert and text. The later steps take the parsed hello, some
 * of them together with the plan: the TLS 1.2 suite, the check before the certificate and the
 * signature scheme. checkSecondHello compares two hellos around a retry. Most tests are tables in
 * which each row changes a base hello and names the expected outcome, including which of two
 * possible failures is reported first.
 */
#include "tls/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/result_text.hpp"
#include "tls/hello_reader.hpp"
#include "unit/tls/captured_hellos.hpp"
#include "unit/tls/hello_builder.hpp"

namespace onesite::tls {
namespace {

using namespace test;

// The plan, filled only when planning succeeds, or the failure.
struct Planned {
  HelloPlan plan;
  std::optional<Failure> failure;
};

// Parses the built hello and plans it, assuming AES hardware unless a test says otherwise.
Planned plan(const HelloBuilder& b, Capabilities caps = {.aesHardware = true}) {
  Planned p;
  Result<HelloPlan> r = planHandshake(b.parsed(), caps);
  if (r)
    p.plan = *r;
  else
    p.failure = r.error();
  return p;
}

void expectFailure(const std::optional<Failure>& f, std::optional<std::uint8_t> alert, const std::string& reason,
                   const std::string& what) {
  // A fatal assertion leaves this helper at once, so the lines below never read an empty optional.
  ASSERT_TRUE(f.has_value()) << what;
  EXPECT_EQ(alertOf(*f), alert) << what;
  EXPECT_EQ(f->text, reason) << what;
}

// Lets a step that returns a Result share the comparison above. The error is read only after the
// assertion has shown that there is one.
template <class T>
void expectFailure(const Result<T>& r, std::optional<std::uint8_t> alert, const std::string& reason,
                   const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what;
  expectFailure(std::optional<Failure>(r.error()), alert, reason, what);
}

// Builds key_share data with a single entry of any key length, valid or not. For group 29 and 31
// key bytes the entry is 2 + 2 + 31 = 35 bytes, and the list length in front makes 37.
Bytes oneShare(std::uint16_t group, const Bytes& key) {
  Bytes entry = u16s({group});
  append(entry, vec16(key));
  return vec16(entry);
}

// ---------------------------------------------------------------------------
// Version

TEST(PlanHandshake, Version) {
  struct Case {
    const char* name;
    HelloBuilder hello;
    std::uint16_t version;
  };
  // When the supported_versions list is present it decides, and the higher supported version wins
  // whatever the order. Without it the legacy field counts, but never for more than TLS 1.2. The
  // unknown value 0x0a0a is passed over.
  const Case cases[] = {
      {"TLS 1.3 and 1.2 offered", tls13Hello(), kTls13},
      {"1.3 listed after 1.2", tls13Hello().set(ext::supportedVersions, versionsData({0x0303, 0x0304})), kTls13},
      {"only 1.2 listed", tls13Hello().set(ext::supportedVersions, versionsData({0x0a0a, 0x0303})), kTls12},
      {"legacy 1.2 without the list", tls12Hello(), kTls12},
      {"legacy 1.3 without the list counts as 1.2", tls12Hello().withLegacyVersion(0x0304), kTls12},
  };
  for (const Case& c : cases) {
    Planned p = plan(c.hello);
    // The message is evaluated only when the check fails, and then failure holds a value, so
    // reading its text is fine here.
    EXPECT_FALSE(p.failure) << c.name << ": " << p.failure->text;
    EXPECT_EQ(p.plan.version, c.version) << c.name;
  }
}

TEST(PlanHandshake, OnlyUnsupportedVersions) {
  struct Case {
    HelloBuilder hello;
    std::string offered;
  };
  // The text shows versions in hex without leading zeros. A legacy field of 0x0302 is taken to
  // offer 0x0301 as well and gives two entries, while an explicit list is shown as sent, unknown
  // values included.
  const Case cases[] = {
      {tls12Hello().withLegacyVersion(0x0302), "[302 301]"},
      {tls12Hello().withLegacyVersion(0x0300), "[300]"},
      {tls13Hello().set(ext::supportedVersions, versionsData({0x0a0a, 0x0302})), "[a0a 302]"},
  };
  for (const Case& c : cases)
    expectFailure(plan(c.hello).failure, alert::protocolVersion,
                  "tls: client offered only unsupported versions: " + c.offered, c.offered);
  // The captured hello goes through the record reader and the parser first, so the same refusal is
  // seen from raw bytes onwards.
  auto captured = parseClientHello(readClientHello(kOpensslTls11Hello).body);
  ASSERT_TRUE(captured);
  expectFailure(planHandshake(*captured, {.aesHardware = true}), alert::protocolVersion,
                "tls: client offered only unsupported versions: [302 301]", "captured TLS 1.1 hello");
}

// ---------------------------------------------------------------------------
// Hellos refused outright, under the version they negotiate

TEST(PlanHandshake, RefusedHellos) {
  // A compressed point is 33 bytes starting with 2 or 3, while the uncompressed form for secp256r1
  // has 65 bytes starting with 4.
  Bytes compressedPoint(33, 1);
  compressedPoint[0] = 2;
  struct Case {
    const char* name;
    HelloBuilder hello;
    std::uint8_t alert;
    std::string reason;
  };
  // The version is settled before these checks, and it changes some of them. TLS 1.2 needs the
  // null compression method somewhere in the list, whereas TLS 1.3 refuses any list other than
  // just that method. Point formats are judged during planning, before a suite is chosen, so a bad
  // list fails even when the sole suite offered, 0x009c, uses no elliptic curves.
  const Case cases[] = {
      {"1.2 without the null compression method", tls12Hello().withCompression({1}), alert::illegalParameter,
       "tls: client does not support uncompressed connections"},
      {"1.3 with a second compression method", tls13Hello().withCompression({0, 1}), alert::illegalParameter,
       "tls: TLS 1.3 client supports illegal compression methods"},
      {"1.3 without the null method", tls13Hello().withCompression({1}), alert::illegalParameter,
       "tls: TLS 1.3 client supports illegal compression methods"},
      {"1.2 renegotiation_info with data", tls12Hello().set(ext::renegotiationInfo, vec8({1})), alert::handshakeFailure,
       "tls: initial handshake had non-empty renegotiation extension"},
      {"1.3 renegotiation_info with data", tls13Hello().set(ext::renegotiationInfo, vec8({1})), alert::handshakeFailure,
       "tls: initial handshake had non-empty renegotiation extension"},
      {"1.3 early data", tls13Hello().set(ext::earlyData, {}), alert::unsupportedExtension,
       "tls: client sent unexpected early data"},
      {"1.2 point formats without uncompressed", tls12Hello().set(ext::ecPointFormats, vec8({1, 2})),
       alert::missingExtension, "tls: client offered only incompatible point formats"},
      {"1.2 bad point formats and no ECDHE suite at all",
       tls12Hello().withSuites({0x009c}).set(ext::ecPointFormats, vec8({1})), alert::missingExtension,
       "tls: client offered only incompatible point formats"},
      {"1.3 without a 1.3 suite", tls13Hello().withSuites({0xc02f, 0x5a5a}), alert::handshakeFailure,
       "tls: no cipher suite supported by both client and server; client offered: [c02f 5a5a]"},
      {"1.3 without a common group",
       tls13Hello().set(ext::supportedGroups, groupsData({30, 0x0100})).set(ext::keyShare, keySharesData({})),
       alert::handshakeFailure, "tls: no key exchanges supported by both client and server"},
      {"1.3 without supported_groups", tls13Hello().drop(ext::supportedGroups), alert::handshakeFailure,
       "tls: no key exchanges supported by both client and server"},
      {"1.3 x25519 share of 31 bytes", tls13Hello().set(ext::keyShare, oneShare(29, Bytes(31, 1))),
       alert::illegalParameter, "tls: invalid client key share"},
      {"1.3 compressed secp256r1 point",
       tls13Hello().set(ext::supportedGroups, groupsData({23})).set(ext::keyShare, oneShare(23, compressedPoint)),
       alert::illegalParameter, "tls: invalid client key share"},
      {"1.3 PSK binders not matching identities", tls13Hello().set(ext::preSharedKey, pskData(2, 1)),
       alert::illegalParameter, "tls: invalid or missing PSK binders"},
      {"1.3 pre_shared_key before another extension",
       tls13Hello().set(ext::preSharedKey, pskData(1, 1)).set(0x7a7a, {}), alert::illegalParameter,
       "tls: pre_shared_key is not the last extension"},
  };
  for (const Case& c : cases) expectFailure(plan(c.hello).failure, c.alert, c.reason, c.name);
}

TEST(PlanHandshake, AcceptedOddities) {
  struct Case {
    const char* name;
    HelloBuilder hello;
  };
  // These are near neighbours of the refused hellos and mark where each rule ends. Early data is
  // refused under TLS 1.3 but ignored under 1.2, and point formats matter under 1.2 but not 1.3.
  // The number of PSK binders isn't compared when the client offers just mode 0, plain PSK without
  // a Diffie-Hellman exchange.
  const Case cases[] = {
      {"1.2 listing compression before null", tls12Hello().withCompression({1, 0})},
      {"1.2 early data is ignored", tls12Hello().set(ext::earlyData, {})},
      {"1.3 point formats are not looked at", tls13Hello().set(ext::ecPointFormats, vec8({1}))},
      {"empty renegotiation_info", tls13Hello().set(ext::renegotiationInfo, vec8({}))},
      {"PSK count mismatch without psk_dhe_ke",
       tls13Hello().set(ext::pskKeyExchangeModes, vec8({0})).set(ext::preSharedKey, pskData(2, 1))},
      {"matching PSK identities and binders", tls13Hello().set(ext::preSharedKey, pskData(3, 3))},
      {"1.2 hello without any extension", tls12Hello().withoutExtensionBlock()},
  };
  for (const Case& c : cases) {
    Planned p = plan(c.hello);
    EXPECT_FALSE(p.failure) << c.name << ": " << p.failure->text;
  }
}

// ---------------------------------------------------------------------------
// ALPN

TEST(PlanHandshake, ApplicationProtocol) {
  struct Case {
    std::optional<Bytes> alpn;
    std::string chosen;  // "!" + reason for a failure
  };
  // The server's preference decides: h2, then http/1.1, then acme-tls/1, whatever the client's
  // order. No extension leaves the choice empty, but an extension without a known name is a
  // failure. Names are compared with case, so "H2" is unknown, and quotes inside a name are
  // escaped in the text.
  const Case cases[] = {
      {std::nullopt, ""},
      {alpnData({"acme-tls/1"}), "acme-tls/1"},
      {alpnData({"acme-tls/1", "h2"}), "h2"},
      {alpnData({"http/1.1", "h2"}), "h2"},
      {alpnData({"http/1.1"}), "http/1.1"},
      {alpnData({"spdy/3", "acme-tls/1", "http/1.1"}), "http/1.1"},
      {alpnData({"foo", "bar"}), R"(!tls: client requested unsupported application protocols (["foo" "bar"]))"},
      {alpnData({"H2", "a\"b"}), R"(!tls: client requested unsupported application protocols (["H2" "a\"b"]))"},
  };
  // The table is run on both base hellos, because the protocol choice must not depend on the TLS
  // version.
  for (const HelloBuilder& base : {tls13Hello(), tls12Hello()}) {
    for (const Case& c : cases) {
      HelloBuilder b = base;
      if (c.alpn)
        b.set(ext::alpn, *c.alpn);
      else
        b.drop(ext::alpn);
      Planned p = plan(b);
      // The marker is cut off before the comparison, so the rest of the string is the exact
      // failure text.
      if (c.chosen.starts_with('!')) {
        expectFailure(p.failure, alert::noApplicationProtocol, c.chosen.substr(1), c.chosen);
      } else {
        EXPECT_FALSE(p.failure) << c.chosen;
        EXPECT_EQ(p.plan.alpn, c.chosen);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Key exchange

TEST(PlanHandshake, Tls13Group) {
  struct Case {
    const char* name;
    bool hybrid;
    Bytes groups, shares;
    std::uint16_t group;
    bool retry;
  };
  // An available hybrid group wins as soon as it is listed, even at the price of a retry: with
  // 4588, 29 and 23 listed and a share for 29, the result is 4588 with retry. Otherwise a listed
  // group that came with a share is preferred, since it saves a round trip, so a lone share for 24
  // beats 29 and 23. Without a usable share the server's order picks the group and a retry is
  // needed.
  const Case cases[] = {
      {"hybrid listed, x25519 share", true, groupsData({4588, 29, 23}), keySharesData({29}), 4588, true},
      {"hybrid listed but unavailable", false, groupsData({4588, 29, 23}), keySharesData({29}), 29, false},
      {"hybrid with its share", true, groupsData({4588, 29}), keySharesData({4588, 29}), 4588, false},
      {"only x25519 with its share", true, groupsData({29}), keySharesData({29}), 29, false},
      {"shares outrank server order", true, groupsData({29, 23, 24}), keySharesData({24}), 24, false},
      {"server order among shares", true, groupsData({24, 23}), keySharesData({24, 23}), 23, false},
      {"no share: server order", true, groupsData({25, 24, 23}), keySharesData({}), 23, true},
      {"share for an unlisted group ignored", true, groupsData({24}), keySharesData({29}), 24, true},
      {"unknown and GREASE groups skipped", true, groupsData({0x2a2a, 30, 25}), keySharesData({0x2a2a}), 25, true},
  };
  for (const Case& c : cases) {
    Planned p = plan(tls13Hello().set(ext::supportedGroups, c.groups).set(ext::keyShare, c.shares),
                     {.aesHardware = true, .hybridGroup = c.hybrid});
    ASSERT_FALSE(p.failure) << c.name << ": " << p.failure->text;
    EXPECT_EQ(p.plan.group13, c.group) << c.name;
    // A retry is expected in just those rows where the chosen group has no share in the hello.
    EXPECT_EQ(p.plan.helloRetry, c.retry) << c.name;
  }
}

TEST(PlanHandshake, RetryDefersLaterChecksToTheSecondHello) {
  // This hello has three things to act on: a missing hybrid share, an unknown protocol and two PSK
  // identities with one binder. The retry is decided first, so the other two aren't reported yet.
  HelloBuilder first = tls13Hello()
                           .set(ext::supportedGroups, groupsData({4588, 29}))
                           .set(ext::alpn, alpnData({"foo"}))
                           .set(ext::preSharedKey, pskData(2, 1));
  Planned p = plan(first, {.aesHardware = true, .hybridGroup = true});
  EXPECT_FALSE(p.failure);
  EXPECT_TRUE(p.plan.helloRetry);
  EXPECT_EQ(p.plan.group13, kGroupX25519MLKEM768);

  HelloBuilder second = first;
  second.set(ext::keyShare, keySharesData({4588}));
  // The comparison of the two hellos passes, as only the key share changed. The unknown protocol
  // is the same in both and is left for planning to refuse.
  EXPECT_TRUE(checkSecondHello(first.parsed(), second.parsed(), kGroupX25519MLKEM768));
  Planned again = plan(second, {.aesHardware = true, .hybridGroup = true});
  EXPECT_FALSE(again.plan.helloRetry);
  // The PSK mismatch is still in this hello, so the protocol failure also shows that ALPN is
  // checked ahead of the binders.
  expectFailure(again.failure, alert::noApplicationProtocol,
                R"(tls: client requested unsupported application protocols (["foo"]))", "second hello");
}

TEST(PlanHandshake, Tls12KeyExchange) {
  struct Case {
    const char* name;
    HelloBuilder hello;
    std::uint16_t group;
    bool echoPointFormats;
  };
  // Unlike TLS 1.3, the client's order counts here: from 4588, 30, 25 and 23 the first usable
  // group is 25, even though 23 is listed as well. The hybrid group is never used in TLS 1.2. A
  // hello without a common group still plans without failure, with group 0, and it is the suite
  // choice that fails later.
  const Case cases[] = {
      {"client order decides", tls12Hello().set(ext::supportedGroups, groupsData({24, 29})), 24, true},
      {"hybrid and unknown groups skipped", tls12Hello().set(ext::supportedGroups, groupsData({4588, 30, 25, 23})), 25,
       true},
      {"no point formats: uncompressed assumed", tls12Hello().drop(ext::ecPointFormats), 29, false},
      {"no common group", tls12Hello().set(ext::supportedGroups, groupsData({30})), 0, false},
      {"no supported_groups", tls12Hello().drop(ext::supportedGroups), 0, false},
  };
  for (const Case& c : cases) {
    Planned p = plan(c.hello);
    ASSERT_FALSE(p.failure) << c.name;
    EXPECT_EQ(p.plan.group12, c.group) << c.name;
    EXPECT_EQ(p.plan.ecdhePossible, c.group != 0) << c.name;
    // Point formats are echoed when the client sent them and a group was found; one without the
    // other isn't enough.
    EXPECT_EQ(p.plan.echoPointFormats, c.echoPointFormats) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Cipher suites

TEST(ChooseSuite, Tls12OrderAndFit) {
  constexpr auto ecdsa = KeyType::ecdsaP256;
  constexpr auto rsa = KeyType::rsa2048;
  struct Case {
    const char* name;
    bool aes;
    std::vector<std::uint16_t> suites;
    KeyType key;
    std::uint16_t chosen;
  };
  // Two server orders exist, A with AES-GCM in front and B with ChaCha20 in front. A applies when
  // there is AES hardware and the first suite recognised in the client's list is an AES-GCM one;
  // TLS 1.3 suites count, RSA key exchange suites don't. Within the order the client's ranking has
  // no effect: 0xc030, 0xcca8, 0xc02f selects A and then 0xc02f. Suites that don't fit the
  // certificate's key type are passed over.
  const Case cases[] = {
      {"AES-GCM first, with hardware: order A", true, {0xc02f, 0xcca8}, rsa, 0xc02f},
      {"AES-GCM first, no hardware: order B", false, {0xc02f, 0xcca8}, rsa, 0xcca8},
      {"client order does not matter within an order", true, {0xc030, 0xcca8, 0xc02f}, rsa, 0xc02f},
      {"ChaCha20 first: order B", true, {0xcca8, 0xc02f}, rsa, 0xcca8},
      {"RSA-kex GCM first does not count as AES-GCM", true, {0x009c, 0xc02f, 0xcca8}, rsa, 0xcca8},
      {"unrecognised and GREASE suites skipped", true, {0x0a0a, 0x00ff, 0xc02b, 0xcca9}, ecdsa, 0xc02b},
      {"a TLS 1.3 AES-GCM suite counts", true, {0x1302, 0xcca8, 0xc02f}, rsa, 0xc02f},
      {"a TLS 1.3 ChaCha20 suite counts", true, {0x1303, 0xc02f, 0xcca8}, rsa, 0xcca8},
      {"CBC first: order B", true, {0xc013, 0xc02f, 0xcca8}, rsa, 0xcca8},
      {"key type decides", true, {0xc02b, 0xc013}, rsa, 0xc013},
      {"ECDSA key", false, {0xc02f, 0xc02b, 0xcca8}, ecdsa, 0xc02b},
      {"CBC only", false, {0xc014, 0xc00a}, ecdsa, 0xc00a},
      {"never a disabled suite", true, {0x009c, 0x002f, 0xc027, 0xc011, 0xc014}, rsa, 0xc014},
  };
  for (const Case& c : cases) {
    Planned p = plan(tls12Hello().withSuites(c.suites), {.aesHardware = c.aes});
    ASSERT_FALSE(p.failure) << c.name;
    // The choice takes the plan as input, because the plan already holds the order and whether
    // ECDHE is possible.
    auto suite = chooseSuite12(tls12Hello().withSuites(c.suites).parsed(), p.plan, c.key);
    ASSERT_TRUE(suite) << c.name << ": " << failureText(suite);
    EXPECT_EQ(*suite, c.chosen) << c.name;
    // The separate fitness test has to agree with the choice, or a suite picked by one would be
    // refused by the other.
    EXPECT_TRUE(suiteFits12(tls12Hello().withSuites(c.suites).parsed(), p.plan, c.key, *suite)) << c.name;
  }
}

TEST(ChooseSuite, Tls12Failures) {
  // The offered suites follow in hex without leading zeros, so 0x009c reads 9c and 0x000a reads a.
  const std::string none = "tls: no cipher suite supported by both client and server; client offered: ";
  struct Case {
    const char* name;
    HelloBuilder hello;
    KeyType key;
    std::uint8_t alert;
    std::string reason;
  };
  // Planning succeeds for each of these hellos, and the failure comes from the suite choice.
  // 0x5600 is the signal of a client that has lowered its version on purpose. It is an error here
  // because the hello settles on TLS 1.2 while the server also speaks 1.3. It is looked at after
  // the suites, so a hello with no usable suite reports that instead.
  const Case cases[] = {
      {"no suite for the key", tls12Hello().withSuites({0xc02b, 0xcca9}), KeyType::rsa2048, alert::handshakeFailure,
       none + "[c02b cca9]"},
      {"only disabled suites", tls12Hello().withSuites({0x009c, 0x002f, 0x000a}), KeyType::rsa2048,
       alert::handshakeFailure, none + "[9c 2f a]"},
      {"no ECDHE without a common group", tls12Hello().withSuites({0xc02f}).set(ext::supportedGroups, groupsData({30})),
       KeyType::rsa2048, alert::handshakeFailure, none + "[c02f]"},
      {"fallback signal", tls12Hello().withSuites({0xc02f, 0x5600}), KeyType::rsa2048, alert::inappropriateFallback,
       "tls: client using inappropriate protocol fallback"},
      {"suite checked before the fallback signal", tls12Hello().withSuites({0xc02b, 0x5600}), KeyType::rsa2048,
       alert::handshakeFailure, none + "[c02b 5600]"},
  };
  for (const Case& c : cases) {
    Planned p = plan(c.hello);
    ASSERT_FALSE(p.failure) << c.name;
    expectFailure(chooseSuite12(c.hello.parsed(), p.plan, c.key), c.alert, c.reason, c.name);
  }
}

TEST(ChooseSuite, Tls13Order) {
  struct Case {
    bool aes;
    std::vector<std::uint16_t> suites;
    bool aesGcmFirst;
    std::uint16_t chosen;
  };
  // With AES hardware and an AES-GCM suite in front the order is 0x1301, 0x1302, 0x1303; otherwise
  // 0x1303 moves to the front. The client's list 0x1302, 0x1303, 0x1301 therefore ends in 0x1301.
  // Without hardware, 0x1302 and 0x1301 also end in 0x1301, as ChaCha20 isn't offered.
  const Case cases[] = {
      {true, {0x1301, 0x1302, 0x1303}, true, 0x1301},  {false, {0x1301, 0x1302, 0x1303}, false, 0x1303},
      {true, {0x1302, 0x1303, 0x1301}, true, 0x1301},  // the server's order, not the client's
      {true, {0x1302, 0x1303}, true, 0x1302},          {true, {0x1303, 0x1301}, false, 0x1303},
      {true, {0xc02b, 0x1303, 0x1301}, true, 0x1301},  // a TLS 1.2 AES-GCM suite decides the order too
      {true, {0xcca9, 0x1301, 0x1303}, false, 0x1303}, {false, {0x1302, 0x1301}, false, 0x1301},
  };
  for (const Case& c : cases) {
    Planned p = plan(tls13Hello().withSuites(c.suites), {.aesHardware = c.aes});
    ASSERT_FALSE(p.failure);
    // The flag combines hardware and client order, so it is false without hardware even when the
    // client puts 0x1301 first.
    EXPECT_EQ(p.plan.aesGcmFirst, c.aesGcmFirst) << std::hex << c.suites.front();
    EXPECT_EQ(p.plan.suite13, c.chosen) << std::hex << c.suites.front();
  }
}

// ---------------------------------------------------------------------------
// Signature schemes

TEST(ChooseSignatureScheme, ByVersionAndKey) {
  struct Case {
    std::uint16_t version;
    KeyType key;
    std::optional<Bytes> schemes;
    std::uint16_t chosen;  // 0: failure with `alert` and `reason`
    std::uint8_t alert = 0;
    std::string reason = {};
  };
  const std::string noneAllowed = "tls: peer doesn't support any of the certificate's signature algorithms";
  const auto ecdsa = KeyType::ecdsaP256, rsa = KeyType::rsa2048;
  // TLS 1.3 ties a P-256 key to 0x0403 and allows an RSA key just the PSS schemes, so 0x0401
  // doesn't help there. TLS 1.2 takes the first scheme in the client's order that suits the key
  // type, which is why 0x0503 wins for ECDSA and 0x0601 comes before 0x0804 for RSA. The SHA-1
  // schemes 0x0201 and 0x0203 are skipped in both. Without the extension, the alert and text
  // depend on the version.
  const Case cases[] = {
      {kTls13, ecdsa, sigAlgsData({0x0804, 0x0503, 0x0403}), 0x0403},
      {kTls12, ecdsa, sigAlgsData({0x0804, 0x0503, 0x0403}), 0x0503},
      {kTls12, ecdsa, sigAlgsData({0x0203, 0x0603}), 0x0603},
      {kTls13, ecdsa, sigAlgsData({0x0503, 0x0603, 0x0203}), 0, alert::handshakeFailure, noneAllowed},
      {kTls13, rsa, sigAlgsData({0x0401, 0x0403, 0x0805}), 0x0805},
      {kTls13, rsa, sigAlgsData({0x0401, 0x0501, 0x0201}), 0, alert::handshakeFailure, noneAllowed},
      {kTls12, rsa, sigAlgsData({0x0201, 0x0601, 0x0804}), 0x0601},
      {kTls12, rsa, sigAlgsData({0x0201, 0x0203, 0x0809}), 0, alert::handshakeFailure, noneAllowed},
      {kTls12, rsa, std::nullopt, 0, alert::handshakeFailure, "tls: missing signature_algorithms from TLS 1.2 peer"},
      {kTls12, ecdsa, std::nullopt, 0, alert::handshakeFailure, "tls: missing signature_algorithms from TLS 1.2 peer"},
      {kTls13, rsa, std::nullopt, 0, alert::missingExtension, "local error: tls: missing extension"},
  };
  for (const Case& c : cases) {
    // The hello is a TLS 1.3 one in each row. The version is a separate argument, so the rows for
    // 1.2 show that the argument decides and not the hello's own version list.
    HelloBuilder b = tls13Hello();
    if (c.schemes)
      b.set(ext::signatureAlgorithms, *c.schemes);
    else
      b.drop(ext::signatureAlgorithms);
    auto f = chooseSignatureScheme(b.parsed(), c.version, c.key);
    std::string what = std::to_string(c.version) + (c.key == ecdsa ? " ecdsa " : " rsa ") + std::to_string(c.chosen);
    // No real scheme has the value 0 in this table, so it can mark the rows that expect a failure.
    if (c.chosen == 0) {
      expectFailure(f, c.alert, c.reason, what);
    } else {
      ASSERT_TRUE(f) << what;
      EXPECT_EQ(*f, c.chosen) << what;
    }
  }
}

TEST(CheckBeforeCertificate, Tls13NeedsSignatureAlgorithms) {
  Planned p13 = plan(tls13Hello().drop(ext::signatureAlgorithms));
  // Planning doesn't look for signature_algorithms, so the hello gets this far and the later check
  // has to catch it.
  ASSERT_FALSE(p13.failure);
  expectFailure(checkBeforeCertificate(tls13Hello().drop(ext::signatureAlgorithms).parsed(), p13.plan),
                alert::missingExtension, "local error: tls: missing extension", "1.3");
  EXPECT_TRUE(checkBeforeCertificate(tls13Hello().parsed(), plan(tls13Hello()).plan));
  HelloBuilder b12 = tls12Hello().drop(ext::signatureAlgorithms);
  EXPECT_TRUE(checkBeforeCertificate(b12.parsed(), plan(b12).plan));  // TLS 1.2 fails later, at the signature
}

// ---------------------------------------------------------------------------
// The second ClientHello after a HelloRetryRequest (for secp256r1 here)

TEST(CheckSecondHello, AllowedAndRefusedChanges) {
  const HelloBuilder first = tls13Hello();  // an x25519 share
  // The share answers a retry for group 23, secp256r1, the same group that is passed to the check
  // below.
  const HelloBuilder retried = tls13Hello().set(ext::keyShare, keySharesData({23}));
  auto copy = [&] { return retried; };
  HelloBuilder otherRandom = copy(), otherSessionId = copy(), reordered = copy();
  // One flipped bit is enough, since the random must match exactly.
  otherRandom.random[5] ^= 1;
  // Needs a base hello with a session id of at least one byte.
  otherSessionId.sessionId.pop_back();
  // Moves the first two extensions to the end and leaves their contents alone, to show that the
  // comparison doesn't depend on order.
  std::rotate(reordered.extensions.begin(), reordered.extensions.begin() + 2, reordered.extensions.end());
  const std::string modified = "tls: client illegally modified second ClientHello";
  const std::string notOne = "tls: client didn't send one key share in second ClientHello";
  struct Case {
    const char* name;
    HelloBuilder second;
    std::string reason;  // "" when allowed
  };
  // The key share must change to exactly one entry for the requested group. A cookie, padding and
  // an updated pre_shared_key are let through, and any other difference in these rows is refused.
  // That includes an added unknown extension such as 0x3a3a.
  const Case cases[] = {
      {"the retried share", retried, ""},
      {"cookie and padding added, pre_shared_key updated",
       copy().set(ext::cookie, vec16({9, 9})).set(ext::padding, Bytes(10, 0)).set(ext::preSharedKey, pskData(1, 1)),
       ""},
      {"extensions in another order", reordered, ""},
      {"two shares", copy().set(ext::keyShare, keySharesData({23, 29})), notOne},
      {"no share", copy().set(ext::keyShare, keySharesData({})), notOne},
      {"no key_share extension", copy().drop(ext::keyShare), notOne},
      {"share for another group", copy().set(ext::keyShare, keySharesData({24})),
       "tls: client sent unexpected key share in second ClientHello"},
      {"early data", copy().set(ext::earlyData, {}), "tls: client indicated early data in second ClientHello"},
      {"another random", otherRandom, modified},
      {"another session id", otherSessionId, modified},
      {"other suites", copy().withSuites({0x1301}), modified},
      {"another server name", copy().set(ext::serverName, sniData("www.example.com")), modified},
      {"an extension dropped", copy().drop(ext::alpn), modified},
      {"an extension added", copy().set(0x3a3a, {}), modified},
  };
  for (const Case& c : cases) {
    auto f = checkSecondHello(first.parsed(), c.second.parsed(), kGroupSecp256r1);
    if (c.reason.empty()) {
      EXPECT_TRUE(f) << c.name << ": " << failureText(f);
    } else {
      // Each refusal uses the same alert, so the text alone tells the rules apart.
      expectFailure(f, alert::illegalParameter, c.reason, c.name);
    }
  }
}

// ---------------------------------------------------------------------------
// Whole negotiations of captured hellos

TEST(Negotiate, CapturedHellos) {
  // Takes the same route as live input: records to hello body, then body to parsed hello.
  auto parse = [](const Bytes& records) { return parseClientHello(readClientHello(records).body).value(); };

  ClientHello h13 = parse(kOpensslTls13Hello);
  Result<HelloPlan> planned13 = planHandshake(h13, {.aesHardware = true});
  ASSERT_TRUE(planned13);
  const HelloPlan& p13 = *planned13;
  EXPECT_EQ(p13.version, kTls13);
  EXPECT_EQ(p13.alpn, "h2");
  EXPECT_TRUE(p13.aesGcmFirst);  // its first suite, TLS_AES_256_GCM_SHA384, is AES-GCM
  // The client put 0x1302 first. That selects the AES-GCM order, in which the server's own first
  // choice is 0x1301.
  EXPECT_EQ(p13.suite13, 0x1301);
  EXPECT_EQ(p13.group13, kGroupX25519);
  EXPECT_FALSE(p13.helloRetry);
  // An RSA key under TLS 1.3 needs a PSS scheme, and 0x0804 is the one with SHA-256.
  EXPECT_EQ(valueOr(chooseSignatureScheme(h13, kTls13, KeyType::rsa2048)), 0x0804);

  // The 1.2 client lists secp384r1 before x25519 and CBC first.
  ClientHello h12 = parse(kOpensslTls12Hello);
  Result<HelloPlan> planned12 = planHandshake(h12, {.aesHardware = true});
  ASSERT_TRUE(planned12);
  const HelloPlan& p12 = *planned12;
  EXPECT_EQ(p12.version, kTls12);
  EXPECT_EQ(p12.alpn, "http/1.1");
  EXPECT_EQ(p12.group12, kGroupSecp384r1);
  EXPECT_TRUE(p12.echoPointFormats);
  // A CBC suite in front isn't AES-GCM, so the ChaCha20 order applies despite the hardware.
  EXPECT_FALSE(p12.aesGcmFirst);
  // One plan serves both key types, since the certificate's key enters only at this step. The
  // ECDSA key gets ChaCha20, while the RSA key ends up with the CBC suite 0xc013.
  EXPECT_EQ(valueOr(chooseSuite12(h12, p12, KeyType::ecdsaP256)), 0xcca9);
  EXPECT_EQ(valueOr(chooseSuite12(h12, p12, KeyType::rsa2048)), 0xc013);
  EXPECT_EQ(valueOr(chooseSignatureScheme(h12, kTls12, KeyType::ecdsaP256)), 0x0403);

  // Chromium sends shares for the hybrid group and x25519 (and GREASE):
  // the hybrid group without a retry when it is available, x25519 else.
  ClientHello chromium = parse(kChromiumHello);
  EXPECT_EQ(chromium.serverName, "example.com");
  // The same hello is planned with and without the hybrid group. Its shares cover both outcomes,
  // so the group changes but no retry follows.
  for (bool hybrid : {true, false}) {
    Result<HelloPlan> planned = planHandshake(chromium, {.aesHardware = true, .hybridGroup = hybrid});
    ASSERT_TRUE(planned);
    const HelloPlan& p = *planned;
    EXPECT_EQ(p.version, kTls13);
    EXPECT_EQ(p.alpn, "h2");
    EXPECT_EQ(p.group13, hybrid ? kGroupX25519MLKEM768 : kGroupX25519);
    EXPECT_FALSE(p.helloRetry);
  }
}

}  // namespace
}  // namespace onesite::tls

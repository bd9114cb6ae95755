/*
 * Checks what parseClientHello takes out of a hello and which bytes it refuses. Captured hellos
 * pass through readClientHello first, which strips the record and handshake framing, while built
 * ones go from HelloBuilder::body() straight to the parser. The refusal tests start from a hello
 * that parses and change one thing in it, so that a refusal points at that change. Versions are
 * checked through offeredVersions(), which combines the legacy field with the supported_versions
 * extension.
 */
#include "tls/client_hello.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/hello_reader.hpp"
#include "unit/tls/captured_hellos.hpp"
#include "unit/tls/hello_builder.hpp"

namespace onesite::tls {
namespace {

using namespace test;

// Reads one hello that must fill the records exactly, with no bytes left over. The checks are
// EXPECT because gtest's ASSERT macros need a function returning void. After a refusal the caller
// gets a default ClientHello, so its field checks fail one by one rather than the test crashing.
ClientHello parseRecords(const Bytes& records) {
  HelloRead read = readClientHello(records);
  EXPECT_EQ(read.status, HelloRead::Status::done);
  EXPECT_EQ(read.consumed, records.size());
  auto hello = parseClientHello(read.body);
  EXPECT_TRUE(hello.has_value());
  return hello.value_or(ClientHello{});
}

TEST(ParseClientHello, CapturedTls13Hello) {
  ClientHello h = parseRecords(kOpensslTls13Hello);
  EXPECT_EQ(h.legacyVersion, 0x0303);
  EXPECT_EQ(h.sessionId.size(), 32u);
  EXPECT_EQ(h.cipherSuites.size(), 31u);
  EXPECT_EQ(h.cipherSuites.front(), 0x1302);
  // This is the renegotiation signalling value, not a real cipher. It stays in the suite list and
  // does not set hasRenegotiationInfo, which is expected to be false below because the extension
  // itself was not sent.
  EXPECT_EQ(h.cipherSuites.back(), 0x00ff);
  EXPECT_EQ(h.compressionMethods, std::vector<std::uint8_t>{0});
  EXPECT_TRUE(h.hasServerName);
  EXPECT_EQ(h.serverName, "example.com");
  EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(h.supportedVersions, (std::vector<std::uint16_t>{0x0304, 0x0303, 0x0302, 0x0301}));
  EXPECT_EQ(h.supportedGroups,
            (std::vector<std::uint16_t>{29, 23, 30, 25, 24, 0x0100, 0x0101, 0x0102, 0x0103, 0x0104}));
  EXPECT_EQ(h.pointFormats, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(h.signatureSchemes.size(), 20u);
  EXPECT_EQ(h.signatureSchemes.front(), 0x0403);
  ASSERT_EQ(h.keyShares.size(), 1u);
  EXPECT_EQ(h.keyShares[0].group, 29);
  EXPECT_EQ(h.keyShares[0].key.size(), 32u);
  EXPECT_EQ(h.pskModes, std::vector<std::uint8_t>{1});
  // An empty ticket extension still counts as present: the flag records that it was sent, the
  // bytes what it held.
  EXPECT_TRUE(h.hasSessionTicket && h.sessionTicket.empty());
  EXPECT_TRUE(h.hasExtendedMasterSecret);
  EXPECT_FALSE(h.hasRenegotiationInfo || h.hasEarlyData || h.hasPreSharedKey);
  // Types are kept in the order they were sent, not sorted: 11 comes before 10 here.
  EXPECT_EQ(h.extensionOrder, (std::vector<std::uint16_t>{0, 11, 10, 35, 16, 22, 23, 13, 43, 45, 51}));
  EXPECT_EQ(h.extensions.size(), h.extensionOrder.size());
}

TEST(ParseClientHello, CapturedTls12AndTls11Hellos) {
  ClientHello h12 = parseRecords(kOpensslTls12Hello);
  EXPECT_EQ(h12.serverName, "www.example.com");
  EXPECT_EQ(h12.cipherSuites, (std::vector<std::uint16_t>{0xc013, 0x009c, 0xcca9, 0x00ff}));
  EXPECT_EQ(h12.supportedGroups, (std::vector<std::uint16_t>{24, 29}));
  EXPECT_EQ(h12.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_FALSE(h12.hasSupportedVersions || h12.hasKeyShare);
  // Without supported_versions the offer is counted down from legacyVersion to 0x0301.
  EXPECT_EQ(h12.offeredVersions(), (std::vector<std::uint16_t>{0x0303, 0x0302, 0x0301}));

  ClientHello h11 = parseRecords(kOpensslTls11Hello);
  EXPECT_EQ(h11.legacyVersion, 0x0302);
  EXPECT_FALSE(h11.hasSignatureAlgorithms || h11.hasAlpn);
  EXPECT_EQ(h11.offeredVersions(), (std::vector<std::uint16_t>{0x0302, 0x0301}));
}

TEST(ParseClientHello, BuiltHelloRoundTrips) {
  HelloBuilder b = tls13Hello();
  // The key share replaces the one from tls13Hello() in place, while the types that are new to it
  // go to the end. pre_shared_key is set last because TLS 1.3 requires it to be the last
  // extension.
  b.add(0x0a0a, {})  // GREASE: just an unknown extension
      .set(ext::renegotiationInfo, vec8({7, 7}))
      .set(ext::earlyData, {})
      .set(ext::sessionTicket, {1, 2, 3})
      .set(ext::keyShare, keySharesData({0x1a1a, 29, 23}))
      .set(ext::preSharedKey, pskData(2, 3));
  ClientHello h = b.parsed();
  EXPECT_EQ(h.random[0], 0x11);
  EXPECT_EQ(h.sessionId, Bytes(32, 0x22));
  EXPECT_EQ(h.serverName, "example.com");
  EXPECT_TRUE(h.hasRenegotiationInfo);
  EXPECT_FALSE(h.renegotiationInfoEmpty);
  EXPECT_TRUE(h.hasEarlyData);
  EXPECT_EQ(h.sessionTicket, (Bytes{1, 2, 3}));
  ASSERT_EQ(h.keyShares.size(), 3u);
  EXPECT_TRUE(h.sentShareFor(23));
  EXPECT_FALSE(h.sentShareFor(24));
  EXPECT_EQ(h.shareFor(23)->key.size(), 65u);
  // The two counts differ on purpose, 2 identities and 3 binders, so a mixed-up counter would
  // show. It also pins that the parser itself does not refuse unequal counts.
  EXPECT_EQ(h.pskIdentityCount, 2u);
  EXPECT_EQ(h.pskBinderCount, 3u);
  EXPECT_TRUE(h.offersSuite(0xc02f) && !h.offersSuite(0x009c));
  EXPECT_TRUE(h.offersGroup(24) && !h.offersGroup(25));
  EXPECT_TRUE(h.offersProtocol("h2") && !h.offersProtocol("acme-tls/1"));
  EXPECT_TRUE(h.hasExtension(0x0a0a));
  EXPECT_EQ(h.extensions.back().type, ext::preSharedKey);
}

// Unlike sniData, takes the type of each name and any number of names, so a test can write lists
// that break the rules. {{0, "a.b"}} becomes 00 06 for the list, then 00, 00 03 and the three
// letters.
Bytes sniList(std::initializer_list<std::pair<std::uint8_t, std::string_view>> names) {
  Bytes list;
  for (auto [type, name] : names) {
    list.push_back(type);
    append(list, vec16(text(name)));
  }
  return vec16(list);
}

TEST(ParseClientHello, AcceptsUnusualButValidShapes) {
  HelloBuilder noSessionId = tls13Hello(), emptyBlock = tls12Hello();
  noSessionId.sessionId.clear();
  emptyBlock.extensions.clear();
  struct Case {
    const char* name;
    // Held by value: the chained setters return a reference into a temporary builder that is gone
    // once the array is initialised.
    HelloBuilder hello;
  };
  const Case cases[] = {
      {"no extension block", tls12Hello().withoutExtensionBlock()},
      {"empty extension block", emptyBlock},
      {"empty session id", noSessionId},
      {"empty key share list", tls13Hello().set(ext::keyShare, vec16({}))},
      {"another name type beside the host name", tls13Hello().set(ext::serverName, sniList({{7, "x"}, {0, "a.b"}}))},
      {"compression list with more methods", tls12Hello().withCompression({1, 0})},
      {"unknown extension with data", tls13Hello().set(0xfafa, {1, 2, 3})},
  };
  for (const Case& c : cases) EXPECT_TRUE(parseClientHello(c.hello.body()).has_value()) << c.name;
  // The host name is found by its type 0, not by its position, so the entry of type 7 in front of
  // it is passed over.
  EXPECT_EQ(tls13Hello().set(ext::serverName, sniList({{7, "x"}, {0, "a.b"}})).parsed().serverName, "a.b");
}

TEST(ParseClientHello, RefusesMalformedExtensions) {
  // An empty identity list followed by one good 32-byte binder, so the missing identity is the one
  // thing wrong.
  Bytes pskWithoutIdentities = vec16({});
  append(pskWithoutIdentities, vec16(vec8(Bytes(32, 1))));
  // With no binders, pskData ends in the two length bytes 00 00. They are cut off and replaced by
  // a list with one binder of 31 bytes, one less than the minimum of 32.
  Bytes pskShortBinder = pskData(1, 0);
  pskShortBinder.resize(pskShortBinder.size() - 2);  // its empty binder list
  append(pskShortBinder, vec16(vec8(Bytes(31, 1))));
  struct Case {
    const char* name;
    std::uint16_t type;
    Bytes data;
  };
  // Outer lengths are mostly right, so the fault lies inside. In the ALPN name past the list, the
  // list says 3 bytes and holds 3, but its name claims 5 with 2 left.
  const Case cases[] = {
      {"two host names", ext::serverName, sniList({{0, "a.example"}, {0, "b.example"}})},
      {"host name ending in a dot", ext::serverName, sniList({{0, "example.com."}})},
      {"host name that is a dot", ext::serverName, sniList({{0, "."}})},
      {"empty host name", ext::serverName, sniList({{0, ""}})},
      {"empty server name list", ext::serverName, vec16({})},
      {"empty server_name extension", ext::serverName, {}},
      {"empty ALPN name", ext::alpn, alpnData({"h2", ""})},
      {"empty ALPN list", ext::alpn, vec16({})},
      {"ALPN name past the list", ext::alpn, vec16({5, 'h', '2'})},
      {"odd supported_versions", ext::supportedVersions, vec8({3, 4, 3})},
      {"empty supported_versions", ext::supportedVersions, vec8({})},
      {"odd supported_groups", ext::supportedGroups, vec16({0, 29, 0})},
      {"bytes after the groups", ext::supportedGroups, {0, 2, 0, 29, 9}},
      {"empty point formats", ext::ecPointFormats, vec8({})},
      {"odd signature_algorithms", ext::signatureAlgorithms, vec16({4, 3, 8})},
      {"key share with an empty key", ext::keyShare, vec16({0, 29, 0, 0})},
      {"key share cut short", ext::keyShare, vec16({0, 29, 0, 32, 1})},
      {"non-empty early_data", ext::earlyData, {0}},
      {"non-empty extended_master_secret", ext::extendedMasterSecret, {0}},
      {"bytes after renegotiation_info", ext::renegotiationInfo, {1, 5, 5}},
      {"empty renegotiation_info extension", ext::renegotiationInfo, {}},
      {"empty psk modes", ext::pskKeyExchangeModes, vec8({})},
      {"psk without identities", ext::preSharedKey, pskWithoutIdentities},
      {"psk binder of 31 bytes", ext::preSharedKey, pskShortBinder},
      {"psk without binders", ext::preSharedKey, pskData(1, 0)},
  };
  // set() replaces an extension the hello already has, so a refusal cannot come from a duplicate
  // type.
  for (const Case& c : cases)
    EXPECT_FALSE(parseClientHello(tls13Hello().set(c.type, c.data).body()).has_value()) << c.name;
}

TEST(ParseClientHello, RefusesMalformedFields) {
  HelloBuilder longSessionId = tls13Hello(), noSuites = tls13Hello();
  // One byte over the limit; the 32-byte id of the unchanged hello is accepted.
  longSessionId.sessionId.assign(33, 0);
  noSuites.suites.clear();
  struct Case {
    const char* name;
    HelloBuilder hello;
  };
  // The duplicates need add(), which appends a second ALPN entry where set() would overwrite the
  // first.
  const Case cases[] = {
      {"session id of 33 bytes", longSessionId},
      {"no cipher suites", noSuites},
      {"no compression methods", tls13Hello().withCompression({})},
      {"duplicate extension", tls13Hello().add(ext::alpn, alpnData({"h2"}))},
      {"duplicate unknown extension", tls13Hello().add(0x7777, {}).add(0x7777, {})},
  };
  for (const Case& c : cases) EXPECT_FALSE(parseClientHello(c.hello.body()).has_value()) << c.name;
}

TEST(ParseClientHello, RefusesEveryTruncationAndTrailingBytes) {
  HelloBuilder b = tls13Hello();
  Bytes body = b.body();
  // If the whole body were refused, the refusals of its prefixes below would prove nothing.
  ASSERT_TRUE(parseClientHello(body).has_value());
  // Cut right before the extension block, it is a whole hello of old.
  b.extensionBlock = false;
  // Works as a prefix length because body() writes the extension block last. Here it is 93:
  // version 2, random 32, session id 1+32, suites 2+22, compression 1+1.
  const std::size_t withoutExtensions = b.body().size();
  for (std::size_t n = 0; n < body.size(); ++n)
    EXPECT_EQ(parseClientHello(std::span(body).first(n)).has_value(), n == withoutExtensions) << n;
  // The extension block's length does not cover this byte, so it lies outside every field.
  body.push_back(0);
  EXPECT_FALSE(parseClientHello(body).has_value());
  // A hello without extensions may not have a stray byte where they would be.
  Bytes bareBody = tls12Hello().withoutExtensionBlock().body();
  // One byte is too short even for the two-byte length that would open an extension block.
  bareBody.push_back(0);
  EXPECT_FALSE(parseClientHello(bareBody).has_value());
}

TEST(ParseClientHello, OfferedVersions) {
  struct Case {
    std::uint16_t legacy;
    // nullopt leaves the extension out, which is what makes the legacy field count.
    std::optional<Bytes> supportedVersions;
    std::vector<std::uint16_t> offered;
  };
  // A supported_versions list is returned as sent, unknown values included. Without one, a legacy
  // value of 0x0304 is capped at 0x0303, since TLS 1.3 can be offered through the extension alone,
  // and 0x0300 yields just itself.
  const Case cases[] = {
      {0x0303, versionsData({0x0a0a, 0x0304, 0x0303}), {0x0a0a, 0x0304, 0x0303}},
      {0x0303, versionsData({0x0302}), {0x0302}},  // the list rules, not the legacy field
      {0x0303, std::nullopt, {0x0303, 0x0302, 0x0301}},
      {0x0304, std::nullopt, {0x0303, 0x0302, 0x0301}},
      {0x0302, std::nullopt, {0x0302, 0x0301}},
      {0x0301, std::nullopt, {0x0301}},
      {0x0300, std::nullopt, {0x0300}},
  };
  for (const Case& c : cases) {
    HelloBuilder b = tls12Hello();
    b.legacyVersion = c.legacy;
    if (c.supportedVersions) b.set(ext::supportedVersions, *c.supportedVersions);
    EXPECT_EQ(b.parsed().offeredVersions(), c.offered) << std::hex << c.legacy;
  }
}

}  // namespace
}  // namespace onesite::tls

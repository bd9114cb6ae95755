/*
 * Turns a description of a ClientHello into wire bytes. The small put and vec helpers write
 * big-endian numbers and length-prefixed blocks, and the data helpers nest them into extension
 * contents. A test takes a preset from tls13Hello() or tls12Hello(), alters it through chained
 * setters or its public fields, and then asks for bytes. Nothing is serialised before that, so
 * changes made up to that call count: body() feeds message(), which feeds records(), while
 * parsed() runs the body through the parser.
 */
#pragma once
// Builds ClientHello bytes for the tests: a body from fields and a list of
// raw extensions, the handshake message around it, and records around that.
// The extension helpers write well-formed data; a test that wants a broken
// one writes its bytes itself.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/client_hello.hpp"

namespace onesite::tls::test {

using Bytes = std::vector<std::uint8_t>;

// Keeps the low 8 bits and drops the rest; put16 and put24 rely on that to split a number, so
// 0x0304 becomes 03 04.
inline void put8(Bytes& b, std::size_t v) { b.push_back(static_cast<std::uint8_t>(v)); }
inline void put16(Bytes& b, std::size_t v) {
  put8(b, v >> 8);
  put8(b, v);
}
inline void put24(Bytes& b, std::size_t v) {
  put8(b, v >> 16);
  put16(b, v);
}
// `more` must be a different vector from `b`, since a vector cannot insert a range of its own
// elements.
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Length in one byte, then the content, which may hold at most 255 bytes: 300 would be announced
// as 44.
inline Bytes vec8(const Bytes& inner) {
  Bytes b;
  put8(b, inner.size());
  append(b, inner);
  return b;
}
// The same with a two-byte length, so up to 65535 bytes.
inline Bytes vec16(const Bytes& inner) {
  Bytes b;
  put16(b, inner.size());
  append(b, inner);
  return b;
}
// Adds no length, because the extensions differ there: supported_versions takes one length byte,
// groups and signature algorithms take two.
inline Bytes u16s(std::initializer_list<std::uint16_t> values) {
  Bytes b;
  for (auto v : values) put16(b, v);
  return b;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Extension data.
inline Bytes sniData(std::string_view host) {
  // Name type 0, a host name. The braces make one zero byte; parentheses would make an empty
  // vector.
  Bytes entry{0};
  append(entry, vec16(text(host)));
  return vec16(entry);
}
// Each name has its own one-byte length inside the two-byte list: {"h2"} gives 00 03 02 'h' '2'.
inline Bytes alpnData(std::initializer_list<std::string_view> names) {
  Bytes list;
  for (auto n : names) append(list, vec8(text(n)));
  return vec16(list);
}
inline Bytes versionsData(std::initializer_list<std::uint16_t> v) { return vec8(u16s(v)); }
inline Bytes groupsData(std::initializer_list<std::uint16_t> g) { return vec16(u16s(g)); }
inline Bytes sigAlgsData(std::initializer_list<std::uint16_t> s) { return vec16(u16s(s)); }

// A key share of the size and form its group demands (content otherwise
// arbitrary: the policy never does the arithmetic).
inline Bytes shareKey(std::uint16_t group) {
  // Groups 23 to 25 send an uncompressed point, a leading 4 and two coordinates: 65 = 1 + 2*32, 97
  // = 1 + 2*48, 133 = 1 + 2*66. Unlisted groups, GREASE values among them, get 32 bytes.
  switch (group) {
    case 23: {
      Bytes k(65, 0x23);
      k[0] = 4;
      return k;
    }
    case 24: {
      Bytes k(97, 0x24);
      k[0] = 4;
      return k;
    }
    case 25: {
      Bytes k(133, 0x25);
      k[0] = 4;
      return k;
    }
    case 4588: return Bytes(1216, 0x45);
    default: return Bytes(32, 0x29);
  }
}
inline Bytes keySharesData(std::initializer_list<std::uint16_t> groups) {
  Bytes list;
  for (auto g : groups) {
    put16(list, g);
    append(list, vec16(shareKey(g)));
  }
  return vec16(list);
}
// pre_shared_key with `identities` tickets and `binders` SHA-256 binders.
inline Bytes pskData(std::size_t identities, std::size_t binders) {
  // The counts are independent, so a test can ask for unequal or empty lists.
  Bytes ids, bs;
  for (std::size_t i = 0; i < identities; ++i) {
    append(ids, vec16(Bytes(16, static_cast<std::uint8_t>(i))));
    // With the next line, a four-byte ticket age of 1000.
    put16(ids, 0);
    put16(ids, 1000);
  }
  for (std::size_t i = 0; i < binders; ++i) append(bs, vec8(Bytes(32, 0xb1)));
  Bytes out = vec16(ids);
  append(out, vec16(bs));
  return out;
}

struct HelloBuilder {
  std::uint16_t legacyVersion = 0x0303;
  // Must stay 32 bytes, as body() writes it without a length.
  Bytes random = Bytes(32, 0x11);
  Bytes sessionId = Bytes(32, 0x22);
  std::vector<std::uint16_t> suites;
  Bytes compression{0};
  bool extensionBlock = true;  // false: a hello without any extension block
  // A list rather than a map, because both the order and duplicates reach the wire.
  std::vector<std::pair<std::uint16_t, Bytes>> extensions;

  // Replaces the first extension of this type where it stands, keeping its position, or appends a
  // new one.
  HelloBuilder& set(std::uint16_t type, Bytes data) {
    auto it = std::find_if(extensions.begin(), extensions.end(), [&](auto& e) { return e.first == type; });
    if (it == extensions.end())
      extensions.emplace_back(type, std::move(data));
    else
      it->second = std::move(data);
    return *this;
  }
  HelloBuilder& add(std::uint16_t type, Bytes data) {  // even when present: duplicates
    extensions.emplace_back(type, std::move(data));
    return *this;
  }
  HelloBuilder& drop(std::uint16_t type) {
    std::erase_if(extensions, [&](auto& e) { return e.first == type; });
    return *this;
  }
  HelloBuilder& withSuites(std::vector<std::uint16_t> s) {
    suites = std::move(s);
    return *this;
  }
  HelloBuilder& withLegacyVersion(std::uint16_t v) {
    legacyVersion = v;
    return *this;
  }
  HelloBuilder& withCompression(Bytes methods) {
    compression = std::move(methods);
    return *this;
  }
  HelloBuilder& withoutExtensionBlock() {
    extensionBlock = false;
    return *this;
  }

  Bytes body() const {
    Bytes b;
    put16(b, legacyVersion);
    append(b, random);
    append(b, vec8(sessionId));
    Bytes s;
    for (auto v : suites) put16(s, v);
    append(b, vec16(s));
    append(b, vec8(compression));
    // Without the block even its length is left out; with an empty list the length 00 00 is still
    // written.
    if (extensionBlock) {
      Bytes exts;
      for (const auto& [type, data] : extensions) {
        put16(exts, type);
        append(exts, vec16(data));
      }
      append(b, vec16(exts));
    }
    return b;
  }

  Bytes message() const {
    // Handshake type 1 is ClientHello. The three-byte length after it counts the body without this
    // four-byte header.
    Bytes body = this->body(), m{1};
    put24(m, body.size());
    append(m, body);
    return m;
  }

  // The message cut into handshake records of at most `fragment` bytes.
  Bytes records(std::size_t fragment = 16384) const {
    Bytes m = message(), out;
    // `fragment` must not be 0, or the loop would not advance. A 50-byte message with a fragment
    // of 20 gives records of 20, 20 and 10 bytes, each with its own header.
    for (std::size_t i = 0; i < m.size(); i += fragment) {
      std::size_t n = std::min(fragment, m.size() - i);
      out.insert(out.end(), {22, 3, 1});
      put16(out, n);
      out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(i), m.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    return out;
  }

  // For hellos that should parse: value() throws on a refused one, which fails the test.
  ClientHello parsed() const { return parseClientHello(body()).value(); }
};

// A current TLS 1.3 client that also offers TLS 1.2.
inline HelloBuilder tls13Hello() {
  // Offers three groups but sends a share for 29 alone, so 23 and 24 are offered without a key.
  HelloBuilder h;
  h.suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014};
  h.set(ext::serverName, sniData("example.com"))
      .set(ext::supportedGroups, groupsData({29, 23, 24}))
      .set(ext::ecPointFormats, vec8({0}))
      .set(ext::signatureAlgorithms, sigAlgsData({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}))
      .set(ext::alpn, alpnData({"h2", "http/1.1"}))
      .set(ext::extendedMasterSecret, {})
      .set(ext::supportedVersions, versionsData({0x0304, 0x0303}))
      .set(ext::pskKeyExchangeModes, vec8({1}))
      .set(ext::keyShare, keySharesData({29}));
  return h;
}

// A TLS 1.2-only client: no supported_versions, no key shares.
inline HelloBuilder tls12Hello() {
  // Carries an empty renegotiation_info, a single zero length byte, as a client sends on a first
  // handshake.
  HelloBuilder h;
  h.suites = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c};
  h.set(ext::serverName, sniData("example.com"))
      .set(ext::supportedGroups, groupsData({29, 23, 24}))
      .set(ext::ecPointFormats, vec8({0}))
      .set(ext::signatureAlgorithms, sigAlgsData({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501}))
      .set(ext::alpn, alpnData({"h2", "http/1.1"}))
      .set(ext::extendedMasterSecret, {})
      .set(ext::renegotiationInfo, vec8({}));
  return h;
}

}  // namespace onesite::tls::test

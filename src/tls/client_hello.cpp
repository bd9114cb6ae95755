/*
 * Decodes a ClientHello body in wire order: the fixed fields first, then the extension block, if
 * there is one. parseClientHello stores each extension's raw bytes and hands them to
 * readExtension, which picks a reader by type and fills the matching fields of the same
 * ClientHello. Read errors collect in the WireReader, so several reads may run before one ok()
 * check. A failure at any level ends in nullopt, which discards fields already filled.
 */
#include "tls/client_hello.hpp"

#include <algorithm>

#include "tls/wire_reader.hpp"

namespace onesite::tls {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Joins big-endian pairs: bytes 0x13 0x01 become 0x1301. A lone last byte would be skipped without
// notice, so readU16List rejects odd lengths before calling this.
std::vector<std::uint16_t> u16List(Bytes b) {
  std::vector<std::uint16_t> out;
  out.reserve(b.size() / 2);
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]));
  return out;
}

// Lists of 16-bit code points: an odd length cannot be one.
bool readU16List(WireReader& r, Bytes list, std::vector<std::uint16_t>& out) {
  if (list.size() % 2 != 0) r.fail();
  // The caller takes list from this same reader as an argument, so this one check covers a failed
  // read of the vector, an earlier failure in r and the odd length above.
  if (!r.ok()) return false;
  out = u16List(list);
  return true;
}

// RFC 6066: at most one name per type, and a host name is a DNS name without
// the trailing dot. A name the certificate manager could never match is a
// malformed hello, not an unknown host.
bool readServerName(WireReader& r, ClientHello& h) {
  WireReader list(r.vec16(1, 0xffff));
  bool seenHost = false;
  while (r.ok() && list.ok() && !list.empty()) {
    std::uint8_t type = list.u8();
    if (type != 0) {
      // An entry of another type is stepped over by its length, which must still fit in the list.
      list.vec16(0, 0xffff);
      continue;
    }
    Bytes name = list.vec16(1, 0xffff);
    // ok() has to be tested first: back() on an empty span is undefined, and only a successful
    // read guarantees at least one byte. A second host name is rejected even if it equals the
    // first.
    if (!list.ok() || seenHost || name.back() == '.') return false;
    seenHost = true;
    h.serverName.assign(name.begin(), name.end());
  }
  return r.ok() && list.ok();
}

bool readAlpn(WireReader& r, ClientHello& h) {
  WireReader list(r.vec16(2, 0xffff));
  while (r.ok() && list.ok() && !list.empty()) {
    Bytes name = list.vec8(1, 0xff);
    // Nothing is added from a failed read; the loop condition then ends the loop and the return
    // reports the failure.
    if (list.ok()) h.alpn.emplace_back(name.begin(), name.end());
  }
  return r.ok() && list.ok();
}

bool readKeyShares(WireReader& r, ClientHello& h) {
  // The minimum of 0 lets an empty list through: a TLS 1.3 client may send no share and wait for a
  // HelloRetryRequest. hasKeyShare is then true while keyShares is empty.
  WireReader list(r.vec16(0, 0xffff));
  while (r.ok() && list.ok() && !list.empty()) {
    std::uint16_t group = list.u16();
    Bytes key = list.vec16(1, 0xffff);
    if (list.ok()) h.keyShares.push_back({group, {key.begin(), key.end()}});
  }
  return r.ok() && list.ok();
}

// Only the shape matters here: the counts of identities and binders are
// compared by the policy, the binders themselves checked by the engine.
bool readPreSharedKey(WireReader& r, ClientHello& h) {
  // The smallest entry takes 7 bytes: a 2-byte length, 1 byte of identity and the 4-byte ticket
  // age.
  WireReader ids(r.vec16(7, 0xffff));
  while (r.ok() && ids.ok() && !ids.empty()) {
    ids.vec16(1, 0xffff);
    // The ticket age is read only to reach the next identity; its value is dropped.
    ids.u32();
    if (ids.ok()) ++h.pskIdentityCount;
  }
  // The smallest binder takes 33 bytes: a 1-byte length and 32 bytes of binder.
  WireReader binders(r.vec16(33, 0xffff));
  while (r.ok() && binders.ok() && !binders.empty()) {
    binders.vec8(32, 0xff);
    if (binders.ok()) ++h.pskBinderCount;
  }
  return r.ok() && ids.ok() && binders.ok();
}

// Returns false when a known extension is malformed. The presence flag is set apart from the
// contents, so an extension with an empty list can be told from one that was not sent.
bool readExtension(std::uint16_t type, Bytes data, ClientHello& h) {
  WireReader r(data);
  bool ok = true;
  switch (type) {
    case ext::serverName:
      h.hasServerName = true;
      ok = readServerName(r, h);
      break;
    case ext::alpn:
      h.hasAlpn = true;
      ok = readAlpn(r, h);
      break;
    case ext::supportedVersions:
      h.hasSupportedVersions = true;
      ok = readU16List(r, r.vec8(2, 254), h.supportedVersions);
      break;
    case ext::supportedGroups:
      h.hasSupportedGroups = true;
      ok = readU16List(r, r.vec16(2, 0xfffe), h.supportedGroups);
      break;
    case ext::ecPointFormats: {
      h.hasPointFormats = true;
      Bytes f = r.vec8(1, 0xff);
      h.pointFormats.assign(f.begin(), f.end());
      break;
    }
    case ext::signatureAlgorithms:
      h.hasSignatureAlgorithms = true;
      ok = readU16List(r, r.vec16(2, 0xfffe), h.signatureSchemes);
      break;
    case ext::keyShare:
      h.hasKeyShare = true;
      ok = readKeyShares(r, h);
      break;
    case ext::pskKeyExchangeModes: {
      h.hasPskModes = true;
      Bytes m = r.vec8(1, 0xff);
      h.pskModes.assign(m.begin(), m.end());
      break;
    }
    case ext::preSharedKey:
      h.hasPreSharedKey = true;
      ok = readPreSharedKey(r, h);
      break;
    case ext::earlyData: h.hasEarlyData = true; break;
    case ext::sessionTicket:
      h.hasSessionTicket = true;
      h.sessionTicket.assign(data.begin(), data.end());
      // The whole body is the ticket, with no inner length. It is copied from data and r stays
      // unread, so falling through to the final r.empty() check would reject a non-empty ticket.
      return true;
    case ext::renegotiationInfo: {
      h.hasRenegotiationInfo = true;
      Bytes info = r.vec8(0, 0xff);
      h.renegotiationInfoEmpty = info.empty();
      break;
    }
    case ext::extendedMasterSecret: h.hasExtendedMasterSecret = true; break;
    // Unknown types are left unread and accepted; the final check would otherwise refuse those
    // that carry data.
    default: return true;
  }
  // Every extension read here must be used up exactly: the empty ones
  // (early_data, extended_master_secret) carry nothing at all.
  return ok && r.ok() && r.empty();
}

}  // namespace

std::optional<ClientHello> parseClientHello(std::span<const std::uint8_t> body) {
  WireReader r(body);
  ClientHello h;
  h.legacyVersion = r.u16();
  Bytes random = r.take(32);
  // The copy waits for ok() because h.random expects exactly 32 bytes.
  if (r.ok()) std::copy(random.begin(), random.end(), h.random.begin());
  Bytes sessionId = r.vec8(0, 32);
  h.sessionId.assign(sessionId.begin(), sessionId.end());
  // This also catches a failure in the version, random or session id, since readU16List tests the
  // shared reader.
  if (!readU16List(r, r.vec16(2, 0xfffe), h.cipherSuites)) return std::nullopt;
  Bytes compression = r.vec8(1, 0xff);
  h.compressionMethods.assign(compression.begin(), compression.end());
  if (!r.ok()) return std::nullopt;
  if (r.empty()) return h;  // a hello from before extensions existed

  WireReader exts(r.vec16(0, 0xffff));
  // Two faults end here: a block shorter than its stated length, and bytes left over after the
  // block.
  if (!r.ok() || !r.empty()) return std::nullopt;
  while (!exts.empty()) {
    std::uint16_t type = exts.u16();
    Bytes data = exts.vec16(0, 0xffff);
    if (!exts.ok()) return std::nullopt;
    h.extensionOrder.push_back(type);
    // data only views the caller's body, so the bytes are copied and the hello can outlive that
    // buffer.
    h.extensions.push_back({type, {data.begin(), data.end()}});
    if (!readExtension(type, data, h)) return std::nullopt;
  }
  // Sorted once rather than searched per extension: a 64 KiB hello can hold
  // sixteen thousand empty extensions.
  std::vector<std::uint16_t> types = h.extensionOrder;
  // Sorting a copy leaves extensionOrder in arrival order. Equal types become neighbours: 10, 43,
  // 10 sorts to 10, 10, 43 and the hello is refused.
  std::sort(types.begin(), types.end());
  if (std::adjacent_find(types.begin(), types.end()) != types.end()) return std::nullopt;
  return h;
}

bool ClientHello::offersSuite(std::uint16_t s) const {
  return std::find(cipherSuites.begin(), cipherSuites.end(), s) != cipherSuites.end();
}

bool ClientHello::offersGroup(std::uint16_t g) const {
  return std::find(supportedGroups.begin(), supportedGroups.end(), g) != supportedGroups.end();
}

bool ClientHello::offersProtocol(std::string_view alpnName) const {
  return std::find(alpn.begin(), alpn.end(), alpnName) != alpn.end();
}

bool ClientHello::sentShareFor(std::uint16_t g) const { return shareFor(g) != nullptr; }

// The pointer refers into keyShares, so it holds only while this hello exists and that vector is
// unchanged.
const ClientHello::KeyShare* ClientHello::shareFor(std::uint16_t g) const {
  auto it = std::find_if(keyShares.begin(), keyShares.end(), [g](const KeyShare& s) { return s.group == g; });
  return it == keyShares.end() ? nullptr : &*it;
}

bool ClientHello::hasExtension(std::uint16_t type) const {
  return std::find(extensionOrder.begin(), extensionOrder.end(), type) != extensionOrder.end();
}

std::vector<std::uint16_t> ClientHello::offeredVersions() const {
  if (hasSupportedVersions) return supportedVersions;
  constexpr std::uint16_t tls10 = 0x0301, tls12 = 0x0303;
  // Without this return, a legacy version such as 0x0300 would give an empty list, as the loop
  // below would not run.
  if (legacyVersion < tls10) return {legacyVersion};
  std::vector<std::uint16_t> out;
  // Newest first: 0x0303 yields 0x0303, 0x0302, 0x0301, and 0x0304 is capped to the same list.
  for (std::uint16_t v = std::min(legacyVersion, tls12); v >= tls10; --v) out.push_back(v);
  return out;
}

}  // namespace onesite::tls

// The hello-only part of the negotiation: version, the checks that refuse a
// hello outright, the TLS 1.3 suite and group, and ALPN.
#include "tls/policy.hpp"

#include <algorithm>
#include <array>

#include "tls/policy_parts.hpp"
#include "tls/reason_format.hpp"

namespace onesite::tls {
namespace {

constexpr std::array<std::string_view, 3> kAlpnOrder{kAlpnH2, kAlpnHttp11, kAlpnAcme};

Failure fail(std::uint8_t code, std::string reason) { return alertFailure(code, std::move(reason)); }

Result<> chooseVersion(const ClientHello& hello, HelloPlan& plan) {
  std::vector<std::uint16_t> offered = hello.offeredVersions();
  for (std::uint16_t v : {kTls13, kTls12}) {
    if (std::find(offered.begin(), offered.end(), v) != offered.end()) {
      plan.version = v;
      return {};
    }
  }
  return fail(alert::protocolVersion, "tls: client offered only unsupported versions: " + hexList(offered));
}

Result<> checkCompression(const ClientHello& hello, std::uint16_t version) {
  const auto& methods = hello.compressionMethods;
  if (version == kTls13) {
    if (methods.size() != 1 || methods[0] != 0)
      return fail(alert::illegalParameter, "tls: TLS 1.3 client supports illegal compression methods");
  } else if (std::find(methods.begin(), methods.end(), 0) == methods.end()) {
    return fail(alert::illegalParameter, "tls: client does not support uncompressed connections");
  }
  return {};
}

// The server's order, whatever the client's: "acme-tls/1" only when neither
// HTTP protocol is offered.
Result<> chooseAlpn(const ClientHello& hello, std::string& out) {
  out.clear();
  if (!hello.hasAlpn) return {};
  for (std::string_view name : kAlpnOrder) {
    if (hello.offersProtocol(name)) {
      out = name;
      return {};
    }
  }
  return fail(alert::noApplicationProtocol,
              "tls: client requested unsupported application protocols (" + quotedList(hello.alpn) + ")");
}

// TLS 1.2: ECDHE needs a common group and uncompressed points; every enabled
// suite is ECDHE, so without it no suite can be chosen later.
Result<> planKeyExchange12(const ClientHello& hello, HelloPlan& plan) {
  const auto& formats = hello.pointFormats;
  if (hello.hasPointFormats && std::find(formats.begin(), formats.end(), 0) == formats.end())
    return fail(alert::missingExtension, "tls: client offered only incompatible point formats");
  plan.group12 = detail::chooseGroup12(hello);
  plan.ecdhePossible = plan.group12 != 0;
  plan.echoPointFormats = plan.ecdhePossible && hello.hasPointFormats;
  return {};
}

Result<> planSuiteAndGroup13(const ClientHello& hello, bool hybridGroup, HelloPlan& plan) {
  plan.suite13 = detail::chooseSuite13(hello, plan.aesGcmFirst);
  if (plan.suite13 == 0) return fail(alert::handshakeFailure, detail::noCommonSuiteReason(hello));
  plan.group13 = detail::chooseGroup13(hello, hybridGroup);
  if (plan.group13 == 0)
    return fail(alert::handshakeFailure, "tls: no key exchanges supported by both client and server");
  const ClientHello::KeyShare* share = hello.shareFor(plan.group13);
  plan.helloRetry = share == nullptr;
  if (share && !detail::keyShareWellFormed(plan.group13, share->key))
    return fail(alert::illegalParameter, "tls: invalid client key share");
  return {};
}

// The shape of pre_shared_key matters only where the endpoint would look at
// the tickets in it: TLS 1.3 with psk_dhe_ke listed.
Result<> checkPreSharedKey(const ClientHello& hello) {
  if (!hello.hasPreSharedKey) return {};
  // RFC 8446 4.2.11: the binders cover everything before them, so nothing
  // may follow the extension.
  if (hello.extensionOrder.back() != ext::preSharedKey)
    return fail(alert::illegalParameter, "tls: pre_shared_key is not the last extension");
  bool dheKe = std::find(hello.pskModes.begin(), hello.pskModes.end(), kPskDheKe) != hello.pskModes.end();
  if (dheKe && hello.pskIdentityCount != hello.pskBinderCount)
    return fail(alert::illegalParameter, "tls: invalid or missing PSK binders");
  return {};
}

// Extensions a second ClientHello may add, drop or change (RFC 8446 4.1.2).
bool mayChangeOnRetry(std::uint16_t type) {
  return type == ext::keyShare || type == ext::earlyData || type == ext::cookie || type == ext::preSharedKey ||
         type == ext::padding;
}

std::vector<const ClientHello::Extension*> fixedExtensions(const ClientHello& hello) {
  std::vector<const ClientHello::Extension*> out;
  for (const auto& e : hello.extensions)
    if (!mayChangeOnRetry(e.type)) out.push_back(&e);
  // Compared as sets: a client may lay its extensions out anew.
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->type < b->type; });
  return out;
}

bool sameExceptRetryChanges(const ClientHello& a, const ClientHello& b) {
  if (a.legacyVersion != b.legacyVersion || a.random != b.random || a.sessionId != b.sessionId ||
      a.cipherSuites != b.cipherSuites || a.compressionMethods != b.compressionMethods)
    return false;
  auto ea = fixedExtensions(a), eb = fixedExtensions(b);
  return std::equal(ea.begin(), ea.end(), eb.begin(), eb.end(),
                    [](auto* x, auto* y) { return x->type == y->type && x->data == y->data; });
}

}  // namespace

Failure helloDecodeFailure() { return localFailure(alert::decodeError); }

Result<HelloPlan> planHandshake(const ClientHello& hello, const Capabilities& caps) {
  HelloPlan plan;
  if (auto r = chooseVersion(hello, plan); !r) return r.error();
  bool v13 = plan.version == kTls13;
  if (auto r = checkCompression(hello, plan.version); !r) return r.error();
  if (hello.hasRenegotiationInfo && !hello.renegotiationInfoEmpty)
    return fail(alert::handshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
  if (v13 && hello.hasEarlyData) return fail(alert::unsupportedExtension, "tls: client sent unexpected early data");
  plan.aesGcmFirst = caps.aesHardware && detail::firstRecognisedIsAesGcm(hello);
  if (auto r = v13 ? planSuiteAndGroup13(hello, caps.hybridGroup, plan) : planKeyExchange12(hello, plan); !r)
    return r.error();
  Result<> alpn = chooseAlpn(hello, plan.alpn);
  // A retry comes first: ALPN and the pre-shared keys are judged on the
  // second ClientHello, which is the one the handshake goes on with.
  if (plan.helloRetry) return plan;
  if (!alpn) return alpn.error();
  if (v13)
    if (auto r = checkPreSharedKey(hello); !r) return r.error();
  return plan;
}

Result<> checkSecondHello(const ClientHello& first, const ClientHello& second, std::uint16_t group) {
  if (second.keyShares.size() != 1)
    return fail(alert::illegalParameter, "tls: client didn't send one key share in second ClientHello");
  if (second.keyShares[0].group != group)
    return fail(alert::illegalParameter, "tls: client sent unexpected key share in second ClientHello");
  if (second.hasEarlyData)
    return fail(alert::illegalParameter, "tls: client indicated early data in second ClientHello");
  if (!sameExceptRetryChanges(first, second))
    return fail(alert::illegalParameter, "tls: client illegally modified second ClientHello");
  return {};
}

Result<> checkBeforeCertificate(const ClientHello& hello, const HelloPlan& plan) {
  if (plan.version == kTls13 && !hello.hasSignatureAlgorithms) return localFailure(alert::missingExtension);
  return {};
}

}  // namespace onesite::tls

// ClientHellos from arbitrary bytes: the record reader over the input as a
// connection's first flight, at once and a few bytes at a time, then the
// input as a hello body through the parser and every policy step. Besides memory errors, it traps when a hello
// the parser accepted does not rebuild to the same bytes, or when a choice
// contradicts the hello it was made from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tls/hello_reader.hpp"
#include "tls/policy.hpp"

namespace {

using namespace onesite::tls;

// Trapping kills the process, so the fuzzer keeps the input that broke the promise.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename List, typename T>
bool has(const List& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Appends the low 16 bits in network byte order: 0x1301 becomes 0x13, 0x01. Higher bits are
// dropped.
void put16(std::vector<std::uint8_t>& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The body as the parsed fields say it was: nothing skipped, nothing made up.
std::vector<std::uint8_t> rebuild(const ClientHello& h, bool extensionBlock) {
  std::vector<std::uint8_t> b;
  put16(b, h.legacyVersion);
  b.insert(b.end(), h.random.begin(), h.random.end());
  b.push_back(static_cast<std::uint8_t>(h.sessionId.size()));
  b.insert(b.end(), h.sessionId.begin(), h.sessionId.end());
  // The length prefix counts bytes, not suites: three suites give 6.
  put16(b, h.cipherSuites.size() * 2);
  for (auto s : h.cipherSuites) put16(b, s);
  b.push_back(static_cast<std::uint8_t>(h.compressionMethods.size()));
  b.insert(b.end(), h.compressionMethods.begin(), h.compressionMethods.end());
  // A hello may end after the compression methods. That differs from an empty extension block,
  // which still adds a zero length of two bytes, so the caller has to say which one it was.
  if (!extensionBlock) return b;
  std::vector<std::uint8_t> exts;
  for (const auto& e : h.extensions) {
    put16(exts, e.type);
    put16(exts, e.data.size());
    exts.insert(exts.end(), e.data.begin(), e.data.end());
  }
  put16(b, exts.size());
  b.insert(b.end(), exts.begin(), exts.end());
  return b;
}

// A failure need not map to an alert, but one that does must have a description for it, and the
// text is required either way.
void checkFailure(const onesite::Failure& f) {
  std::optional<std::uint8_t> alert = alertOf(f);
  check(!f.text.empty() && (!alert || !alertDescription(*alert).empty()));
}

template <class T>
void checkFailure(const onesite::Result<T>& r) {
  if (!r) checkFailure(r.error());
}

void checkPlan(const ClientHello& h, bool hybrid, const HelloPlan& p) {
  check(p.version == kTls13 || p.version == kTls12);
  check(has(h.offeredVersions(), p.version));
  // An empty ALPN choice is right only if the client sent no ALPN; otherwise the choice must be
  // one it offered. Plans that ask for a retry are exempt.
  if (!p.helloRetry) check(p.alpn.empty() ? !h.hasAlpn : h.offersProtocol(p.alpn));
  if (p.version == kTls13) {
    check(p.suite13 >= 0x1301 && p.suite13 <= 0x1303 && h.offersSuite(p.suite13));
    check(h.offersGroup(p.group13) && (hybrid || p.group13 != kGroupX25519MLKEM768));
    // A retry is asked for exactly when the client supports the chosen group but sent no key share
    // for it.
    check(p.helloRetry == !h.sentShareFor(p.group13));
    check(p.group12 == 0 && !p.ecdhePossible);
  } else {
    // For TLS 1.2, group12 is zero exactly when ECDHE is impossible, and the TLS 1.3 fields must
    // stay unset.
    check(p.ecdhePossible == (p.group12 != 0) && (p.group12 == 0 || h.offersGroup(p.group12)));
    check(!p.echoPointFormats || (p.ecdhePossible && h.hasPointFormats));
    check(p.suite13 == 0 && p.group13 == 0 && !p.helloRetry);
  }
}

void choose(const ClientHello& h, const HelloPlan& p) {
  for (KeyType key : {KeyType::ecdsaP256, KeyType::rsa2048}) {
    if (p.version == kTls12) {
      auto suite = chooseSuite12(h, p, key);
      checkFailure(suite);
      // A hello carrying the fallback signal that still ended at TLS 1.2 must get an error here,
      // not a suite.
      if (suite) check(suiteFits12(h, p, key, *suite) && !h.offersSuite(kFallbackScsv));
    }
    auto scheme = chooseSignatureScheme(h, p.version, key);
    checkFailure(scheme);
    // The two excluded values must not be chosen even if the client lists them.
    if (scheme) check(has(h.signatureSchemes, *scheme) && *scheme != 0x0201 && *scheme != 0x0203);
  }
  checkFailure(checkBeforeCertificate(h, p));
  // A hello compared with itself differs in nothing a retry forbids.
  if (p.version == kTls13 && h.keyShares.size() == 1)
    check(checkSecondHello(h, h, h.keyShares[0].group).has_error() == h.hasEarlyData);
}

// The input as it would arrive a few bytes at a time, the reader given what
// it has not taken yet: it ends as the whole input read at once, and the
// records it hands the library read again as the same hello. While it keeps
// only the payload they are plain handshake records of at most 16384 bytes.
void readInPieces(std::span<const std::uint8_t> in, const HelloRead& whole) {
  const std::size_t step = 1 + in.size() % 7;
  HelloReader reader;
  std::vector<std::uint8_t> pending;
  HelloRead read;
  std::size_t taken = 0;
  for (std::size_t pos = 0; pos < in.size() && read.status == HelloRead::Status::needMore;) {
    std::size_t n = std::min(step, in.size() - pos);
    pending.insert(pending.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
                   in.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    read = reader.read(pending);
    check(read.consumed <= pending.size());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(read.consumed));
    taken += read.consumed;
    check(read.status == HelloRead::Status::failed || reader.bytesTaken() == taken);
    check(reader.bytesHeld() <= 4 * (reader.bytesTaken() + 16));
  }
  if (in.size() < 5) return;
  check(read.status == whole.status && read.first == whole.first);
  if (read.status == HelloRead::Status::failed) check(read.failure.text == whole.failure.text);
  if (read.status == HelloRead::Status::needMore) check(read.midRecord == whole.midRecord && taken == whole.consumed);
  if (read.status != HelloRead::Status::done) return;
  check(taken == whole.consumed && std::equal(reader.body().begin(), reader.body().end(), whole.body.begin(),
                                              whole.body.end()));
  std::vector<std::uint8_t> given;
  reader.records([&](std::span<const std::uint8_t> piece) { given.insert(given.end(), piece.begin(), piece.end()); });
  // Copied out a few bytes at a time, they are the same bytes.
  std::vector<std::uint8_t> copied(given.size() + 1);
  std::size_t at = 0;
  while (std::size_t n = reader.copyRecords(at, std::span(copied).subspan(at, std::min(step, copied.size() - at))))
    at += n;
  check(at == given.size() && std::equal(given.begin(), given.end(), copied.begin()));
  HelloRead again = readClientHello(given);
  check(again.status == HelloRead::Status::done && again.consumed == given.size() && again.body == whole.body);
  if (reader.keepsRecordsAsSent()) return;
  for (std::size_t pos = 0; pos < given.size();) {
    std::size_t length = std::size_t{given[pos + 3]} << 8 | given[pos + 4];
    check(given[pos] == 22 && given[pos + 1] == in[1] && given[pos + 2] == in[2] && length > 0 &&
          length <= kMaxPlainRecord);
    pos += 5 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);

  HelloRead read = readClientHello(in);
  check(read.first.has_value() == (size >= 5));
  if (read.status == HelloRead::Status::done) check(read.consumed <= size && read.body.size() <= kMaxHandshakeMessage);
  if (read.status == HelloRead::Status::failed) checkFailure(read.failure);
  if (read.status == HelloRead::Status::done) parseClientHello(read.body);
  readInPieces(in, read);

  auto hello = parseClientHello(in);
  if (!hello) return 0;
  std::size_t fixedPart =
      2 + 32 + 1 + hello->sessionId.size() + 2 + 2 * hello->cipherSuites.size() + 1 + hello->compressionMethods.size();
  check(rebuild(*hello, size > fixedPart) == std::vector<std::uint8_t>(in.begin(), in.end()));
  check(hello->extensionOrder.size() == hello->extensions.size());

  for (bool hybrid : {false, true}) {
    for (bool aes : {false, true}) {
      auto plan = planHandshake(*hello, Capabilities{aes, hybrid});
      checkFailure(plan);
      if (!plan) continue;
      checkPlan(*hello, hybrid, *plan);
      choose(*hello, *plan);
    }
  }
  hasAesHardware();
  return 0;
}

#include "certs/cert_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>

#include "certs/cache_entry.hpp"
#include "certs/cache_names.hpp"
#include "certs/cert_errors.hpp"
#include "certs/signal.hpp"
#include "unit/certs/cert_factory.hpp"
#include "unit/certs/temp_dir.hpp"

namespace onesite::certs {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::CertOptions;
using testing::system_clock;
using testing::testKey;

const auto ecdsa = KeyType::ecdsaP256;
const auto rsa = KeyType::rsa2048;

HelloInfo ecdsaHello(std::string name) {
  return HelloInfo{std::move(name), {"h2", "http/1.1"}, std::vector<std::uint16_t>{0x0403, 0x0804},
                   std::vector<std::uint16_t>{29, 23}, {0x1301, 0xC02B, 0xC02F}};
}
// Only TLS 1.3 suites: such a client gets the RSA certificate.
HelloInfo rsaHello(std::string name) {
  return HelloInfo{std::move(name), {"http/1.1"}, std::vector<std::uint16_t>{0x0403, 0x0804},
                   std::vector<std::uint16_t>{29, 23}, {0x1301, 0x1302}};
}
HelloInfo probeHello(std::string name) {
  HelloInfo hello = ecdsaHello(std::move(name));
  hello.alpn = {"acme-tls/1"};
  return hello;
}

// What an operator would place in the cache: key, leaf, issuer.
std::string entryText(EVP_PKEY* key, const CertOptions& leaf = {}) {
  return testing::keyPem(key) + testing::certPem(testing::makeCert(key, leaf).get()) +
         testing::certPem(testing::makeCert(testKey(ecdsa, 3).get(), testing::forNames({})).get());
}

class ManagerTest : public ::testing::Test {
 protected:
  ~ManagerTest() override {
    {
      std::lock_guard lock(mutex);
      if (release) release->fire(0);
      release.reset();
    }
    manager.reset();
  }

  void start(std::vector<std::string> names = {"example.com", "www.example.com"},
             steady_clock::duration bound = 5min, bool withIssuer = true) {
    Hooks hooks;
    hooks.wallClock = [this] { return wallBase + std::chrono::seconds(offset.load()); };
    hooks.monotonicClock = [this] { return monotonicBase + std::chrono::seconds(offset.load()); };
    if (withIssuer) hooks.issuer = [this](IssueRequest request) { return fakeIssue(std::move(request)); };
    hooks.handshakeBound = bound;
    manager =
        std::make_unique<CertManager>(Settings{std::move(names), cacheDir, directoryUrl}, std::move(hooks));
  }

  // The stand-in authority: counts orders, remembers their keys, and either
  // issues a certificate for the key or fails as told.
  boost::asio::awaitable<CertResult> fakeIssue(IssueRequest request) {
    std::shared_ptr<Signal<int>> hold;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      hold = release;
    }
    if (hold) co_await hold->wait(steady_clock::now() + 1h);
    if (!refusal.empty()) co_return CertResult(certFailure(CertError::issuance, refusal));
    co_return CertResult(testing::certFor(request.host, request.key.get()));
  }

  std::vector<CertResult> handshakes(const std::vector<HelloInfo>& hellos) {
    std::vector<CertResult> results(hellos.size());
    for (std::size_t i = 0; i < hellos.size(); ++i) {
      boost::asio::co_spawn(ctx, manager->certForHandshake(hellos[i]),
                            [&results, i](std::exception_ptr e, CertResult r) {
                              EXPECT_FALSE(e);
                              results[i] = std::move(r);
                            });
    }
    ctx.restart();
    ctx.run();
    return results;
  }
  CertResult handshake(HelloInfo hello) { return handshakes({std::move(hello)}).front(); }

  std::size_t orders() {
    std::lock_guard lock(mutex);
    return requests.size();
  }

  // The context outlives the manager, whose workers may still hand it results.
  boost::asio::io_context ctx;
  testing::TempDir tmp;
  std::string cacheDir = tmp / "certs";
  std::string directoryUrl{kLetsEncryptDirectory};
  const system_clock::time_point wallBase = system_clock::now();
  const steady_clock::time_point monotonicBase = steady_clock::now();
  std::atomic<int> offset{0};  // seconds both clocks have moved on
  std::string refusal;         // set: the authority fails with this text
  std::shared_ptr<Signal<int>> release;  // set: orders wait until it fires
  std::mutex mutex;
  std::vector<IssueRequest> requests;
  std::unique_ptr<CertManager> manager;
};

struct RefusedCase {
  std::string label;
  HelloInfo hello;
  std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class RefusedNameTest : public ManagerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedNameTest, FailsBeforeAnyLookup) {
  start();
  EXPECT_EQ(failureText(handshake(GetParam().hello)), GetParam().error);
  EXPECT_EQ(orders(), 0u);
  // Neither building the manager nor refusing names touches the cache.
  EXPECT_FALSE(std::filesystem::exists(cacheDir));
}

INSTANTIATE_TEST_SUITE_P(
    Names, RefusedNameTest,
    ::testing::Values(
        RefusedCase{"no_server_name", ecdsaHello(""), std::string(errors::kServerNameMissing)},
        RefusedCase{"localhost", ecdsaHello("localhost"), std::string(errors::kServerNameComponents)},
        RefusedCase{"underscore", ecdsaHello("www_1.example.com"), std::string(errors::kServerNameInvalidCharacter)},
        RefusedCase{"ideographic_stop", ecdsaHello("example.com\u3002"), errors::notAllowed("example.com.")},
        RefusedCase{"other_host", rsaHello("Other.Example"), errors::notAllowed("other.example")},
        RefusedCase{"probe_without_challenge", probeHello("EXAMPLE.com"),
                    errors::noChallengeCertificate("example.com")},
        // Probes do not consult the allow-list.
        RefusedCase{"probe_for_other_host", probeHello("other.example"),
                    errors::noChallengeCertificate("other.example")},
        RefusedCase{"probe_for_localhost", probeHello("localhost"), std::string(errors::kServerNameComponents)}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

TEST_F(ManagerTest, AllowedNamesAreConvertedAndBadOnesDropped) {
  start({"B\u00fccher.Example", "bad_name.example", "www.example.com"});
  EXPECT_EQ(manager->allowedNames(), (std::vector<std::string>{"xn--bcher-kva.example", "www.example.com"}));
  CertResult got = handshake(ecdsaHello("b\u00fcCHER.example"));
  ASSERT_TRUE(testing::certOf(got)) << failureText(got);
  ASSERT_EQ(orders(), 1u);
  EXPECT_EQ(requests[0].host, "xn--bcher-kva.example");
}

TEST_F(ManagerTest, ServesTheCachedCertificateAndReadsItOnce) {
  std::shared_ptr<EVP_PKEY> key = testKey(ecdsa, 4);
  std::string text = entryText(key.get());
  std::filesystem::create_directories(cacheDir);
  testing::writeFile(cacheDir + "/example.com", text);
  start();

  CertResult first = handshake(ecdsaHello("EXAMPLE.COM"));
  ASSERT_TRUE(testing::certOf(first)) << failureText(first);
  EXPECT_EQ(testing::certOf(first)->chainDer, parseCacheEntry(text).value.chainDer);
  EXPECT_EQ(testing::certOf(first)->chain.size(), 2u);
  EXPECT_EQ(testing::certOf(first)->leaf, testing::certOf(first)->chain.front());
  EXPECT_EQ(testing::certOf(first)->keyType, ecdsa);
  EXPECT_EQ(EVP_PKEY_eq(testing::certOf(first)->key.get(), key.get()), 1);

  std::filesystem::remove(cacheDir + "/example.com");
  CertResult second = handshake(ecdsaHello("example.com"));
  EXPECT_EQ(testing::certOf(second), testing::certOf(first));
  EXPECT_EQ(orders(), 0u);
}

TEST_F(ManagerTest, RsaSlotIsOrderedOnItsOwnAndWrittenToTheCache) {
  std::filesystem::create_directories(cacheDir);
  testing::writeFile(cacheDir + "/example.com", entryText(testKey(ecdsa, 4).get()));
  start();

  CertResult got = handshake(rsaHello("example.com"));
  ASSERT_TRUE(testing::certOf(got)) << failureText(got);
  EXPECT_EQ(testing::certOf(got)->keyType, rsa);
  EXPECT_EQ(EVP_PKEY_get_base_id(testing::certOf(got)->key.get()), EVP_PKEY_RSA);
  ASSERT_EQ(orders(), 1u);
  EXPECT_EQ(requests[0].keyType, rsa);
  EXPECT_EQ(requests[0].key, testing::certOf(got)->key);

  manager.reset();  // lets the write that follows the issuance finish
  EXPECT_EQ(testing::modeOf(cacheDir + "/example.com+rsa"), 0600u);
  ParsedEntry written = parseCacheEntry(testing::readFile(cacheDir + "/example.com+rsa"));
  ASSERT_EQ(written.kind, ParsedEntry::Kind::ok);
  EXPECT_EQ(written.value.chainDer, testing::certOf(got)->chainDer);
  EXPECT_EQ(EVP_PKEY_eq(written.value.key.get(), testing::certOf(got)->key.get()), 1);
}

TEST_F(ManagerTest, FirstIssuanceCreatesThePrivateCacheDirectory) {
  cacheDir = tmp / "var/www/certs";
  start();
  CertResult got = handshake(ecdsaHello("www.example.com"));
  ASSERT_TRUE(testing::certOf(got)) << failureText(got);
  manager.reset();
  EXPECT_EQ(testing::modeOf(tmp / "var"), 0700u);
  EXPECT_EQ(testing::modeOf(cacheDir), 0700u);
  EXPECT_EQ(testing::namesIn(cacheDir), std::vector<std::string>{"www.example.com"});
}

TEST_F(ManagerTest, WithoutAnIssuerTheManagersOwnClientOrders) {
  // An authority on a loopback port where nobody listens: the order fails,
  // and the slot pauses like after any failed order.
  directoryUrl = "https://127.0.0.1:9/directory";
  start({"example.com"}, 5min, false);
  CertResult first = handshake(ecdsaHello("example.com"));
  EXPECT_FALSE(testing::certOf(first));
  EXPECT_NE(failureText(first), "");
  EXPECT_NE(failureText(first), errors::kCertificateMissing);
  EXPECT_EQ(failureText(handshake(ecdsaHello("example.com"))), errors::kCertificateMissing);
}

TEST_F(ManagerTest, FailedIssuancePausesTheSlotForOneMinute) {
  refusal = "authority said no";
  start();
  EXPECT_EQ(failureText(handshake(ecdsaHello("example.com"))), refusal);
  EXPECT_EQ(failureText(handshake(ecdsaHello("example.com"))), errors::kCertificateMissing);
  offset = 59;
  EXPECT_EQ(failureText(handshake(ecdsaHello("example.com"))), errors::kCertificateMissing);
  EXPECT_EQ(orders(), 1u);

  // The other slot of the name is not paused.
  EXPECT_EQ(failureText(handshake(rsaHello("example.com"))), refusal);
  EXPECT_EQ(orders(), 2u);

  offset = 61;
  refusal.clear();
  CertResult retried = handshake(ecdsaHello("example.com"));
  ASSERT_TRUE(testing::certOf(retried)) << failureText(retried);
  ASSERT_EQ(orders(), 3u);
  EXPECT_EQ(requests[2].keyType, ecdsa);
  EXPECT_NE(requests[2].key, requests[0].key);
  EXPECT_EQ(EVP_PKEY_eq(requests[2].key.get(), requests[0].key.get()), 0);
}

TEST_F(ManagerTest, UnreadableEntryFailsWithoutOrdering) {
  // A directory in the entry's place: unreadable even for root.
  std::filesystem::create_directories(cacheDir + "/example.com");
  start();
  std::string expected = "certificate cache: read " + cacheDir + "/example.com: Is a directory";
  EXPECT_EQ(failureText(handshake(ecdsaHello("example.com"))), expected);
  EXPECT_EQ(failureText(handshake(ecdsaHello("example.com"))), expected);
  EXPECT_EQ(orders(), 0u);
}

TEST_F(ManagerTest, UndecodableKeyFailsUntilTheEntryIsRemoved) {
  std::filesystem::create_directories(cacheDir);
  std::string entry = cacheDir + "/example.com+rsa";
  testing::writeFile(entry, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  start();
  EXPECT_EQ(failureText(handshake(rsaHello("example.com"))), errors::kKeyUnparsable);
  EXPECT_EQ(failureText(handshake(rsaHello("example.com"))), errors::kKeyUnparsable);
  EXPECT_EQ(orders(), 0u);

  std::filesystem::remove(entry);
  EXPECT_TRUE(testing::certOf(handshake(rsaHello("example.com"))));
  EXPECT_EQ(orders(), 1u);
}

// Entries that count as missing: each is replaced by an order with a new key.
struct StaleCase {
  std::string label;
  std::function<std::string(EVP_PKEY* key)> text;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.label; }

class StaleEntryTest : public ManagerTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleEntryTest, IsReplacedByANewOrder) {
  std::shared_ptr<EVP_PKEY> cachedKey = testKey(ecdsa, 5);
  std::filesystem::create_directories(cacheDir);
  testing::writeFile(cacheDir + "/www.example.com", GetParam().text(cachedKey.get()));
  start();

  CertResult got = handshake(ecdsaHello("www.example.com"));
  ASSERT_TRUE(testing::certOf(got)) << failureText(got);
  ASSERT_EQ(orders(), 1u);
  EXPECT_EQ(EVP_PKEY_eq(requests[0].key.get(), cachedKey.get()), 0);

  manager.reset();
  ParsedEntry written = parseCacheEntry(testing::readFile(cacheDir + "/www.example.com"));
  ASSERT_EQ(written.kind, ParsedEntry::Kind::ok);
  EXPECT_EQ(written.value.chainDer, testing::certOf(got)->chainDer);
}

CertOptions forWww() { return testing::forNames({"www.example.com"}); }

INSTANTIATE_TEST_SUITE_P(
    Entries, StaleEntryTest,
    ::testing::Values(
        StaleCase{"damaged", [](EVP_PKEY* key) { return entryText(key, forWww()) + "junk\n"; }},
        StaleCase{"without_key",
                  [](EVP_PKEY* key) { return testing::certPem(testing::makeCert(key, forWww()).get()); }},
        StaleCase{"key_without_chain", [](EVP_PKEY* key) { return testing::keyPem(key); }},
        StaleCase{"expired",
                  [](EVP_PKEY* key) {
                    CertOptions options = forWww();
                    options.notBefore = system_clock::now() - 100 * 24h;
                    options.notAfter = system_clock::now() - 10 * 24h;
                    return entryText(key, options);
                  }},
        StaleCase{"revoked_batch",
                  [](EVP_PKEY* key) {
                    CertOptions options = forWww();
                    options.notBefore = system_clock::from_time_t(1643000000);
                    options.issuerOrganisations = {"Let's Encrypt"};
                    return entryText(key, options);
                  }},
        StaleCase{"other_host", [](EVP_PKEY* key) { return entryText(key); }},
        StaleCase{"other_key",
                  [](EVP_PKEY* key) {
                    return testing::keyPem(key) +
                           testing::certPem(testing::makeCert(testKey(ecdsa, 6).get(), forWww()).get());
                  }},
        StaleCase{"rsa_in_ecdsa_slot",
                  [](EVP_PKEY*) { return entryText(testKey(rsa).get(), forWww()); }}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return info.param.label; });

TEST_F(ManagerTest, SimultaneousHandshakesShareOneOrder) {
  start();
  std::vector<HelloInfo> hellos(6, ecdsaHello("example.com"));
  hellos.push_back(rsaHello("example.com"));
  hellos.push_back(rsaHello("EXAMPLE.com"));
  std::vector<CertResult> results = handshakes(hellos);

  EXPECT_EQ(orders(), 2u);
  for (const CertResult& r : results) ASSERT_TRUE(testing::certOf(r)) << failureText(r);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(testing::certOf(results[i]), testing::certOf(results[0]));
  EXPECT_EQ(testing::certOf(results[7]), testing::certOf(results[6]));
  EXPECT_EQ(testing::certOf(results[0])->keyType, ecdsa);
  EXPECT_EQ(testing::certOf(results[6])->keyType, rsa);
}

TEST_F(ManagerTest, SimultaneousHandshakesShareOneFailure) {
  refusal = "authority said no";
  start();
  std::vector<CertResult> results = handshakes(std::vector<HelloInfo>(4, ecdsaHello("example.com")));
  EXPECT_EQ(orders(), 1u);
  // The handshake that ordered hears why; the others that there is none.
  std::size_t told = 0;
  for (const CertResult& r : results) {
    EXPECT_FALSE(testing::certOf(r));
    if (failureText(r) == refusal) ++told;
    else EXPECT_EQ(failureText(r), errors::kCertificateMissing);
  }
  EXPECT_EQ(told, 1u);
}

TEST_F(ManagerTest, TimeBoundEndsAWaitingHandshake) {
  start({"example.com"}, 50ms);
  {
    std::lock_guard lock(mutex);
    release = std::make_shared<Signal<int>>(manager->workers());
  }
  EXPECT_EQ(failureText(handshake(ecdsaHello("example.com"))), errors::kDeadlineExceeded);
  // The order gave up at the same bound, so the slot is paused.
  EXPECT_EQ(failureText(handshake(ecdsaHello("example.com"))), errors::kCertificateMissing);
  EXPECT_EQ(orders(), 1u);
}

TEST_F(ManagerTest, CacheOperations) {
  start();
  Deadline later = steady_clock::now() + 1h;
  Deadline passed = steady_clock::now() - 1s;
  auto result = [this](auto awaitable) {
    using Value = typename decltype(awaitable)::value_type;
    std::optional<Value> outcome;
    boost::asio::co_spawn(ctx, std::move(awaitable), [&](std::exception_ptr e, Value value) {
      EXPECT_FALSE(e);
      outcome = std::move(value);
    });
    ctx.restart();
    ctx.run();
    return std::move(*outcome);
  };

  EXPECT_EQ(testing::kindOf(result(manager->readCache("tok+http-01", later))), testing::ReadKind::miss);
  EXPECT_TRUE(result(manager->writeCache("tok+http-01", "tok.thumb", later)));
  CacheRead read = result(manager->readCache("tok+http-01", later));
  EXPECT_EQ(testing::kindOf(read), testing::ReadKind::hit);
  EXPECT_EQ(testing::bytesOf(read), "tok.thumb");
  EXPECT_EQ(failureText(result(manager->writeCache("late+http-01", "x", passed))), errors::kDeadlineExceeded);
  EXPECT_EQ(failureText(result(manager->writeCache("../outside", "x", later))), errors::cacheNameRefused("../outside"));
  EXPECT_TRUE(result(manager->deleteCache("tok+http-01", later)));
  EXPECT_TRUE(result(manager->deleteCache("tok+http-01", later)));

  manager.reset();
  EXPECT_TRUE(testing::namesIn(cacheDir).empty());
  EXPECT_FALSE(std::filesystem::exists(tmp / "outside"));
}

}  // namespace
}  // namespace onesite::certs

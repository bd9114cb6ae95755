#include "certs/acme_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <set>

#include "base/http_date.hpp"
#include "certs/acme_chain.hpp"
#include "certs/cache_entry.hpp"
#include "certs/cache_names.hpp"
#include "unit/certs/fake_authority.hpp"

namespace onesite::certs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::caUrl;
using testing::FakeAuthority;
using testing::problemReply;
using testing::reply;

// The requests of one issuance, without nonce fetches: the deactivation task
// runs beside the issuance and may take the pooled nonce first.
const std::vector<std::string> kHappyPath{
    "GET /directory",  "POST /new-acct", "POST /new-order", "POST /authz/1", "POST /chall/1/tls-alpn-01",
    "POST /authz/1",   "POST /authz/1",  "POST /order/1",   "POST /order/1/finalize",
    "POST /order/1",   "POST /cert/1",
};

// The requests apart from nonce fetches and the deactivation task's last
// fetch of the authorisation.
std::vector<std::string> mainRequests(std::vector<std::string> lines, const std::string& deactivated) {
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("HEAD "); });
  auto last = std::find(lines.rbegin(), lines.rend(), deactivated);
  if (last != lines.rend()) lines.erase(std::next(last).base());
  return lines;
}

// Certificates for a request's key are signed by this one: the request
// carries only the public key.
EVP_PKEY* issuer() { return testing::testKey(KeyType::ecdsaP256, 9).get(); }

// Time that passes only when the client sleeps.
struct VirtualClock {
  steady_clock::time_point base = steady_clock::now();
  std::chrono::system_clock::time_point wallBase = std::chrono::system_clock::now();
  steady_clock::duration offset{};
  std::vector<milliseconds> sleeps;

  steady_clock::time_point now() const { return base + offset; }
  AcmeClock clock() {
    return AcmeClock{[this] { return now(); },
                     [this] { return wallBase + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset); },
                     [this](steady_clock::duration wait) -> asio::awaitable<void> {
                       offset += wait;
                       sleeps.push_back(std::chrono::duration_cast<milliseconds>(wait));
                       co_return;
                     }};
  }
};

class AcmeFlow : public ::testing::Test {
 protected:
  AcmeFlow() : ca(std::make_shared<FakeAuthority>(challenges)) {}

  // Runs the issuances together, the deactivation tasks to their end, and
  // returns the results in order.
  std::vector<CertResult> issueAll(std::vector<std::pair<std::string, KeyType>> slots,
                                   steady_clock::duration bound = 5min) {
    if (!client)
      client = std::make_unique<AcmeClient>(AcmeSettings{caUrl("/directory")}, ca, cache, challenges,
                                            ctx.get_executor(), clock.clock());
    std::vector<CertResult> results(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      IssueRequest request{slots[i].first, slots[i].second, testing::testKey(slots[i].second, 1), clock.now() + bound};
      asio::co_spawn(ctx, client->issueCertificate(std::move(request)),
                     [&results, i](std::exception_ptr e, CertResult r) {
                       EXPECT_FALSE(e);
                       results[i] = std::move(r);
                     });
    }
    ctx.restart();
    ctx.run();
    EXPECT_EQ(ca->violations(), std::vector<std::string>{});
    return results;
  }
  CertResult issue(std::string host = "example.com", KeyType type = KeyType::ecdsaP256,
                   steady_clock::duration bound = 5min) {
    return issueAll({{std::move(host), type}}, bound).front();
  }

  std::vector<std::string> preparedTypes() {
    std::vector<std::string> types;
    for (const auto& p : challenges.prepared) types.push_back(p.challenge.type);
    return types;
  }

  // The waits of the client; the random part of each is checked against the
  // whole-second base it belongs to.
  void expectWaits(const std::vector<milliseconds>& bases, milliseconds cap = milliseconds::max()) {
    ASSERT_EQ(clock.sleeps.size(), bases.size());
    for (std::size_t i = 0; i < bases.size(); ++i) {
      EXPECT_GE(clock.sleeps[i], std::min(bases[i] + 1ms, cap)) << i;
      EXPECT_LE(clock.sleeps[i], std::min(bases[i] + 1000ms, cap)) << i;
    }
  }

  asio::io_context ctx;
  testing::FakeChallenges challenges;
  testing::FakeCache cache;
  std::shared_ptr<FakeAuthority> ca;
  VirtualClock clock;
  std::unique_ptr<AcmeClient> client;
};

TEST_F(AcmeFlow, HappyPathRequestByRequest) {
  CertResult result = issue("example.com", KeyType::rsa2048);
  ASSERT_TRUE(testing::certOf(result)) << failureText(result);
  std::vector<std::string> lines = ca->requestLines();
  EXPECT_EQ(mainRequests(lines, "POST /authz/1"), kHappyPath);
  EXPECT_EQ(lines[1], "HEAD /new-nonce");

  // The chain as delivered, for the request's key.
  ASSERT_EQ(testing::certOf(result)->chainDer.size(), 2u);
  ASSERT_EQ(testing::certOf(result)->chain.size(), 2u);
  EXPECT_EQ(testing::certOf(result)->leaf, testing::certOf(result)->chain.front());
  EXPECT_EQ(X509_check_private_key(testing::certOf(result)->leaf.get(), testing::testKey(KeyType::rsa2048, 1).get()), 1);
  EXPECT_EQ(testing::certOf(result)->keyType, KeyType::rsa2048);

  // Every POST spends a nonce an earlier response brought (the authority
  // checks each is spent once); a HEAD is made only when none is left.
  std::vector<FakeAuthority::Seen> seen = ca->seen();
  std::set<std::string> brought, fromHead;
  std::size_t heads = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const FakeAuthority::Seen& s = seen[i];
    if (s.method == "POST") {
      std::string nonce(s.header.at("nonce").as_string());
      EXPECT_TRUE(brought.contains(nonce)) << i;
      EXPECT_EQ(s.header.contains("jwk"), s.url == caUrl("/new-acct")) << i;
      EXPECT_EQ(s.header.contains("kid"), s.url != caUrl("/new-acct")) << i;
    }
    brought.insert(s.replyNonce);
    if (s.method == "HEAD") {
      ++heads;
      fromHead.insert(s.replyNonce);
    }
    // Bodies are bounded: JSON small, the chain by its download limit.
    EXPECT_EQ(s.maxBody, s.url.find("/cert/") != std::string::npos ? kChainBodyLimit : 256u * 1024) << i;
  }
  // One for registration, one more at most where the deactivation task took
  // the pooled nonce.
  EXPECT_LE(heads, 2u);
  auto payloadOf = [&](std::string_view method, std::string_view path) {
    for (const FakeAuthority::Seen& s : seen)
      if (s.method == method && s.url == caUrl(path)) return s.payload;
    return std::string("(none)");
  };
  EXPECT_EQ(payloadOf("POST", "/new-acct"), R"({"termsOfServiceAgreed":true})");
  EXPECT_EQ(payloadOf("POST", "/new-order"), R"({"identifiers":[{"type":"dns","value":"example.com"}]})");
  EXPECT_EQ(payloadOf("POST", "/authz/1"), "");  // POST-as-GET
  EXPECT_EQ(payloadOf("POST", "/chall/1/tls-alpn-01"), "{}");
  EXPECT_TRUE(payloadOf("POST", "/order/1/finalize").starts_with(R"({"csr":")"));
  EXPECT_EQ(payloadOf("POST", "/cert/1"), "");

  // One authorisation poll waited the default second.
  EXPECT_EQ(clock.sleeps, std::vector<milliseconds>{1s});
  ASSERT_EQ(challenges.prepared.size(), 1u);
  EXPECT_EQ(challenges.prepared[0].challenge.type, "tls-alpn-01");
  EXPECT_EQ(challenges.prepared[0].host, "example.com");
  EXPECT_EQ(challenges.cleanups, 1);

  // The account key went to the cache, as one PEM key block.
  ASSERT_TRUE(cache.entries.contains(std::string(kAccountKeyEntry)));
  ParsedEntry key = parseCacheEntry(cache.entries[std::string(kAccountKeyEntry)]);
  EXPECT_EQ(key.kind, ParsedEntry::Kind::ok);
  EXPECT_TRUE(key.value.chain.empty());
}

TEST_F(AcmeFlow, RegistersOnceAndReusesTheAccount) {
  ASSERT_TRUE(testing::certOf(issue()));
  ASSERT_TRUE(testing::certOf(issue("www.example.com")));
  EXPECT_EQ(ca->count("GET", "/directory"), 1u);
  EXPECT_EQ(ca->count("POST", "/new-acct"), 1u);
  EXPECT_EQ(ca->count("POST", "/new-order"), 2u);
}

TEST_F(AcmeFlow, ConcurrentIssuancesRegisterOnce) {
  std::vector<CertResult> results = issueAll({{"example.com", KeyType::ecdsaP256},
                                              {"example.com", KeyType::rsa2048},
                                              {"www.example.com", KeyType::ecdsaP256}});
  for (const CertResult& r : results) EXPECT_TRUE(testing::certOf(r)) << failureText(r);
  EXPECT_EQ(ca->count("GET", "/directory"), 1u);
  EXPECT_EQ(ca->count("POST", "/new-acct"), 1u);
  // The issuances that waited found the account registered: one key read.
  EXPECT_EQ(cache.reads, 1);
  EXPECT_EQ(cache.writes, 1);
  EXPECT_EQ(ca->count("POST", "/new-order"), 3u);
}

TEST(AcmeThreads, IssuancesOnThreadPools) {
  // As the manager runs it: issuances on its workers, requests on a pool of
  // their own, the real clock.
  testing::FakeChallenges challenges;
  testing::FakeCache cache;
  auto ca = std::make_shared<FakeAuthority>(challenges);
  ca->processingPolls = 0;
  asio::thread_pool workers(2), network(3);
  AcmeClient client(AcmeSettings{caUrl("/directory")}, ca, cache, challenges, network.get_executor());
  const std::vector<std::string> hosts{"example.com", "www.example.com", "a.example.com", "b.example.com"};
  std::mutex mutex;
  std::vector<std::string> errors;
  for (const std::string& host : hosts) {
    IssueRequest request{host, KeyType::ecdsaP256, testing::testKey(KeyType::ecdsaP256, 1), steady_clock::now() + 1min};
    asio::co_spawn(workers, client.issueCertificate(std::move(request)), [&](std::exception_ptr e, CertResult r) {
      std::lock_guard lock(mutex);
      errors.push_back(e ? "exception" : failureText(r));
    });
  }
  workers.join();
  network.join();
  EXPECT_EQ(errors, std::vector<std::string>(hosts.size(), ""));
  EXPECT_EQ(ca->violations(), std::vector<std::string>{});
  EXPECT_EQ(ca->count("POST", "/new-acct"), 1u);
  EXPECT_EQ(ca->count("POST", "/new-order"), hosts.size());
}

TEST_F(AcmeFlow, UsesTheCachedAccountKey) {
  std::shared_ptr<EVP_PKEY> key = testing::testKey(KeyType::ecdsaP256, 5);
  cache.entries[std::string(kAccountKeyEntry)] = testing::keyPem(key.get(), true);
  ASSERT_TRUE(testing::certOf(issue()));
  EXPECT_EQ(cache.writes, 0);
  std::optional<JwkMembers> jwk = ecP256Jwk(key.get());
  EXPECT_EQ(ca->seen()[2].header.at("jwk").at("x"), (*jwk)[2].second.c_str());
}

TEST_F(AcmeFlow, AccountKeyFailures) {
  struct Case {
    std::string label, entry, readError, writeError, error;
  };
  const std::string rsaKey = testing::keyPem(testing::testKey(KeyType::rsa2048).get());
  for (const Case& c : std::vector<Case>{
           {"not PEM", "garbage", "", "", "acme: the account key found in the cache is invalid"},
           {"a certificate only",
            testing::certPem(testing::makeCert(testing::testKey(KeyType::ecdsaP256).get(), {}).get()), "", "",
            "acme: the account key found in the cache is invalid"},
           {"an RSA key", rsaKey, "", "", "acme: the account key found in the cache is invalid"},
           {"an undecodable key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "", "",
            "certificate: private key cannot be parsed"},
           {"unreadable", "", "certificate cache: read /x: Permission denied", "",
            "certificate cache: read /x: Permission denied"},
           {"unwritable", "", "", "certificate cache: rename /x: No space left on device",
            "certificate cache: rename /x: No space left on device"},
       }) {
    SCOPED_TRACE(c.label);
    ca = std::make_shared<FakeAuthority>(challenges);
    client.reset();
    cache.entries.clear();
    if (!c.entry.empty()) cache.entries[std::string(kAccountKeyEntry)] = c.entry;
    cache.readError = c.readError;
    cache.writeError = c.writeError;
    EXPECT_EQ(failureText(issue()), c.error);
    // Nothing reached the authority.
    EXPECT_TRUE(ca->seen().empty());
  }
}

TEST_F(AcmeFlow, FailedRegistrationKeepsNothing) {
  ca->script("POST", caUrl("/new-acct"), problemReply(400, "malformed", "no"));
  EXPECT_EQ(failureText(issue()), "acme: HTTP 400 urn:ietf:params:acme:error:malformed: no");
  ASSERT_TRUE(testing::certOf(issue()));
  EXPECT_EQ(ca->count("GET", "/directory"), 2u);
  EXPECT_EQ(ca->count("POST", "/new-acct"), 2u);
  // The key written the first time is the one registered the second time.
  EXPECT_EQ(cache.writes, 1);
}

TEST_F(AcmeFlow, ExistingAccountsCount) {
  for (int status : {200, 409}) {
    SCOPED_TRACE(status);
    ca = std::make_shared<FakeAuthority>(challenges);
    client.reset();
    ca->accountStatus = status;
    CertResult result = issue();
    EXPECT_TRUE(testing::certOf(result)) << failureText(result);
    EXPECT_EQ(ca->seen().back().header.at("kid"), caUrl("/acct/1").c_str());
  }
}

TEST_F(AcmeFlow, NoTermsOfServiceMeansAnEmptyRegistration) {
  ca->termsOfService = false;
  ASSERT_TRUE(testing::certOf(issue()));
  EXPECT_EQ(ca->seen()[2].payload, "{}");
}

TEST_F(AcmeFlow, RegistrationWithoutLocationFails) {
  ca->script("POST", caUrl("/new-acct"), reply(201, "{}"));
  EXPECT_EQ(failureText(issue()),
            "acme: unusable response from \"https://ca.test/new-acct\": no Location header for the account");
}

TEST_F(AcmeFlow, ReadyOrderSkipsTheChallenges) {
  ca->ordersStartReady = true;
  ASSERT_TRUE(testing::certOf(issue()));
  EXPECT_TRUE(challenges.prepared.empty());
  EXPECT_EQ(mainRequests(ca->requestLines(), "POST /authz/1"),
            (std::vector<std::string>{"GET /directory", "POST /new-acct", "POST /new-order", "POST /order/1/finalize",
                                      "POST /order/1", "POST /cert/1"}));
}

TEST_F(AcmeFlow, Http01TakesOverThenNoViableType) {
  ca->validating = {};
  CertResult result = issue();
  EXPECT_EQ(failureText(result),
            "acme: authorization \"https://ca.test/authz/3\" for \"example.com\" cannot be satisfied: no viable "
            "challenge type (last failure: acme: authorization error for \"example.com\": "
            "urn:ietf:params:acme:error:connection: http-01 validation failed)");
  EXPECT_EQ(ca->count("POST", "/new-order"), 3u);
  EXPECT_EQ(preparedTypes(), (std::vector<std::string>{"tls-alpn-01", "http-01"}));
  EXPECT_EQ(ca->count("POST", "/chall/1/tls-alpn-01"), 1u);
  EXPECT_EQ(ca->count("POST", "/chall/2/http-01"), 1u);
  // Both answers were taken down, once the issuance was over.
  EXPECT_EQ(challenges.cleanups, 2);
  EXPECT_TRUE(challenges.live.empty());
  // The third order's authorisation was left pending: deactivated. The
  // others ended invalid and are left alone.
  std::vector<FakeAuthority::Seen> seen = ca->seen();
  std::vector<std::string> deactivated;
  for (const FakeAuthority::Seen& s : seen)
    if (!s.payload.empty() && s.url.find("/authz/") != std::string::npos) {
      deactivated.push_back(s.url);
      EXPECT_EQ(s.payload, R"({"resource":"authz","status":"deactivated","delete":true})");
    }
  EXPECT_EQ(deactivated, std::vector<std::string>{caUrl("/authz/3")});
}

TEST_F(AcmeFlow, Http01AfterTlsAlpn01Fails) {
  ca->validating = {"http-01"};
  CertResult result = issue();
  ASSERT_TRUE(testing::certOf(result)) << failureText(result);
  EXPECT_EQ(ca->count("POST", "/new-order"), 2u);
  EXPECT_EQ(preparedTypes(), (std::vector<std::string>{"tls-alpn-01", "http-01"}));
}

TEST_F(AcmeFlow, NoHttp01WhileTheFlagIsOff) {
  challenges.http01 = false;
  ca->validating = {"http-01"};
  CertResult result = issue();
  EXPECT_TRUE(failureText(result).find("no viable challenge type") != std::string::npos) << failureText(result);
  EXPECT_EQ(ca->count("POST", "/new-order"), 2u);
  EXPECT_EQ(preparedTypes(), std::vector<std::string>{"tls-alpn-01"});
}

TEST_F(AcmeFlow, TypeNotOfferedMovesTheWalkOn) {
  // Only http-01 offered: tls-alpn-01 is passed over within the same order.
  ca->offered = {"http-01"};
  ca->validating = {"http-01"};
  ASSERT_TRUE(testing::certOf(issue()));
  EXPECT_EQ(ca->count("POST", "/new-order"), 1u);
  EXPECT_EQ(preparedTypes(), std::vector<std::string>{"http-01"});
}

TEST_F(AcmeFlow, FailedPreparationTriesTheNextType) {
  challenges.failing = {"tls-alpn-01"};
  ca->validating = {"http-01"};
  ASSERT_TRUE(testing::certOf(issue()));
  EXPECT_EQ(ca->count("POST", "/new-order"), 2u);
  EXPECT_EQ(ca->count("POST", "/chall/1/tls-alpn-01"), 0u);
  EXPECT_EQ(challenges.cleanups, 1);
}

TEST_F(AcmeFlow, NewOrderInAnotherState) {
  ca->script("POST", caUrl("/new-order"),
             reply(201, R"({"status":"invalid","authorizations":[]})", {{"Location", caUrl("/order/77")}}));
  EXPECT_EQ(failureText(issue()), "acme: new order has status \"invalid\" (order \"https://ca.test/order/77\")");
}

TEST_F(AcmeFlow, OrderThatEndsInvalidAfterFinalising) {
  HttpResponse invalid =
      reply(200, R"({"status":"invalid","error":{"type":"urn:ietf:params:acme:error:badCSR","detail":"no"}})");
  ca->script("POST", caUrl("/order/1/finalize"), invalid);
  ca->script("POST", caUrl("/order/1"), invalid);
  ca->ordersStartReady = true;
  EXPECT_EQ(failureText(issue()), "acme: order \"https://ca.test/order/1\" has status \"invalid\": "
                           "urn:ietf:params:acme:error:badCSR: no");
}

TEST_F(AcmeFlow, RateLimitWaitsForRetryAfter) {
  ca->script("POST", caUrl("/new-order"), problemReply(429, "rateLimited", "slow down", {{"Retry-After", "120"}}));
  ASSERT_TRUE(testing::certOf(issue()));
  EXPECT_EQ(ca->count("POST", "/new-order"), 2u);
  // 120 s plus up to a second, then the authorisation poll's second.
  expectWaits({120s, 0s});
  EXPECT_EQ(clock.sleeps[1], 1s);
}

TEST_F(AcmeFlow, RetryAfterAsAnHttpDate) {
  std::time_t at = std::chrono::system_clock::to_time_t(clock.wallBase) + 31;
  ca->script("POST", caUrl("/new-order"), problemReply(503, "serverInternal", "busy", {{"Retry-After", formatHttpDate(at)}}));
  ASSERT_TRUE(testing::certOf(issue()));
  ASSERT_EQ(clock.sleeps.size(), 2u);
  // 30 to 31 s away, as the wall clock's fraction of a second falls.
  EXPECT_GE(clock.sleeps[0], 30s);
  EXPECT_LE(clock.sleeps[0], 32s);
}

TEST_F(AcmeFlow, ServerErrorsBackOff) {
  ca->script("POST", caUrl("/new-order"), reply(503), 7);
  ASSERT_TRUE(testing::certOf(issue()));
  EXPECT_EQ(ca->count("POST", "/new-order"), 8u);
  clock.sleeps.pop_back();  // the authorisation poll
  expectWaits({1s, 2s, 4s, 8s, 10s, 10s, 10s}, 10s);
}

TEST_F(AcmeFlow, TimeBoundEndsTheRepeatsWithTheLastProblem) {
  ca->script("POST", caUrl("/new-order"), problemReply(503, "serverInternal", "try later"), 1000);
  CertResult result = issue("example.com", KeyType::ecdsaP256, 60s);
  EXPECT_EQ(failureText(result), "acme: HTTP 503 urn:ietf:params:acme:error:serverInternal: try later");
  steady_clock::duration waited{};
  for (milliseconds wait : clock.sleeps) waited += wait;
  EXPECT_LT(waited, 60s);
  EXPECT_GT(waited, 40s);  // 1 + 2 + 4 + 8 + 10 + 10 ... until the next wait would pass the bound
}

TEST_F(AcmeFlow, PollingEndsWithTheTimeBound) {
  ca->processingPolls = 1000000;
  CertResult result = issue("example.com", KeyType::ecdsaP256, 30s);
  EXPECT_EQ(failureText(result), "certificate: deadline exceeded");
  // The pending authorisation is cleared up by its own task.
  EXPECT_EQ(ca->seen().back().payload, R"({"resource":"authz","status":"deactivated","delete":true})");
}

TEST_F(AcmeFlow, BadNonceEmptiesThePoolAndRepeats) {
  ca->script("POST", caUrl("/new-order"), problemReply(400, "badNonce", "stale"));
  ASSERT_TRUE(testing::certOf(issue()));
  std::vector<std::string> lines = ca->requestLines();
  // The refused POST brought a nonce of its own, which the client drops with
  // the rest of the pool and fetches anew.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3], "POST /new-order");
  EXPECT_EQ(lines[4], "HEAD /new-nonce");
  EXPECT_EQ(lines[5], "POST /new-order");
  expectWaits({1s, 0s});
}

TEST_F(AcmeFlow, ClientErrorsFailAtOnce) {
  HttpResponse rejected = reply(
      400,
      R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"Error creating new order",)"
      R"("status":400,"subproblems":[{"type":"urn:ietf:params:acme:error:rejectedIdentifier",)"
      R"("detail":"policy forbids","identifier":{"type":"dns","value":"example.com"}},)"
      R"({"type":"urn:ietf:params:acme:error:malformed","detail":"second"}]})");
  ca->script("POST", caUrl("/new-order"), rejected);
  EXPECT_EQ(failureText(issue()),
            "acme: HTTP 400 urn:ietf:params:acme:error:rejectedIdentifier: Error creating new order\n"
            "urn:ietf:params:acme:error:rejectedIdentifier (dns example.com): policy forbids\n"
            "urn:ietf:params:acme:error:malformed: second");
  EXPECT_EQ(ca->count("POST", "/new-order"), 1u);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(AcmeFlow, TransportFailuresFailAtOnce) {
  ca->scriptFailure("POST", caUrl("/new-order"), "Could not connect to server");
  EXPECT_EQ(failureText(issue()), "acme: POST \"https://ca.test/new-order\": Could not connect to server");
  EXPECT_EQ(ca->count("POST", "/new-order"), 1u);
}

TEST_F(AcmeFlow, NonceSources) {
  struct Case {
    std::string label;
    bool newNonce;
    std::vector<std::pair<std::string, HttpResponse>> scripts;
    std::vector<std::string> heads;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"newNonce", true, {}, {"HEAD /new-nonce"}, ""},
           {"the directory instead", false, {}, {"HEAD /directory"}, ""},
           {"the request's URL last",
            false,
            {{"/directory", reply(200)}},
            {"HEAD /directory", "HEAD /new-acct"},
            ""},
           {"none anywhere",
            false,
            {{"/directory", reply(200)}, {"/new-acct", reply(204)}},
            {"HEAD /directory", "HEAD /new-acct"},
            "acme: unusable response from \"https://ca.test/new-acct\": no Replay-Nonce header"},
           {"newNonce refuses", true, {{"/new-nonce", reply(403)}}, {"HEAD /new-nonce"}, "acme: HTTP 403"},
           {"newNonce busy once",
            true,
            {{"/new-nonce", reply(503)}},
            {"HEAD /new-nonce", "HEAD /new-nonce"},
            ""},
       }) {
    SCOPED_TRACE(c.label);
    ca = std::make_shared<FakeAuthority>(challenges);
    client.reset();
    ca->newNonceResource = c.newNonce;
    for (const auto& [path, response] : c.scripts) {
      // Scripted answers carry no nonce of their own.
      HttpResponse withoutNonce = response;
      withoutNonce.headers.emplace_back("Replay-Nonce", "");
      ca->script("HEAD", caUrl(path), withoutNonce);
    }
    CertResult result = issue();
    EXPECT_EQ(failureText(result), c.error);
    // The nonce fetches of the registration.
    std::vector<std::string> heads;
    for (const std::string& line : ca->requestLines()) {
      if (line.starts_with("HEAD")) heads.push_back(line);
      if (line == "POST /new-acct") break;
    }
    EXPECT_EQ(heads, c.heads);
  }
}

TEST_F(AcmeFlow, UnusableResponses) {
  struct Case {
    std::string label, path;
    HttpResponse response;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"directory without newOrder", "/directory", reply(200, R"({"newAccount":"x"})"),
            "acme: directory \"https://ca.test/directory\": the certificate authority does not support RFC 8555"},
           {"directory not JSON", "/directory", reply(200, "<html>"),
            "acme: directory \"https://ca.test/directory\": the directory is not a JSON object"},
           {"directory too large", "/directory", reply(200, std::string(300000, ' ') + "{}"),
            "acme: directory \"https://ca.test/directory\": the body is too large"},
           {"order not JSON", "/new-order", reply(201, "{\"status\":", {{"Location", caUrl("/order/1")}}),
            "acme: unusable response from \"https://ca.test/order/1\": the order is not a JSON object"},
           {"order without Location", "/new-order", reply(201, R"({"status":"pending"})"),
            "acme: unusable response from \"https://ca.test/new-order\": no Location header"},
           {"order with a number for status", "/new-order",
            reply(201, R"({"status":7})", {{"Location", caUrl("/order/1")}}),
            "acme: unusable response from \"https://ca.test/order/1\": the order has no status"},
           {"authorisation too large", "/authz/1", reply(200, std::string(300000, ' ') + "{}"),
            "acme: unusable response from \"https://ca.test/authz/1\": the body is too large"},
           {"authorisation with wrong types", "/authz/1", reply(200, R"({"status":"pending","challenges":7})"),
            "acme: unusable response from \"https://ca.test/authz/1\": the authorization's challenges are not a "
            "list"},
           {"six certificates", "/cert/1", reply(200, [] {
              std::string pem;
              for (int i = 0; i < 6; ++i)
                pem += testing::certPem(testing::makeCert(testing::testKey(KeyType::ecdsaP256, i).get(), {}).get());
              return pem;
            }()),
            "acme: certificate chain too long"},
           {"a key in the chain", "/cert/1",
            reply(200, testing::keyPem(testing::testKey(KeyType::ecdsaP256).get())),
            "acme: certificate chain holds a PEM block of type \"PRIVATE KEY\""},
           {"an empty chain", "/cert/1", reply(200, ""), "acme: certificate chain empty"},
       }) {
    SCOPED_TRACE(c.label);
    ca = std::make_shared<FakeAuthority>(challenges);
    client.reset();
    ca->ordersStartReady = c.path != "/authz/1";
    ca->script(c.path == "/directory" ? "GET" : "POST", caUrl(c.path), c.response);
    EXPECT_EQ(failureText(issue()), c.error);
  }
}

TEST_F(AcmeFlow, ChainDownloadLimit) {
  ca->ordersStartReady = true;
  // A chain padded with blank lines to exactly the limit is taken; one byte
  // more is not.
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    ca->chainPem = [extra](EVP_PKEY* key, const std::string& host) {
      std::string pem = testing::certPem(testing::makeCert(key, testing::forNames({host}), issuer()).get());
      pem.resize(kChainBodyLimit + extra, '\n');
      return pem;
    };
    CertResult result = issue();
    if (extra == 0)
      EXPECT_TRUE(testing::certOf(result)) << failureText(result);
    else
      EXPECT_EQ(failureText(result), "acme: certificate chain too big");
  }
}

TEST_F(AcmeFlow, ChainFailingTheChecks) {
  struct Case {
    std::string label;
    std::function<std::string(EVP_PKEY*, const std::string&)> chain;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"another key",
            [](EVP_PKEY*, const std::string& host) {
              return testing::certPem(
                  testing::makeCert(testing::testKey(KeyType::ecdsaP256, 7).get(), testing::forNames({host})).get());
            },
            "certificate: private key does not match the public key"},
           {"another name",
            [](EVP_PKEY* key, const std::string&) {
              return testing::certPem(testing::makeCert(key, testing::forNames({"other.example.org"}), issuer()).get());
            },
            "certificate: not valid for the host name"},
           {"expired",
            [](EVP_PKEY* key, const std::string& host) {
              testing::CertOptions options = testing::forNames({host});
              options.notBefore = std::chrono::system_clock::now() - 48h;
              options.notAfter = std::chrono::system_clock::now() - 24h;
              return testing::certPem(testing::makeCert(key, options, issuer()).get());
            },
            "certificate: expired"},
       }) {
    SCOPED_TRACE(c.label);
    ca = std::make_shared<FakeAuthority>(challenges);
    client.reset();
    ca->ordersStartReady = true;
    ca->chainPem = c.chain;
    EXPECT_EQ(failureText(issue()), c.error);
  }
}

TEST_F(AcmeFlow, RsaSlotKeyGivesAnRsaCertificateRequest) {
  ca->ordersStartReady = true;
  ASSERT_TRUE(testing::certOf(issue("example.com", KeyType::rsa2048)));
  ASSERT_TRUE(testing::certOf(issue("example.com", KeyType::ecdsaP256)));
}

}  // namespace
}  // namespace onesite::certs

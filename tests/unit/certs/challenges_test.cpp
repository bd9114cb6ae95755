/*
 * Tests the ChallengeStore, which keeps answers to pending challenges in memory with a copy in the
 * cache and takes both down again on cleanup. StoreOnDisk goes through a real CertManager and a
 * temporary directory, so cleanups run on worker threads and a test has to wait for the file to
 * vanish before it checks the result. StoreOrdering puts a bare store over a scripted cache on one
 * thread, where operations can be held and released to fix the order in which readers and changes
 * meet. Both start coroutines on their own io_context and run it until the outcome is there.
 */
#include "certs/challenges.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "certs/cache_entry.hpp"
#include "certs/cert_errors.hpp"
#include "certs/challenge_cert.hpp"
#include "certs/signal.hpp"
#include "unit/certs/cert_factory.hpp"
#include "unit/certs/temp_dir.hpp"

namespace onesite::certs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// What port 80 made of a challenge path.
enum class Kind : std::uint8_t { found, missing, failed };

// Separates a plain miss from a read that went wrong: any error code but missing counts as failed,
// a passed deadline included.
Kind kindOf(const HttpAnswer& a) {
  if (a) return Kind::found;
  return a.error().code == CertError::missing ? Kind::missing : Kind::failed;
}

const std::string kPrefix(kChallengePathPrefix);

// Far enough ahead that a test using it does not run into it.
Deadline later() { return steady_clock::now() + 1h; }

// Runs one coroutine on the context until it is done.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> work) {
  // The completion handler gets a default-made value along with an exception, so T must be default
  // constructible. The empty fallback at the end lets the test go on to report its own failures.
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T value) {
    EXPECT_FALSE(e);
    out = std::move(value);
  });
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : T{};
}

// Turns the first certificate of the chain into a string, so that two certificates compare by
// content and not by address. An empty chain throws from at().
std::string derText(const Certificate& cert) {
  return std::string(cert.chainDer.at(0).begin(), cert.chainDer.at(0).end());
}

// Waits (without a bound that matters) for a cleanup task on the manager's
// workers to have done its work.
bool eventually(const std::function<bool()>& done) {
  // 1000 rounds of 10 ms give about ten seconds, and the call after the loop takes one last look
  // after the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// ---- the store of a real manager, over a cache directory -------------------

class StoreOnDisk : public ::testing::Test {
 protected:
  // The clock hook reads the fixture's fields whenever it is called, so a test can move time on
  // without a new manager. The manager is the last field, so it is destroyed first, while what the
  // hook refers to still exists.
  StoreOnDisk() {
    Hooks hooks;
    hooks.wallClock = [this] { return wallBase + std::chrono::hours(hoursLater.load()); };
    manager = std::make_unique<CertManager>(Settings{{"example.com", "www.example.com"}, tmp.path()},
                                            std::move(hooks));
  }

  ChallengeStore& store() { return manager->challenges(); }

  // Hands the result back unchecked, because some tests expect a refusal.
  PreparedChallenge prepare(std::string type, std::string token, std::string keyAuth, std::string host) {
    return run(ctx, store().prepareChallenge(Challenge{std::move(type), std::move(token)}, std::move(keyAuth),
                                             std::move(host), later()));
  }
  HttpAnswer answer(std::string path) { return run(ctx, store().httpAnswer(std::move(path), later())); }
  CertResult probe(std::string host) { return run(ctx, store().probeAnswer(std::move(host), later())); }
  bool exists(const std::string& name) { return std::filesystem::exists(tmp / name); }

  asio::io_context ctx;
  testing::TempDir tmp;
  const system_clock::time_point wallBase = system_clock::now();
  // Atomic because the hook may be called on another thread than the test's.
  std::atomic<int> hoursLater{0};
  std::unique_ptr<CertManager> manager;
};

// Follows one http-01 answer through its life: prepared, served, copied to the cache, then taken
// down.
TEST_F(StoreOnDisk, Http01AnswerIsServedUntilItsCleanup) {
  PreparedChallenge prepared = prepare("http-01", "tok-1", "tok-1.thumbprint", "example.com");
  ASSERT_TRUE(valueOr(prepared)) << failureText(prepared);
  EXPECT_EQ(failureText(prepared), "");

  HttpAnswer found = answer(kPrefix + "tok-1");
  EXPECT_EQ(kindOf(found), Kind::found);
  EXPECT_EQ(valueOr(found), "tok-1.thumbprint");
  // The cache copy: the key authorisation, raw.
  EXPECT_EQ(testing::readFile(tmp / "tok-1+http-01"), "tok-1.thumbprint");
  // Not in memory under that path, but the cache copy names the same token.
  EXPECT_EQ(valueOr(answer(kPrefix + "tok-1/")), "tok-1.thumbprint");

  (*prepared)();
  // The cleanup returns before its work on the workers is done, so the test polls for the file's
  // removal.
  ASSERT_TRUE(eventually([&] { return !exists("tok-1+http-01"); }));
  // Neither source may answer now: a copy left in memory would still be found although the file is
  // gone.
  HttpAnswer gone = answer(kPrefix + "tok-1");
  EXPECT_EQ(kindOf(gone), Kind::missing);
  EXPECT_EQ(failureText(gone), errors::kChallengeCacheMiss);
}

// The last segment of the path names the entry once trailing slashes are dropped: "deeper/abc" and
// "abc///" both lead to the file "abc+http-01". The letters must match as written, so "ABC" is a
// miss. The entry that is a directory gives a read error, which must not be reported as a miss.
TEST_F(StoreOnDisk, Http01FallsBackToTheCacheEntryOfThePathsLastSegment) {
  testing::writeFile(tmp / "abc+http-01", "abc.key-authorisation");
  std::filesystem::create_directory(tmp / "dir+http-01");
  struct Case {
    std::string path;
    Kind kind;
  };
  for (const Case& c : {
           Case{kPrefix + "abc", Kind::found},
           Case{kPrefix + "abc/", Kind::found},
           Case{kPrefix + "abc///", Kind::found},
           Case{kPrefix + "deeper/abc", Kind::found},
           Case{kPrefix + "ABC", Kind::missing},
           Case{kPrefix + "other", Kind::missing},
           Case{kPrefix, Kind::missing},  // names "acme-challenge"
           Case{kPrefix + "dir", Kind::failed},
       }) {
    SCOPED_TRACE(c.path);
    HttpAnswer got = answer(c.path);
    EXPECT_EQ(kindOf(got), c.kind);
    std::string expected = c.kind == Kind::found     ? "abc.key-authorisation"
                           : c.kind == Kind::missing ? std::string(errors::kChallengeCacheMiss)
                                                                 : "certificate cache: read " + (tmp / "dir+http-01") +
                                                                       ": Is a directory";
    EXPECT_EQ(c.kind == Kind::found ? valueOr(got) : failureText(got), expected);
  }
}

TEST_F(StoreOnDisk, TlsAlpn01CertificateIsServedToProbesUntilItsCleanup) {
  PreparedChallenge prepared = prepare("tls-alpn-01", "tok-2", "tok-2.thumbprint", "www.example.com");
  ASSERT_TRUE(valueOr(prepared)) << failureText(prepared);

  CertResult served = probe("www.example.com");
  ASSERT_TRUE(testing::certOf(served)) << failureText(served);
  // The lookup goes by host: example.com is configured too, but no challenge was prepared for it.
  EXPECT_EQ(failureText(probe("example.com")), errors::noChallengeCertificate("example.com"));

  // The cache copy is key then certificate, like a slot's entry.
  ParsedEntry entry = parseCacheEntry(testing::readFile(tmp / "www.example.com+token"));
  // Reads the file back with the parser for ordinary entries and compares certificate and key with
  // the ones served. A copy that differed would give a probe another certificate than the one in
  // memory.
  ASSERT_EQ(entry.kind, ParsedEntry::Kind::ok);
  ASSERT_EQ(entry.value.chainDer.size(), 1u);
  EXPECT_EQ(entry.value.chainDer[0], testing::certOf(served)->chainDer[0]);
  EXPECT_EQ(EVP_PKEY_eq(entry.value.key.get(), testing::certOf(served)->key.get()), 1);

  // The manager answers a probe handshake with it; the name is converted first.
  HelloInfo hello{"WWW.Example.com", {"acme-tls/1"}, std::nullopt, std::nullopt, {0x1301}};
  // Goes through the manager's handshake entry point instead of the store. The capitals in the
  // name have to be folded to find the host, and the "acme-tls/1" protocol marks the handshake as
  // a probe.
  CertResult handshake = run(ctx, manager->certForHandshake(hello));
  ASSERT_TRUE(testing::certOf(handshake)) << failureText(handshake);
  EXPECT_EQ(derText(*testing::certOf(handshake)), derText(*testing::certOf(served)));

  (*prepared)();
  ASSERT_TRUE(eventually([&] { return !exists("www.example.com+token"); }));
  EXPECT_EQ(failureText(probe("www.example.com")), errors::noChallengeCertificate("www.example.com"));
}

// A tls-alpn-01 certificate is kept under its host and not under its token, so two challenges for
// example.com share one place and one file, "example.com+token".
TEST_F(StoreOnDisk, ALaterTlsAlpn01ChallengeTakesTheHostsPlace) {
  PreparedChallenge first = prepare("tls-alpn-01", "one", "one.thumbprint", "example.com");
  // Probed before the second challenge is prepared, because afterwards the first certificate can
  // no longer be had.
  CertResult firstCert = probe("example.com");
  PreparedChallenge second = prepare("tls-alpn-01", "two", "two.thumbprint", "example.com");
  ASSERT_TRUE(valueOr(first) && valueOr(second));
  CertResult secondCert = probe("example.com");
  ASSERT_TRUE(testing::certOf(firstCert) && testing::certOf(secondCert));
  EXPECT_NE(derText(*testing::certOf(firstCert)), derText(*testing::certOf(secondCert)));

  // Either cleanup takes the host's one place down.
  (*first)();
  // The first challenge's cleanup removes the second one's certificate, since both stand for the
  // same host.
  ASSERT_TRUE(eventually([&] { return !exists("example.com+token"); }));
  EXPECT_EQ(failureText(probe("example.com")), errors::noChallengeCertificate("example.com"));
}

// Writes cache entries by hand and probes for them, so nothing in memory can answer. The
// certificate is made at wallBase and the clock is then moved: 23 hours later it still counts, 25
// hours later it has expired.
TEST_F(StoreOnDisk, ProbeFallsBackToAValidCachedChallengeCertificate) {
  CertResult fresh = makeChallengeCertificate("example.com", "k.a", wallBase);
  ASSERT_TRUE(testing::certOf(fresh));
  std::string freshEntry = *encodeCacheEntry(testing::certOf(fresh)->key.get(), testing::certOf(fresh)->chainDer);
  auto rsaKey = testing::testKey(KeyType::rsa2048);
  std::string rsaEntry = testing::keyPem(rsaKey.get()) + testing::certPem(testing::makeCert(rsaKey.get(), {}).get());

  struct Case {
    std::string label;
    std::string host;
    std::string entry;
    int hoursLater;
    bool served;
  };
  for (const Case& c : {
           Case{"fresh", "example.com", freshEntry, 0, true},
           Case{"last_hour", "example.com", freshEntry, 23, true},
           Case{"expired", "example.com", freshEntry, 25, false},
           Case{"other_host", "www.example.com", freshEntry, 0, false},
           // The key-type test does not apply to challenge certificates.
           Case{"rsa", "example.com", rsaEntry, 0, true},
           Case{"damaged", "example.com", freshEntry + "trailing text", 0, false},
           Case{"no_key", "example.com", testing::certPem(testing::certOf(fresh)->leaf.get()), 0, false},
       }) {
    SCOPED_TRACE(c.label);
    // The entry is named after the row's host, so in the row other_host the file is found but
    // holds a certificate for example.com and is turned down.
    testing::writeFile(tmp / (c.host + "+token"), c.entry);
    // Moves the manager's clock through the hook, so the row needs no real waiting.
    hoursLater = c.hoursLater;
    CertResult got = probe(c.host);
    // An expired, foreign, damaged or keyless entry gives the same text as no entry at all. The
    // row damaged follows a served one for the same host, so a certificate remembered from an
    // earlier probe would make it fail.
    if (c.served) {
      ASSERT_TRUE(testing::certOf(got)) << failureText(got);
      EXPECT_EQ(testing::certOf(got)->chainDer.size(), 1u);
      EXPECT_EQ(testing::certOf(got)->keyType, c.label == "rsa" ? KeyType::rsa2048 : KeyType::ecdsaP256);
    } else {
      EXPECT_FALSE(testing::certOf(got));
      EXPECT_EQ(failureText(got), errors::noChallengeCertificate(c.host));
    }
    // Clears the way for the next row, which must see its own entry and no leftover.
    std::filesystem::remove(tmp / (c.host + "+token"));
  }
}

// The type is compared exactly, so "HTTP-01" in capitals and the empty type are refused like an
// unknown one.
TEST_F(StoreOnDisk, OtherChallengeTypesAreRefused) {
  for (std::string type : {"dns-01", "HTTP-01", "tls-alpn-02", ""}) {
    PreparedChallenge prepared = prepare(type, "tok", "tok.thumbprint", "example.com");
    EXPECT_FALSE(valueOr(prepared));
    EXPECT_EQ(failureText(prepared), "certificate: challenge type " + errors::quote(type) + " is not recognised");
  }
  // A refused challenge must leave nothing behind in the cache directory.
  EXPECT_EQ(testing::namesIn(tmp.path()), std::vector<std::string>{});
}

TEST_F(StoreOnDisk, Http01FlagIsSetOnceForGood) {
  EXPECT_FALSE(store().http01Enabled());
  store().enableHttp01();
  EXPECT_TRUE(store().http01Enabled());
  store().enableHttp01();
  EXPECT_TRUE(store().http01Enabled());
}

// ---- ordering of readers and changes, over a cache that answers on cue -----

// Cache operations that can be held until the test lets them go; everything
// runs on the test's one thread.
class ScriptedCache final : public CacheAccess {
 public:
  // The counter goes up before the hold and down after it, so readsInside shows how many reads are
  // under way at once and mostReadsInside keeps the peak. The entry is looked up after the hold,
  // so a held read sees the entries as they are on its release.
  asio::awaitable<CacheRead> readCache(std::string name, Deadline) override {
    events.push_back("read " + name);
    mostReadsInside = std::max(mostReadsInside, ++readsInside);
    if (holdReads) co_await hold();
    --readsInside;
    events.push_back("read done " + name);
    auto it = entries.find(name);
    if (it == entries.end()) co_return CacheRead(std::nullopt);
    co_return CacheRead(std::optional<std::string>(it->second));
  }
  // Logs the start and the end as two events, so a test can see a write that is still held. With
  // writeError set, the write ends in that error and the entries stay as they were.
  asio::awaitable<Result<>> writeCache(std::string name, std::string bytes, Deadline) override {
    events.push_back("write " + name);
    if (holdWrites) co_await hold();
    events.push_back("write done " + name);
    if (writeError) co_return certFailure(CertError::cache, *writeError);
    entries[name] = std::move(bytes);
    co_return Result<>();
  }
  asio::awaitable<Result<>> deleteCache(std::string name, Deadline) override {
    events.push_back("delete " + name);
    entries.erase(name);
    co_return Result<>();
  }

  // The list is emptied before anything fires, so an operation that begins to wait as a result
  // joins the next round and does not alter the list being walked.
  void releaseHeld() {
    std::vector<std::shared_ptr<Signal<int>>> now;
    now.swap(held);
    for (const auto& signal : now) signal->fire(0);
  }

  bool holdReads = false;
  bool holdWrites = false;
  std::optional<std::string> writeError;
  std::map<std::string, std::string> entries;
  std::vector<std::string> events;
  int readsInside = 0;
  int mostReadsInside = 0;

 private:
  // Parks the calling operation until releaseHeld() fires its signal. The list and the coroutine
  // share the signal, so it stays alive whichever lets go first.
  asio::awaitable<void> hold() {
    auto signal = std::make_shared<Signal<int>>(co_await asio::this_coro::executor);
    held.push_back(signal);
    co_await signal->wait(later());
  }
  std::vector<std::shared_ptr<Signal<int>>> held;
};

class StoreOrdering : public ::testing::Test {
 protected:
  // Runs whatever is ready, without waiting for held operations.
  void settle() {
    // poll() runs what is ready and does not wait, so held operations and pending timers stay
    // where they are. The loop goes on until a pass runs nothing, as one handler may make another
    // ready.
    ctx.restart();
    while (ctx.poll() > 0) {
    }
  }

  // Starts a reader without running it; a later settle() does that. Answers are added in the order
  // in which the readers finish, and the vector must outlive them because the handler keeps a
  // reference to it.
  void startAnswer(std::string path, std::vector<HttpAnswer>& into, Deadline deadline = later()) {
    asio::co_spawn(ctx, store->httpAnswer(std::move(path), deadline),
                   [&into](std::exception_ptr, HttpAnswer a) { into.push_back(std::move(a)); });
  }

  asio::io_context ctx;
  ScriptedCache cache;
  // The store works on the cache and on the context's executor, so it is declared after both and
  // destroyed before them.
  std::unique_ptr<ChallengeStore> store =
      std::make_unique<ChallengeStore>(cache, ctx.get_executor(), [] { return system_clock::now(); });
};

// Plays one round of a shared and exclusive lock: two readers enter together, a change queues
// behind them, and a third reader queues behind the change.
TEST_F(StoreOrdering, ReadersShareAndAChangeRunsAloneWithItsDiskWork) {
  cache.entries["a+http-01"] = "a.cached";
  cache.holdReads = true;
  cache.holdWrites = true;
  std::vector<HttpAnswer> early, late;
  startAnswer(kPrefix + "a", early);
  startAnswer(kPrefix + "a", early);
  settle();
  EXPECT_EQ(cache.readsInside, 2) << "readers run side by side";

  // A change waits for the readers in front of it...
  std::optional<PreparedChallenge> prepared;
  asio::co_spawn(ctx, store->prepareChallenge(Challenge{"http-01", "a"}, "a.memory", "example.com", later()),
                 [&](std::exception_ptr, PreparedChallenge p) { prepared = std::move(p); });
  settle();
  // ...and readers that come after it wait for the change.
  startAnswer(kPrefix + "a", late);
  settle();
  // The log has not grown although a change and a third reader have started. A write here would
  // mean that the change overtook the readers, a third read that the late reader overtook the
  // change.
  EXPECT_EQ(cache.events, (std::vector<std::string>{"read a+http-01", "read a+http-01"}));

  cache.releaseHeld();  // the two readers finish
  // The change now gets its turn and is held inside its write, because holdWrites is still set.
  settle();
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(valueOr(early[0]), "a.cached");
  EXPECT_EQ(cache.events.back(), "write a+http-01") << "the change starts its write";
  EXPECT_TRUE(late.empty()) << "a reader waits while the change writes";
  EXPECT_FALSE(prepared);

  cache.releaseHeld();  // the write finishes
  settle();
  ASSERT_TRUE(prepared && valueOr(*prepared));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(valueOr(late[0]), "a.memory") << "from memory, without a cache read";
  EXPECT_EQ(cache.mostReadsInside, 2);
  // The late reader added no read: the count stays at the two early ones, and its answer came from
  // what the change had put in memory.
  EXPECT_EQ(std::count(cache.events.begin(), cache.events.end(), "read a+http-01"), 2);
}

// A reader that is kept out must not wait longer than its own deadline, and its giving up must not
// block those that come later.
TEST_F(StoreOrdering, AReaderGivesUpAtItsDeadlineWhileAChangeWrites) {
  cache.holdWrites = true;
  std::optional<PreparedChallenge> prepared;
  asio::co_spawn(ctx, store->prepareChallenge(Challenge{"http-01", "b"}, "b.memory", "example.com", later()),
                 [&](std::exception_ptr, PreparedChallenge p) { prepared = std::move(p); });
  settle();
  std::vector<HttpAnswer> answers;
  startAnswer(kPrefix + "b", answers, steady_clock::now() + 20ms);
  ctx.restart();
  // settle() would not do here: the reader's 20 ms have to pass in real time, and poll() does not
  // wait for timers.
  ctx.run_for(200ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(kindOf(answers[0]), Kind::failed);
  EXPECT_EQ(failureText(answers[0]), errors::kDeadlineExceeded);

  cache.releaseHeld();
  settle();
  ASSERT_TRUE(prepared && valueOr(*prepared));
  // A new reader after the write gets in and finds the answer, so the one that gave up left
  // nothing locked.
  startAnswer(kPrefix + "b", answers);
  settle();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(valueOr(answers[1]), "b.memory");
}

// The cache copy is a help and not a condition: when its write fails, prepareChallenge still
// succeeds and the answer is served from memory.
TEST_F(StoreOrdering, AFailedCacheWriteLeavesTheAnswerInMemory) {
  cache.writeError = "certificate cache: write: No space left on device";
  PreparedChallenge prepared =
      run(ctx, store->prepareChallenge(Challenge{"http-01", "c"}, "c.memory", "example.com", later()));
  EXPECT_TRUE(valueOr(prepared));
  EXPECT_EQ(failureText(prepared), "");
  EXPECT_EQ(valueOr(run(ctx, store->httpAnswer(kPrefix + "c", later()))), "c.memory");
}

TEST_F(StoreOrdering, ACleanupTaskOutlivesTheStore) {
  PreparedChallenge http =
      run(ctx, store->prepareChallenge(Challenge{"http-01", "d"}, "d.memory", "example.com", later()));
  PreparedChallenge tls =
      run(ctx, store->prepareChallenge(Challenge{"tls-alpn-01", "e"}, "e.memory", "example.com", later()));
  ASSERT_TRUE(valueOr(http) && valueOr(tls));
  // The cleanups are called after the store is gone, so they must hold what they need themselves.
  // The cache and the context still exist, since the deletions run on them.
  store.reset();
  (*http)();
  (*tls)();
  settle();
  // The preparations had written "d+http-01" and "example.com+token". An empty map shows that both
  // were deleted, and the last event shows that the deletions ran in the order of the calls.
  EXPECT_EQ(cache.entries.size(), 0u);
  EXPECT_EQ(cache.events.back(), "delete example.com+token");
}

}  // namespace
}  // namespace onesite::certs

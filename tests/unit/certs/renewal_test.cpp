/*
 * Takes certificate renewal through months of virtual time and checks when it falls due, which key
 * it uses and what handshakes are served afterwards. The window and jitter arithmetic is tested
 * alone first; RenewalTest then runs a CertManager whose clocks, sleeps and issuer are hooks into
 * the fixture. A test starts the manager, does a handshake so that the slot has a certificate, and
 * moves the clock with renewOnce, which returns once the attempt is over and the next sleep is
 * set. Only then does it look at the orders, the cache file and a new handshake. The issuer shares
 * its state with the test thread under a mutex.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "certs/cache_entry.hpp"
#include "certs/cert_checks.hpp"
#include "certs/cert_manager.hpp"
#include "certs/renewal_time.hpp"
#include "certs/signal.hpp"
#include "unit/certs/cert_factory.hpp"
#include "unit/certs/temp_dir.hpp"
#include "unit/certs/virtual_time.hpp"

namespace onesite::certs {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::CertOptions;
using testing::testKey;

// A duration in hours, so 90 * days is 2160 hours and mixes with minutes or nanoseconds without a
// cast.
constexpr auto days = 24h;

// The window is how long before notAfter the earliest renewal lies; jitterBound is how far past
// that moment the draw may reach.
struct ScheduleCase {
  std::string label;
  system_clock::duration lifetime;
  system_clock::duration window;
  system_clock::duration jitterBound;
};

// Makes googletest print the label in a failure instead of the raw bytes of the struct.
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.label; }

class ScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleTest, WindowAndJitterBound) {
  const system_clock::time_point notBefore = system_clock::from_time_t(1700000000);
  const system_clock::time_point notAfter = notBefore + GetParam().lifetime;
  RenewalSchedule schedule = renewalSchedule(notBefore, notAfter);
  EXPECT_EQ(notAfter - schedule.earliest, GetParam().window);
  EXPECT_EQ(schedule.jitterBound, GetParam().jitterBound);
}

// The rows follow a third of the lifetime, at most 30 days, for the window, and a tenth of the
// window, at most an hour, for the jitter, both cut to whole nanoseconds. Six hours give 2 hours
// and 12 minutes; 29 nanoseconds give 9 and then 0. A second less than 90 days takes a third of a
// second off the window, and cutting down makes that 333333334 nanoseconds.
INSTANTIATE_TEST_SUITE_P(
    Lifetimes, ScheduleTest,
    ::testing::Values(
        // 90 days: renewed between 30 days and 29 days 23 hours before expiry.
        ScheduleCase{"ninety_days", 90 * days, 30 * days, 1h},
        ScheduleCase{"a_year_is_capped_at_thirty_days", 365 * days, 30 * days, 1h},
        ScheduleCase{"a_second_short_of_ninety_days", 90 * days - 1s, 30 * days - nanoseconds(333333334), 1h},
        ScheduleCase{"six_days", 6 * days, 2 * days, 1h},
        ScheduleCase{"six_hours", 6h, 2h, 12min},
        ScheduleCase{"one_second_truncates", 1s, nanoseconds(333333333), nanoseconds(33333333)},
        ScheduleCase{"thirty_nanoseconds", nanoseconds(30), nanoseconds(10), nanoseconds(1)},
        ScheduleCase{"under_thirty_nanoseconds_has_no_jitter", nanoseconds(29), nanoseconds(9), nanoseconds(0)},
        ScheduleCase{"no_lifetime", 0s, 0s, 0s},
        ScheduleCase{"ends_before_it_starts", -1h, 0s, 0s}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return info.param.label; });

TEST(JitterTest, DrawsSpreadOverTheWholeRangeAndStayInside) {
  Jitter jitter(12345);
  RenewalSchedule schedule{system_clock::from_time_t(1700000000), 1h};
  // Each starts at the opposite end of the range, so the draws themselves have to pull them apart.
  system_clock::duration lowest = 1h, highest = 0s;
  // With even draws, the chance that 2000 of them all miss the first minute of the hour is about e
  // to the minus 34, and the same holds for the last minute.
  for (int i = 0; i < 2000; ++i) {
    system_clock::duration offset = renewalTime(schedule, jitter) - schedule.earliest;
    ASSERT_GE(offset, 0s);
    ASSERT_LT(offset, 1h);
    lowest = std::min(lowest, offset);
    highest = std::max(highest, offset);
    system_clock::duration retry = retryDelay(jitter);
    ASSERT_GE(retry, 30min);
    ASSERT_LT(retry, 60min);
  }
  EXPECT_LT(lowest, 1min);
  EXPECT_GT(highest, 59min);
  // With a bound of zero there is nothing to draw from, and the result has to be the earliest
  // moment itself.
  EXPECT_EQ(renewalTime(RenewalSchedule{schedule.earliest, 0s}, jitter), schedule.earliest);
}

// A hello that leads to the ECDSA slot: the orders that follow from it ask for an ecdsaP256 key.
HelloInfo ecdsaHello(std::string name) {
  return HelloInfo{std::move(name), {"h2", "http/1.1"}, std::vector<std::uint16_t>{0x0403},
                   std::vector<std::uint16_t>{23}, {0xC02B}};
}

// The manager on a virtual wall clock, with a stand-in authority that issues
// 90-day certificates starting an hour before the virtual now.
class RenewalTest : public ::testing::Test {
 protected:
  // The hooks capture this, so the manager has to go while the clock, the mutex and the request
  // list still exist. Held orders are let go first, since their signal was made on the manager's
  // workers.
  ~RenewalTest() override {
    releaseOrders();
    manager.reset();
  }

  // Not part of the constructor, so that a test can put an entry in the cache before the manager
  // exists and can choose the time bound of an attempt.
  void start(steady_clock::duration renewalBound = 10min) {
    Hooks hooks;
    hooks.wallClock = [this] { return clock.now(); };
    // Both clocks derive from the same virtual time, so advancing it moves them by the same
    // amount.
    hooks.monotonicClock = [this] { return clock.monotonic(); };
    hooks.sleepUntil = [this](system_clock::time_point when) { return clock.sleepUntil(when); };
    hooks.issuer = [this](IssueRequest request) { return fakeIssue(std::move(request)); };
    hooks.renewalBound = renewalBound;
    manager = std::make_unique<CertManager>(Settings{{"example.com"}, cacheDir}, std::move(hooks));
  }

  boost::asio::awaitable<CertResult> fakeIssue(IssueRequest request) {
    std::shared_ptr<Signal<int>> hold;
    std::string refused;
    {
      // Everything the order needs is copied under the lock, which is released before the
      // co_await. Holding it across the wait would block releaseOrders, the very call that ends
      // the wait. The request is recorded first, so held and refused orders count as well.
      std::lock_guard lock(mutex);
      requests.push_back(request);
      hold = held;
      refused = refusal;
    }
    if (hold) co_await hold->wait(steady_clock::now() + 1h);
    if (!refused.empty()) co_return CertResult(certFailure(CertError::issuance, refused));
    // Read after any hold, so the dates follow the clock at the time of issue. The certificate's
    // window opens 60 days after this start, 59 days and 23 hours from the virtual now.
    system_clock::time_point from = clock.now() - 1h;
    co_return CertResult(certificate(request.key.get(), from, from + 90 * days));
  }

  // The chain is the leaf alone, and chainDer is what the tests compare to tell one certificate
  // from another. The key member is left unset here.
  static std::shared_ptr<Certificate> certificate(EVP_PKEY* key, system_clock::time_point notBefore,
                                                  system_clock::time_point notAfter) {
    CertOptions options;
    options.notBefore = notBefore;
    options.notAfter = notAfter;
    auto cert = std::make_shared<Certificate>();
    cert->leaf = testing::makeCert(key, options);
    cert->chain = {cert->leaf};
    cert->chainDer = {testing::derOf(cert->leaf.get())};
    return cert;
  }

  // Places a certificate entry for the ECDSA slot of example.com.
  std::vector<testing::Der> placeEntry(EVP_PKEY* key, system_clock::time_point notBefore,
                                       system_clock::time_point notAfter) {
    std::shared_ptr<Certificate> cert = certificate(key, notBefore, notAfter);
    std::filesystem::create_directories(cacheDir);
    // Overwrites an existing entry, which is how a test plays another process that writes a newer
    // one. The key comes first in the file, then the certificate.
    testing::writeFile(entryPath(), testing::keyPem(key) + testing::certPem(cert->leaf.get()));
    return cert->chainDer;
  }
  std::string entryPath() const { return cacheDir + "/example.com"; }
  // Goes to the file each time, so it shows what was stored and not what the manager holds in
  // memory.
  std::vector<testing::Der> cachedChain() const {
    return parseCacheEntry(testing::readFile(entryPath())).value.chainDer;
  }

  CertResult handshake() {
    CertResult result;
    boost::asio::co_spawn(ctx, manager->certForHandshake(ecdsaHello("example.com")),
                          [&result](std::exception_ptr e, CertResult r) {
                            EXPECT_FALSE(e);
                            result = std::move(r);
                          });
    // An io_context that has run out of work stays stopped, and without the restart a second
    // handshake would return at once with an empty result. The run ends only when the coroutine is
    // done, so the reference to result does not outlive it.
    ctx.restart();
    ctx.run();
    return result;
  }

  // The renewal moment must lie in the certificate's window, within the
  // jitter bound: for these 90-day certificates, between 30 days and 29
  // days 23 hours before notAfter.
  static void expectDue(system_clock::time_point when, const Certificate& cert) {
    // Taken from the leaf itself, so the check fits placed, issued and adopted certificates alike.
    system_clock::time_point notAfter = *certTime(X509_get0_notAfter(cert.leaf.get()));
    EXPECT_GE(when, notAfter - 30 * days);
    EXPECT_LT(when, notAfter - 30 * days + 1h);
  }
  // The clock stands still during an attempt, so the moment it was advanced to is also the moment
  // of failure.
  static void expectRetry(system_clock::time_point when, system_clock::time_point failedAt) {
    EXPECT_GE(when - failedAt, 30min);
    EXPECT_LT(when - failedAt, 60min);
  }

  // Lets the clock reach the next renewal and returns when the one after it
  // is set.
  system_clock::time_point renewOnce() {
    // Advancing removes the sleeper that is due before waking it. The second call therefore cannot
    // return the old moment and blocks until the attempt has ended and sleeps again.
    clock.advanceTo(clock.nextSleeper());
    return clock.nextSleeper();
  }

  std::size_t orders() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  void holdOrders() {
    std::lock_guard lock(mutex);
    // Needs a running manager, so it comes after start. Orders that have already read held are not
    // affected.
    held = std::make_shared<Signal<int>>(manager->workers());
  }
  void releaseOrders() {
    std::lock_guard lock(mutex);
    // Orders that wait now go on, and later ones find no signal and do not wait. A second call, as
    // from the destructor, does nothing.
    if (held) held->fire(0);
    held.reset();
  }
  // Applies to orders that start from now on; an empty text lets them succeed again.
  void refuseOrders(std::string text) {
    std::lock_guard lock(mutex);
    refusal = std::move(text);
  }

  boost::asio::io_context ctx;
  testing::TempDir tmp;
  // Has to follow tmp, from which it is built. The directory does not exist yet, which is why
  // placeEntry creates it.
  std::string cacheDir = tmp / "certs";
  testing::VirtualTime clock;
  std::mutex mutex;
  // Tests read the entries without the lock, but only after nextSleeper or renewOnce has shown
  // that the attempt is over.
  std::vector<IssueRequest> requests;
  std::string refusal;
  std::shared_ptr<Signal<int>> held;
  // Declared last and so destroyed first among the members, ahead of the state its hooks use.
  std::unique_ptr<CertManager> manager;
};

TEST_F(RenewalTest, LoadedCertificateIsRenewedWithItsOwnKeyAndReplacedForLaterHandshakes) {
  std::shared_ptr<EVP_PKEY> key = testKey(KeyType::ecdsaP256, 10);
  std::vector<testing::Der> placed = placeEntry(key.get(), clock.now() - 1h, clock.now() - 1h + 90 * days);
  start();
  CertResult before = handshake();
  ASSERT_TRUE(testing::certOf(before)) << failureText(before);
  EXPECT_EQ(testing::certOf(before)->chainDer, placed);

  system_clock::time_point due = clock.nextSleeper();
  expectDue(due, *testing::certOf(before));
  // The cached certificate was enough for the handshake, and nothing is ordered before the due
  // moment.
  EXPECT_EQ(orders(), 0u);

  system_clock::time_point next = renewOnce();
  ASSERT_EQ(orders(), 1u);
  EXPECT_EQ(requests[0].host, "example.com");
  EXPECT_EQ(requests[0].keyType, KeyType::ecdsaP256);
  // Compared by value, because the manager's key was read from the file and is another object.
  // Further down, pointers are compared: the manager keeps using its one key object.
  EXPECT_EQ(EVP_PKEY_eq(requests[0].key.get(), key.get()), 1);

  CertResult after = handshake();
  ASSERT_TRUE(testing::certOf(after)) << failureText(after);
  EXPECT_NE(testing::certOf(after)->chainDer, placed);
  EXPECT_EQ(testing::certOf(after)->key, testing::certOf(before)->key);
  EXPECT_EQ(cachedChain(), testing::certOf(after)->chainDer);
  expectDue(next, *testing::certOf(after));
  // A connection set up before keeps the chain it got.
  EXPECT_EQ(testing::certOf(before)->chainDer, placed);

  // And so on, always with the same key.
  renewOnce();
  ASSERT_EQ(orders(), 2u);
  EXPECT_EQ(requests[1].key, requests[0].key);
}

TEST_F(RenewalTest, IssuedCertificateIsRenewedInItsWindow) {
  start();
  CertResult first = handshake();
  ASSERT_TRUE(testing::certOf(first)) << failureText(first);
  expectDue(clock.nextSleeper(), *testing::certOf(first));
  EXPECT_EQ(cachedChain(), testing::certOf(first)->chainDer);

  renewOnce();
  // The first order came from the handshake, as the cache was empty, and the second from the
  // renewal.
  ASSERT_EQ(orders(), 2u);
  EXPECT_EQ(requests[1].key, requests[0].key);
  EXPECT_EQ(testing::certOf(handshake())->chainDer, cachedChain());
}

TEST_F(RenewalTest, EntryAlreadyInItsWindowIsServedAndRenewedAtOnce) {
  std::shared_ptr<EVP_PKEY> key = testKey(KeyType::ecdsaP256, 10);
  // With 90 days of lifetime and 10 left, the window opened 20 days ago, so even the largest
  // jitter lies in the past.
  std::vector<testing::Der> placed = placeEntry(key.get(), clock.now() - 80 * days, clock.now() + 10 * days);
  start();
  EXPECT_EQ(testing::certOf(handshake())->chainDer, placed);

  // Nobody advances the clock here. Sleeping until a past moment returns at once and leaves no
  // sleeper, so the first one seen belongs to the renewal after this one.
  system_clock::time_point next = clock.nextSleeper();
  ASSERT_EQ(orders(), 1u);
  EXPECT_EQ(EVP_PKEY_eq(requests[0].key.get(), key.get()), 1);
  CertResult renewed = handshake();
  EXPECT_NE(testing::certOf(renewed)->chainDer, placed);
  expectDue(next, *testing::certOf(renewed));
}

TEST_F(RenewalTest, AdoptsANewerEntryThatAnotherProcessWrote) {
  std::shared_ptr<EVP_PKEY> oldKey = testKey(KeyType::ecdsaP256, 10);
  std::shared_ptr<EVP_PKEY> newKey = testKey(KeyType::ecdsaP256, 11);
  placeEntry(oldKey.get(), clock.now() - 1h, clock.now() - 1h + 90 * days);
  start();
  ASSERT_TRUE(testing::certOf(handshake()));
  system_clock::time_point due = clock.nextSleeper();

  // Dated an hour before the due moment, the new entry is 59 days and 23 hours away from its own
  // window, so taking it over makes an order needless.
  std::vector<testing::Der> newer = placeEntry(newKey.get(), due - 1h, due - 1h + 90 * days);
  system_clock::time_point next = renewOnce();
  EXPECT_EQ(orders(), 0u);
  CertResult adopted = handshake();
  EXPECT_EQ(testing::certOf(adopted)->chainDer, newer);
  EXPECT_EQ(EVP_PKEY_eq(testing::certOf(adopted)->key.get(), newKey.get()), 1);
  expectDue(next, *testing::certOf(adopted));

  // The adopted key is the one the next order uses.
  renewOnce();
  ASSERT_EQ(orders(), 1u);
  EXPECT_EQ(EVP_PKEY_eq(requests[0].key.get(), newKey.get()), 1);
}

TEST_F(RenewalTest, FailedAttemptKeepsServingEvenExpiredAndRetriesInHalfAnHourToAnHour) {
  std::shared_ptr<EVP_PKEY> key = testKey(KeyType::ecdsaP256, 10);
  system_clock::time_point notAfter = clock.now() - 1h + 90 * days;
  std::vector<testing::Der> placed = placeEntry(key.get(), clock.now() - 1h, notAfter);
  start();
  ASSERT_TRUE(testing::certOf(handshake()));
  // Set before the clock moves, since an order reads the refusal when it starts.
  refuseOrders("authority said no");

  system_clock::time_point due = clock.nextSleeper();
  system_clock::time_point retry = renewOnce();
  expectRetry(retry, due);
  EXPECT_EQ(orders(), 1u);
  EXPECT_EQ(testing::certOf(handshake())->chainDer, placed);

  // Past the end of its validity the certificate is still served.
  clock.advanceTo(notAfter + days);
  // The jump passes many retry moments, yet only one attempt runs, and the next delay counts from
  // the new time.
  system_clock::time_point later = clock.nextSleeper();
  expectRetry(later, notAfter + days);
  EXPECT_EQ(orders(), 2u);
  EXPECT_EQ(testing::certOf(handshake())->chainDer, placed);

  refuseOrders("");
  system_clock::time_point next = renewOnce();
  ASSERT_EQ(orders(), 3u);
  CertResult renewed = handshake();
  EXPECT_NE(testing::certOf(renewed)->chainDer, placed);
  for (const IssueRequest& r : requests) EXPECT_EQ(EVP_PKEY_eq(r.key.get(), key.get()), 1);
  expectDue(next, *testing::certOf(renewed));
}

TEST_F(RenewalTest, FailedCacheWriteFailsTheAttemptAndDropsTheCertificate) {
  std::shared_ptr<EVP_PKEY> key = testKey(KeyType::ecdsaP256, 10);
  std::vector<testing::Der> placed = placeEntry(key.get(), clock.now() - 1h, clock.now() - 1h + 90 * days);
  start();
  ASSERT_TRUE(testing::certOf(handshake()));
  // A directory in the entry's place: nothing can be renamed over it.
  std::filesystem::remove(entryPath());
  std::filesystem::create_directory(entryPath());

  system_clock::time_point due = clock.nextSleeper();
  expectRetry(renewOnce(), due);
  // The order itself went through, so it is the storing that failed, and a certificate that could
  // not be stored is not served either.
  EXPECT_EQ(orders(), 1u);
  EXPECT_EQ(testing::certOf(handshake())->chainDer, placed);

  std::filesystem::remove(entryPath());
  renewOnce();
  ASSERT_EQ(orders(), 2u);
  CertResult renewed = handshake();
  EXPECT_NE(testing::certOf(renewed)->chainDer, placed);
  EXPECT_EQ(cachedChain(), testing::certOf(renewed)->chainDer);
}

TEST_F(RenewalTest, AttemptsOfOneSlotNeverOverlap) {
  std::shared_ptr<EVP_PKEY> key = testKey(KeyType::ecdsaP256, 10);
  std::vector<testing::Der> placed = placeEntry(key.get(), clock.now() - 1h, clock.now() - 1h + 90 * days);
  // This bound has to run out in real time, as the virtual clock stands still meanwhile. The
  // default of ten minutes would outlast the 20 seconds that nextSleeper waits.
  start(100ms);
  ASSERT_TRUE(testing::certOf(handshake()));
  holdOrders();

  // The order outlives its attempt's time bound...
  system_clock::time_point due = clock.nextSleeper();
  expectRetry(renewOnce(), due);
  ASSERT_EQ(orders(), 1u);
  // ...so the next attempt fails without a second order while it runs.
  renewOnce();
  EXPECT_EQ(orders(), 1u);

  // Once it has ended, its late certificate is not installed, and the next
  // attempt orders again.
  releaseOrders();
  // Real time for the released order to finish on the workers, so that the handshake below would
  // show its certificate if it had been installed.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testing::certOf(handshake())->chainDer, placed);
  // An attempt may still find the old order finishing and fail, so several are allowed. Each moves
  // the clock by less than an hour, 20 hours at most in all, which keeps the placed certificate
  // well within its validity.
  for (int i = 0; i < 20 && orders() < 2; ++i) renewOnce();
  ASSERT_EQ(orders(), 2u);
  CertResult renewed = handshake();
  EXPECT_NE(testing::certOf(renewed)->chainDer, placed);
  EXPECT_EQ(cachedChain(), testing::certOf(renewed)->chainDer);
}

}  // namespace
}  // namespace onesite::certs

#include "certs/cert_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <map>
#include <mutex>

#include "certs/async_gate.hpp"
#include "certs/cache_dir.hpp"
#include "certs/cache_entry.hpp"
#include "certs/cache_names.hpp"
#include "certs/cert_checks.hpp"
#include "certs/cert_errors.hpp"
#include "certs/challenges.hpp"
#include "certs/default_issuer.hpp"
#include "certs/hello_keytype.hpp"
#include "certs/idna.hpp"
#include "certs/issue_call.hpp"
#include "certs/key_gen.hpp"
#include "certs/renewal.hpp"
#include "certs/renewal_time.hpp"
#include "certs/server_name.hpp"
#include "certs/signal.hpp"

namespace onesite::certs {

namespace {

namespace asio = boost::asio;

// Coroutine calls that take a braced temporary or a lambda by value are made
// into named awaitables before they are awaited: GCC 12 destroys such an
// argument twice when it is built inside the co_await expression.

// After a failed first issuance the slot refuses handshakes for this long,
// so that a failing authority is not asked again by every client.
constexpr auto kFailedSlotPause = std::chrono::minutes(1);
constexpr std::string_view kProbeProtocol = "acme-tls/1";

struct Slot {
  std::string host;
  KeyType type;
  auto operator<=>(const Slot&) const = default;
};

// A slot in memory: its first issuance running, its certificate, or the
// pause after a failed issuance.
struct SlotEntry {
  enum class Phase : std::uint8_t { issuing, ready, failed };
  Phase phase = Phase::issuing;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<const Certificate> cert;                   // ready
  std::chrono::steady_clock::time_point failedUntil;         // failed
  std::vector<std::shared_ptr<Signal<CertResult>>> waiting;  // issuing: handshakes awaiting the outcome
  bool renewing = false;                                     // its renewal runs
};


asio::awaitable<void> sleepUntilWallClock(std::chrono::system_clock::time_point when) {
  asio::system_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The renewal jitter's seed: the clock at start.
std::uint64_t clockSeed() {
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

struct CertManager::State {
  State(Settings s, Hooks h, CacheAccess& access)
      : settings(std::move(s)), hooks(std::move(h)), cache(settings.cacheDir), cacheAccess(access) {}

  // What memory says about a slot. A slot whose issuance is running gets a
  // waiter registered for the outcome.
  struct Peek {
    enum class What : std::uint8_t { served, absent, wait };
    What what = What::absent;
    CertResult result;
    std::shared_ptr<Signal<CertResult>> waiter;
  };
  Peek peek(const Slot& slot, const asio::any_io_executor& executor);

  asio::awaitable<CertResult> lookup(Slot slot, Deadline deadline);
  // The slot's certificate from the cache; none for a miss or an entry
  // that is damaged or unfit.
  CertResult loadFromCache(const Slot& slot) const;
  asio::awaitable<void> issue(Slot slot, Deadline deadline, std::shared_ptr<Signal<CertResult>> initiator);
  void issuanceFailed(const Slot& slot, Failure failure, const std::shared_ptr<Signal<CertResult>>& initiator);
  asio::awaitable<CertResult> answerProbe(const std::string& host, Deadline deadline);
  // Starts the slot's renewal from its first certificate, once per slot.
  void startRenewal(const Slot& slot, std::shared_ptr<const Certificate> cert);
  // A renewal's new certificate takes the slot's place.
  void install(const Slot& slot, std::shared_ptr<const Certificate> cert);

  Settings settings;
  Hooks hooks;
  CacheDir cache;
  CacheAccess& cacheAccess;  // the cache operations with their time bounds
  Jitter jitter{clockSeed()};
  std::mutex mutex;  // guards slots; never held across a suspension or file work
  std::map<Slot, SlotEntry> slots;
  // Cache reads for slots not in memory run one at a time, so that a slot's
  // entry is read once even when many handshakes ask for it together.
  AsyncGate cacheLoads;
  // Made once the workers exist, whose executor runs its cleanup tasks.
  std::unique_ptr<ChallengeStore> challenges;
  // Last, so it is joined first: its tasks use everything above.
  asio::thread_pool workerPool{2};
};

CertManager::State::Peek CertManager::State::peek(const Slot& slot, const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex);
  auto it = slots.find(slot);
  if (it == slots.end()) return {};
  SlotEntry& entry = it->second;
  switch (entry.phase) {
    case SlotEntry::Phase::ready:
      return {Peek::What::served, entry.cert, nullptr};
    case SlotEntry::Phase::failed:
      if (hooks.monotonicClock() < entry.failedUntil)
        return {Peek::What::served, certFailure(CertError::missing, errors::kCertificateMissing), nullptr};
      // The pause is over and the slot holds no certificate: forget it, so
      // this lookup reads the cache again and, on a miss, orders anew.
      slots.erase(it);
      return {};
    case SlotEntry::Phase::issuing: {
      auto waiter = std::make_shared<Signal<CertResult>>(executor);
      entry.waiting.push_back(waiter);
      return {Peek::What::wait, {}, std::move(waiter)};
    }
  }
  return {};
}

asio::awaitable<CertResult> CertManager::State::lookup(Slot slot, Deadline deadline) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Peek found = peek(slot, executor);
  if (found.what == Peek::What::absent) {
    if (!co_await cacheLoads.acquire(deadline)) co_return certFailure(CertError::deadline, errors::kDeadlineExceeded);
    GateHold hold(cacheLoads);
    // The lookup that held the gate before may have loaded this slot or
    // started its issuance.
    found = peek(slot, executor);
    if (found.what == Peek::What::absent) {
      auto work = [this, slot] { return loadFromCache(slot); };
      auto reading = runBlocking(workerPool.get_executor(), deadline, std::move(work));
      std::optional<CertResult> load = co_await std::move(reading);
      if (!load) co_return certFailure(CertError::deadline, errors::kDeadlineExceeded);
      if (!*load) co_return std::move(*load);
      if (std::shared_ptr<const Certificate> cert = **load) {
        {
          std::lock_guard lock(mutex);
          SlotEntry& entry = slots[slot];
          entry.phase = SlotEntry::Phase::ready;
          entry.key = cert->key;
          entry.cert = cert;
        }
        startRenewal(slot, cert);
        co_return cert;
      }
      // A miss: this handshake orders the certificate. The entry exists before
      // the gate opens, so every later lookup of the slot waits for the order.
      auto initiator = std::make_shared<Signal<CertResult>>(executor);
      {
        std::lock_guard lock(mutex);
        SlotEntry& entry = slots[slot];
        entry.phase = SlotEntry::Phase::issuing;
        entry.waiting.push_back(initiator);
      }
      hold.release();
      asio::co_spawn(workerPool, issue(slot, deadline, initiator), asio::detached);
      found = {Peek::What::wait, {}, std::move(initiator)};
    }
  }
  if (found.what == Peek::What::served) co_return std::move(found.result);
  std::optional<CertResult> outcome = co_await found.waiter->wait(deadline);
  co_return outcome ? std::move(*outcome) : certFailure(CertError::deadline, errors::kDeadlineExceeded);
}

CertResult CertManager::State::loadFromCache(const Slot& slot) const {
  CacheRead read = cache.read(slotEntryName(slot.host, slot.type));
  if (!read) return std::move(read.error());
  if (!*read) return nullptr;
  // Damaged, expired, revoked or otherwise unfit entries come back without a
  // certificate and are replaced by a new order, as if there were none.
  return checkSlotEntry(**read, slot.host, slot.type, hooks.wallClock());
}

asio::awaitable<void> CertManager::State::issue(Slot slot, Deadline deadline,
                                                std::shared_ptr<Signal<CertResult>> initiator) {
  // Runs on a worker, where key generation may take its time.
  std::shared_ptr<EVP_PKEY> key = generateKey(slot.type);
  if (!key) {
    issuanceFailed(slot, certFailure(CertError::key, errors::kKeyGenerationFailed), initiator);
    co_return;
  }
  {
    std::lock_guard lock(mutex);
    slots[slot].key = key;
  }

  asio::awaitable<CertResult> ordering = callIssuer(hooks.issuer, IssueRequest{slot.host, slot.type, key, deadline});
  CertResult result = co_await std::move(ordering);
  if (!result) {
    issuanceFailed(slot, std::move(result.error()), initiator);
    co_return;
  }
  std::shared_ptr<const Certificate> cert = std::move(*result);

  std::vector<std::shared_ptr<Signal<CertResult>>> waiting;
  {
    std::lock_guard lock(mutex);
    SlotEntry& entry = slots[slot];
    entry.phase = SlotEntry::Phase::ready;
    entry.cert = cert;
    waiting.swap(entry.waiting);
  }
  for (const auto& waiter : waiting) waiter->fire(CertResult(cert));

  // Served from memory from now on; a failed write only means the next
  // process orders again. The renewal starts after the write, so that this
  // write can never land over an entry a renewal has written.
  if (boost::system::result<std::string> text = encodeCacheEntry(key.get(), cert->chainDer))
    cache.write(slotEntryName(slot.host, slot.type), *text, deadline);
  startRenewal(slot, cert);
}

void CertManager::State::startRenewal(const Slot& slot, std::shared_ptr<const Certificate> cert) {
  {
    std::lock_guard lock(mutex);
    if (std::exchange(slots[slot].renewing, true)) return;
  }
  RenewalServices services{cacheAccess, hooks, jitter};
  RenewalRecord record{slot.host, slot.type, cert->key,
                       [this, slot](std::shared_ptr<const Certificate> next) { install(slot, std::move(next)); }};
  asio::awaitable<void> renewing = renewForever(services, std::move(record), std::move(cert));
  asio::co_spawn(workerPool, std::move(renewing), asio::detached);
}

void CertManager::State::install(const Slot& slot, std::shared_ptr<const Certificate> cert) {
  std::lock_guard lock(mutex);
  SlotEntry& entry = slots[slot];
  entry.key = cert->key;
  entry.cert = std::move(cert);
}

void CertManager::State::issuanceFailed(const Slot& slot, Failure failure,
                                        const std::shared_ptr<Signal<CertResult>>& initiator) {
  std::vector<std::shared_ptr<Signal<CertResult>>> waiting;
  {
    std::lock_guard lock(mutex);
    auto it = slots.find(slot);
    if (it != slots.end()) {
      it->second.phase = SlotEntry::Phase::failed;
      it->second.cert = nullptr;
      it->second.failedUntil = hooks.monotonicClock() + kFailedSlotPause;
      waiting.swap(it->second.waiting);
    }
  }
  // The handshake that ordered hears why; the ones that joined it hear only
  // that there is no certificate.
  initiator->fire(std::move(failure));
  for (const auto& waiter : waiting) waiter->fire(certFailure(CertError::missing, errors::kCertificateMissing));
}

asio::awaitable<CertResult> CertManager::State::answerProbe(const std::string& host, Deadline deadline) {
  auto answering = challenges->probeAnswer(host, deadline);
  co_return co_await std::move(answering);
}

CertManager::CertManager(Settings settings, Hooks hooks) {
  std::vector<std::string> allowed;
  for (const std::string& name : settings.allowedNames) {
    if (std::optional<std::string> ascii = idnaToAscii(name)) allowed.push_back(std::move(*ascii));
  }
  settings.allowedNames = std::move(allowed);
  if (!hooks.wallClock) hooks.wallClock = [] { return std::chrono::system_clock::now(); };
  if (!hooks.monotonicClock) hooks.monotonicClock = [] { return std::chrono::steady_clock::now(); };
  if (!hooks.sleepUntil) hooks.sleepUntil = sleepUntilWallClock;
  state_ = std::make_unique<State>(std::move(settings), std::move(hooks), *this);
  state_->challenges = std::make_unique<ChallengeStore>(*this, workers(), state_->hooks.wallClock);
  // The default issuer orders through the challenge store, so it comes last.
  if (!state_->hooks.issuer) state_->hooks.issuer = makeDefaultIssuer(state_->settings, *this);
}

CertManager::~CertManager() {
  // The workers stop first, then the issuer goes (the default one holds the
  // ACME client, which uses the challenge store), then the rest.
  state_->workerPool.stop();
  state_->workerPool.join();
  state_->hooks.issuer = nullptr;
}

const std::vector<std::string>& CertManager::allowedNames() const { return state_->settings.allowedNames; }

asio::awaitable<CertResult> CertManager::certForHandshake(HelloInfo hello) {
  Result<std::string> name = checkServerName(hello.serverName);
  if (!name) co_return std::move(name.error());
  Deadline deadline = std::chrono::steady_clock::now() + state_->hooks.handshakeBound;

  if (hello.alpn.size() == 1 && hello.alpn.front() == kProbeProtocol)
    co_return co_await state_->answerProbe(*name, deadline);

  const std::vector<std::string>& allowed = state_->settings.allowedNames;
  if (std::find(allowed.begin(), allowed.end(), *name) == allowed.end())
    co_return certFailure(CertError::serverName, errors::notAllowed(*name));

  asio::awaitable<CertResult> lookup = state_->lookup(Slot{std::move(*name), keyTypeFor(hello)}, deadline);
  co_return co_await std::move(lookup);
}

asio::awaitable<CacheRead> CertManager::readCache(std::string name, Deadline deadline) {
  const CacheDir* cache = &state_->cache;
  auto work = [cache, name = std::move(name)] { return cache->read(name); };
  auto reading = runBlocking(workers(), deadline, std::move(work));
  std::optional<CacheRead> read = co_await std::move(reading);
  if (!read) co_return certFailure(CertError::deadline, errors::kDeadlineExceeded);
  co_return std::move(*read);
}

asio::awaitable<Result<>> CertManager::writeCache(std::string name, std::string bytes, Deadline deadline) {
  const CacheDir* cache = &state_->cache;
  auto work = [cache, name = std::move(name), bytes = std::move(bytes), deadline] {
    return cache->write(name, bytes, deadline);
  };
  auto writing = runBlocking(workers(), deadline, std::move(work));
  std::optional<Result<>> written = co_await std::move(writing);
  if (!written) co_return certFailure(CertError::deadline, errors::kDeadlineExceeded);
  co_return std::move(*written);
}

asio::awaitable<Result<>> CertManager::deleteCache(std::string name, Deadline deadline) {
  const CacheDir* cache = &state_->cache;
  auto work = [cache, name = std::move(name)] { return cache->remove(name); };
  auto removing = runBlocking(workers(), deadline, std::move(work));
  std::optional<Result<>> removed = co_await std::move(removing);
  if (!removed) co_return certFailure(CertError::deadline, errors::kDeadlineExceeded);
  co_return std::move(*removed);
}

ChallengeStore& CertManager::challenges() { return *state_->challenges; }

asio::any_io_executor CertManager::workers() { return state_->workerPool.get_executor(); }

}  // namespace onesite::certs

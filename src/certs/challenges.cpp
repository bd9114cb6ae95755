#include "certs/challenges.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <map>
#include <optional>

#include "certs/async_rw_gate.hpp"
#include "certs/cache_entry.hpp"
#include "certs/cache_names.hpp"
#include "certs/cert_checks.hpp"
#include "certs/cert_errors.hpp"
#include "certs/challenge_cert.hpp"

namespace onesite::certs {

namespace asio = boost::asio;
using Mode = AsyncRwGate::Mode;

namespace {

struct Stores {
  Stores(CacheAccess& c, asio::any_io_executor t, std::function<std::chrono::system_clock::time_point()> w)
      : cache(c), tasks(std::move(t)), wallClock(std::move(w)) {}

  // Must outlive every cleanup task, not only the store.
  CacheAccess& cache;
  asio::any_io_executor tasks;
  std::function<std::chrono::system_clock::time_point()> wallClock;
  std::atomic<bool> http01{false};
  // Shared while the maps are read, exclusive while one changes together
  // with its cache copy.
  AsyncRwGate gate;
  // Challenge path -> key authorisation.
  std::map<std::string, std::string, std::less<>> answers;
  // Host -> challenge certificate, one per host.
  std::map<std::string, std::shared_ptr<const Certificate>, std::less<>> certs;
};

// Coroutine calls that take a braced temporary or a lambda by value are made
// into named awaitables before they are awaited: GCC 12 destroys such an
// argument twice when it is built inside the co_await expression.

using Change = std::function<void(Stores&)>;

// A change of the stores: memory first, then the cache copy (written when
// `bytes` is set, deleted otherwise), with readers kept out until the disk
// work is done. Cache errors are the caller's to ignore. false: the gate did
// not open before the deadline.
asio::awaitable<bool> applyChange(std::shared_ptr<Stores> state, Change change, std::string entry,
                                  std::optional<std::string> bytes, Deadline deadline) {
  if (!co_await state->gate.acquire(Mode::exclusive, deadline)) co_return false;
  RwGateHold hold(state->gate, Mode::exclusive);
  change(*state);
  if (bytes) {
    auto writing = state->cache.writeCache(std::move(entry), std::move(*bytes), deadline);
    co_await std::move(writing);
  } else {
    auto deleting = state->cache.deleteCache(std::move(entry), deadline);
    co_await std::move(deleting);
  }
  co_return true;
}

// The cleanup action of a prepared challenge: a task of its own that undoes
// the change without a time bound. The store may be gone by the time it runs;
// the state it shares is not.
std::function<void()> cleanupAction(std::shared_ptr<Stores> state, Change remove, std::string entry) {
  return [state = std::move(state), remove = std::move(remove), entry = std::move(entry)] {
    asio::co_spawn(state->tasks, applyChange(state, remove, entry, std::nullopt, Deadline::max()), asio::detached);
  };
}

// The token a challenge path names: its last segment, trailing slashes aside.
std::string_view tokenOf(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

PreparedChallenge refused(std::string error) { return certFailure(CertError::challenge, error); }

}  // namespace

struct ChallengeStore::State : Stores {
  using Stores::Stores;
};

ChallengeStore::ChallengeStore(CacheAccess& cache, asio::any_io_executor tasks,
                               std::function<std::chrono::system_clock::time_point()> wallClock)
    : state_(std::make_shared<State>(cache, std::move(tasks), std::move(wallClock))) {}

ChallengeStore::~ChallengeStore() = default;

void ChallengeStore::enableHttp01() { state_->http01.store(true, std::memory_order_release); }

bool ChallengeStore::http01Enabled() const { return state_->http01.load(std::memory_order_acquire); }

asio::awaitable<PreparedChallenge> ChallengeStore::prepareChallenge(Challenge challenge, std::string keyAuthorization,
                                                                    std::string host, Deadline deadline) {
  Change store;
  Change remove;
  std::string entry;
  std::string bytes;
  if (challenge.type == "http-01") {
    std::string path = std::string(kChallengePathPrefix) + challenge.token;
    store = [path, keyAuthorization](Stores& s) { s.answers.insert_or_assign(path, keyAuthorization); };
    remove = [path](Stores& s) { s.answers.erase(path); };
    entry = http01EntryName(challenge.token);
    bytes = std::move(keyAuthorization);
  } else if (challenge.type == "tls-alpn-01") {
    CertResult made = makeChallengeCertificate(host, keyAuthorization, state_->wallClock());
    if (!made) co_return std::move(made.error());
    boost::system::result<std::string> text = encodeCacheEntry((*made)->key.get(), (*made)->chainDer);
    if (!text) co_return refused(std::string(errors::kChallengeCertificateFailed));
    store = [host, cert = std::move(*made)](Stores& s) { s.certs.insert_or_assign(host, cert); };
    remove = [host](Stores& s) { s.certs.erase(host); };
    entry = challengeCertEntryName(host);
    bytes = std::move(*text);
  } else {
    co_return refused(errors::unknownChallengeType(challenge.type));
  }

  auto storing = applyChange(state_, std::move(store), entry, std::move(bytes), deadline);
  if (!co_await std::move(storing)) co_return certFailure(CertError::deadline, errors::kDeadlineExceeded);
  co_return cleanupAction(state_, std::move(remove), std::move(entry));
}

asio::awaitable<HttpAnswer> ChallengeStore::httpAnswer(std::string path, Deadline deadline) {
  std::shared_ptr<State> state = state_;
  if (!co_await state->gate.acquire(Mode::shared, deadline))
    co_return certFailure(CertError::deadline, errors::kDeadlineExceeded);
  RwGateHold hold(state->gate, Mode::shared);
  if (auto it = state->answers.find(path); it != state->answers.end())
    co_return it->second;

  auto reading = state->cache.readCache(http01EntryName(tokenOf(path)), deadline);
  CacheRead read = co_await std::move(reading);
  if (!read) co_return std::move(read.error());
  if (!*read) co_return certFailure(CertError::missing, errors::kChallengeCacheMiss);
  co_return std::move(**read);
}

asio::awaitable<CertResult> ChallengeStore::probeAnswer(std::string host, Deadline deadline) {
  std::shared_ptr<State> state = state_;
  const Failure none = certFailure(CertError::challenge, errors::noChallengeCertificate(host));
  if (!co_await state->gate.acquire(Mode::shared, deadline)) co_return none;
  RwGateHold hold(state->gate, Mode::shared);
  if (auto it = state->certs.find(host); it != state->certs.end()) co_return it->second;

  auto reading = state->cache.readCache(challengeCertEntryName(host), deadline);
  CacheRead read = co_await std::move(reading);
  if (!read || !*read) co_return none;
  ParsedEntry parsed = parseCacheEntry(**read);
  if (parsed.kind != ParsedEntry::Kind::ok ||
      checkCertificate(host, std::nullopt, parsed.value.chain, parsed.value.key.get(), state->wallClock()))
    co_return none;
  auto cert = std::make_shared<Certificate>();
  cert->keyType = EVP_PKEY_get_base_id(parsed.value.key.get()) == EVP_PKEY_RSA ? KeyType::rsa2048 : KeyType::ecdsaP256;
  cert->key = std::move(parsed.value.key);
  cert->chainDer = std::move(parsed.value.chainDer);
  cert->chain = std::move(parsed.value.chain);
  cert->leaf = cert->chain.front();
  co_return cert;
}

}  // namespace onesite::certs

#include "certs/renewal.hpp"

#include <atomic>
#include <optional>

#include "certs/cache_entry.hpp"
#include "certs/cache_names.hpp"
#include "certs/cert_checks.hpp"
#include "certs/issue_call.hpp"

namespace onesite::certs {

namespace {

namespace asio = boost::asio;
using std::chrono::system_clock;

std::optional<system_clock::time_point> renewalTimeOf(const Certificate& cert, Jitter& jitter) {
  std::optional<system_clock::time_point> notBefore = certTime(X509_get0_notBefore(cert.leaf.get()));
  std::optional<system_clock::time_point> notAfter = certTime(X509_get0_notAfter(cert.leaf.get()));
  if (!notBefore || !notAfter) return std::nullopt;
  return renewalTime(renewalSchedule(*notBefore, *notAfter), jitter);
}

// The slot's cache entry when it is another certificate than the served one
// (another process renewed it), fit, and its own renewal time is still ahead,
// with that time. The served certificate itself is never adopted: a new
// jitter could put its renewal time ahead again and again, and delay the
// renewal that is due.
struct Adoptable {
  std::shared_ptr<const Certificate> cert;
  system_clock::time_point renewAt;
};

asio::awaitable<std::optional<Adoptable>> adoptableEntry(const RenewalServices& services,
                                                         const RenewalRecord& record, const Certificate& served,
                                                         Deadline deadline) {
  asio::awaitable<CacheRead> reading = services.cache.readCache(slotEntryName(record.host, record.type), deadline);
  CacheRead read = co_await std::move(reading);
  if (!read || !*read) co_return std::nullopt;
  system_clock::time_point now = services.hooks.wallClock();
  CertResult checked = checkSlotEntry(**read, record.host, record.type, now);
  if (!checked || !*checked || (*checked)->chainDer == served.chainDer) co_return std::nullopt;
  std::optional<system_clock::time_point> renewAt = renewalTimeOf(**checked, services.jitter);
  if (!renewAt || *renewAt <= now) co_return std::nullopt;
  co_return Adoptable{std::move(*checked), *renewAt};
}

// One attempt; the next renewal time on success, when `served` has become
// the new certificate. `issuing` is set while an order of this slot runs,
// including one a timed-out attempt left behind, so that no two orders of the
// slot overlap.
asio::awaitable<std::optional<system_clock::time_point>> attempt(const RenewalServices& services,
                                                                 RenewalRecord& record,
                                                                 std::shared_ptr<const Certificate>& served,
                                                                 const std::shared_ptr<std::atomic<bool>>& issuing) {
  Deadline deadline = std::chrono::steady_clock::now() + services.hooks.renewalBound;
  asio::awaitable<std::optional<Adoptable>> looking = adoptableEntry(services, record, *served, deadline);
  if (std::optional<Adoptable> found = co_await std::move(looking)) {
    record.key = found->cert->key;
    served = found->cert;
    record.install(std::move(found->cert));
    co_return found->renewAt;
  }

  if (issuing->exchange(true)) co_return std::nullopt;
  asio::awaitable<CertResult> ordering =
      callIssuer(services.hooks.issuer, IssueRequest{record.host, record.type, record.key, deadline},
                 [issuing] { issuing->store(false); });
  CertResult issued = co_await std::move(ordering);
  if (!issued || !*issued) co_return std::nullopt;

  boost::system::result<std::string> text = encodeCacheEntry(record.key.get(), (*issued)->chainDer);
  if (!text) co_return std::nullopt;
  asio::awaitable<Result<>> writing =
      services.cache.writeCache(slotEntryName(record.host, record.type), std::move(*text), deadline);
  if (Result<> written = co_await std::move(writing); !written) co_return std::nullopt;

  served = *issued;
  record.install(std::move(*issued));
  co_return renewalTimeOf(*served, services.jitter);
}

}  // namespace

asio::awaitable<void> renewForever(RenewalServices services, RenewalRecord record,
                                   std::shared_ptr<const Certificate> current) {
  auto issuing = std::make_shared<std::atomic<bool>>(false);
  std::optional<system_clock::time_point> next = renewalTimeOf(*current, services.jitter);
  for (;;) {
    if (!next) next = services.hooks.wallClock() + retryDelay(services.jitter);
    asio::awaitable<void> sleeping = services.hooks.sleepUntil(*next);
    co_await std::move(sleeping);
    asio::awaitable<std::optional<system_clock::time_point>> trying = attempt(services, record, current, issuing);
    next = co_await std::move(trying);
  }
}

}  // namespace onesite::certs

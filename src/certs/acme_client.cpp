/*
 * Obtains a certificate for one host from an ACME authority. issue runs the steps in order under
 * one deadline: build the CSR, get the registered account, authorise an order, finalise it,
 * download the chain and check it against the request. The account is shared among issuances
 * through State and registered behind a gate, while a ChallengeWalk owned by authorise carries
 * progress from one order to the next. Failures travel between the steps as Outcome values with a
 * text, which issue turns into a CertError. Authorisations left pending are deactivated in
 * detached coroutines.
 */
#include "certs/acme_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "certs/acme_chain.hpp"
#include "certs/acme_errors.hpp"
#include "certs/acme_requests.hpp"
#include "certs/acme_retry.hpp"
#include "certs/async_gate.hpp"
#include "certs/base64url.hpp"
#include "certs/cache_entry.hpp"
#include "certs/cache_names.hpp"
#include "certs/cert_checks.hpp"
#include "certs/cert_errors.hpp"
#include "certs/csr.hpp"
#include "certs/key_gen.hpp"

namespace onesite::certs {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using namespace std::chrono_literals;

// Clearing what an issuance left pending has a time bound of its own, as the
// issuance may have ended by its deadline.
constexpr auto kDeactivationBound = 5min;

constexpr std::string_view kTlsAlpn01 = "tls-alpn-01";
constexpr std::string_view kHttp01 = "http-01";

// Fills in the functions the caller left unset, one by one, so a clock may replace just some of
// them. With now replaced and sleep unset, waiting still takes real time.
AcmeClock realClock(AcmeClock clock) {
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.wallNow) clock.wallNow = [] { return std::chrono::system_clock::now(); };
  if (!clock.sleep) {
    clock.sleep = [](std::chrono::steady_clock::duration wait) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
  }
  return clock;
}

bool pendingOrProcessing(std::string_view status) { return status == "pending" || status == "processing"; }

// What an issuance learnt of an order: enough to poll it and clear it up.
struct OrderRecord {
  std::string url;
  std::vector<std::string> authorizations;
};

// Either value is set or error tells why it is not. poll is where timedOut gets set; a deadline
// met in registeredClient or accountKey shows in the text alone.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  bool timedOut = false;  // the error is the end of the time bound
};

struct AuthorisedOrder {
  std::string url;
  AcmeOrder order;
};

// The challenge types of one issuance and how far it has got through them,
// across all its orders, with what must be cleared up when it ends.
struct ChallengeWalk {
  // In order of preference; the views refer to the constants above, which outlive the walk.
  std::vector<std::string_view> types;
  // The next type to try, carried over to the following order: if tls-alpn-01 at 0 failed, the new
  // order starts at 1 with http-01, when that is enabled.
  std::size_t index = 0;
  std::vector<OrderRecord> orders;
  // Each takes down one prepared challenge; authorise runs them after its last order.
  std::vector<std::function<void()>> cleanups;
  std::string lastFailure;  // why the previous order did not get through
};

// One order's outcome: authorised, failed for good, or worth a new order
// with the next challenge type.
struct OrderAttempt {
  enum class Kind : std::uint8_t { authorised, failed, again };
  Kind kind = Kind::failed;
  std::optional<AuthorisedOrder> order;
  std::string error;
  bool timedOut = false;
};

// The object a response's body holds, or why it holds none.
template <class T>
Outcome<T> readBody(const HttpResponse& response, std::string_view url, onesite::Result<T> (*read)(std::string_view)) {
  // The flag is tested before parsing, so a cut body is reported as too large and not as bad
  // syntax.
  if (response.bodyTooLarge) return {std::nullopt, errors::acmeMalformed(url, "the body is too large")};
  onesite::Result<T> object = read(response.body);
  if (!object) return {std::nullopt, errors::acmeMalformed(url, object.error().text)};
  return {std::move(*object), {}};
}

}  // namespace

// Shared by the client, the running issuances and the detached clean-up. Its member coroutines run
// on a plain this pointer, so whoever starts one must hold a shared_ptr until it ends;
// issueCertificate does that for issue and what it awaits.
struct AcmeClient::State : std::enable_shared_from_this<State> {
  State(AcmeSettings s, std::shared_ptr<HttpTransport> transport, CacheAccess& c, ChallengeSetup& ch,
        asio::any_io_executor b, AcmeClock clock)
      : settings(std::move(s)),
        cache(c),
        challenges(ch),
        blocking(b),
        requests(std::move(transport), std::move(b), realClock(std::move(clock))) {}

  const AcmeClock& clock() const { return requests.clock(); }

  asio::awaitable<CertResult> issue(IssueRequest request);
  asio::awaitable<Outcome<std::shared_ptr<AcmeAccount>>> registeredClient(Deadline deadline);
  asio::awaitable<Outcome<std::shared_ptr<AcmeAccount>>> registerAccount(Deadline deadline);
  asio::awaitable<Outcome<std::shared_ptr<EVP_PKEY>>> accountKey(Deadline deadline);
  asio::awaitable<Outcome<AuthorisedOrder>> authorise(std::shared_ptr<AcmeAccount> account, std::string host,
                                                      Deadline deadline);
  asio::awaitable<OrderAttempt> orderOnce(std::shared_ptr<AcmeAccount> account, std::string host,
                                          ChallengeWalk& walk, Deadline deadline);
  // Fetches an order or authorisation until it leaves "pending" and
  // "processing".
  template <class T>
  asio::awaitable<Outcome<T>> poll(std::shared_ptr<AcmeAccount> account, std::string url, AcmeExpect expect,
                                   onesite::Result<T> (*read)(std::string_view), Deadline deadline);
  asio::awaitable<Outcome<AcmeOrder>> finalise(std::shared_ptr<AcmeAccount> account, AuthorisedOrder authorised,
                                               std::vector<std::uint8_t> csr, Deadline deadline);
  asio::awaitable<Outcome<DownloadedChain>> download(std::shared_ptr<AcmeAccount> account, std::string url,
                                                     Deadline deadline);
  static asio::awaitable<void> deactivate(std::shared_ptr<State> self, std::shared_ptr<AcmeAccount> account,
                                          OrderRecord order);

  // Returns a copy of the pointer, so the lock is released before the caller awaits anything.
  std::shared_ptr<AcmeAccount> current() {
    std::lock_guard lock(mutex);
    return account;
  }

  AcmeSettings settings;
  // Held by reference, like challenges: both must outlive each running issuance, which may outlast
  // the client.
  CacheAccess& cache;
  ChallengeSetup& challenges;
  // Declared ahead of requests because members are initialised in this order: it copies b before
  // requests moves from it.
  asio::any_io_executor blocking;
  AcmeRequests requests;
  // Registration runs once at a time; the others wait for its outcome.
  AsyncGate registration;
  std::mutex mutex;  // guards account
  // Null until a registration succeeds; it is written under the gate and not replaced after that.
  std::shared_ptr<AcmeAccount> account;
};

// Returns the shared account, registering it on first use. The account is looked up before the
// gate is tried, so issuances that start after a registration do not queue.
asio::awaitable<Outcome<std::shared_ptr<AcmeAccount>>> AcmeClient::State::registeredClient(Deadline deadline) {
  if (std::shared_ptr<AcmeAccount> registered = current()) co_return Outcome<std::shared_ptr<AcmeAccount>>{registered, {}};
  if (!co_await registration.acquire(deadline))
    co_return Outcome<std::shared_ptr<AcmeAccount>>{std::nullopt, std::string(errors::kDeadlineExceeded)};
  GateHold hold(registration);
  // The issuance that held the gate before may have registered.
  if (std::shared_ptr<AcmeAccount> registered = current()) co_return Outcome<std::shared_ptr<AcmeAccount>>{registered, {}};
  auto registering = registerAccount(deadline);
  Outcome<std::shared_ptr<AcmeAccount>> outcome = co_await std::move(registering);
  // A failure is not kept, so the next issuance through the gate tries the registration again.
  if (outcome.value) {
    // Holding the gate is not enough for this write, as current() reads the account without it.
    std::lock_guard lock(mutex);
    account = *outcome.value;
  }
  co_return outcome;
}

// Loads the account key from the cache, or generates and stores one when the cache has no entry.
// An unusable entry is an error and not a reason to generate: a new key would be written over it,
// and an ACME account is bound to its key.
asio::awaitable<Outcome<std::shared_ptr<EVP_PKEY>>> AcmeClient::State::accountKey(Deadline deadline) {
  using Result = Outcome<std::shared_ptr<EVP_PKEY>>;
  auto reading = cache.readCache(std::string(kAccountKeyEntry), deadline);
  CacheRead read = co_await std::move(reading);
  // A failed read must stop here too; the empty optional tested next is what means that no entry
  // exists.
  if (!read) co_return Result{std::nullopt, std::move(read.error().text)};
  if (*read) {
    ParsedEntry parsed = parseCacheEntry(**read);
    if (parsed.kind == ParsedEntry::Kind::badKey) co_return Result{std::nullopt, std::move(parsed.error)};
    if (parsed.kind == ParsedEntry::Kind::damaged) co_return Result{std::nullopt, std::string(errors::kAccountKeyInvalid)};
    co_return Result{std::move(parsed.value.key), {}};
  }
  auto generating = runBlocking(blocking, deadline, [] { return generateKey(KeyType::ecdsaP256); });
  std::optional<std::shared_ptr<EVP_PKEY>> key = co_await std::move(generating);
  // Empty means the deadline passed before the work finished; a null pointer inside means that
  // generation itself failed.
  if (!key) co_return Result{std::nullopt, std::string(errors::kDeadlineExceeded)};
  if (!*key) co_return Result{std::nullopt, std::string(errors::kKeyGenerationFailed)};
  boost::system::result<std::string> text = encodeCacheEntry(key->get(), {});
  if (!text) co_return Result{std::nullopt, std::string(errors::kKeyGenerationFailed)};
  // The key is stored before it is handed back, so no account is registered with a key that later
  // runs could not load.
  auto writing = cache.writeCache(std::string(kAccountKeyEntry), std::move(*text), deadline);
  onesite::Result<> written = co_await std::move(writing);
  if (!written) co_return Result{std::nullopt, std::move(written.error().text)};
  co_return Result{std::move(*key), {}};
}

// Builds the account in steps: key, directory, then the newAccount request whose Location header
// names it. Nothing is published here; registeredClient stores the result while it holds the gate.
asio::awaitable<Outcome<std::shared_ptr<AcmeAccount>>> AcmeClient::State::registerAccount(Deadline deadline) {
  using Result = Outcome<std::shared_ptr<AcmeAccount>>;
  auto loading = accountKey(deadline);
  Outcome<std::shared_ptr<EVP_PKEY>> key = co_await std::move(loading);
  if (!key.value) co_return Result{std::nullopt, std::move(key.error)};
  std::optional<AccountKey> accountKey = makeAccountKey(std::move(*key.value));
  if (!accountKey) co_return Result{std::nullopt, std::string(errors::kAccountKeyInvalid)};

  // requests takes the account while it is still partly filled: getDirectory runs with the key and
  // directory URL set, and the first post with no account URL yet.
  auto created = std::make_shared<AcmeAccount>();
  created->key = std::move(*accountKey);
  created->directoryUrl = settings.directoryUrl;
  auto fetching = requests.getDirectory(created, deadline);
  AcmeReply reply = co_await std::move(fetching);
  if (!reply.response) co_return Result{std::nullopt, std::move(reply.error)};
  if (reply.response->bodyTooLarge)
    co_return Result{std::nullopt, errors::acmeDirectory(created->directoryUrl, "the body is too large")};
  onesite::Result<AcmeDirectory> directory = readDirectory(reply.response->body);
  if (!directory)
    co_return Result{std::nullopt, errors::acmeDirectory(created->directoryUrl, directory.error().text)};
  created->directory = std::move(*directory);

  json::object terms;
  // Ordering certificates at all is agreeing to the authority's terms.
  if (created->directory.hasTermsOfService) terms["termsOfServiceAgreed"] = true;
  std::string newAccount = created->directory.newAccount;
  // An account that exists for the key answers 200, or 409 from older
  // authorities; both carry its URL.
  auto posting = requests.post(created, newAccount, json::serialize(terms), AcmeExpect{200, 201, 409}, deadline);
  reply = co_await std::move(posting);
  if (!reply.response) co_return Result{std::nullopt, std::move(reply.error)};
  std::optional<std::string_view> location = reply.response->header("Location");
  if (!location || location->empty())
    co_return Result{std::nullopt, errors::acmeMalformed(newAccount, "no Location header for the account")};
  created->url = std::string(*location);
  co_return Result{std::move(created), {}};
}

// Places orders until one is authorised, fails for good or runs out of time, then clears up after
// success and failure alike. The walk goes to each orderOnce by reference, so the types tried and
// the clean-ups gathered add up across orders.
asio::awaitable<Outcome<AuthorisedOrder>> AcmeClient::State::authorise(std::shared_ptr<AcmeAccount> account,
                                                                       std::string host, Deadline deadline) {
  ChallengeWalk walk;
  walk.types.push_back(kTlsAlpn01);
  if (challenges.http01Enabled()) walk.types.push_back(kHttp01);

  Outcome<AuthorisedOrder> result;
  for (;;) {
    auto ordering = orderOnce(account, host, walk, deadline);
    OrderAttempt attempt = co_await std::move(ordering);
    // A new order is pointless once the time bound is over: its first
    // request would fail for that alone.
    if (attempt.kind == OrderAttempt::Kind::again && !attempt.timedOut && clock().now() < deadline) {
      // Kept so that an order which finds no challenge type left can name the cause of the earlier
      // failure.
      walk.lastFailure = std::move(attempt.error);
      continue;
    }
    result = {std::move(attempt.order), std::move(attempt.error)};
    break;
  }

  // Answers stay up until here, so a validation still under way for an
  // earlier order finds them.
  for (const std::function<void()>& cleanup : walk.cleanups) {
    if (cleanup) cleanup();
  }
  // The clean-up is not awaited, so a slow authority does not hold up the certificate. Each
  // coroutine gets its own shared_ptr to the state, as it may outlive the issuance.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (OrderRecord& order : walk.orders)
    asio::co_spawn(executor, deactivate(shared_from_this(), account, std::move(order)), asio::detached);
  co_return result;
}

// Places one order and answers a challenge for each authorisation that is pending. Failures up to
// the choice of a challenge return failed and end the issuance; from preparing the challenge on
// they return again, so authorise may place a new order.
asio::awaitable<OrderAttempt> AcmeClient::State::orderOnce(std::shared_ptr<AcmeAccount> account, std::string host,
                                                           ChallengeWalk& walk, Deadline deadline) {
  using Kind = OrderAttempt::Kind;
  json::object identifier;
  identifier["type"] = "dns";
  identifier["value"] = host;
  json::object request;
  request["identifiers"] = json::array{std::move(identifier)};
  std::string newOrder = account->directory.newOrder;
  auto placing = requests.post(account, newOrder, json::serialize(request), AcmeExpect{201}, deadline);
  AcmeReply reply = co_await std::move(placing);
  if (!reply.response) co_return OrderAttempt{Kind::failed, std::nullopt, std::move(reply.error)};
  std::optional<std::string_view> location = reply.response->header("Location");
  if (!location || location->empty())
    co_return OrderAttempt{Kind::failed, std::nullopt, errors::acmeMalformed(newOrder, "no Location header")};
  std::string orderUrl(*location);
  Outcome<AcmeOrder> order = readBody(*reply.response, orderUrl, readOrder);
  if (!order.value) co_return OrderAttempt{Kind::failed, std::nullopt, std::move(order.error)};
  // Recorded before the status is looked at, so the authorisations of an order that fails below
  // are cleared up too.
  walk.orders.push_back(OrderRecord{orderUrl, order.value->authorizations});
  // An authority may reuse authorisations that are already valid; the order is then ready at once
  // and no challenge is needed.
  if (order.value->status == "ready")
    co_return OrderAttempt{Kind::authorised, AuthorisedOrder{orderUrl, std::move(*order.value)}, {}};
  if (order.value->status != "pending")
    co_return OrderAttempt{Kind::failed, std::nullopt, errors::acmeNewOrderStatus(order.value->status, orderUrl)};

  for (const std::string& authorizationUrl : order.value->authorizations) {
    // The empty payload makes this a read in ACME's POST-as-GET form; the "{}" sent further down
    // is what asks for validation.
    auto fetching = requests.post(account, authorizationUrl, {}, AcmeExpect{200}, deadline);
    reply = co_await std::move(fetching);
    if (!reply.response) co_return OrderAttempt{Kind::failed, std::nullopt, std::move(reply.error)};
    Outcome<AcmeAuthorization> authorization = readBody(*reply.response, authorizationUrl, readAuthorization);
    if (!authorization.value) co_return OrderAttempt{Kind::failed, std::nullopt, std::move(authorization.error)};
    // There is nothing to answer here. If the status is bad rather than valid, the order poll
    // after the loop shows what became of the order.
    if (authorization.value->status != "pending") continue;

    // Each type is tried once per issuance: the index moves on whether or
    // not this authorisation offers the type.
    const AcmeChallenge* picked = nullptr;
    while (picked == nullptr && walk.index < walk.types.size()) {
      for (const AcmeChallenge& challenge : authorization.value->challenges) {
        if (challenge.type == walk.types[walk.index]) {
          picked = &challenge;
          break;
        }
      }
      ++walk.index;
    }
    if (picked == nullptr) {
      std::string error = errors::acmeNoViableChallenge(authorizationUrl, host);
      if (!walk.lastFailure.empty()) error += " (last failure: " + walk.lastFailure + ")";
      co_return OrderAttempt{Kind::failed, std::nullopt, std::move(error)};
    }

    std::string keyAuth = keyAuthorization(picked->token, account->key.thumbprint);
    // The answer must be in place before the authority is told to look for it, as validation may
    // begin as soon as the challenge URL gets its post.
    auto preparing = challenges.prepareChallenge(Challenge{picked->type, picked->token}, keyAuth, host, deadline);
    PreparedChallenge prepared = co_await std::move(preparing);
    if (!prepared) co_return OrderAttempt{Kind::again, std::nullopt, std::move(prepared.error().text)};
    // Success without a clean-up function counts as a failure, since nothing could take the answer
    // down later.
    if (!*prepared) co_return OrderAttempt{Kind::again, std::nullopt, "acme: the challenge could not be prepared"};
    // Stored before the post, so the answer is taken down whichever way this order ends.
    walk.cleanups.push_back(std::move(*prepared));

    std::string challengeUrl = picked->url;
    auto answering = requests.post(account, challengeUrl, "{}", AcmeExpect{200, 202}, deadline);
    reply = co_await std::move(answering);
    if (!reply.response) co_return OrderAttempt{Kind::again, std::nullopt, std::move(reply.error), reply.timedOut};

    // The authorisation is polled, not the challenge: its status decides whether the host is
    // authorised, and it lists the challenges with their errors.
    auto polling = poll(account, authorizationUrl, AcmeExpect{200, 202}, readAuthorization, deadline);
    Outcome<AcmeAuthorization> polled = co_await std::move(polling);
    if (!polled.value) co_return OrderAttempt{Kind::again, std::nullopt, std::move(polled.error), polled.timedOut};
    if (polled.value->status == "invalid") {
      std::string problems;
      for (const AcmeChallenge& challenge : polled.value->challenges) {
        if (!challenge.error) continue;
        if (!problems.empty()) problems += "; ";
        problems += describe(*challenge.error);
      }
      std::string identifierText = polled.value->identifier.empty() ? host : polled.value->identifier;
      co_return OrderAttempt{Kind::again, std::nullopt, errors::acmeAuthorizationInvalid(identifierText, problems)};
    }
    if (polled.value->status != "valid")
      co_return OrderAttempt{Kind::again, std::nullopt,
                             errors::acmeUnexpectedStatus("authorization", polled.value->status, authorizationUrl)};
  }

  // Valid authorisations need not make the order ready at the same instant, so the order itself is
  // polled before the CSR is sent.
  auto polling = poll(account, orderUrl, AcmeExpect{200}, readOrder, deadline);
  Outcome<AcmeOrder> polled = co_await std::move(polling);
  if (!polled.value) co_return OrderAttempt{Kind::again, std::nullopt, std::move(polled.error), polled.timedOut};
  if (polled.value->status != "ready" && polled.value->status != "valid")
    co_return OrderAttempt{Kind::again, std::nullopt,
                           errors::acmeOrderFailed(orderUrl, polled.value->status,
                                                   polled.value->error ? &*polled.value->error : nullptr)};
  co_return OrderAttempt{Kind::authorised, AuthorisedOrder{orderUrl, std::move(*polled.value)}, {}};
}

// The object is returned in whatever final status it has, "invalid" included; success here means
// that it was read, and callers must still test the status.
template <class T>
asio::awaitable<Outcome<T>> AcmeClient::State::poll(std::shared_ptr<AcmeAccount> account, std::string url,
                                                    AcmeExpect expect, onesite::Result<T> (*read)(std::string_view),
                                                    Deadline deadline) {
  for (;;) {
    auto fetching = requests.post(account, url, {}, expect, deadline);
    AcmeReply reply = co_await std::move(fetching);
    if (!reply.response) co_return Outcome<T>{std::nullopt, std::move(reply.error), reply.timedOut};
    Outcome<T> object = readBody(*reply.response, url, read);
    if (!object.value || !pendingOrProcessing(object.value->status)) co_return object;
    // Retry-After may hold a date, so the delay is worked out from wall-clock time, while the
    // deadline is measured on the steady clock.
    std::chrono::milliseconds wait = pollDelay(reply.response->header("Retry-After"), clock().wallNow());
    // Gives up before sleeping when the wait would reach the deadline: with 3 s left and a 5 s
    // delay it returns at once. The clock is then still short of the deadline, so timedOut is what
    // keeps authorise from placing another order.
    if (clock().now() + wait >= deadline)
      co_return Outcome<T>{std::nullopt, std::string(errors::kDeadlineExceeded), true};
    co_await clock().sleep(wait);
  }
}

asio::awaitable<Outcome<AcmeOrder>> AcmeClient::State::finalise(std::shared_ptr<AcmeAccount> account,
                                                                AuthorisedOrder authorised,
                                                                std::vector<std::uint8_t> csr, Deadline deadline) {
  using Result = Outcome<AcmeOrder>;
  // Refers into the by-value parameter, which lives in the coroutine frame and so survives each
  // await.
  const std::string& url = authorised.url;
  std::string finalizeUrl = authorised.order.finalize;
  if (finalizeUrl.empty()) co_return Result{std::nullopt, errors::acmeMalformed(url, "the order has no finalize URL")};
  json::object request;
  request["csr"] = base64url(csr);
  auto posting = requests.post(account, finalizeUrl, json::serialize(request), AcmeExpect{200}, deadline);
  AcmeReply reply = co_await std::move(posting);
  if (!reply.response) co_return Result{std::nullopt, std::move(reply.error)};
  Result order = readBody(*reply.response, finalizeUrl, readOrder);
  if (!order.value) co_return order;
  // The reply may still say "processing". The order's own URL is polled, not the finalize URL; an
  // order already "invalid" comes back from the first fetch and is reported below.
  if (order.value->status != "valid") {
    auto polling = poll(account, url, AcmeExpect{200}, readOrder, deadline);
    Result polled = co_await std::move(polling);
    if (!polled.value) co_return polled;
    order.value = std::move(polled.value);
  }
  if (order.value->status != "valid")
    co_return Result{std::nullopt, errors::acmeOrderFailed(url, order.value->status,
                                                           order.value->error ? &*order.value->error : nullptr)};
  if (order.value->certificate.empty())
    co_return Result{std::nullopt, errors::acmeMalformed(url, "the valid order has no certificate URL")};
  co_return Result{std::move(order.value), {}};
}

asio::awaitable<Outcome<DownloadedChain>> AcmeClient::State::download(std::shared_ptr<AcmeAccount> account,
                                                                      std::string url, Deadline deadline) {
  using Result = Outcome<DownloadedChain>;
  // The chain has a body limit of its own. readChain gets the flag as well, so a cut download is
  // refused and not read as a shorter chain.
  auto fetching = requests.post(account, url, {}, AcmeExpect{200}, deadline, kChainBodyLimit);
  AcmeReply reply = co_await std::move(fetching);
  if (!reply.response) co_return Result{std::nullopt, std::move(reply.error)};
  onesite::Result<DownloadedChain> chain = readChain(reply.response->body, reply.response->bodyTooLarge);
  if (!chain) co_return Result{std::nullopt, std::move(chain.error().text)};
  co_return Result{std::move(*chain), {}};
}

// Static, with owned parameters, because it runs detached: self keeps the state alive after the
// issuance and even the client are gone.
asio::awaitable<void> AcmeClient::State::deactivate(std::shared_ptr<State> self, std::shared_ptr<AcmeAccount> account,
                                                    OrderRecord order) {
  Deadline deadline = self->clock().now() + kDeactivationBound;
  json::object deactivation;
  deactivation["resource"] = "authz";
  deactivation["status"] = "deactivated";
  deactivation["delete"] = true;
  const std::string payload = json::serialize(deactivation);
  for (const std::string& url : order.authorizations) {
    // Each authorisation is fetched again because its status may have changed since the order was
    // placed. Those no longer pending are left alone, which lets authorise start this after a
    // success too.
    auto fetching = self->requests.post(account, url, {}, AcmeExpect{200}, deadline);
    AcmeReply reply = co_await std::move(fetching);
    if (!reply.response) continue;
    Outcome<AcmeAuthorization> authorization = readBody(*reply.response, url, readAuthorization);
    if (!authorization.value || authorization.value->status != "pending") continue;
    auto posting = self->requests.post(account, url, payload, AcmeExpect{200}, deadline);
    // The reply is dropped: nobody awaits this coroutine, so a failure has no one to go to.
    co_await std::move(posting);
  }
}

// A failed CSR is reported as CertError::key and the later failures as CertError::issuance, so
// callers can tell the two apart.
asio::awaitable<CertResult> AcmeClient::State::issue(IssueRequest request) {
  const Deadline deadline = request.deadline;
  // Made first, so a key that cannot sign a request ends the issuance before anything is sent.
  std::optional<std::vector<std::uint8_t>> csr = makeCsr(request.host, request.key.get());
  if (!csr) co_return certFailure(CertError::key, errors::kCsrFailed);

  auto registering = registeredClient(deadline);
  Outcome<std::shared_ptr<AcmeAccount>> registered = co_await std::move(registering);
  if (!registered.value) co_return certFailure(CertError::issuance, registered.error);
  std::shared_ptr<AcmeAccount> account = std::move(*registered.value);

  auto authorising = authorise(account, request.host, deadline);
  Outcome<AuthorisedOrder> authorised = co_await std::move(authorising);
  if (!authorised.value) co_return certFailure(CertError::issuance, authorised.error);

  auto finalising = finalise(account, std::move(*authorised.value), std::move(*csr), deadline);
  Outcome<AcmeOrder> order = co_await std::move(finalising);
  if (!order.value) co_return certFailure(CertError::issuance, order.error);

  auto downloading = download(account, order.value->certificate, deadline);
  Outcome<DownloadedChain> chain = co_await std::move(downloading);
  if (!chain.value) co_return certFailure(CertError::issuance, chain.error);

  // The chain is tested against the host, key type and key that were asked for before it becomes a
  // Certificate. The wall clock is passed because validity dates are calendar times.
  boost::system::error_code check =
      checkCertificate(request.host, request.keyType, chain.value->chain, request.key.get(), clock().wallNow());
  if (check) co_return certFailure(CertError::issuance, check.message());

  auto cert = std::make_shared<Certificate>();
  cert->chainDer = std::move(chain.value->der);
  cert->chain = std::move(chain.value->chain);
  // readChain refuses a body without certificates, which front() relies on.
  cert->leaf = cert->chain.front();
  cert->key = request.key;
  cert->keyType = request.keyType;
  co_return CertResult(std::move(cert));
}

AcmeClient::AcmeClient(AcmeSettings settings, std::shared_ptr<HttpTransport> transport, CacheAccess& cache,
                       ChallengeSetup& challenges, asio::any_io_executor blocking, AcmeClock clock)
    : state_(std::make_shared<State>(std::move(settings), std::move(transport), cache, challenges, std::move(blocking),
                                     std::move(clock))) {}

AcmeClient::~AcmeClient() = default;

// The awaitable starts lazily, so state_ is read when the result is first awaited: the client must
// still exist at that point, and may go away afterwards.
asio::awaitable<CertResult> AcmeClient::issueCertificate(IssueRequest request) {
  // The state outlives this client while an issuance still runs.
  std::shared_ptr<State> state = state_;
  auto issuing = state->issue(std::move(request));
  co_return co_await std::move(issuing);
}

}  // namespace onesite::certs

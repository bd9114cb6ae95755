/*
 * Carries one request to the authority through as many tries as the deadline allows. repeat drives
 * the loop: attempt makes a single try and sorts its result into answered, failed or repeat, and
 * the loop then returns or sleeps and tries again. For a POST, attempt takes a nonce from the
 * account's pool, or has freshNonce fetch one, and signs the payload before send hands the
 * blocking transport call to the blocking executor. Nonces that arrive with the responses attempt
 * receives go into the pool, which the requests of one account share.
 */
#include "certs/acme_requests.hpp"

#include <array>

#include "certs/acme_errors.hpp"
#include "certs/acme_problem.hpp"
#include "certs/acme_retry.hpp"
#include "certs/cert_errors.hpp"
#include "certs/signal.hpp"

namespace onesite::certs {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kJoseJson = "application/jose+json";

// Copies the value, because header returns a view into the response, while the Step outlives it.
std::optional<std::string> headerText(const HttpResponse& response, std::string_view name) {
  std::optional<std::string_view> value = response.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

// One try of a request: the response it wanted, a failure that ends the
// request, or a refusal worth repeating.
struct AcmeRequests::Step {
  enum class Kind : std::uint8_t { answered, failed, repeat };
  Kind kind = Kind::failed;
  std::optional<HttpResponse> response;   // answered
  std::string text;                       // failed: the error; repeat: the authority's problem
  std::optional<std::string> retryAfter;  // repeat: the response's Retry-After
  std::string nonce;                      // answered by freshNonce
};

AcmeRequests::AcmeRequests(std::shared_ptr<HttpTransport> transport, asio::any_io_executor blocking, AcmeClock clock)
    : transport_(std::move(transport)), blocking_(std::move(blocking)), clock_(std::move(clock)) {}

asio::awaitable<HttpOutcome> AcmeRequests::send(HttpRequest request, Deadline deadline, std::size_t maxBody) {
  // The work owns the request and a share of the transport and captures nothing of this object, so
  // it does not depend on the coroutine that waits for it.
  auto work = [transport = transport_, request = std::move(request), deadline, maxBody] {
    return transport->send(request, deadline, maxBody);
  };
  auto sending = runBlocking(blocking_, deadline, std::move(work));
  std::optional<HttpOutcome> outcome = co_await std::move(sending);
  // An empty outcome is reported as a passed deadline, in the same form as a transport failure.
  if (!outcome) co_return HttpOutcome{std::nullopt, std::string(errors::kDeadlineExceeded)};
  co_return std::move(*outcome);
}

// Goes out unsigned, since attempt signs only POSTs, so it needs neither a nonce nor an already
// filled directory.
asio::awaitable<AcmeReply> AcmeRequests::getDirectory(std::shared_ptr<AcmeAccount> account, Deadline deadline) {
  HttpRequest request{"GET", account->directoryUrl, {}, {}};
  auto fetching = repeat(std::move(account), std::move(request), AcmeExpect{200}, deadline, kJsonBodyLimit);
  co_return co_await std::move(fetching);
}

asio::awaitable<AcmeReply> AcmeRequests::post(std::shared_ptr<AcmeAccount> account, std::string url,
                                              std::string payload, AcmeExpect expect, Deadline deadline,
                                              std::size_t maxBody) {
  // The body is signed anew for every try, each with a nonce of its own.
  HttpRequest request{"POST", std::move(url), std::string(kJoseJson), std::move(payload)};
  auto posting = repeat(std::move(account), std::move(request), expect, deadline, maxBody);
  co_return co_await std::move(posting);
}

asio::awaitable<AcmeReply> AcmeRequests::repeat(std::shared_ptr<AcmeAccount> account, HttpRequest request,
                                                AcmeExpect expect, Deadline deadline, std::size_t maxBody) {
  std::string lastProblem;
  // Ends with timedOut set and the authority's last problem as the text; the deadline error stands
  // in only when no earlier try left one.
  auto ended = [&] {
    return AcmeReply{std::nullopt, lastProblem.empty() ? std::string(errors::kDeadlineExceeded) : lastProblem, true};
  };
  for (int repetition = 1;; ++repetition) {
    if (clock_.now() >= deadline) co_return ended();
    // The request is passed by copy, so the payload here stays unsigned for the next try while
    // attempt overwrites its own copy with the JWS.
    auto trying = attempt(account, request, expect, deadline, maxBody);
    Step step = co_await std::move(trying);
    if (step.kind == Step::Kind::answered) co_return AcmeReply{std::move(step.response), {}, false};
    if (step.kind == Step::Kind::failed) {
      // A request cut off by the deadline reports what the authority said
      // last, if it said anything.
      if (clock_.now() >= deadline) co_return ended();
      co_return AcmeReply{std::nullopt, std::move(step.text), false};
    }
    lastProblem = std::move(step.text);
    std::optional<std::string_view> retryAfterValue;
    if (step.retryAfter) retryAfterValue = *step.retryAfter;
    std::chrono::milliseconds wait = repeatDelay(repetition, retryAfterValue, clock_.wallNow(), randomSpread());
    // A wait that outlasts the time bound would end in its error anyway.
    if (clock_.now() + wait >= deadline) co_return ended();
    co_await clock_.sleep(wait);
  }
}

asio::awaitable<AcmeRequests::Step> AcmeRequests::attempt(std::shared_ptr<AcmeAccount> account, HttpRequest request,
                                                          AcmeExpect expect, Deadline deadline,
                                                          std::size_t maxBody) {
  const bool post = request.method == "POST";
  if (post) {
    std::optional<std::string> nonce = account->nonces.take();
    if (!nonce) {
      auto fetching = freshNonce(account, request.url, deadline);
      Step fetched = co_await std::move(fetching);
      // A failed or repeat step from the nonce fetch is passed on as the result of this try, so
      // the loop in repeat applies the same rules to it.
      if (fetched.kind != Step::Kind::answered) co_return fetched;
      nonce = std::move(fetched.nonce);
    }
    std::optional<std::string> jws = signJws(account->key, account->url, *nonce, request.url, request.body);
    if (!jws) co_return Step{Step::Kind::failed, std::nullopt, std::string(errors::kRequestUnsigned), {}, {}};
    request.body = std::move(*jws);
  }
  // Kept for the error text, because request is moved from below.
  std::string method = request.method;
  std::string url = request.url;
  auto sending = send(std::move(request), deadline, maxBody);
  HttpOutcome outcome = co_await std::move(sending);
  if (!outcome.response) {
    std::string error = outcome.error.empty() ? "no response" : outcome.error;
    co_return Step{Step::Kind::failed, std::nullopt, errors::acmeTransport(method, url, error), {}, {}};
  }
  HttpResponse& response = *outcome.response;
  // Done before the status is looked at, so that a refusal such as a 503 can refill the pool too.
  if (std::optional<std::string_view> nonce = response.header("Replay-Nonce")) account->nonces.add(*nonce);
  if (expect.has(response.status)) co_return Step{Step::Kind::answered, std::move(response), {}, {}, {}};

  AcmeProblem problem = readProblem(response.status, response.body);
  std::string text = errors::acmeProblem(problem);
  if (post && isBadNonce(problem)) {
    // The pool may hold more nonces the authority no longer takes.
    account->nonces.clear();
    co_return Step{Step::Kind::repeat, std::nullopt, std::move(text), headerText(response, "Retry-After"), {}};
  }
  // A 403 that gets here ends the request, while 429, 503 and a 2xx or 3xx that expect does not
  // list fall through to be repeated.
  if (response.status >= 400 && response.status <= 499 && response.status != 429)
    co_return Step{Step::Kind::failed, std::nullopt, std::move(text), {}, {}};
  co_return Step{Step::Kind::repeat, std::nullopt, std::move(text), headerText(response, "Retry-After"), {}};
}

asio::awaitable<AcmeRequests::Step> AcmeRequests::freshNonce(std::shared_ptr<AcmeAccount> account,
                                                             std::string requestUrl, Deadline deadline) {
  // Without a newNonce resource, any response of the authority may carry one.
  std::array<std::string, 2> sources{account->directory.newNonce, {}};
  // With a newNonce URL the second slot stays empty and the loop runs once; otherwise the
  // directory is asked first and the request's own URL second.
  if (sources[0].empty()) sources = {account->directoryUrl, requestUrl};
  for (std::size_t i = 0; i < sources.size() && !sources[i].empty(); ++i) {
    // A source that is not the last fails silently and the next one is tried; only the last one's
    // trouble is reported.
    const bool last = i + 1 == sources.size() || sources[i + 1].empty();
    std::string url = sources[i];
    auto sending = send(HttpRequest{"HEAD", url, {}, {}}, deadline, kJsonBodyLimit);
    HttpOutcome outcome = co_await std::move(sending);
    if (!outcome.response) {
      if (!last) continue;
      std::string error = outcome.error.empty() ? "no response" : outcome.error;
      co_return Step{Step::Kind::failed, std::nullopt, errors::acmeTransport("HEAD", url, error), {}, {}};
    }
    const HttpResponse& response = *outcome.response;
    std::optional<std::string_view> nonce = response.header("Replay-Nonce");
    if (nonce && !nonce->empty()) co_return Step{Step::Kind::answered, std::nullopt, {}, {}, std::string(*nonce)};
    if (!last) continue;
    // A success without the header ends the request, while an error status below is judged by the
    // same 4xx rule as in attempt.
    if (response.status <= 299)
      co_return Step{Step::Kind::failed, std::nullopt, errors::acmeMalformed(url, "no Replay-Nonce header"), {}, {}};
    std::string text = errors::acmeProblem(readProblem(response.status, response.body));
    Step::Kind kind = response.status >= 400 && response.status <= 499 && response.status != 429
                          ? Step::Kind::failed
                          : Step::Kind::repeat;
    co_return Step{kind, std::nullopt, std::move(text), headerText(response, "Retry-After"), {}};
  }
  // Reached only when the first address is empty, since the last source always returns from the
  // loop.
  co_return Step{Step::Kind::failed, std::nullopt, errors::acmeMalformed(requestUrl, "no nonce source"), {}, {}};
}

}  // namespace onesite::certs

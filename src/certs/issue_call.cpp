/*
 * Runs an issuer as a detached coroutine and waits for its result no longer than the request's
 * deadline. The two sides meet in a shared Signal, so a caller that times out can leave while
 * runIssuer carries on. A result that arrives in time is checked and completed with the requested
 * key.
 */
#include "certs/issue_call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "certs/cert_checks.hpp"
#include "certs/cert_errors.hpp"
#include "certs/signal.hpp"

namespace onesite::certs {

namespace {

namespace asio = boost::asio;

Failure failed(std::string_view text) { return certFailure(CertError::issuance, text); }

// Parameters are taken by value because this coroutine can outlive callIssuer. The finished
// callback runs after success and failure alike, even when the waiter has gone.
asio::awaitable<void> runIssuer(Issuer issuer, IssueRequest request, std::shared_ptr<Signal<CertResult>> done,
                                std::function<void()> finished) {
  CertResult result;
  // An exception leaving a detached coroutine would be lost, and the waiter would sit until its
  // deadline.
  try {
    asio::awaitable<CertResult> issued = issuer(std::move(request));
    result = co_await std::move(issued);
  } catch (const std::exception& e) {
    result = failed(std::string("certificate: issuance failed: ") + e.what());
  } catch (...) {
    result = failed("certificate: issuance failed");
  }
  done->fire(std::move(result));
  if (finished) finished();
}

}  // namespace

asio::awaitable<CertResult> callIssuer(const Issuer& issuer, IssueRequest request, std::function<void()> finished) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Signal<CertResult>>(executor);
  Deadline deadline = request.deadline;
  // Copied now because the request is moved away below.
  std::shared_ptr<EVP_PKEY> key = request.key;
  KeyType type = request.keyType;
  asio::co_spawn(executor, runIssuer(issuer, std::move(request), done, std::move(finished)), asio::detached);
  std::optional<CertResult> outcome = co_await done->wait(deadline);
  if (!outcome) co_return certFailure(CertError::deadline, errors::kDeadlineExceeded);
  if (!*outcome) co_return std::move(outcome->error());
  if (!**outcome) co_return certFailure(CertError::missing, errors::kCertificateMissing);

  // Works on a copy, so the issuer's own certificate object stays unchanged.
  auto cert = std::make_shared<Certificate>(***outcome);
  if (cert->chain.empty()) {
    if (std::optional<std::vector<std::shared_ptr<X509>>> parsed = parseDerChain(cert->chainDer))
      cert->chain = std::move(*parsed);
  }
  if (cert->chain.empty()) co_return certFailure(CertError::missing, describe(CheckFailure::noCertificate));
  cert->leaf = cert->chain.front();
  cert->key = std::move(key);
  cert->keyType = type;
  co_return CertResult(std::move(cert));
}

}  // namespace onesite::certs

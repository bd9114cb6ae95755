#include "certs/challenge_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>

#include "certs/cert_errors.hpp"
#include "certs/challenges.hpp"
#include "certs/signal.hpp"

namespace onesite::certs {

namespace {

namespace asio = boost::asio;

// How long one challenge request may take, cache read included.
constexpr auto kRequestBound = std::chrono::seconds(60);

HttpAnswer timedOut() { return certFailure(CertError::deadline, errors::kDeadlineExceeded); }

// The host a request names on this port. "name:80" is the same origin as
// "name" (80 is http's default port), and validation clients send it that
// way: pebble writes the port it dialled into every Host header. Any other
// port, capitals or a trailing dot keep the host a different name.
std::string_view hostOnThisPort(std::string_view host) {
  constexpr std::string_view kDefaultPort = ":80";
  if (host.ends_with(kDefaultPort)) host.remove_suffix(kDefaultPort.size());
  return host;
}

asio::awaitable<void> answerInto(ChallengeStore& store, std::string path, Deadline deadline,
                                 std::shared_ptr<Signal<HttpAnswer>> done) {
  auto answering = store.httpAnswer(std::move(path), deadline);
  done->fire(co_await std::move(answering));
}

class ChallengeRouter final : public http::Handler {
 public:
  ChallengeRouter(CertManager& manager, http::Handler& fallback) : manager_(manager), fallback_(fallback) {}

  // Not a coroutine: a request for the site is handed on as the site's own
  // awaitable, without a frame of the router's.
  http::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    // Byte for byte: a path that differs only by case is the site's.
    if (!r.path.starts_with(kChallengePathPrefix)) return fallback_.serve(w, r);
    return serveChallenge(w, r);
  }

 private:
  http::awaitable<void> serveChallenge(http::ResponseWriter& w, http::Request& r) {
    Deadline deadline = std::chrono::steady_clock::now() + kRequestBound;
    // The host as received: capitals or another port make it a different
    // name.
    const std::vector<std::string>& allowed = manager_.allowedNames();
    if (std::find(allowed.begin(), allowed.end(), hostOnThisPort(r.host)) == allowed.end()) {
      std::string message = errors::notAllowed(r.host);
      co_await http::writePlainError(w, 403, message);
      co_return;
    }
    HttpAnswer answer = co_await lookup(r, deadline);
    if (!answer) {
      co_await http::writePlainError(w, 404, answer.error().text);
      co_return;
    }
    // No fields of its own: the layer's content detection names the type.
    w.writeHeader(200);
    co_await w.write(*answer);
  }

  // The store's answer, or the end of the bound: the deadline, or the
  // request's cancellation, whichever comes first. The lookup runs in a task
  // of its own so that waiting for it can stop early; it ends by the
  // deadline at the latest.
  asio::awaitable<HttpAnswer> lookup(http::Request& r, Deadline deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<Signal<HttpAnswer>>(executor);
    bool watching = r.cancelled.is_connected();
    if (watching) r.cancelled.assign([done](asio::cancellation_type) { done->fire(timedOut()); });
    asio::co_spawn(executor, answerInto(manager_.challenges(), std::string(r.path), deadline, done), asio::detached);
    std::optional<HttpAnswer> answer = co_await done->wait(deadline);
    if (watching) r.cancelled.clear();
    co_return answer ? std::move(*answer) : timedOut();
  }

  CertManager& manager_;
  http::Handler& fallback_;
};

}  // namespace

std::unique_ptr<http::Handler> challengeRouter(CertManager& manager, http::Handler& fallback) {
  manager.challenges().enableHttp01();
  return std::make_unique<ChallengeRouter>(manager, fallback);
}

}  // namespace onesite::certs

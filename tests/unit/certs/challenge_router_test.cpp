/*
 * Drives the handler from challengeRouter with a real CertManager over a temporary cache directory
 * and a recording site handler, and checks which of the two answers a request and with what.
 * Requests run as coroutines on the test's own io_context, while the manager's workers do the
 * cache reads and the cleanup. Status 299 marks an answer of the recording handler, so the status
 * alone tells who replied. Each test builds the router itself, and a challenge has to be prepared
 * before the request that should find it.
 */
#include "certs/challenge_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "certs/cert_errors.hpp"
#include "certs/challenges.hpp"
#include "support/result_text.hpp"
#include "unit/certs/temp_dir.hpp"
#include "unit/site/fake_response.hpp"

namespace onesite::certs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using site::testing::FakeResponse;
using site::testing::TestRequest;

constexpr std::string_view kToken = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";
constexpr std::string_view kKeyAuth =
    "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0.9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI";

// Stands in for mainHandler: remembers the request it was handed.
class Fallback final : public http::Handler {
 public:
  // Keeps the address of the request to prove identity, and copies of its strings so that they can
  // be compared later. It never suspends, but the co_return makes it the coroutine that the
  // interface asks for.
  http::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    ++calls;
    seen = &r;
    method = r.method;
    host = r.host;
    path = r.path;
    w.writeHeader(299);
    co_return;
  }
  int calls = 0;
  const http::Request* seen = nullptr;
  std::string method, host, path;
};

// The order of the fields matters on destruction, which runs backwards: the router goes before the
// fallback and the manager it was built from, and the manager goes before the directory it caches
// in.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    manager = std::make_unique<CertManager>(Settings{{"example.com", "www.example.com"}, tmp.path()});
  }

  // Makes kToken a pending http-01 challenge for example.com and keeps its cleanup for the test to
  // call. The first dereference of out opens the optional, the second takes the function out of
  // the result. An ASSERT that fails here returns from this helper, not from the test that called
  // it.
  void prepare() {
    std::optional<PreparedChallenge> out;
    asio::co_spawn(ctx,
                   manager->challenges().prepareChallenge(Challenge{"http-01", std::string(kToken)},
                                                          std::string(kKeyAuth), "example.com",
                                                          std::chrono::steady_clock::now() + 1h),
                   [&](std::exception_ptr, PreparedChallenge p) { out = std::move(p); });
    // A context that has run out of work stays stopped, so without restart() a second run() on it
    // would return at once.
    ctx.restart();
    ctx.run();
    ASSERT_TRUE(out && valueOr(*out));
    cleanup = std::move(**out);
  }

  // Returns when the context has no work left, so the response can be read straight afterwards. An
  // exception out of the handler counts as a test failure.
  void serve(FakeResponse& w, http::Request& r) {
    asio::co_spawn(ctx, router->serve(w, r), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    ctx.restart();
    ctx.run();
  }

  asio::io_context ctx;
  testing::TempDir tmp;
  std::unique_ptr<CertManager> manager;
  Fallback fallback;
  std::unique_ptr<http::Handler> router;
  std::function<void()> cleanup;
};

TEST_F(RouterTest, BuildingTheRouterEnablesHttp01) {
  EXPECT_FALSE(manager->challenges().http01Enabled());
  router = challengeRouter(*manager, fallback);
  EXPECT_TRUE(manager->challenges().http01Enabled());
}

// One row of the routing table. The label becomes the end of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct RouteCase {
  std::string label;
  std::string method;
  std::string path;
  std::string host;
  int status;         // 299: the fallback answered
  std::string body;   // for the router's own answers
};

class RouteTest : public RouterTest, public ::testing::WithParamInterface<RouteCase> {};

const std::string kPath = "/.well-known/acme-challenge/" + std::string(kToken);
const std::string kMissBody = std::string(errors::kChallengeCacheMiss) + "\n";

// Every row runs with the same challenge pending, so the rows differ just in method, path and
// host. The rows with 299 return early because the checks below them are for the router's own
// answers.
TEST_P(RouteTest, AnswersChallengePathsAndPassesTheRestOn) {
  const RouteCase& c = GetParam();
  prepare();
  router = challengeRouter(*manager, fallback);
  TestRequest req(c.method, c.path, "", c.host);
  FakeResponse w;
  serve(w, req.r);

  EXPECT_EQ(w.status, c.status);
  if (c.status == 299) {
    // Unchanged: the very request object, with its method, host and path.
    EXPECT_EQ(fallback.calls, 1);
    // Comparing addresses shows that the handler got the caller's request object and not an equal
    // copy.
    EXPECT_EQ(fallback.seen, &req.r);
    EXPECT_EQ(fallback.method, c.method);
    EXPECT_EQ(fallback.host, c.host);
    EXPECT_EQ(fallback.path, c.path);
    return;
  }
  EXPECT_EQ(fallback.calls, 0);
  EXPECT_EQ(w.body, c.body);
  if (c.status == 200) {
    EXPECT_EQ(site::testing::fieldNames(w.sent), "") << "the layer adds the fields";
  } else {
    EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent.get("X-Content-Type-Options"), "nosniff");
  }
}

// The refusal repeats the host as the request gave it, port included: "example.com:8080" is named
// with its ":8080".
std::string refusal(std::string_view host) { return errors::notAllowed(host) + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Table, RouteTest,
    ::testing::Values(
        RouteCase{"pending_token", "GET", kPath, "example.com", 200, std::string(kKeyAuth)},
        RouteCase{"pending_token_www", "GET", kPath, "www.example.com", 200, std::string(kKeyAuth)},
        RouteCase{"head", "HEAD", kPath, "example.com", 200, std::string(kKeyAuth)},
        RouteCase{"post", "POST", kPath, "example.com", 200, std::string(kKeyAuth)},
        RouteCase{"unknown_token", "GET", "/.well-known/acme-challenge/nope", "example.com", 404, kMissBody},
        RouteCase{"bare_prefix", "GET", "/.well-known/acme-challenge/", "example.com", 404, kMissBody},
        // Port 80 is the port the request came to: the same origin.
        RouteCase{"host_with_default_port", "GET", kPath, "www.example.com:80", 200, std::string(kKeyAuth)},
        RouteCase{"host_with_port", "GET", kPath, "example.com:8080", 403, refusal("example.com:8080")},
        RouteCase{"host_with_empty_port", "GET", kPath, "example.com:", 403, refusal("example.com:")},
        RouteCase{"default_port_twice", "GET", kPath, "example.com:80:80", 403, refusal("example.com:80:80")},
        RouteCase{"default_port_alone", "GET", kPath, ":80", 403, refusal(":80")},
        RouteCase{"host_in_capitals", "GET", kPath, "EXAMPLE.COM", 403, refusal("EXAMPLE.COM")},
        RouteCase{"localhost", "GET", kPath, "localhost", 403, refusal("localhost")},
        RouteCase{"empty_host", "GET", kPath, "", 403, refusal("")},
        RouteCase{"host_with_dot", "GET", kPath, "example.com.", 403, refusal("example.com.")},
        // Not challenge paths: the site answers, whatever the host.
        RouteCase{"no_trailing_slash", "GET", "/.well-known/acme-challenge", "example.com", 299, ""},
        RouteCase{"capital_letters", "GET", "/.well-known/ACME-challenge/" + std::string(kToken), "example.com", 299,
                  ""},
        RouteCase{"site_path", "GET", "/index.html", "localhost", 299, ""},
        RouteCase{"site_path_other_host", "DELETE", "/x", "other.example:8080", 299, ""},
        RouteCase{"prefix_later_in_path", "GET", "/a/.well-known/acme-challenge/" + std::string(kToken),
                  "example.com", 299, ""}),
    [](const auto& info) { return info.param.label; });

TEST_F(RouterTest, AnswersFromTheCacheAndNoLongerAfterTheCleanup) {
  router = challengeRouter(*manager, fallback);
  // The entry is written behind the manager's back, so no challenge in memory knows this token and
  // the answer has to come from the file.
  testing::writeFile(tmp / "cached-token+http-01", "cached-token.thumbprint");
  {
    TestRequest req("GET", "/.well-known/acme-challenge/cached-token", "", "www.example.com");
    FakeResponse w;
    serve(w, req.r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "cached-token.thumbprint");
  }

  prepare();
  cleanup();
  // The cleanup runs on the manager's workers; the answer goes with it.
  for (int i = 0; i < 1000 && std::filesystem::exists(tmp / (std::string(kToken) + "+http-01")); ++i)
    std::this_thread::sleep_for(10ms);
  // With the file gone, an answer still held in memory would show up here as a 200.
  TestRequest req("GET", kPath, "", "example.com");
  FakeResponse w;
  serve(w, req.r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, kMissBody);
}

TEST_F(RouterTest, AFailedCacheReadIsA404WithItsError) {
  router = challengeRouter(*manager, fallback);
  // A directory in the entry's place makes the read fail with something other than "not found", so
  // the body carries the read error instead of the cache miss text.
  std::filesystem::create_directory(tmp / "dir+http-01");
  TestRequest req("GET", "/.well-known/acme-challenge/dir", "", "example.com");
  FakeResponse w;
  serve(w, req.r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "certificate cache: read " + (tmp / "dir+http-01") + ": Is a directory\n");
}

TEST_F(RouterTest, ACancelledRequestEndsTheLookup) {
  router = challengeRouter(*manager, fallback);
  // Both of the manager's workers busy: the cache read waits its turn.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each task has its own copy of the shared future, so one set_value() lets both workers go.
  for (int i = 0; i < 2; ++i) asio::post(manager->workers(), [released] { released.wait(); });

  TestRequest req("GET", "/.well-known/acme-challenge/stuck", "", "example.com");
  asio::cancellation_signal cancel;
  req.r.cancelled = cancel.slot();
  FakeResponse w;
  bool done = false;
  asio::co_spawn(ctx, router->serve(w, req.r), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  ctx.restart();
  // Time passes here with the request still open, which shows that it is really waiting before the
  // cancellation arrives.
  ctx.run_for(50ms);
  EXPECT_FALSE(done);
  cancel.emit(asio::cancellation_type::terminal);
  // No restart() is needed: the run before ended on its time limit with work left, so the context
  // is not stopped.
  ctx.run_for(200ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, std::string(errors::kDeadlineExceeded) + "\n");
  EXPECT_FALSE(req.r.cancelled.has_handler()) << "the router takes its handler back";

  // The lookup left behind finishes once the workers are free.
  release.set_value();
  ctx.restart();
  ctx.run();
}

}  // namespace
}  // namespace onesite::certs

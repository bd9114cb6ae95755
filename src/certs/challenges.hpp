#pragma once
// The answers to the certificate authority's domain-validation checks while
// an issuance needs them: http-01 key authorisations served on port 80 and
// tls-alpn-01 challenge certificates served to validation probes on port 443.
// Any number of readers at once; every change, with its cache copy, runs
// alone and keeps readers out until its disk work is done.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "certs/cache_access.hpp"
#include "certs/cert_manager.hpp"

namespace onesite::certs {

inline constexpr std::string_view kChallengePathPrefix = "/.well-known/acme-challenge/";

// One challenge of an authorisation, as the authority described it.
struct Challenge {
  std::string type;   // "http-01", "tls-alpn-01", ...
  std::string token;  // exactly as the authority sent it
};

// A challenge made answerable: its cleanup, which starts a task of its own
// that takes the answer down again (memory and cache copy, no time bound,
// errors ignored) and returns at once; or why it could not be prepared.
using PreparedChallenge = Result<std::function<void()>>;

// What port 80 finds for a challenge path: the key authorisation, or the
// failure, CertError::missing with the cache-miss message when there is none.
using HttpAnswer = Result<std::string>;

// What the ACME client needs of challenge answering; ChallengeStore is the
// one implementation, tests give their own.
class ChallengeSetup {
 public:
  virtual bool http01Enabled() const = 0;
  virtual boost::asio::awaitable<PreparedChallenge> prepareChallenge(Challenge challenge,
                                                                     std::string keyAuthorization,
                                                                     std::string host, Deadline deadline) = 0;

 protected:
  ~ChallengeSetup() = default;
};

class ChallengeStore final : public ChallengeSetup {
 public:
  // `tasks` runs the cleanup tasks; the wall clock judges a cached challenge
  // certificate's validity.
  ChallengeStore(CacheAccess& cache, boost::asio::any_io_executor tasks,
                 std::function<std::chrono::system_clock::time_point()> wallClock);
  ~ChallengeStore();
  ChallengeStore(const ChallengeStore&) = delete;
  ChallengeStore& operator=(const ChallengeStore&) = delete;

  // The http-01 flag: false until challengeRouter is built, then true for good.
  void enableHttp01();
  bool http01Enabled() const override;

  // Makes one challenge answerable for `host`: "http-01" stores the key
  // authorisation under its challenge path, "tls-alpn-01" builds and stores
  // the challenge certificate for the host (replacing an earlier one). The
  // cache copy is written within the deadline; a failed write is ignored.
  boost::asio::awaitable<PreparedChallenge> prepareChallenge(Challenge challenge, std::string keyAuthorization,
                                                             std::string host, Deadline deadline) override;

  // Port 80: the key authorisation for a challenge path (the request's
  // decoded path, which starts with kChallengePathPrefix): memory first, then
  // the cache entry of the token named by the path's last segment.
  boost::asio::awaitable<HttpAnswer> httpAnswer(std::string path, Deadline deadline);

  // Port 443: the challenge certificate for a validation probe of the
  // converted server name: memory first, then the cache entry if it passes
  // the certificate checks (without the key-type test); otherwise the error
  // that there is no challenge certificate for the name.
  boost::asio::awaitable<CertResult> probeAnswer(std::string host, Deadline deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with cleanup tasks that may outlive a call
};

}  // namespace onesite::certs

/*
 * Plays both ends of a certificate issuance in memory. send() records a request, checks a POST's
 * signature, then answers from the script, with an error, or through route(), which walks an order
 * from pending to valid. The client publishes a key authorisation in FakeChallenges, and settle()
 * reads it back by token when it judges the challenge. Time plays no part: polls alone move a
 * validation or an issued order forward. Protocol mistakes are collected rather than thrown, so a
 * test has to look at violations() itself.
 */
#pragma once
// A scripted ACME authority behind the HttpTransport interface, with the
// challenge store and cache it meets. It plays a well-behaved authority by
// default, checks every JWS it receives (signature, nonce, URL, kid or jwk),
// and answers what a test scripts for a URL before anything else.
#include <openssl/sha.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "certs/acme_transport.hpp"
#include "certs/base64url.hpp"
#include "certs/cache_access.hpp"
#include "certs/challenges.hpp"
#include "certs/jws.hpp"
#include "unit/certs/cert_factory.hpp"
#include "unit/certs/jose_keys.hpp"

namespace onesite::certs::testing {

namespace json = boost::json;

inline const std::string kCa = "https://ca.test";
inline std::string caUrl(std::string_view path) { return kCa + std::string(path); }

inline HttpResponse reply(int status, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// The type is given without its prefix: "malformed" becomes
// "urn:ietf:params:acme:error:malformed". The content type is added after the caller's headers, so
// those can carry Location or Retry-After as well.
inline HttpResponse problemReply(int status, std::string_view type, std::string_view detail,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  json::object problem;
  problem["type"] = "urn:ietf:params:acme:error:" + std::string(type);
  problem["detail"] = detail;
  problem["status"] = status;
  headers.emplace_back("Content-Type", "application/problem+json");
  return reply(status, json::serialize(problem), std::move(headers));
}

// The thumbprint of a P-256 JWK, written out by hand.
inline std::string p256Thumbprint(std::string_view x, std::string_view y) {
  // The members must stand in this order, sorted by name and without spaces, because the digest
  // covers these exact bytes. x and y go in as the base64url text of the JWK, not as decoded
  // coordinates.
  std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + std::string(x) + R"(","y":")" + std::string(y) + "\"}";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  return base64url(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Challenge answering as the client sees it.
class FakeChallenges final : public ChallengeSetup {
 public:
  struct Prepared {
    Challenge challenge;
    std::string keyAuthorization;
    std::string host;
  };

  bool http01Enabled() const override { return http01; }

  // The attempt is recorded before the failure check, so tests see failed preparations too. A
  // failing type publishes no token and hands back no cleanup. Nothing is awaited in the body, so
  // the lock is never held across a suspension.
  boost::asio::awaitable<PreparedChallenge> prepareChallenge(Challenge challenge, std::string keyAuthorization,
                                                             std::string host, Deadline) override {
    std::lock_guard lock(mutex);
    prepared.push_back({challenge, keyAuthorization, host});
    if (failing.contains(challenge.type)) co_return certFailure(CertError::challenge, "challenge: cannot prepare");
    live[challenge.token] = keyAuthorization;
    // The cleanup captures this object by pointer and the token by value, so the store must
    // outlive it. It takes the mutex itself and must not be run by a thread that already holds it.
    co_return PreparedChallenge([this, token = challenge.token] {
      std::lock_guard lock(mutex);
      ++cleanups;
      live.erase(token);
    });
  }

  // Gives nullopt both for a token that was never published and for one already cleaned up.
  std::optional<std::string> answer(const std::string& token) {
    std::lock_guard lock(mutex);
    auto it = live.find(token);
    return it == live.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  bool http01 = true;
  std::set<std::string> failing;  // types whose preparation fails
  std::mutex mutex;
  std::vector<Prepared> prepared;
  std::map<std::string, std::string> live;  // token -> key authorisation
  int cleanups = 0;
};

class FakeCache final : public CacheAccess {
 public:
  // A missing entry is a successful read holding nullopt, while readError makes the read itself
  // fail. Both count in reads.
  boost::asio::awaitable<CacheRead> readCache(std::string name, Deadline) override {
    std::lock_guard lock(mutex);
    ++reads;
    if (!readError.empty()) co_return certFailure(CertError::cache, readError);
    auto it = entries.find(name);
    if (it == entries.end()) co_return CacheRead(std::nullopt);
    co_return CacheRead(std::optional<std::string>(it->second));
  }
  // The attempt is counted before the error check, and a failed write leaves an earlier entry
  // under that name as it was.
  boost::asio::awaitable<Result<>> writeCache(std::string name, std::string bytes, Deadline) override {
    std::lock_guard lock(mutex);
    ++writes;
    if (!writeError.empty()) co_return certFailure(CertError::cache, writeError);
    entries[name] = std::move(bytes);
    co_return Result<>();
  }
  // Succeeds for an absent name as well. It is not counted, and neither error string affects it.
  boost::asio::awaitable<Result<>> deleteCache(std::string name, Deadline) override {
    std::lock_guard lock(mutex);
    entries.erase(name);
    co_return Result<>();
  }

  std::mutex mutex;
  std::map<std::string, std::string> entries;
  // While non-empty, these fail every read or write; they are not used up by a call, unlike the
  // scripted replies of FakeAuthority.
  std::string readError, writeError;
  int reads = 0, writes = 0;
};

class FakeAuthority final : public HttpTransport {
 public:
  // One request as the authority received it.
  struct Seen {
    std::string method, url;
    std::size_t maxBody = 0;
    // This and the payload are filled once the JWS has been decoded, so they stay empty for an
    // undecodable POST.
    json::object header;  // POST: the JWS protected header
    std::string payload;  // POST: the decoded payload
    // Set when send() adds a nonce of its own; stays empty if a scripted reply brings one or none
    // is sent.
    std::string replyNonce;
  };

  // Keeps a reference, so the challenge store must outlive the authority.
  explicit FakeAuthority(FakeChallenges& challenges) : challenges_(challenges) {}

  // Knobs of the default behaviour.
  bool termsOfService = true;
  bool newNonceResource = true;
  bool nonceHeaders = true;
  // 409 yields a conflict problem that still carries the account's Location. Other values are sent
  // as they are, with the normal account body.
  int accountStatus = 201;
  // New orders get an authorisation that is already valid, so they report "ready" without a
  // challenge being answered.
  bool ordersStartReady = false;
  // The order here is the order in the authorisation. Tokens use the part before the first hyphen,
  // so types sharing that part would share a token.
  std::vector<std::string> offered{"http-01", "tls-alpn-01", "dns-01"};
  std::set<std::string> validating{"tls-alpn-01"};  // types whose validation succeeds
  int processingPolls = 1;                          // polls that find an answered challenge still pending
  // The chain handed out for an order: by default a leaf for the request's
  // key and host, then an intermediate.
  std::function<std::string(EVP_PKEY* requestKey, const std::string& host)> chainPem = [](EVP_PKEY* key,
                                                                                         const std::string& host) {
    // The leaf comes first, as a PEM chain expects. The same key is passed as the leaf's issuer
    // and as the second certificate's own key, which links the two.
    EVP_PKEY* issuer = testKey(KeyType::ecdsaP256, 9).get();
    return certPem(makeCert(key, forNames({host}), issuer).get()) + certPem(makeCert(issuer, forNames({})).get());
  };

  // "METHOD URL" -> what to answer before the default behaviour; an outcome
  // without response is a transport failure.
  std::map<std::string, std::deque<HttpOutcome>> scripted;
  // Replies for one method and full URL queue up and are used once each, in order; after the last
  // one the default behaviour returns. No lock is taken here although send() changes the same map,
  // so script while no request is running.
  void script(std::string_view method, const std::string& url, HttpResponse response, int times = 1) {
    for (int i = 0; i < times; ++i) scripted[std::string(method) + " " + url].push_back(HttpOutcome{response, {}});
  }
  // The request is still recorded and its JWS still checked, so a scripted failure spends the
  // client's nonce.
  void scriptFailure(std::string_view method, const std::string& url, std::string error) {
    scripted[std::string(method) + " " + url].push_back(HttpOutcome{std::nullopt, std::move(error)});
  }

  // Returns a copy, so the caller can walk it while further requests arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }
  std::vector<std::string> requestLines() {
    std::vector<std::string> lines;
    for (const Seen& s : seen()) lines.push_back(s.method + " " + s.url.substr(kCa.size()));
    return lines;
  }
  std::size_t count(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const Seen& s : seen()) n += s.method == method && s.url == caUrl(path);
    return n;
  }

  HttpOutcome send(const HttpRequest& request, Deadline, std::size_t maxBody) override {
    std::lock_guard lock(mutex_);
    Seen seen{request.method, request.url, maxBody, {}, {}, {}};
    // Checked before the script is consulted, so violations are noted and the nonce is spent even
    // when a scripted reply hides the result.
    bool signedOk = request.method != "POST" || checkJws(request, seen);
    HttpOutcome outcome;
    auto it = scripted.find(request.method + " " + request.url);
    if (it != scripted.end() && !it->second.empty()) {
      outcome = std::move(it->second.front());
      it->second.pop_front();
    } else if (!signedOk) {
      outcome.response = problemReply(400, "malformed", "the JWS does not check out");
    } else {
      outcome.response = route(request, seen);
    }
    if (outcome.response) {
      HttpResponse& response = *outcome.response;
      // Like the authorities in service, no nonce with the directory.
      if (nonceHeaders && request.method != "GET" && !response.header("Replay-Nonce")) {
        // Error replies get a fresh nonce too, so a client can retry with it. A nonce written into
        // a scripted reply is kept but not entered in nonces_, so using it counts as unknown.
        seen.replyNonce = newNonce();
        response.headers.emplace_back("Replay-Nonce", seen.replyNonce);
      }
      // Mimics a transport with a size cap: with maxBody 100, a body of 100 bytes passes untouched
      // and one of 101 is cut to 100 and flagged.
      if (response.body.size() > maxBody) {
        response.body.resize(maxBody);
        response.bodyTooLarge = true;
      }
    }
    // Stored last because replyNonce is known only now. Transport failures are recorded too.
    seen_.push_back(std::move(seen));
    return outcome;
  }

 private:
  struct Authz {
    std::string host;
    std::string status = "pending";
    std::string tried;  // the challenge type the client answered
    bool processing = false;  // the challenge is being validated; the authorisation stays pending
    int pollsLeft = 0;
    std::string error;
  };
  // Holds no status of its own; orderStatus() derives it from these flags and the authorisation
  // with the same id.
  struct Order {
    std::string host;
    bool finalised = false;
    bool certificateReady = false;
    std::string chain;
  };

  std::string newNonce() {
    std::string nonce = "nonce-" + std::to_string(++nonceCount_);
    nonces_.insert(nonce);
    return nonce;
  }

  // Takes no lock because its callers run inside send(), which already holds the non-recursive
  // mutex_.
  void violation(std::string what) { violations_.push_back(std::move(what)); }

  // Mistakes come in two grades. A wrong content type, header, nonce, URL or kid is only noted,
  // and the request is still answered normally. A broken structure, an unusable jwk or a bad
  // signature returns false, which send() turns into a 400 unless a reply is scripted.
  bool checkJws(const HttpRequest& request, Seen& seen) {
    const std::string where = " in POST " + request.url;
    if (request.contentType != "application/jose+json") violation("content type" + where);
    boost::system::error_code ec;
    json::value body = json::parse(request.body, ec);
    const json::object* jws = ec ? nullptr : body.if_object();
    if (jws == nullptr || jws->size() != 3 || !jws->contains("protected") || !jws->contains("payload") ||
        !jws->contains("signature")) {
      violation("not a flattened JWS" + where);
      return false;
    }
    std::string protectedPart(jws->at("protected").as_string());
    std::string payloadPart(jws->at("payload").as_string());
    std::optional<std::string> headerText = base64urlDecode(protectedPart);
    std::optional<std::string> payload = base64urlDecode(payloadPart);
    std::optional<std::string> signature = base64urlDecode(std::string(jws->at("signature").as_string()));
    json::value header = headerText ? json::parse(*headerText, ec) : json::value();
    if (!payload || !signature || !header.is_object()) {
      violation("undecodable JWS" + where);
      return false;
    }
    seen.header = header.as_object();
    seen.payload = *payload;
    const json::object& h = seen.header;
    // Four members exactly: alg, nonce, url, and either jwk or kid. An extra one is a violation.
    if (h.size() != 4 || h.if_contains("alg") == nullptr || h.at("alg") != "ES256") violation("header" + where);
    const json::string* nonce = h.if_contains("nonce") ? h.at("nonce").if_string() : nullptr;
    // Erasing both checks and spends the nonce: the first use removes one entry, a replay removes
    // none and is reported.
    if (nonce == nullptr || !nonces_.erase(std::string(*nonce))) violation("unknown or spent nonce" + where);
    if (!h.if_contains("url") || h.at("url") != request.url.c_str()) violation("url" + where);

    std::shared_ptr<EVP_PKEY> key;
    if (request.url == caUrl("/new-acct")) {
      const json::object* jwk = h.if_contains("jwk") ? h.at("jwk").if_object() : nullptr;
      if (jwk == nullptr || h.contains("kid") || jwk->size() != 4 || jwk->at("crv") != "P-256" ||
          jwk->at("kty") != "EC") {
        violation("jwk" + where);
        return false;
      }
      // Kept for later requests: accountKey_ verifies the POSTs that name the account by kid, and
      // the coordinates give settle() the expected thumbprint.
      x_ = std::string(jwk->at("x").as_string());
      y_ = std::string(jwk->at("y").as_string());
      key = p256FromJwk(x_, y_);
      accountKey_ = key;
    } else {
      // The kid must equal the Location that route() returns for a new account. Before any
      // registration accountKey_ is null, so the signature check below fails.
      if (h.contains("jwk") || !h.if_contains("kid") || h.at("kid") != caUrl("/acct/1").c_str())
        violation("kid" + where);
      key = accountKey_;
    }
    // ES256 signatures in a JWS are the raw r and s, 32 bytes each, hence 64. They are converted
    // because verification takes DER. What is signed is the still encoded text of both parts,
    // joined by a dot.
    std::optional<std::string> der = signature->size() == 64 ? rsSignatureToDer(*signature) : std::nullopt;
    if (!key || !der || !verifyDer(key.get(), protectedPart + "." + payloadPart, *der)) {
      violation("signature" + where);
      return false;
    }
    return true;
  }

  // One id links everything: order 3 points to /authz/3, /order/3/finalize and /cert/3. An unknown
  // id creates an empty order, which reports "pending".
  json::object orderJson(int id) {
    const Order& order = orders_[id];
    json::object object;
    object["status"] = orderStatus(id);
    object["identifiers"] = json::array{json::object{{"type", "dns"}, {"value", order.host}}};
    object["authorizations"] = json::array{caUrl("/authz/" + std::to_string(id))};
    object["finalize"] = caUrl("/order/" + std::to_string(id) + "/finalize");
    if (order.certificateReady) object["certificate"] = caUrl("/cert/" + std::to_string(id));
    return object;
  }

  // The order's own flags win over the authorisation, so an issued order stays "valid" if its
  // authorisation is deactivated later. Without those flags, a deactivated authorisation reads as
  // "pending".
  std::string orderStatus(int id) {
    const Order& order = orders_[id];
    if (order.certificateReady) return "valid";
    if (order.finalised) return "processing";
    const std::string& authz = authzs_[id].status;
    if (authz == "valid") return "ready";
    if (authz == "invalid") return "invalid";
    return "pending";
  }

  json::object authzJson(int id) {
    Authz& authz = authzs_[id];
    json::object object;
    object["status"] = authz.status;
    object["identifier"] = json::object{{"type", "dns"}, {"value", authz.host}};
    json::array list;
    for (const std::string& type : offered) {
      // For id 2, "tls-alpn-01" gets the token "token2_tls". settle() rebuilds the token by the
      // same rule, so both places must change together.
      json::object challenge{{"type", type},
                             {"url", caUrl("/chall/" + std::to_string(id) + "/" + type)},
                             {"token", "token" + std::to_string(id) + "_" + type.substr(0, type.find('-'))}};
      if (type == authz.tried && !authz.error.empty())
        challenge["error"] = json::object{{"type", "urn:ietf:params:acme:error:connection"}, {"detail", authz.error}};
      list.push_back(std::move(challenge));
    }
    object["challenges"] = std::move(list);
    return object;
  }

  // An answered challenge is judged when its processing is over: the type
  // must be one the authority can validate, and the store must publish the
  // right key authorisation.
  void settle(int id) {
    Authz& authz = authzs_[id];
    // The counter drops only while a challenge is processing. With pollsLeft 1 the first poll
    // finds 1, lowers it to 0 and returns; the second finds 0 and goes on to judge. With 0 the
    // first poll judges.
    if (!authz.processing || authz.pollsLeft-- > 0) return;
    authz.processing = false;
    std::string token = "token" + std::to_string(id) + "_" + authz.tried.substr(0, authz.tried.find('-'));
    std::optional<std::string> published = challenges_.answer(token);
    std::string expected = token + "." + p256Thumbprint(x_, y_);
    // A wrong published value is a client mistake and is noted; a missing one merely fails the
    // validation.
    if (published && *published != expected) violation("key authorisation " + *published);
    if (validating.contains(authz.tried) && published == expected) {
      authz.status = "valid";
    } else {
      authz.status = "invalid";
      authz.error = authz.tried + " validation failed";
    }
  }

  HttpResponse route(const HttpRequest& request, const Seen& seen) {
    const std::string path = request.url.substr(kCa.size());
    // atoi stops at the first non-digit, so "/order/12/finalize" gives 12. The prefix is only
    // measured here, so callers must have matched it first.
    auto idAfter = [&](std::string_view prefix) { return std::atoi(path.c_str() + prefix.size()); };
    // Any path will do: the nonce a client wants from /new-nonce is added afterwards by send().
    if (request.method == "HEAD") return reply(200);
    if (request.method == "GET" && path == "/directory") {
      json::object directory{{"newAccount", caUrl("/new-acct")}, {"newOrder", caUrl("/new-order")},
                             {"revokeCert", caUrl("/revoke")}};
      if (newNonceResource) directory["newNonce"] = caUrl("/new-nonce");
      json::object meta{{"website", "https://ca.test/site"}};
      if (termsOfService) meta["termsOfService"] = caUrl("/terms");
      directory["meta"] = std::move(meta);
      return reply(200, json::serialize(directory));
    }
    if (request.method != "POST") return reply(405);
    if (path == "/new-acct") {
      if (accountStatus == 409)
        return problemReply(409, "conflict", "account exists", {{"Location", caUrl("/acct/1")}});
      return reply(accountStatus, R"({"status":"valid"})", {{"Location", caUrl("/acct/1")}});
    }
    if (path == "/new-order") {
      json::value payload = json::parse(seen.payload);
      // Ids start at 1. Only the first identifier of the request is used.
      int id = ++orderCount_;
      std::string host(payload.at("identifiers").at(0).at("value").as_string());
      orders_[id].host = host;
      authzs_[id].host = host;
      if (ordersStartReady) authzs_[id].status = "valid";
      return reply(201, json::serialize(orderJson(id)), {{"Location", caUrl("/order/" + std::to_string(id))}});
    }
    if (path.starts_with("/authz/")) {
      int id = idAfter("/authz/");
      // An empty payload is a read and counts as a poll; a non-empty one can deactivate but does
      // not advance validation.
      if (!seen.payload.empty()) {
        json::value payload = json::parse(seen.payload);
        if (payload.at("status") == "deactivated") authzs_[id].status = "deactivated";
      } else {
        settle(id);
      }
      return reply(200, json::serialize(authzJson(id)));
    }
    if (path.starts_with("/chall/")) {
      int id = idAfter("/chall/");
      if (seen.payload != "{}") violation("challenge payload " + seen.payload);
      Authz& authz = authzs_[id];
      // The type is what follows the last slash, so "/chall/1/http-01" gives "http-01". Answering
      // again replaces the type and restarts the poll count.
      authz.tried = path.substr(path.rfind('/') + 1);
      authz.processing = true;
      authz.pollsLeft = processingPolls;
      return reply(200, R"({"status":"processing"})");
    }
    // Must come before the plain "/order/" branch, whose prefix matches this URL too.
    if (path.starts_with("/order/") && path.ends_with("/finalize")) {
      int id = idAfter("/order/");
      // Also turns away a second finalisation, since the order is then "processing" or "valid".
      if (orderStatus(id) != "ready") return problemReply(403, "orderNotReady", "not ready");
      std::string csr(json::parse(seen.payload).at("csr").as_string());
      std::optional<std::string> der = base64urlDecode(csr);
      const unsigned char* cursor = der ? reinterpret_cast<const unsigned char*>(der->data()) : nullptr;
      X509_REQ* parsed = der ? d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der->size())) : nullptr;
      // Verifying the request with its own public key shows that the sender holds the private key.
      // Freeing a null request is allowed, so one branch covers both failures.
      if (parsed == nullptr || X509_REQ_verify(parsed, X509_REQ_get0_pubkey(parsed)) != 1) {
        X509_REQ_free(parsed);
        violation("certificate request");
        return problemReply(400, "badCSR", "unreadable");
      }
      // The public key is borrowed from the parsed request, so the chain has to be built before
      // the request is freed.
      orders_[id].chain = chainPem(X509_REQ_get0_pubkey(parsed), orders_[id].host);
      X509_REQ_free(parsed);
      orders_[id].finalised = true;
      return reply(200, json::serialize(orderJson(id)), {{"Retry-After", "0"}});
    }
    if (path.starts_with("/order/")) {
      int id = idAfter("/order/");
      // The flag is set before the reply is built, so the first poll after finalisation already
      // shows "valid" and the certificate URL.
      if (orders_[id].finalised) orders_[id].certificateReady = true;
      return reply(200, json::serialize(orderJson(id)));
    }
    if (path.starts_with("/cert/"))
      return reply(200, orders_[idAfter("/cert/")].chain, {{"Content-Type", "application/pem-certificate-chain"}});
    return reply(404);
  }

  FakeChallenges& challenges_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::string> violations_;
  // Nonces handed out and not yet spent.
  std::set<std::string> nonces_;
  int nonceCount_ = 0;
  int orderCount_ = 0;
  std::shared_ptr<EVP_PKEY> accountKey_;
  std::string x_, y_;
  // This map and authzs_ use the same ids, one authorisation for each order.
  std::map<int, Order> orders_;
  std::map<int, Authz> authzs_;
};

}  // namespace onesite::certs::testing

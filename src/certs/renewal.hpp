#pragma once
// The background renewal of one slot: from the moment the slot has its first
// certificate until the process ends, whether or not its name is still asked
// for.
#include <openssl/evp.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "certs/cache_access.hpp"
#include "certs/cert_manager.hpp"
#include "certs/renewal_time.hpp"

namespace onesite::certs {

// What every slot's renewal shares; it outlives them all.
struct RenewalServices {
  CacheAccess& cache;
  const Hooks& hooks;  // wall clock, timer, issuer, attempt bound
  Jitter& jitter;
};

// One slot's renewal record.
struct RenewalRecord {
  std::string host;
  KeyType type = KeyType::ecdsaP256;
  std::shared_ptr<EVP_PKEY> key;  // the key of the next order: the served certificate's
  // Puts a certificate in the slot's place in one step: handshakes after it
  // get the new chain, those before keep the old.
  std::function<void(std::shared_ptr<const Certificate>)> install;
};

// Waits for the renewal time of `current`, then renews, one attempt at a
// time, for good. An attempt first adopts the slot's cache entry when it
// holds another certificate than the served one, fit and not yet due itself
// (another process renewed it); otherwise it
// orders a certificate for the record's key, writes it to the cache and
// installs it. A failed attempt, a failed cache write included, leaves the
// served certificate in place, even an expired one, and is tried again 30 to
// 60 minutes later; nothing is logged.
boost::asio::awaitable<void> renewForever(RenewalServices services, RenewalRecord record,
                                          std::shared_ptr<const Certificate> current);

}  // namespace onesite::certs

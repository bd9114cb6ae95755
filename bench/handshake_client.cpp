// Full TLS 1.3 handshakes, one request per connection, for a fixed time,
// offering a given group list; the hybrid group comes from the same
// in-process provider the server uses.
//
// Usage: handshake_client [--rate N] [--cafile FILE] PORT SECONDS THREADS SERVER_NAME GROUPS
//
// Each thread loops: connect to 127.0.0.1:PORT, handshake with SNI
// SERVER_NAME and `GROUPS` (an OpenSSL group list such as
// "X25519MLKEM768:P-256"), send `GET / HTTP/1.1` with `Connection: close`,
// read the response until the server closes. No session is ever offered, so
// every handshake is a full one. --rate paces the threads to N connections
// per second in all (as fast as they can otherwise), so that two runs load
// the server alike; --cafile verifies the chain against FILE (client CPU
// that the load generator then lacks). Prints one JSON object:
//   {"connections": N, "full_tls13": F, "reused": R, "other_version": V,
//    "errors": E, "bad_status": B, "groups": {"X25519MLKEM768": F}, "elapsed_s": T}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "tls/pq/hybrid_provider.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  double seconds = 0;
  int threads = 0;
  double rate = 0;  // connections per second in all; 0: unpaced
  std::string name, groups, cafile;
};

struct Counts {
  long connections = 0, full13 = 0, reused = 0, otherVersion = 0, errors = 0, badStatus = 0;
  std::map<std::string, long> groups;

  void add(const Counts& o) {
    connections += o.connections, full13 += o.full13, reused += o.reused;
    otherVersion += o.otherVersion, errors += o.errors, badStatus += o.badStatus;
    for (const auto& [g, n] : o.groups) groups[g] += n;
  }
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::unique_ptr<SSL_CTX, SslCtxFree> makeContext(const Options& o) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  // TLS 1.2 stays enabled, as in common clients: onesite picks its ECDSA
  // certificate only for a client that lists ECDHE-ECDSA suites (and P-256).
  if (!ctx || SSL_CTX_set1_groups_list(ctx.get(), o.groups.c_str()) != 1) return nullptr;
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  if (!o.cafile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), o.cafile.c_str(), nullptr) != 1) return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

onesite::UniqueFd connectLoopback(int port) {
  onesite::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  if (fd.get() < 0 || ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return onesite::UniqueFd();
  return fd;
}

// The group the handshake used, by name where libssl knows one.
std::string groupOf(SSL* ssl) {
  int nid = SSL_get_negotiated_group(ssl);
  if (const char* name = SSL_group_to_name(ssl, nid)) return name;
  return std::to_string(nid & 0xFFFF);
}

// One connection: false only for a failure (counted as an error).
bool oneRequest(SSL_CTX* ctx, const Options& o, const std::string& request, Counts& c) {
  onesite::UniqueFd fd = connectLoopback(o.port);
  if (fd.get() < 0) return false;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_set_tlsext_host_name(ssl.get(), o.name.c_str()) != 1 ||
      (!o.cafile.empty() && SSL_set1_host(ssl.get(), o.name.c_str()) != 1) || SSL_connect(ssl.get()) != 1)
    return false;
  ++c.connections;
  if (SSL_session_reused(ssl.get()))
    ++c.reused;
  else if (SSL_version(ssl.get()) != TLS1_3_VERSION)
    ++c.otherVersion;
  else
    ++c.full13, ++c.groups[groupOf(ssl.get())];
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
    return false;
  std::string head;
  char buf[16384];
  int n;
  while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
    if (head.size() < 16) head.append(buf, static_cast<std::size_t>(n));
  if (head.rfind("HTTP/1.1 200 ", 0) != 0) ++c.badStatus;
  return true;
}

// The first failure of a thread, so that a run of errors has a cause.
void reportFirstError() {
  char text[256] = "no library error";
  if (unsigned long e = ERR_peek_last_error()) ERR_error_string_n(e, text, sizeof text);
  std::fprintf(stderr, "handshake_client: first failure: %s (errno %s)\n", text, std::strerror(errno));
}

bool parse(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--rate") == 0)
      o.rate = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--cafile") == 0)
      o.cafile = argv[i + 1];
    else
      return false;
  }
  if (argc - i != 5) return false;
  o.port = std::atoi(argv[i]);
  o.seconds = std::atof(argv[i + 1]);
  o.threads = std::atoi(argv[i + 2]);
  o.name = argv[i + 3];
  o.groups = argv[i + 4];
  return o.port > 0 && o.port < 65536 && o.seconds > 0 && o.seconds <= 3600 && o.threads > 0 && o.threads <= 256 &&
         o.rate >= 0 && o.rate <= 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: handshake_client [--rate N] [--cafile FILE] PORT SECONDS THREADS SERVER_NAME GROUPS\n");
    return 2;
  }
  onesite::Result<> loaded = onesite::tls::loadHybridProvider();
  if (!loaded) {
    std::fprintf(stderr, "handshake_client: %s\n", loaded.error().text.c_str());
    return 1;
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: " + o.name + "\r\nConnection: close\r\n\r\n";
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::mutex mutex;
  Counts total;
  std::atomic<bool> setupFailed{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < o.threads; ++i) {
    pool.emplace_back([&, i] {
      auto ctx = makeContext(o);
      if (!ctx) {
        setupFailed = true;
        return;
      }
      // Paced: thread i starts its k-th connection at (i + k * threads) / rate.
      const std::chrono::duration<double> interval(o.rate > 0 ? o.threads / o.rate : 0);
      auto next = t0 + std::chrono::duration_cast<Clock::duration>(interval * (static_cast<double>(i) / o.threads));
      Counts mine;
      while (Clock::now() < deadline) {
        if (o.rate > 0) {
          if (next >= deadline) break;
          std::this_thread::sleep_until(next);
          next += std::chrono::duration_cast<Clock::duration>(interval);
        }
        if (!oneRequest(ctx.get(), o, request, mine) && ++mine.errors == 1) reportFirstError();
        ERR_clear_error();
      }
      std::lock_guard lock(mutex);
      total.add(mine);
    });
  }
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  if (setupFailed) {
    std::fprintf(stderr, "handshake_client: cannot set up a TLS context for groups \"%s\"\n", o.groups.c_str());
    return 1;
  }
  std::string groups;
  for (const auto& [g, n] : total.groups) groups += (groups.empty() ? "" : ", ") + ("\"" + g + "\": ") + std::to_string(n);
  std::printf(
      "{\"connections\": %ld, \"full_tls13\": %ld, \"reused\": %ld, \"other_version\": %ld, \"errors\": %ld, "
      "\"bad_status\": %ld, \"groups\": {%s}, \"elapsed_s\": %.3f}\n",
      total.connections, total.full13, total.reused, total.otherVersion, total.errors, total.badStatus, groups.c_str(),
      elapsed);
  return 0;
}

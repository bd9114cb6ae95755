// onesite: serves one directory to a short list of host names. Every setting
// is a constant below; the command line and the environment are not read.
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "certs/cert_manager.hpp"
#include "certs/challenge_router.hpp"
#include "http/io_pool.hpp"
#include "http/server.hpp"
#include "site/file_server.hpp"
#include "site/main_handler.hpp"
#include "tls/https_endpoint.hpp"
#include "tls/library_memory.hpp"
#include "tls/pq/hybrid_provider.hpp"
#include "tls/tls_context.hpp"

namespace {

using namespace onesite;

// The site's apex domain is chosen when the binary is built.
constexpr const char* kDomain = ONESITE_DOMAIN;

struct Settings {
  std::string siteRoot = "/var/www/html";
  std::string certCacheDir = "/var/www/certs";
  // The apex name and its "www." name, in this order.
  std::vector<std::string> certHosts{kDomain, std::string("www.") + kDomain};
  // The certificate names, then "localhost".
  std::vector<std::string> siteHosts{kDomain, std::string("www.") + kDomain, "localhost"};
  std::string httpsAddr = ":443";
  std::string httpAddr = ":80";
  std::uint16_t minTlsVersion = 0x0303;  // TLS 1.2
};

[[noreturn]] void fatal(const std::string& line) {
  logLine(line);
  ::_exit(1);
}

// An endpoint's failure text, with what to do when the process may not bind
// the low ports: it runs neither as root nor with the capability.
std::string endpointFailure(const Failure& failure) {
  std::string text = failure.text.empty() ? failure.code.message() : failure.text;
  if (failure.code == boost::system::errc::permission_denied)
    text += " (ports 80 and 443 need root or CAP_NET_BIND_SERVICE: start onesite from its systemd unit, "
            "systemctl start onesite, or give the binary the capability with setcap cap_net_bind_service=+ep)";
  return text;
}

// Port 80: the certificate authority's http-01 requests, and the site for
// every other path.
boost::asio::awaitable<void> plainHttpTask(const Settings& settings, http::IoPool& pool,
                                           certs::CertManager& certManager, http::Handler& mainHandler) {
  logLine("Starting HTTP-to-HTTPS redirect and ACME challenge server on port " + settings.httpAddr + "...");
  // Lives as long as the process: the endpoint serves until it fails, and
  // failing ends the process.
  static std::unique_ptr<http::Handler> router = certs::challengeRouter(certManager, mainHandler);
  Failure failure = co_await http::servePlain(pool, settings.httpAddr, *router);
  fatal("HTTP server failed: " + endpointFailure(failure));
}

// The main flow: the HTTPS endpoint, until it fails.
boost::asio::awaitable<void> httpsTask(const Settings& settings, http::IoPool& pool, http::Handler& handler,
                                       const tls::Config& tlsConfig) {
  Result<std::unique_ptr<tls::TlsContext>> made = tls::TlsContext::create(tlsConfig);
  if (!made) fatal("HTTPS server failed: " + made.error().text);
  std::unique_ptr<tls::TlsContext> endpoint = std::move(*made);
  logLine("Starting secure HTTPS server on port " + settings.httpsAddr + " for " + settings.certHosts.front() + "...");
  Failure failure = co_await tls::serveSecure(pool, settings.httpsAddr, handler, *endpoint);
  fatal("HTTPS server failed: " + endpointFailure(failure));
}

}  // namespace

int main() {
  // A peer that closes early must not kill the process through sendfile(2).
  std::signal(SIGPIPE, SIG_IGN);

  // Large buffers (a long request head, a burst of TLS output) are mapped
  // apart and go back to the system when freed. Fixed values: glibc would
  // otherwise raise both thresholds after the first such buffer is freed,
  // and keep later ones in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024);

  // Before libssl's first allocation: its record buffers, taken and given
  // back around every record, come from the thread's few kept blocks.
  tls::keepRecordBuffers();

  // libssl learns the groups of the loaded providers when a TLS context is
  // made, so the hybrid group's provider comes first.
  Result<> hybrid = tls::loadHybridProvider();
  static const bool hybridGroup = hybrid.has_value();
  if (!hybridGroup) logLine("tls: hybrid key exchange unavailable: " + hybrid.error().text);

  static const Settings settings;
  static site::FileServer fileServer(settings.siteRoot);
  static site::MainHandler mainHandler(fileServer, settings.siteHosts);

  static certs::CertManager certManager([] {
    certs::Settings s{settings.certHosts, settings.certCacheDir};
#ifdef ONESITE_ACME_DIRECTORY
    // A test build orders from another authority; the program as shipped keeps
    // the manager's default, the production authority.
    s.directoryUrl = ONESITE_ACME_DIRECTORY;
#endif
    return s;
  }());
  static tls::Config tlsConfig = [] {
    return tls::Config{&certManager, settings.minTlsVersion, hybridGroup};
  }();

  static http::IoPool pool;
  if (Result<> loops = pool.checkEventLoops(); !loops) fatal("event loop failed: " + loops.error().text);
  boost::asio::co_spawn(pool.context(0), plainHttpTask(settings, pool, certManager, mainHandler),
                        boost::asio::detached);
  boost::asio::co_spawn(pool.context(0), httpsTask(settings, pool, mainHandler, tlsConfig), boost::asio::detached);
  pool.run();
  return 0;
}

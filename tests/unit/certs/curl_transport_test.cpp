// The libcurl transport against real peers on loopback: an HTTPS and a plain
// HTTP server and a forward proxy (python3), under a CA made for the test.
#include "certs/curl_transport.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "unit/certs/temp_dir.hpp"

extern char** environ;

namespace onesite::certs {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Serves /echo (the request as the server saw it), /big, /redirect, /slow
// and /proxied (what the proxy has forwarded) over HTTPS and plain HTTP, and
// runs a proxy that tunnels CONNECT and forwards absolute-form requests.
constexpr std::string_view kPeers = R"PY(
import http.server, json, os, select, socket, ssl, subprocess, sys, threading, time

folder = sys.argv[1]
def sh(*args):
    subprocess.run(args, check=True, capture_output=True, cwd=folder)
sh('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
   '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', '/CN=Transport Test Root', '-days', '2',
   '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign')
sh('openssl', 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
   '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost')
with open(os.path.join(folder, 'san.ext'), 'w') as f:
    f.write('subjectAltName=DNS:localhost\n')
sh('openssl', 'x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
   '-out', 'server.pem', '-days', '2', '-extfile', 'san.ext')
os.mkdir(os.path.join(folder, 'roots'))
sh('cp', 'ca.pem', 'roots/ca.pem')
sh('openssl', 'rehash', 'roots')

proxied = []

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args): pass
    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)
    def handle_any(self):
        length = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(length) if length else b''
        if self.path == '/echo':
            seen = {'method': self.command, 'body': body.decode(), 'headers': dict(self.headers.items())}
            self.answer(200, json.dumps(seen).encode(),
                        [('Replay-Nonce', 'n-1'), ('retry-after', '5'), ('X-Folded', 'a')])
        elif self.path == '/big':
            self.answer(200, b'x' * 100000)
        elif self.path == '/redirect':
            self.answer(302, b'', [('Location', '/echo')])
        elif self.path == '/slow':
            time.sleep(10)
            self.answer(200, b'late')
        elif self.path == '/proxied':
            self.answer(200, json.dumps(proxied).encode())
        else:
            self.answer(404, b'')
    do_GET = do_POST = do_HEAD = handle_any

class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, address):
        pass  # clients that stop reading on purpose

def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()

https = Server(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, 'server.pem'), os.path.join(folder, 'server.key'))
https.socket = context.wrap_socket(https.socket, server_side=True)
plain = Server(('127.0.0.1', 0), Handler)

def pipe(a, b):
    try:
        while True:
            ready, _, _ = select.select([a, b], [], [], 30)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass

class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args): pass
    def do_CONNECT(self):
        proxied.append('CONNECT ' + self.path)
        host, port = self.path.rsplit(':', 1)
        upstream = socket.create_connection(('127.0.0.1', int(port)))
        self.send_response(200, 'Connection established')
        self.end_headers()
        pipe(self.connection, upstream)
        upstream.close()
        self.close_connection = True
    def do_GET(self):
        proxied.append('GET ' + self.path)
        port = int(self.path.split('/')[2].rsplit(':', 1)[1])
        path = '/' + self.path.split('/', 3)[3]
        upstream = socket.create_connection(('127.0.0.1', port))
        upstream.sendall(('GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' % path).encode())
        data = b''
        while True:
            chunk = upstream.recv(65536)
            if not chunk:
                break
            data += chunk
        self.wfile.write(data)
        self.close_connection = True

proxy = Server(('127.0.0.1', 0), Proxy)
for server in (https, plain, proxy):
    serve(server)
print(https.server_address[1], plain.server_address[1], proxy.server_address[1], flush=True)
sys.stdin.read()
)PY";

// The environment variables the transport reads, set for one test and
// restored after it.
class ScopedEnvironment {
 public:
  // Clears the listed variables after saving the ones that were set, so settings of the machine
  // cannot steer a test. Instances can be nested: an inner one starts from nothing and puts the
  // outer one's values back when it ends.
  ScopedEnvironment() {
    for (const char* name : kNames) {
      // The value is copied into a string at once, because the pointer from getenv need not stay
      // valid when the environment changes.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    // Everything is unset first, so a variable that a test added and that was not there before
    // disappears again.
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  // Restoring covers the names in kNames, so a variable outside that list would stay set after the
  // test.
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy",
                                           "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The peers are started once for the whole suite and reached through static fields, since gtest
// makes a new fixture object for each test. The environment is a plain member and so is fresh for
// each test.
class CurlTransport : public ::testing::Test {
 protected:
  // Writes the script to the folder and starts it with both ends of its standard streams on pipes.
  // The script makes its certificates, opens three servers on free ports, prints the ports on one
  // line and then reads its input until that ends.
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    std::string script = *folder_ / "peers.py";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before python3 opens it.
    std::ofstream(script) << kPeers;
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    // A child that kept the write end of its own input would not see that input end when the
    // parent closes its side.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string folder = folder_->path();
    const char* argv[] = {"python3", script.c_str(), folder.c_str(), nullptr};
    // The peers run without proxy settings of their own.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
    // The pointers refer to the strings in environment, which must stay unchanged until the
    // process is started. The array ends with a null pointer, as posix_spawnp requires.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char* const*>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    // With this end still open in the parent, the read below would wait forever if the script died
    // early, instead of meeting the end of the stream.
    close(fromChild[1]);
    ASSERT_EQ(spawned, 0);
    stdin_ = toChild[1];
    FILE* out = fdopen(fromChild[0], "r");
    // Waits for the line with the ports, which the script prints after the servers are listening,
    // so no test can connect too early. If the script fails before that, fewer than three numbers
    // are read and the ports stay 0.
    ASSERT_EQ(std::fscanf(out, "%d %d %d", &httpsPort_, &httpPort_, &proxyPort_), 3) << "the peers did not start";
    // Closes the descriptor under the stream as well. The script writes nothing more to its output
    // after the ports.
    std::fclose(out);
  }

  static void TearDownTestSuite() {
    if (stdin_ >= 0) close(stdin_);  // the script ends when its input does
    // The signal ends a script that is still busy, and waitpid collects the process so that it is
    // gone before its folder is deleted.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    delete folder_;
  }

  // A port of 0 means that the start in SetUpTestSuite did not get through, so the tests are
  // skipped instead of failing one by one on connections.
  void SetUp() override {
    if (httpsPort_ == 0) GTEST_SKIP() << "no peers";
  }

  // Uses the name localhost because the server's certificate carries that name and no address.
  static std::string https(std::string_view path) {
    return "https://localhost:" + std::to_string(httpsPort_) + std::string(path);
  }
  static std::string http(std::string_view path) {
    return "http://localhost:" + std::to_string(httpPort_) + std::string(path);
  }
  static std::string proxyUrl() { return "http://127.0.0.1:" + std::to_string(proxyPort_); }
  static std::string caFile() { return *folder_ / "ca.pem"; }

  // Sends one request over a transport made for it, with 20 seconds to finish and a body limit of
  // 1 MiB unless the caller sets another.
  static HttpOutcome get(std::string url, std::size_t maxBody = 1 << 20, std::string method = "GET",
                         std::string body = {}) {
    std::shared_ptr<HttpTransport> transport = makeCurlTransport(std::string(kAcmeUserAgent));
    // The members are initialised from left to right, so body.empty() is read before the body is
    // moved away. A request without a body gets no content type.
    HttpRequest request{std::move(method), std::move(url), body.empty() ? "" : "application/jose+json",
                        std::move(body)};
    return transport->send(request, steady_clock::now() + 20s, maxBody);
  }

  // What the proxy has forwarded so far, asked of the server directly.
  static std::string proxied() {
    // Without the clean environment the proxy variables of the calling test would apply, and the
    // question itself would show up in the proxy's list.
    ScopedEnvironment clean;
    clean.set("SSL_CERT_FILE", caFile());
    HttpOutcome outcome = get(https("/proxied"));
    return outcome.response ? outcome.response->body : outcome.error;
  }

  ScopedEnvironment env;

  static inline testing::TempDir* folder_ = nullptr;
  static inline pid_t pid_ = -1;
  static inline int stdin_ = -1;
  static inline int httpsPort_ = 0, httpPort_ = 0, proxyPort_ = 0;
};

// The two header checks also show that names are matched without regard to case: the server sends
// "Replay-Nonce" and "retry-after", and both are asked for in another spelling.
TEST_F(CurlTransport, TrustsSslCertFile) {
  env.set("SSL_CERT_FILE", caFile());
  HttpOutcome outcome = get(https("/echo"));
  ASSERT_TRUE(outcome.response) << outcome.error;
  const HttpResponse& response = *outcome.response;
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.bodyTooLarge);
  EXPECT_EQ(response.header("replay-nonce"), "n-1");
  EXPECT_EQ(response.header("Retry-After"), "5");
  EXPECT_TRUE(response.body.find("\"User-Agent\": \"onesite-certmanager onesite-acme/1.0\"") != std::string::npos)
      << response.body;
}

TEST_F(CurlTransport, TrustsSslCertDir) {
  // The script ran "openssl rehash" on this directory, which adds the links named by hash through
  // which OpenSSL finds a root there.
  env.set("SSL_CERT_DIR", *folder_ / "roots");
  env.set("SSL_CERT_FILE", *folder_ / "missing.pem");
  HttpOutcome outcome = get(https("/echo"));
  // A file that cannot be read fails even where a directory would do.
  EXPECT_FALSE(outcome.response);
  // SSL_CERT_DIR stays set, so the next request trusts the directory alone and has to succeed.
  unsetenv("SSL_CERT_FILE");
  outcome = get(https("/echo"));
  ASSERT_TRUE(outcome.response) << outcome.error;
  EXPECT_EQ(outcome.response->status, 200);
}

TEST_F(CurlTransport, RefusesAServerOutsideTheTrustedRoots) {
  // The system's roots do not include the test's CA.
  HttpOutcome outcome = get(https("/echo"));
  EXPECT_FALSE(outcome.response);
  EXPECT_TRUE(outcome.error.find("certificate") != std::string::npos) << outcome.error;
  // Nor does a name the certificate does not carry pass.
  env.set("SSL_CERT_FILE", caFile());
  // The root is trusted now, so what is left to fail is the name: the certificate is for
  // localhost, while the address leads to the same server.
  outcome = get("https://127.0.0.1:" + std::to_string(httpsPort_) + "/echo");
  EXPECT_FALSE(outcome.response);
  EXPECT_TRUE(outcome.error.find("127.0.0.1") != std::string::npos) << outcome.error;
}

// Checks what reaches the server through /echo, which sends back the method, body and headers it
// saw as JSON.
TEST_F(CurlTransport, PostHeadAndRedirects) {
  env.set("SSL_CERT_FILE", caFile());
  HttpOutcome posted = get(https("/echo"), 1 << 20, "POST", R"({"protected":"x"})");
  ASSERT_TRUE(posted.response) << posted.error;
  const std::string& seen = posted.response->body;
  EXPECT_TRUE(seen.find("\"method\": \"POST\"") != std::string::npos) << seen;
  // The quotes of the body appear with backslashes because the server returns it as a string
  // inside JSON.
  EXPECT_TRUE(seen.find(R"("body": "{\"protected\":\"x\"}")") != std::string::npos) << seen;
  EXPECT_TRUE(seen.find("\"Content-Type\": \"application/jose+json\"") != std::string::npos) << seen;
  // libcurl can add "Expect: 100-continue" to a POST and wait for the server's go-ahead before it
  // sends the body. No such header may appear.
  EXPECT_EQ(seen.find("Expect"), std::string::npos) << seen;

  // The answer to HEAD announces a length but has no body, so the transport must finish after the
  // headers instead of waiting for the bytes.
  HttpOutcome head = get(https("/echo"), 1 << 20, "HEAD");
  ASSERT_TRUE(head.response) << head.error;
  EXPECT_EQ(head.response->status, 200);
  EXPECT_EQ(head.response->body, "");
  EXPECT_EQ(head.response->header("Replay-Nonce"), "n-1");

  HttpOutcome redirect = get(https("/redirect"));
  ASSERT_TRUE(redirect.response) << redirect.error;
  // The redirect is handed to the caller as it is. Had it been followed, the status would be the
  // 200 of /echo.
  EXPECT_EQ(redirect.response->status, 302);
  EXPECT_EQ(redirect.response->header("Location"), "/echo");
}

// Going over the limit is not an error: the response comes back with its status, the first 1000
// bytes and the flag. The limit itself still counts as within bounds, so 100000 bytes pass under a
// limit of 100000.
TEST_F(CurlTransport, BodyBeyondTheLimitIsCut) {
  env.set("SSL_CERT_FILE", caFile());
  HttpOutcome outcome = get(https("/big"), 1000);
  ASSERT_TRUE(outcome.response) << outcome.error;
  EXPECT_EQ(outcome.response->status, 200);
  EXPECT_TRUE(outcome.response->bodyTooLarge);
  EXPECT_EQ(outcome.response->body, std::string(1000, 'x'));
  outcome = get(https("/big"), 100000);
  ASSERT_TRUE(outcome.response) << outcome.error;
  EXPECT_FALSE(outcome.response->bodyTooLarge);
}

TEST_F(CurlTransport, EndsByTheDeadline) {
  env.set("SSL_CERT_FILE", caFile());
  std::shared_ptr<HttpTransport> transport = makeCurlTransport("t");
  steady_clock::time_point start = steady_clock::now();
  // The deadline is a point in time that covers the whole request, here 500 ms from the start,
  // while /slow sleeps for 10 s.
  HttpOutcome outcome = transport->send(HttpRequest{"GET", https("/slow"), {}, {}}, start + 500ms, 1000);
  EXPECT_FALSE(outcome.response);
  // The server answers after 10 s; the transport gave up long before.
  EXPECT_LT(steady_clock::now() - start, 8s);
  // A deadline that has already passed gives the deadline error, even though /echo would answer
  // quickly.
  outcome = transport->send(HttpRequest{"GET", https("/echo"), {}, {}}, steady_clock::now() - 1s, 1000);
  EXPECT_EQ(outcome.error, "certificate: deadline exceeded");
}

TEST_F(CurlTransport, ProxiesFromTheEnvironment) {
  struct Case {
    std::string label;
    std::vector<std::pair<const char*, std::string>> variables;
    std::string url, forwarded;  // forwarded: what the proxy must have seen, "" for nothing
  };
  const std::string target = "localhost:" + std::to_string(httpsPort_);
  for (const Case& c : std::vector<Case>{
           {"HTTPS_PROXY", {{"HTTPS_PROXY", proxyUrl()}}, https("/echo"), "CONNECT " + target},
           {"https_proxy", {{"https_proxy", proxyUrl()}}, https("/echo"), "CONNECT " + target},
           {"upper case first", {{"HTTPS_PROXY", proxyUrl()}, {"https_proxy", "http://127.0.0.1:1"}}, https("/echo"),
            "CONNECT " + target},
           {"HTTP_PROXY for http", {{"HTTP_PROXY", proxyUrl()}}, http("/echo"), "GET " + http("/echo")},
           {"HTTP_PROXY not for https", {{"HTTP_PROXY", "http://127.0.0.1:1"}}, https("/echo"), ""},
           {"NO_PROXY", {{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "localhost"}}, https("/echo"), ""},
           {"no_proxy", {{"https_proxy", "http://127.0.0.1:1"}, {"no_proxy", "example.org,localhost"}},
            https("/echo"), ""},
       }) {
    SCOPED_TRACE(c.label);
    // The proxy's list grows over the whole suite, so a row is judged by the difference between
    // the two readings and not by the content alone.
    std::string before = proxied();
    {
      // Closed before the second reading, so the row's variables do not outlast its request.
      ScopedEnvironment scoped;
      scoped.set("SSL_CERT_FILE", caFile());
      for (const auto& [name, value] : c.variables) scoped.set(name, value);
      // A thread of its own: each thread's connections are kept for reuse,
      // which would hide whether this request took the proxy.
      HttpOutcome outcome;
      // join() comes before outcome is read and before the variables are restored, so the
      // environment does not change under the running request.
      std::thread([&] { outcome = get(c.url); }).join();
      ASSERT_TRUE(outcome.response) << outcome.error;
      EXPECT_EQ(outcome.response->status, 200);
    }
    std::string after = proxied();
    if (c.forwarded.empty()) {
      EXPECT_EQ(after, before);
    } else {
      // The first three rows expect the same CONNECT entry, so finding it would prove nothing for
      // the second and third. The list must also have changed.
      EXPECT_NE(after, before);
      // The list is a JSON array, so the quotes on both sides make the match cover a whole entry
      // and not part of a longer one.
      EXPECT_TRUE(after.find("\"" + c.forwarded + "\"") != std::string::npos) << after;
    }
  }
}

}  // namespace
}  // namespace onesite::certs

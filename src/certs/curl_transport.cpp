/*
 * Sends one blocking HTTP request per call through libcurl and collects the reply in memory. The
 * send method takes the calling thread's easy handle, resets it, sets the options from the request
 * and the stored environment, and runs the transfer. Meanwhile onHeader and onBody fill a
 * Collector on send's stack. The outcome holds either a response or an error text, and an HTTP
 * error status still counts as a response.
 */
#include "certs/curl_transport.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "certs/cert_errors.hpp"

namespace onesite::certs {

namespace {

using std::chrono::steady_clock;

// Gives the first value that is neither unset nor empty. With HTTPS_PROXY set to nothing and
// https_proxy set to "p", the result is "p".
std::string environment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Filled when the transport is constructed, so later changes to the process environment have no
// effect on it.
struct Environment {
  std::string httpsProxy = environment({"HTTPS_PROXY", "https_proxy"});
  std::string httpProxy = environment({"HTTP_PROXY", "http_proxy"});
  std::string noProxy = environment({"NO_PROXY", "no_proxy"});
  std::string caFile = environment({"SSL_CERT_FILE"});
  std::string caDir = environment({"SSL_CERT_DIR"});
};

// One easy handle per thread, kept between requests so that connections to
// the authority are reused.
class ThreadHandle {
 public:
  // The handle may be null when libcurl fails, so send checks it before use.
  ThreadHandle() : handle_(curl_easy_init()) {}
  ~ThreadHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

// libcurl keeps only a pointer to the list, so this object has to live until the transfer is over.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // A failed append returns null and leaves the old list intact. Keeping the old pointer lets
    // the destructor still free it.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

// What the callbacks collect of one response.
struct Collector {
  HttpResponse response;
  std::size_t maxBody = 0;
};

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Header lines reach the callback with their line ending, so CR and LF go too.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Returning anything but the given length makes libcurl stop with CURLE_WRITE_ERROR, which send
// tells apart from a real failure by bodyTooLarge.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  std::size_t length = size * count;
  std::string& body = collector->response.body;
  // The body never grows past maxBody, so this cannot wrap. With maxBody 10 and 8 bytes held, a
  // chunk of 5 adds 2 and sets the flag, while a chunk of 2 fits exactly and does not.
  std::size_t room = collector->maxBody - body.size();
  if (length > room) {
    body.append(data, room);
    collector->response.bodyTooLarge = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  body.append(data, length);
  return length;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  auto& headers = collector->response.headers;
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx): only the last one counts.
    headers.clear();
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A folded line continues the previous header's value, joined by one space; with no header
    // before it, it is dropped.
    if (!headers.empty()) headers.back().second += " " + std::string(trimBlanks(line));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon keeps later ones in the value: "Date: Mon 10:15" gives "Date"
    // and "Mon 10:15". Names keep the case they came in, and the blank line that ends the head has
    // no colon and is skipped.
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return length;
}

// Calls from several threads can overlap: send only reads the members, and the handle and
// collector belong to the calling thread.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(std::string userAgent) : userAgent_(std::move(userAgent)) {
    // The global setup has to come before the first easy handle and run once per process, however
    // many transports are made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  HttpOutcome send(const HttpRequest& request, Deadline deadline, std::size_t maxBody) override {
    // The cast drops fractions, so 0.9 ms left counts as expired. Zero must not get through,
    // because libcurl reads a timeout of 0 as no timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return {std::nullopt, std::string(errors::kDeadlineExceeded)};
    thread_local ThreadHandle thread;
    CURL* curl = thread.get();
    if (curl == nullptr) return {std::nullopt, "libcurl cannot make a handle"};
    // Clears the options of the thread's previous request but keeps its open connections.
    curl_easy_reset(curl);

    char errorText[CURL_ERROR_SIZE] = {};
    Collector collector;
    collector.maxBody = maxBody;
    HeaderList fields;
    // No "Expect: 100-continue": a POST goes out in one piece.
    bool listed = fields.add("Expect:");
    if (!request.contentType.empty()) listed = listed && fields.add("Content-Type: " + request.contentType);
    if (!listed) return {std::nullopt, "libcurl cannot build the request"};

    const bool https = request.url.starts_with("https:");
    const std::string& proxy = https ? env_.httpsProxy : env_.httpProxy;
    bool set = true;
    // After one refusal the remaining options are skipped and the failure is reported once below.
    // Since curl_easy_setopt is variadic, each value must already have the exact type libcurl
    // expects, hence 1L and the casts.
    auto option = [&](CURLoption name, auto value) { set = set && curl_easy_setopt(curl, name, value) == CURLE_OK; };
    option(CURLOPT_URL, request.url.c_str());
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would affect the whole multi-threaded
    // process.
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_FOLLOWLOCATION, 0L);
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    option(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    option(CURLOPT_USERAGENT, userAgent_.c_str());
    option(CURLOPT_HTTPHEADER, fields.list);
    option(CURLOPT_ERRORBUFFER, errorText);
    option(CURLOPT_WRITEFUNCTION, onBody);
    option(CURLOPT_WRITEDATA, &collector);
    option(CURLOPT_HEADERFUNCTION, onHeader);
    option(CURLOPT_HEADERDATA, &collector);
    // Set even when empty, which stops libcurl from reading the
    // environment itself (it would skip HTTP_PROXY in upper case).
    option(CURLOPT_PROXY, proxy.c_str());
    option(CURLOPT_NOPROXY, env_.noProxy.c_str());
    // Keeps a proxy's reply to CONNECT out of onHeader, so its headers do not mix with the
    // server's.
    option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!env_.caFile.empty()) {
      option(CURLOPT_CAINFO, env_.caFile.c_str());
      option(CURLOPT_PROXY_CAINFO, env_.caFile.c_str());
    }
    if (!env_.caDir.empty()) {
      option(CURLOPT_CAPATH, env_.caDir.c_str());
      option(CURLOPT_PROXY_CAPATH, env_.caDir.c_str());
    }
    if (request.method == "HEAD") {
      option(CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
      option(CURLOPT_POST, 1L);
      // The body is not copied and must stay unchanged until the transfer ends. The explicit size
      // lets it contain zero bytes.
      option(CURLOPT_POSTFIELDS, request.body.data());
      option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      // Any method other than HEAD and POST goes out as GET.
      option(CURLOPT_HTTPGET, 1L);
    }
    if (!set) return {std::nullopt, "libcurl refused an option"};

    CURLcode result = curl_easy_perform(curl);
    // Release what the handle points to before this frame goes.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // A body cut off by onBody is still a response: the caller gets the status, the headers and
    // the first maxBody bytes, with bodyTooLarge set.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && collector.response.bodyTooLarge)) {
      std::string error = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result);
      return {std::nullopt, std::move(error)};
    }
    // libcurl writes a long through this pointer, so an int would not do.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    collector.response.status = static_cast<int>(status);
    return {std::move(collector.response), {}};
  }

 private:
  std::string userAgent_;
  Environment env_;
};

}  // namespace

std::shared_ptr<HttpTransport> makeCurlTransport(std::string userAgent) {
  return std::make_shared<CurlTransport>(std::move(userAgent));
}

}  // namespace onesite::certs

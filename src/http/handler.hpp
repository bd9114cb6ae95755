#pragma once
// The interface between the HTTP layer and the handlers that answer requests.
// Handlers never see a socket: they read the Request and answer through the
// ResponseWriter, which hides the protocol (HTTP/1.x framing, TLS, HTTP/2).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/headers.hpp"

namespace onesite {
class PeerAddress;  // base/net_text.hpp
}

namespace onesite::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using boost::system::error_code;

// The request body as a stream. read() yields 0 at the end of the body.
class BodyReader {
 public:
  virtual awaitable<boost::system::result<std::size_t>> read(std::span<char> into) = 0;

 protected:
  ~BodyReader() = default;
};

struct TlsState;  // defined by the HTTPS endpoint

struct Request {
  std::string_view method;
  std::string_view target;    // the request target as received
  std::string_view path;      // the target's path with percent-escapes decoded
  std::string_view rawQuery;  // the text after "?", as received
  int versionMajor = 1;
  int versionMinor = 1;
  std::string_view host;      // as received: letter case and port kept
  const HeaderMap* headers = nullptr;  // without the Host field
  BodyReader* body = nullptr;
  const PeerAddress* remoteAddr = nullptr;  // "ip:port", IPv6 in brackets
  const TlsState* tls = nullptr;       // null on the plain endpoint
  // Emitted when the request is finished or the client is gone.
  boost::asio::cancellation_slot cancelled;

  bool isHead() const { return method == "HEAD"; }
};

class ResponseWriter {
 public:
  // The response fields; changes after the status is written have no effect.
  virtual HeaderMap& header() = 0;
  // Sets the status; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Body bytes; the first write without a status writes status 200 first.
  virtual awaitable<error_code> write(std::string_view bytes) = 0;
  // Sends length bytes of the open file fd from offset. Ends early, with an
  // error, when the file yields fewer bytes than asked for.
  virtual awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;

 protected:
  ~ResponseWriter() = default;
};

class Handler {
 public:
  // An exception escaping serve() is a handler failure: the layer logs it and
  // ends the connection (or the stream) without a reply.
  virtual awaitable<void> serve(ResponseWriter& w, Request& r) = 0;

  // Handlers built by a factory are owned through this interface.
  virtual ~Handler() = default;
};

// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", no Content-Length, body message + "\n".
awaitable<void> writePlainError(ResponseWriter& w, int status, std::string_view message);

// The standard reason phrase of a status code ("" for unknown codes).
std::string_view reasonPhrase(int status);

}  // namespace onesite::http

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
#include <string>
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

// Moments order two kinds of event on one thread: a request's bytes having
// arrived, and a handler looking at something outside the request (a file
// opened and its stat taken) that it keeps for other requests. A handler
// stamps what it keeps with nextMoment(); a request whose arrivedBy is below
// that stamp had begun to arrive before the look was taken, so what was seen
// is no older than the request and answers it as a fresh look would.
inline std::uint64_t& threadMoment() {
  thread_local std::uint64_t moment = 0;
  return moment;
}
inline std::uint64_t currentMoment() { return threadMoment(); }
inline std::uint64_t nextMoment() { return ++threadMoment(); }
// arrivedBy of a request whose first bytes were in the socket when the
// reactor reported it readable for this turn: before anything kept in the
// turn. Only for what is dropped when the turn ends.
inline constexpr std::uint64_t kArrivedBeforeTheTurn = 0;
// arrivedBy of a request nothing is known of: after everything.
inline constexpr std::uint64_t kArrivedUnknown = UINT64_MAX;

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
  // The moment by which the request had begun to arrive (see threadMoment).
  std::uint64_t arrivedBy = kArrivedUnknown;

  bool isHead() const { return method == "HEAD"; }
};

// A response body made on demand. A writer that can take bytes from it as
// they leave asks only for what it can send at that moment, so a body that
// waits for a slow client is not made ahead of it.
class BodySource {
 public:
  // Appends the next bytes of the body to `out`: whole pieces (a source's
  // own unit, such as a line) while fewer than `want` bytes were appended,
  // but never more than `most` bytes in all. A piece that would go past
  // `most` is cut there, and its rest comes first the next time. Appends at
  // least one byte while the body lasts (want > 0); false once it has ended.
  virtual bool fill(std::string& out, std::size_t want, std::size_t most) = 0;
  // The bytes still to come, counted no further than just past `limit`:
  // any value above `limit` only says "more than limit".
  virtual std::size_t left(std::size_t limit) = 0;

 protected:
  ~BodySource() = default;
};

// A BodySource whose body is a run of pieces that it can make again at will
// from their number: where it is cut is kept as a count, not as bytes, so a
// body waiting for its client holds nothing of it.
class PieceSource : public BodySource {
 public:
  bool fill(std::string& out, std::size_t want, std::size_t most) final;
  std::size_t left(std::size_t limit) final;

 protected:
  ~PieceSource() = default;
  virtual std::size_t pieces() const = 0;
  // Makes piece i (< pieces()) whole, the same bytes every time.
  virtual void appendPiece(std::size_t i, std::string& out) const = 0;

 private:
  std::size_t piece_ = 0;
  std::size_t cut_ = 0;  // bytes of piece_ already made
};

// The parts a body from a BodySource is written in by a writer that cannot
// take bytes from it as they leave.
inline constexpr std::size_t kBodyPart = 16 * 1024;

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
  // The longest file range this writer would rather take as bytes in memory
  // than read from the file itself; 0: it always reads the file.
  virtual std::size_t fileBytesLimit() const { return 0; }
  // sendFile for a range whose bytes the handler has at hand (`bytes`, as
  // long as the range, read from fd after the request began to arrive); they
  // stay valid until the call completes. A writer that reads the file anyway
  // sends it as sendFile does.
  virtual awaitable<error_code> sendFileBytes(int fd, std::uint64_t offset, std::uint64_t length,
                                              std::string_view bytes) {
    (void)bytes;
    return sendFile(fd, offset, length);
  }
  // Sends the rest of the body as `source` makes it. Here it is made in
  // parts of kBodyPart bytes (whole pieces), each written before the next is
  // made, with the thread's other work let in between; a writer that can
  // take bytes from the source as they leave does that instead.
  virtual awaitable<error_code> writeFrom(BodySource& source);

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

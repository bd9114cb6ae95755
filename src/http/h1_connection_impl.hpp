#pragma once
// The HTTP/1.x connection task as a template over its transport. Included by
// h1_connection.cpp, which instantiates it for each transport, and by tests,
// which drive it over an in-memory transport.
#include "http/h1_connection.hpp"

#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstring>
#include <exception>
#include <optional>

#include "base/content_sniff.hpp"
#include "http/response_head.hpp"
#include "http/response_rules.hpp"
#include "base/http_date.hpp"
#include "base/log.hpp"
#include "base/net_text.hpp"
#include "http/dispatch.hpp"
#include "http/h1_exchange.hpp"
#include "http/h1_head_cache.hpp"
#include "http/turn_budget.hpp"

namespace onesite::http {

namespace asio = boost::asio;

namespace h1detail {

constexpr std::uint64_t kDrainLimit = 262'144;
constexpr std::size_t kOptionsBodyLimit = 4096;
constexpr std::size_t kSmallFileLimit = 16 * 1024;
// The most of a request's first bytes a connection keeps while it waits
// outside its task; with more, its head is read in its task.
constexpr std::size_t kHeldLimit = 4096;

enum class Framing : std::uint8_t { undecided, length, chunked, closeDelimited, none };

// A transport that reads and writes without a coroutine of its own as long as
// it need not wait or yield (TcpTransport): a keep-alive request then costs
// no frame for its read or its write. Others go through their coroutines.
template <class T>
concept ImmediateIo = requires(T& t, char* into, std::size_t size, std::size_t& n, error_code& ec, iovec*& iov,
                               int& count) {
  { t.readNow(into, size, n, ec) } -> std::same_as<bool>;
  { t.writeNow(iov, count, false, ec) } -> std::same_as<bool>;
};

template <H1Transport T>
class H1Conn final : public ResponseWriter, public BodyReader {
 public:
  H1Conn(T& t, Handler& h, const PeerAddress& remote, const TlsState* tls, H1Pause& pause)
      : t_(t), handler_(h), remote_(remote), tls_(tls), pause_(pause) {}

  // Serves the requests at hand on the connection (see serveHttp1Turn).
  static asio::awaitable<H1Turn> serveTurn(T& t, Handler& h, const PeerAddress& remote, const TlsState* tls,
                                           H1Pause& pause);

  // ResponseWriter
  HeaderMap& header() override { return status_ ? ex_->frozen : ex_->response; }
  void writeHeader(int status) override {
    if (status_) return;
    status_ = responseStatus(status);
  }
  asio::awaitable<error_code> write(std::string_view bytes) override;
  asio::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    return sendFileFrom(fd, offset, length, {});
  }
  std::size_t fileBytesLimit() const override { return kSmallFileLimit; }
  asio::awaitable<error_code> sendFileBytes(int fd, std::uint64_t offset, std::uint64_t length,
                                            std::string_view bytes) override {
    return sendFileFrom(fd, offset, length, bytes.size() == length ? bytes : std::string_view{});
  }
  // A small file leaves from `bytes` when they are given (as long as the
  // range) instead of being read.
  asio::awaitable<error_code> sendFileFrom(int fd, std::uint64_t offset, std::uint64_t length, std::string_view bytes);
  asio::awaitable<error_code> sendFileBuffered(int fd, std::uint64_t offset, std::uint64_t length);

  // BodyReader
  asio::awaitable<boost::system::result<std::size_t>> read(std::span<char> into) override;

 private:
  // Reading heads
  enum class Step : std::uint8_t { ready, closed, waiting };
  void skipLineEndsAfterPost();
  bool headAtHand(HeadError& err);
  HeadError takeHead(std::size_t end);
  asio::awaitable<Step> readHead();
  asio::awaitable<void> refuseHead(HeadError err);
  void ensureRoom();
  void takeHeld();
  void pauseHere();
  asio::awaitable<void> writeRaw(std::string_view bytes);
  asio::awaitable<void> closeAfterWait();

  // Request bodies
  void startBody();
  asio::awaitable<bool> nextBodyPiece(std::string_view& piece, error_code& ec);
  // Reads and drops up to `limit` body bytes; true when the body ended.
  asio::awaitable<bool> discardBody(std::uint64_t limit, bool& readError);
  bool bodyUnread() const { return !bodyDone_ && !bodyError_; }

  // Responses
  void resetResponse();
  asio::awaitable<void> commitHead(bool final, std::string_view firstBlock);
  bool settlePersistence();
  asio::awaitable<void> drainBeforeHead();
  void buildHead(bool final, std::string_view firstBlock);
  // The pending head and `data` framed for the response, into `iov` (four
  // entries, `sizeLine` 24 bytes for a chunk's size); the number of entries.
  int frame(std::string_view data, iovec* iov, char* sizeLine) const;
  error_code framed(error_code ec);
  asio::awaitable<error_code> emit(std::string_view data, bool more);
  asio::awaitable<void> finishResponse();
  // Whether nothing is left to send once the handler has returned (a file
  // sent whole, say), so that endResponse() alone finishes the response.
  bool nothingLeftToSend() const {
    return committed_ && !headPending_ && ex_->body.empty() &&
           (framing_ != Framing::chunked || ex_->head.method == "HEAD");
  }
  void endResponse();
  asio::awaitable<void> answerOptionsStar();
  asio::awaitable<void> answerExpectationFailed();
  // Whether `more` body bytes would pass `limit`, without a sum that could wrap.
  bool exceeds(std::uint64_t more, std::uint64_t limit) const { return written_ > limit || more > limit - written_; }
  error_code failWrite(error_code ec) {
    writeFailed_ = true;
    return ec;
  }

  T& t_;
  Handler& handler_;
  const PeerAddress& remote_;
  const TlsState* tls_;
  H1Pause& pause_;
  ExchangePtr ex_;
  TurnBudget requests_;

  // request
  std::size_t headStart_ = 0;
  std::size_t headEnd_ = 0;
  bool pri_ = false;

  // body
  bool bodyDone_ = true;
  bool bodyError_ = false;
  bool sent100_ = false;
  std::uint64_t bodyRemaining_ = 0;
  std::size_t bodyPos_ = 0;
  std::size_t pendingPos_ = 0;
  std::size_t pendingLen_ = 0;
  ChunkedDecoder chunked_;

  // response
  int status_ = 0;
  bool committed_ = false;
  bool headPending_ = false;
  bool writeFailed_ = false;
  bool closeAfter_ = false;
  bool shutAndWait_ = false;
  Framing framing_ = Framing::undecided;
  std::uint64_t declared_ = 0;
  std::uint64_t written_ = 0;  // body bytes the handler produced
};

// ---- reading heads --------------------------------------------------------

template <H1Transport T>
void H1Conn<T>::ensureRoom() {
  Exchange& e = *ex_;
  if (e.room() > 0) return;
  if (e.pos > 0) {
    std::memmove(e.data.data(), e.data.data() + e.pos, e.unread());
    e.len -= e.pos;
    e.pos = 0;
    if (e.room() > 0) return;
  }
  e.data.resize(std::min(e.data.size() * 2, kMaxHeadBytes + kBodyRoom));
}

// The bytes a waiting connection kept go back into an exchange.
template <H1Transport T>
void H1Conn<T>::takeHeld() {
  if (pause_.held.empty()) return;
  ex_ = acquireExchange();
  Exchange& e = *ex_;
  if (e.data.size() < pause_.held.size()) e.data.resize(pause_.held.size());
  std::memcpy(e.data.data(), pause_.held.data(), pause_.held.size());
  e.pos = 0;
  e.len = pause_.held.size();
  pause_.held.clear();
}

// Before the connection waits outside its task: the bytes of a request
// begun (at most kHeldLimit; a longer head is read on in its task) are kept
// in a block of their size, and the exchange goes back.
template <H1Transport T>
void H1Conn<T>::pauseHere() {
  if (ex_ && ex_->unread() > 0)
    pause_.held.assign(ex_->data.data() + ex_->pos, static_cast<std::uint32_t>(ex_->unread()));
  ex_.reset();
  t_.trimBuffers();
}

// A client may end a POST body with a line end it did not count; up to four
// CR or LF bytes before the next request are dropped.
template <H1Transport T>
void H1Conn<T>::skipLineEndsAfterPost() {
  if (pause_.afterPost) {
    pause_.afterPost = false;
    for (int i = 0; i < 4 && ex_->unread() > 0; ++i) {
      char c = ex_->data[ex_->pos];
      if (c != '\r' && c != '\n') break;
      ++ex_->pos;
    }
  }
}

template <H1Transport T>
asio::awaitable<void> H1Conn<T>::writeRaw(std::string_view bytes) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  co_await t_.writeAll(&iov, 1);
}

template <H1Transport T>
asio::awaitable<void> H1Conn<T>::closeAfterWait() {
  t_.shutdownSend();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(500));
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  t_.close();
}

// Reads and parses one head. closed: the connection is done (a fixed reply
// may have been written).
template <H1Transport T>
asio::awaitable<typename H1Conn<T>::Step> H1Conn<T>::readHead() {
  Exchange& e = *ex_;
  std::size_t scanned = 0;
  std::size_t end;
  for (;;) {
    end = findHeadEnd(std::string_view(e.data.data() + e.pos, e.unread()), scanned);
    if (end != std::string_view::npos) break;
    scanned = e.unread();
    if (e.unread() >= kMaxHeadBytes) {
      co_await writeRaw(headTooLargeReply());
      co_await closeAfterWait();
      co_return Step::closed;
    }
    ensureRoom();
    error_code ec;
    std::size_t n = co_await t_.readAvailable(e.readPtr(), std::min(e.room(), kMaxHeadBytes - e.unread()), ec);
    if (ec == asio::error::would_block) {
      if (e.unread() <= kHeldLimit) co_return Step::waiting;
      if (co_await t_.waitReadable()) co_return Step::closed;
      continue;
    }
    if (ec) co_return Step::closed;
    if (n == 0) {
      if (e.unread() > 0) co_await writeRaw(headErrorReply(HeadError::badRequest));
      co_return Step::closed;
    }
    e.len += n;
  }
  if (end > kMaxHeadBytes) {
    co_await writeRaw(headTooLargeReply());
    co_await closeAfterWait();
    co_return Step::closed;
  }
  HeadError err = takeHead(end);
  if (err == HeadError::none) co_return Step::ready;
  co_await refuseHead(err);
  co_return Step::closed;
}

// The fixed reply to a refused head, and the end of the connection.
template <H1Transport T>
asio::awaitable<void> H1Conn<T>::refuseHead(HeadError err) {
  co_await writeRaw(headErrorReply(err));
  t_.close();
}

// A whole head among the bytes at hand, parsed (`err` says how), without a
// coroutine of its own: false when it is not all there (or too large), for
// readHead to read on or answer.
template <H1Transport T>
bool H1Conn<T>::headAtHand(HeadError& err) {
  const std::size_t end = findHeadEnd(std::string_view(ex_->data.data() + ex_->pos, ex_->unread()));
  if (end == std::string_view::npos || end > kMaxHeadBytes) return false;
  err = takeHead(end);
  return true;
}

// Parses the head that ends `end` bytes into the unread ones.
template <H1Transport T>
HeadError H1Conn<T>::takeHead(std::size_t end) {
  Exchange& e = *ex_;
  // Make room for body bytes behind the head now: once parsed, the head must
  // not move.
  if (e.data.size() - (e.pos + end) < kBodyRoom) {
    if (e.pos > 0) {
      std::memmove(e.data.data(), e.data.data() + e.pos, e.unread());
      e.len -= e.pos;
      e.pos = 0;
    }
    if (e.data.size() - end < kBodyRoom) e.data.resize(end + kBodyRoom * 2);
  }
  headStart_ = e.pos;
  headEnd_ = e.pos + end;
  return parseRequestHead(std::string_view(e.data.data() + headStart_, end), e.head);
}

// ---- request bodies -------------------------------------------------------

template <H1Transport T>
void H1Conn<T>::startBody() {
  const RequestHead& h = ex_->head;
  bodyPos_ = headEnd_;
  pendingLen_ = 0;
  bodyError_ = false;
  sent100_ = false;
  chunked_.reset();
  bodyRemaining_ = h.contentLength;
  bodyDone_ = h.isPri || h.bodyKind == BodyKind::none || (h.bodyKind == BodyKind::length && h.contentLength == 0);
}

template <H1Transport T>
asio::awaitable<bool> H1Conn<T>::nextBodyPiece(std::string_view& piece, error_code& ec) {
  Exchange& e = *ex_;
  for (;;) {
    if (bodyDone_ || bodyError_) co_return false;
    if (bodyPos_ == e.len) {
      // Everything buffered is consumed: reuse the space behind the head.
      bodyPos_ = e.len = headEnd_;
      std::size_t n = co_await t_.readSome(e.readPtr(), e.room(), ec);
      if (!ec && n == 0) ec = asio::error::eof;
      if (ec) {
        bodyError_ = true;
        co_return false;
      }
      e.len += n;
    }
    std::string_view avail(e.data.data() + bodyPos_, e.len - bodyPos_);
    if (e.head.bodyKind == BodyKind::length) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail.size(), bodyRemaining_));
      piece = avail.substr(0, take);
      bodyPos_ += take;
      bodyRemaining_ -= take;
      if (bodyRemaining_ == 0) bodyDone_ = true;
      co_return true;
    }
    std::size_t consumed = 0;
    std::string_view out;
    auto st = chunked_.next(avail, consumed, out);
    bodyPos_ += consumed;
    switch (st) {
      case ChunkedDecoder::Status::data:
        piece = out;
        co_return true;
      case ChunkedDecoder::Status::done:
        bodyDone_ = true;
        co_return false;
      case ChunkedDecoder::Status::error:
        bodyError_ = true;
        ec = asio::error::invalid_argument;
        co_return false;
      case ChunkedDecoder::Status::needMore:
        if (bodyPos_ < e.len) {
          // A partial line sits at the end: keep it and read behind it.
          if (e.room() == 0) {
            bodyError_ = true;
            ec = asio::error::message_size;
            co_return false;
          }
          std::size_t n = co_await t_.readSome(e.readPtr(), e.room(), ec);
          if (!ec && n == 0) ec = asio::error::eof;
          if (ec) {
            bodyError_ = true;
            co_return false;
          }
          e.len += n;
        }
        break;
    }
  }
}

template <H1Transport T>
asio::awaitable<boost::system::result<std::size_t>> H1Conn<T>::read(std::span<char> into) {
  if (into.empty()) co_return std::size_t{0};
  if (pendingLen_ > 0) {
    std::size_t n = std::min(pendingLen_, into.size());
    std::memcpy(into.data(), ex_->data.data() + pendingPos_, n);
    pendingPos_ += n;
    pendingLen_ -= n;
    co_return n;
  }
  if (bodyDone_) co_return std::size_t{0};
  if (ex_->head.expectContinue && !sent100_ && status_ == 0 && !committed_) {
    sent100_ = true;
    co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }
  sent100_ = true;
  std::string_view piece;
  error_code ec;
  if (!co_await nextBodyPiece(piece, ec)) {
    if (ec) co_return ec;
    co_return std::size_t{0};
  }
  std::size_t n = std::min(piece.size(), into.size());
  std::memcpy(into.data(), piece.data(), n);
  if (n < piece.size()) {
    pendingPos_ = static_cast<std::size_t>(piece.data() - ex_->data.data()) + n;
    pendingLen_ = piece.size() - n;
  }
  co_return n;
}

// A piece may run past the limit (a chunk, or a read that brought more), so
// the count is judged after each piece as well as before the next: a body
// ends "within the limit" only when no more than `limit` bytes of it came.
template <H1Transport T>
asio::awaitable<bool> H1Conn<T>::discardBody(std::uint64_t limit, bool& readError) {
  readError = false;
  std::uint64_t seen = pendingLen_;
  pendingLen_ = 0;
  if (seen > limit) co_return false;
  // A declared length says up front whether the body fits.
  if (!bodyDone_ && ex_->head.bodyKind == BodyKind::length && bodyRemaining_ > limit - seen) co_return false;
  while (!bodyDone_) {
    std::string_view piece;
    error_code ec;
    if (!co_await nextBodyPiece(piece, ec)) {
      if (ec) {
        readError = true;
        co_return false;
      }
      break;
    }
    seen += piece.size();
    if (seen > limit) co_return false;
  }
  co_return true;
}

// ---- responses ------------------------------------------------------------

template <H1Transport T>
void H1Conn<T>::resetResponse() {
  status_ = 0;
  committed_ = false;
  headPending_ = false;
  closeAfter_ = false;
  shutAndWait_ = false;
  framing_ = Framing::undecided;
  declared_ = 0;
  written_ = 0;
  ex_->response.clear();
  ex_->frozen.clear();
  ex_->out.clear();
  ex_->body.clear();
}

// Decides framing and persistence and renders the head into ex_->out. Before
// that, a body the handler left unread is drained when the connection would
// otherwise stay open. Callers on the hot path call settlePersistence and
// buildHead themselves and await drainBeforeHead only when there is a body to
// drain, so that a response without one costs no coroutine of its own here.
template <H1Transport T>
asio::awaitable<void> H1Conn<T>::commitHead(bool final, std::string_view firstBlock) {
  if (settlePersistence()) co_await drainBeforeHead();
  buildHead(final, firstBlock);
}

// Persistence as far as it is known before the head leaves; true when an
// unread body is to be drained before it.
template <H1Transport T>
bool H1Conn<T>::settlePersistence() {
  const RequestHead& req = ex_->head;
  if (!status_) status_ = 200;
  bool v11 = req.atLeast11();
  if (v11 && req.connectionClose) closeAfter_ = true;
  if (hasToken(ex_->response.value("Connection"), "close")) closeAfter_ = true;
  if (pri_) closeAfter_ = true;
  if (req.expectContinue && bodyUnread()) closeAfter_ = true;
  if (closeAfter_ || !bodyUnread() || (req.expectContinue && !sent100_)) return false;
  if (req.bodyKind == BodyKind::length && bodyRemaining_ >= kDrainLimit) {
    closeAfter_ = true;
    shutAndWait_ = true;
    return false;
  }
  return true;
}

template <H1Transport T>
asio::awaitable<void> H1Conn<T>::drainBeforeHead() {
  bool readError = false;
  if (!co_await discardBody(kDrainLimit + 1, readError)) {
    closeAfter_ = true;
    shutAndWait_ = !readError;
  }
}

template <H1Transport T>
void H1Conn<T>::buildHead(bool final, std::string_view firstBlock) {
  const RequestHead& req = ex_->head;
  HeaderMap& h = ex_->response;
  std::string& out = ex_->out;
  committed_ = true;
  headPending_ = true;
  const bool v11 = req.atLeast11();
  const bool isHead = req.method == "HEAD";

  // A head like one this thread rendered lately is copied, with the Date of
  // now. The handler's fields are left as they are: once the head is
  // committed, nothing reads them again.
  H1HeadCache& cache = H1HeadCache::local();
  const H1HeadCache::Key key{&h, status_,
                             static_cast<std::uint32_t>(v11) | static_cast<std::uint32_t>(isHead) << 1 |
                                 static_cast<std::uint32_t>(final) << 2 | static_cast<std::uint32_t>(closeAfter_) << 3 |
                                 static_cast<std::uint32_t>(req.connectionKeepAlive) << 4,
                             final ? written_ : 0};
  if (const H1HeadCache::Entry* e = cache.find(key)) {
    const std::size_t base = out.size();
    out.append(e->head);
    if (e->dateAt != std::string_view::npos) std::memcpy(out.data() + base + e->dateAt, currentHttpDate().data(), kHttpDateLength);
    framing_ = static_cast<Framing>(e->outcome.framing);
    declared_ = e->outcome.declared;
    closeAfter_ = e->outcome.closeAfter;
    return;
  }
  const std::size_t base = out.size();
  cache.note(key);

  const HeadPlan plan = planHead(h, status_, {Protocol::http1, final, isHead, written_, firstBlock});
  const bool allowed = plan.bodyAllowed;
  bool chunked = false;
  if (plan.declared) {
    framing_ = Framing::length;
    declared_ = plan.declaredLength;
  } else if (!allowed) {
    framing_ = Framing::none;
  } else if (plan.layerLength) {
    framing_ = Framing::length;
    declared_ = plan.length;
  } else if (v11) {
    framing_ = Framing::chunked;
    chunked = true;
    h.remove("Transfer-Encoding");
  } else {
    // A 1.0 response without a length ends with the connection; to HEAD no
    // body follows at all, so nothing needs the close.
    framing_ = Framing::closeDelimited;
    if (!isHead) closeAfter_ = true;
    h.remove("Transfer-Encoding");
  }

  // Connection field.
  bool keepAlive10 = false;
  if (!v11) {
    bool knownLength = isHead || framing_ == Framing::length || !allowed;
    if (!(req.connectionKeepAlive && knownLength)) closeAfter_ = true;
    else keepAlive10 = !closeAfter_;
  }
  bool layerClose = false;
  if (closeAfter_ && v11) {
    if (!hasToken(h.value("Connection"), "close")) {
      h.remove("Connection");
      layerClose = true;
    }
  }
  bool layerKeepAlive = keepAlive10 && !h.has("Connection");

  // Status line.
  const std::string_view reason = reasonPhrase(status_);
  char* p = growBy(out, 9 + 3 + 1 + reason.size() + 2);
  std::memcpy(p, v11 ? "HTTP/1.1 " : "HTTP/1.0 ", 9);
  // A status is three digits (responseStatus keeps it within 100-999).
  p[9] = static_cast<char>('0' + status_ / 100 % 10);
  p[10] = static_cast<char>('0' + status_ / 10 % 10);
  p[11] = static_cast<char>('0' + status_ % 10);
  p[12] = ' ';
  std::memcpy(p + 13, reason.data(), reason.size());
  std::memcpy(p + 13 + reason.size(), "\r\n", 2);

  const bool handlerDate = forEachSentField(h, Protocol::http1, ex_->fieldOrder, h.size(),
                                            [&out](std::string_view name, std::string_view value) {
                                              appendFieldLine(out, name, sanitizedValue(value));
                                            });
  // The layer's Date, when it adds one, is its first field.
  const std::size_t dateAt = handlerDate ? std::string_view::npos : out.size() - base + 6;
  forEachLayerField(plan, handlerDate,
                    [&out](std::string_view name, std::string_view value) { appendFieldLine(out, name, value); });
  std::string_view tail;
  if (layerClose) tail = chunked ? "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  else if (layerKeepAlive) tail = "Connection: keep-alive\r\n\r\n";  // never chunked: HTTP/1.0
  else tail = chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
  std::memcpy(growBy(out, tail.size()), tail.data(), tail.size());
  if (!plan.sniffs)
    cache.keep(std::string_view(out).substr(base), dateAt, {static_cast<std::uint8_t>(framing_), closeAfter_, declared_});
}

template <H1Transport T>
int H1Conn<T>::frame(std::string_view data, iovec* iov, char* sizeLine) const {
  int n = 0;
  if (headPending_) iov[n++] = {ex_->out.data(), ex_->out.size()};
  if (ex_->head.method != "HEAD" && !data.empty() && framing_ != Framing::none) {
    if (framing_ == Framing::chunked) {
      auto r = std::to_chars(sizeLine, sizeLine + 20, data.size(), 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      iov[n++] = {sizeLine, static_cast<std::size_t>(r.ptr + 2 - sizeLine)};
      iov[n++] = {const_cast<char*>(data.data()), data.size()};
      iov[n++] = {const_cast<char*>("\r\n"), 2};
    } else {
      iov[n++] = {const_cast<char*>(data.data()), data.size()};
    }
  }
  return n;
}

// After the write of what frame() gave.
template <H1Transport T>
error_code H1Conn<T>::framed(error_code ec) {
  headPending_ = false;
  return ec ? failWrite(ec) : error_code{};
}

// Sends the pending head (if any) and `data` framed for the response.
template <H1Transport T>
asio::awaitable<error_code> H1Conn<T>::emit(std::string_view data, bool more) {
  if (writeFailed_) co_return asio::error::broken_pipe;
  iovec iov[4];
  char sizeLine[24];
  const int n = frame(data, iov, sizeLine);
  if (n == 0) co_return error_code{};
  co_return framed(co_await t_.writeAll(iov, n, more));
}

template <H1Transport T>
asio::awaitable<error_code> H1Conn<T>::write(std::string_view p) {
  if (!status_) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) co_return kBodyNotAllowed;
  if (writeFailed_) co_return asio::error::broken_pipe;
  if (framing_ == Framing::length && exceeds(p.size(), declared_)) co_return kLengthExceeded;
  if (!committed_) {
    // A Content-Length set by the handler bounds its writes from the start,
    // read exactly as the head will read it: bytes past it would be taken
    // by the client for the start of the next response.
    auto cl = ex_->response.get("Content-Length");
    std::optional<std::uint64_t> n = cl ? contentLengthValue(*cl) : std::nullopt;
    if (n && exceeds(p.size(), *n)) co_return kLengthExceeded;
  }
  written_ += p.size();
  std::string& buf = ex_->body;
  while (p.size() > kResponseBufferSize - buf.size()) {
    if (buf.empty()) {
      // A write larger than the buffer goes out on its own.
      if (!committed_) co_await commitHead(false, p.substr(0, kSniffLength));
      co_return co_await emit(p, false);
    }
    std::size_t fit = kResponseBufferSize - buf.size();
    buf.append(p.substr(0, fit));
    p.remove_prefix(fit);
    if (!committed_) co_await commitHead(false, std::string_view(buf).substr(0, kSniffLength));
    error_code ec = co_await emit(buf, false);
    buf.clear();
    if (ec) co_return ec;
  }
  buf.append(p);
  co_return error_code{};
}

// Chunked or close-delimited responses, and HEAD: the file's bytes go through
// the response buffer like any other write.
template <H1Transport T>
asio::awaitable<error_code> H1Conn<T>::sendFileBuffered(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string& chunk = ex_->scratch;
  chunk.resize(16 * 1024);
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
    ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
    // A file that ends early leaves a body that cannot be completed.
    if (n <= 0) co_return failWrite(asio::error::eof);
    if (error_code ec = co_await write(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) co_return ec;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  co_return error_code{};
}

template <H1Transport T>
asio::awaitable<error_code> H1Conn<T>::sendFileFrom(int fd, std::uint64_t offset, std::uint64_t length,
                                                   std::string_view bytes) {
  if (!status_) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) co_return kBodyNotAllowed;
  if (writeFailed_) co_return asio::error::broken_pipe;
  if (length == 0) co_return error_code{};
  const bool isHead = ex_->head.method == "HEAD";
  // The handler's first Content-Length and whether it set a Content-Type,
  // from one pass over its fields.
  std::optional<std::string_view> handlerLength;
  bool handlerType = false;
  if (!committed_) {
    const HeaderMap& h = ex_->response;
    for (std::size_t i = 0; i < h.size(); ++i) {
      const std::string_view name = h.nameAt(i);
      if (name.size() == 14 && !handlerLength && equalsIgnoreCase(name, "Content-Length")) handlerLength = h.valueAt(i);
      else if (name.size() == 12 && equalsIgnoreCase(name, "Content-Type")) handlerType = true;
    }
  }
  bool lengthKnown = framing_ == Framing::length ||
                     (!committed_ && contentLengthValue(handlerLength.value_or(std::string_view{})).has_value());
  if (!lengthKnown || isHead) co_return co_await sendFileBuffered(fd, offset, length);
  if (!committed_) {
    // Buffers live in the exchange, not in this frame, so that the frame stays
    // small enough for the per-thread frame cache.
    std::string_view first;
    if (ex_->body.empty() && !handlerType) {
      std::string& sample = ex_->scratch;
      sample.resize(kSniffLength);
      ssize_t n = ::pread(fd, sample.data(), sample.size(), static_cast<off_t>(offset));
      if (n > 0) first = std::string_view(sample.data(), static_cast<std::size_t>(n));
    } else {
      first = std::string_view(ex_->body).substr(0, kSniffLength);
    }
    if (settlePersistence()) co_await drainBeforeHead();
    buildHead(false, first);
  }
  if (exceeds(length, declared_)) co_return kLengthExceeded;
  written_ += length;
  std::string& buf = ex_->body;
  std::size_t headSize = headPending_ ? ex_->out.size() : 0;
  if (headSize + buf.size() <= kSmallFileLimit && length <= kSmallFileLimit - headSize - buf.size()) {
    // Small files leave together with the head in one write. Alone, the
    // file's bytes are read where they are sent from; behind buffered
    // output, they join it.
    std::size_t start = buf.size();
    const auto want = static_cast<std::size_t>(length);
    std::string_view data = bytes;
    std::size_t got = want;
    if (start == 0 && !bytes.empty()) {
      // Sent from where the handler holds them.
    } else if (!bytes.empty()) {
      std::memcpy(growBy(buf, want), bytes.data(), want);
    } else {
      char* into = start == 0 ? ex_->fileBytes.room(want) : growBy(buf, want);
      ssize_t n = ::pread(fd, into, want, static_cast<off_t>(offset));
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
      data = std::string_view(into, got);
    }
    if (start != 0) {
      buf.resize(start + got);
      data = buf;
    }
    // Written here rather than through emit(): one coroutine less per file.
    error_code ec;
    if (writeFailed_) {
      ec = asio::error::broken_pipe;
    } else {
      iovec iov[4];
      char sizeLine[24];
      if (int n = frame(data, iov, sizeLine)) {
        iovec* at = iov;
        error_code sent;
        bool done = false;
        if constexpr (ImmediateIo<T>) done = t_.writeNow(at, n, false, sent);
        if (!done) sent = co_await t_.writeAll(at, n, false);
        ec = framed(sent);
      }
    }
    buf.clear();
    if (ec) co_return ec;
    if (got < length) co_return failWrite(asio::error::eof);
    co_return error_code{};
  }
  if (headPending_ || !buf.empty()) {
    error_code ec = co_await emit(buf, true);
    buf.clear();
    if (ec) co_return ec;
  }
  if (error_code ec = co_await t_.sendFile(fd, offset, length)) co_return failWrite(ec);
  co_return error_code{};
}

template <H1Transport T>
asio::awaitable<void> H1Conn<T>::finishResponse() {
  if (!committed_) {
    if (settlePersistence()) co_await drainBeforeHead();
    buildHead(true, std::string_view(ex_->body).substr(0, kSniffLength));
    co_await emit(ex_->body, false);
  } else if (framing_ == Framing::chunked && ex_->head.method != "HEAD") {
    // The rest of the buffer and the last chunk in one write.
    std::string& buf = ex_->body;
    if (!buf.empty()) {
      char sizeLine[24];
      auto r = std::to_chars(sizeLine, sizeLine + 20, buf.size(), 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      buf.insert(0, sizeLine, static_cast<std::size_t>(r.ptr + 2 - sizeLine));
      buf.append("\r\n");
    }
    buf.append("0\r\n\r\n");
    if (!writeFailed_) {
      iovec iov[2];
      int n = 0;
      if (headPending_) iov[n++] = {ex_->out.data(), ex_->out.size()};
      iov[n++] = {buf.data(), buf.size()};
      if (co_await t_.writeAll(iov, n)) writeFailed_ = true;
      headPending_ = false;
    }
  } else if (headPending_ || !ex_->body.empty()) {
    co_await emit(ex_->body, false);
  }
  endResponse();
}

template <H1Transport T>
void H1Conn<T>::endResponse() {
  ex_->body.clear();
  if (framing_ == Framing::length && written_ < declared_ && ex_->head.method != "HEAD") closeAfter_ = true;
}

template <H1Transport T>
asio::awaitable<void> H1Conn<T>::answerExpectationFailed() {
  const RequestHead& req = ex_->head;
  std::string& out = ex_->out;
  out.append(req.atLeast11() ? "HTTP/1.1 417 Expectation Failed\r\nDate: " : "HTTP/1.0 417 Expectation Failed\r\nDate: ");
  out.append(currentHttpDate());
  out.append("\r\n");
  if (req.method != "HEAD") out.append("Content-Length: 0\r\n");
  out.append("Connection: close\r\n\r\n");
  co_await writeRaw(out);
}

// The layer's own answer to "OPTIONS *": the body, if any, is read and dropped.
template <H1Transport T>
asio::awaitable<void> H1Conn<T>::answerOptionsStar() {
  bool readError = false;
  if (!co_await discardBody(kOptionsBodyLimit, readError)) {
    closeAfter_ = true;
    shutAndWait_ = !readError;
  }
  status_ = 200;
  co_await finishResponse();
}

inline Request requestFrom(const RequestHead& head) {
  Request r;
  r.method = head.method;
  r.target = head.target;
  r.path = head.path;
  r.rawQuery = head.rawQuery;
  r.versionMajor = head.versionMajor;
  r.versionMinor = head.versionMinor;
  r.host = head.host;
  r.headers = &head.headers;
  return r;
}

// Runs once the socket is readable, and serves requests until none is at
// hand: then the connection waits outside its task, holding no buffers.
template <H1Transport T>
asio::awaitable<H1Turn> H1Conn<T>::serveTurn(T& t, Handler& h, const PeerAddress& remote, const TlsState* tls,
                                             H1Pause& pause) {
  // The connection lives in this coroutine's frame: one frame a turn, not
  // one for the connection and one for its loop.
  H1Conn c(t, h, remote, tls, pause);
  c.takeHeld();
  for (bool fresh = true;; fresh = false) {
    if (c.requests_.spent()) co_await c.requests_.yield();
    // Bytes the transport already holds (a TLS record with more than one
    // request) are read before the connection waits for the socket.
    if (!fresh && (!c.ex_ || c.ex_->unread() == 0) && !c.t_.hasBufferedInput()) {
      c.pauseHere();
      co_return H1Turn::waiting;
    }
    const bool afterPost = c.pause_.afterPost;
    // The start of the next request: any byte for the first one, four bytes
    // for later ones. A head cut short is answered by readHead; fewer bytes
    // end silently.
    if (!c.ex_) c.ex_ = acquireExchange();
    Step step = Step::ready;
    const std::size_t need = c.pause_.served ? 4 : 1;
    while (step == Step::ready && c.ex_->unread() < need) {
      c.ensureRoom();
      error_code ec;
      std::size_t n = 0;
      bool read = false;
      if constexpr (ImmediateIo<T>) read = c.t_.readNow(c.ex_->readPtr(), c.ex_->room(), n, ec);
      if (!read) n = co_await c.t_.readAvailable(c.ex_->readPtr(), c.ex_->room(), ec);
      if (ec == asio::error::would_block) step = Step::waiting;
      else if (ec || n == 0) step = Step::closed;
      else c.ex_->len += n;
    }
    if (step == Step::ready) {
      c.skipLineEndsAfterPost();
      // The head is nearly always whole in the first read.
      HeadError err = HeadError::none;
      if (!c.headAtHand(err)) {
        step = co_await c.readHead();
      } else if (err != HeadError::none) {
        co_await c.refuseHead(err);
        step = Step::closed;
      }
    }
    if (step == Step::waiting) {
      c.pauseHere();
      co_return H1Turn::waiting;
    }
    if (step == Step::closed) break;
    // The first request of a turn began with the bytes the reactor found in
    // the socket, as a client sends nothing between requests but the line
    // ends a POST may leave behind it; a connection's very first one may come
    // after a handshake finished in this turn, and later ones from reads
    // made after things the turn kept.
    const std::uint64_t arrivedBy =
        fresh && c.pause_.served && !afterPost ? kArrivedBeforeTheTurn : currentMoment();
    c.pause_.served = true;
    c.requests_.spend(TurnBudget::kPerRequest);
    RequestHead& head = c.ex_->head;
    c.pri_ = head.isPri;
    c.pause_.afterPost = head.method == "POST";
    c.resetResponse();
    c.startBody();

    if (head.expectUnsupported) {
      co_await c.answerExpectationFailed();
      break;
    }
    if (head.method == "OPTIONS" && head.target == "*") {
      co_await c.answerOptionsStar();
    } else {
      // The handler runs as dispatch() would run it, in this coroutine.
      Request r = requestFrom(head);
      r.arrivedBy = arrivedBy;
      const RequestOrigin origin{c.remote_, c.tls_, "http"};
      beginDispatch(c, r, origin, c.ex_->cancel);
      std::exception_ptr failure;
      try {
        co_await c.handler_.serve(c, r);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!endDispatch(origin, c.ex_->cancel, failure))
        c.writeFailed_ = true;  // nothing more goes out; the connection closes
      else if (c.nothingLeftToSend())
        c.endResponse();
      else
        co_await c.finishResponse();
    }
    c.ex_->cancel.emit(asio::cancellation_type::terminal);

    if (c.writeFailed_) break;
    if (c.closeAfter_) {
      bool wait = c.shutAndWait_;
      // A body left unread is still taken off the wire, within limits, so
      // that closing does not reset the connection under the response.
      if (c.bodyUnread() && !(head.expectContinue && !c.sent100_)) {
        bool askedToClose = !head.atLeast11() ? !head.connectionKeepAlive : head.connectionClose;
        if (head.bodyKind == BodyKind::length && c.bodyRemaining_ > kDrainLimit) {
          wait = true;
        } else if (!(head.bodyKind == BodyKind::length && askedToClose)) {
          bool readError = false;
          if (!co_await c.discardBody(kDrainLimit, readError) && !readError) wait = true;
        }
      }
      if (wait) co_await c.closeAfterWait();
      break;
    }
    // The next request starts behind this one's body.
    c.ex_->pos = c.pendingLen_ > 0 ? c.pendingPos_ + c.pendingLen_ : c.bodyPos_;
    if (c.ex_->pos < c.headEnd_) c.ex_->pos = c.headEnd_;
  }
  c.ex_.reset();
  c.t_.close();
  co_return H1Turn::closed;
}

}  // namespace h1detail

template <H1Transport T>
asio::awaitable<H1Turn> serveHttp1Turn(T& transport, Handler& handler, const PeerAddress& remoteAddr,
                                       const TlsState* tls, H1Pause& pause) {
  return h1detail::H1Conn<T>::serveTurn(transport, handler, remoteAddr, tls, pause);
}

template <H1Transport T>
asio::awaitable<void> serveHttp1(T& transport, Handler& handler, std::string_view remoteAddr,
                                 const TlsState* tls) {
  H1Pause pause;
  const PeerAddress remote(remoteAddr);
  try {
    while (co_await serveHttp1Turn(transport, handler, remote, tls, pause) == H1Turn::waiting) {
      if (co_await transport.waitReadable()) {
        transport.close();
        break;
      }
    }
  } catch (const std::exception&) {
    transport.close();
  }
}

}  // namespace onesite::http

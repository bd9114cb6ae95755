#pragma once
// The HTTP/2 connection task as a template over its transport. Included by
// the HTTPS endpoint, which instantiates it for the TLS stream, and by tests,
// which drive it over an in-memory transport.
//
// Three kinds of task share one connection, all on its one thread:
// - the frame reader (run()), which decodes every frame and acts on it at
//   once without waiting: it queues frames for sending and wakes tasks;
// - the writer, which sends queued frames and, round robin over the streams
//   that have output, DATA frames within both flow-control windows;
// - one task per request, running the handler, which writes into its
//   stream's buffers and waits only for its own stream.
// A client that stops reading therefore stalls the writer, never the reader.
// The writer and the request tasks are children of the connection (a
// TaskGroup): none outlives it, whichever way it ends. They run in the
// connection's turns (TurnExecutor), the reader in turns of its own of at
// most kTurnFrames frames: however busy, a connection takes the thread for
// two bounded turns per round of its queue.
#include "http/h2_connection.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/content_sniff.hpp"
#include "base/http_date.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "http/failure_log.hpp"
#include "http/h1_parser.hpp"
#include "http/h2_frames.hpp"
#include "http/h2_task_group.hpp"
#include "http/h2_turns.hpp"
#include "http/hpack_decoder.hpp"
#include "http/hpack_encoder.hpp"
#include "http/listener.hpp"
#include "http/response_rules.hpp"
#include "http/tls_state.hpp"

namespace onesite::http {

namespace asio = boost::asio;

namespace h2detail {

using namespace h2;
using namespace std::chrono_literals;

// The values this server announces and the limits it keeps.
inline constexpr std::uint32_t kMaxFrameSize = 1'048'576;
inline constexpr std::uint32_t kMaxConcurrentStreams = 250;
inline constexpr std::uint32_t kMaxHeaderListSize = 1'048'896;
inline constexpr std::uint32_t kHeaderTableSize = 4'096;
inline constexpr std::uint32_t kStreamReceiveWindow = 1'048'576;
inline constexpr std::uint32_t kConnectionWindowRaise = 983'041;  // 65,535 -> 1,048,576
inline constexpr std::int64_t kConnectionReceiveWindow = 1'048'576;
inline constexpr std::size_t kMaxRunningHandlers = 250;
inline constexpr std::size_t kMaxWaitingRequests = 1'000;
inline constexpr std::size_t kMaxQueuedControlFrames = 10'000;
inline constexpr std::size_t kResponseBufferSize = 4'096;
// The connection's time limits; tests and the fuzz target shorten them.
struct Timing {
  std::chrono::steady_clock::duration preface = 10s;
  std::chrono::steady_clock::duration firstSettings = 2s;
  std::chrono::steady_clock::duration closeDelay = 1s;  // after a GOAWAY
};

// A handler's writes wait once this much of its output is queued; a longer
// write is queued in pieces as the writer takes the output.
inline constexpr std::size_t kStreamQueueLimit = 64 * 1024;
// What the frame reader handles in one turn before the thread's other tasks
// (other connections, this connection's writer and handlers) get to run.
inline constexpr std::size_t kTurnFrames = 64;
inline constexpr std::size_t kTurnBytes = 256 * 1024;
// Bytes of DATA the writer gathers into one write to the transport.
inline constexpr std::size_t kWriteBatch = 128 * 1024;
inline constexpr std::size_t kReadChunk = 16 * 1024;
inline constexpr std::size_t kReadBuffer = 32 * 1024;
inline constexpr std::uint32_t kInitialPeerWindow = 65'535;
// Streams the server reset while the client was still sending are remembered,
// this many of the latest, so that frames the client sent before it saw the
// reset are not taken for a protocol error.
inline constexpr std::size_t kRecentResets = 2 * kMaxConcurrentStreams;

inline constexpr std::string_view k431Body = "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";

inline bool isLowerCaseFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    auto u = static_cast<unsigned char>(c);
    if (!isTokenChar(u) || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// RFC 9113 8.2.1, for pseudo-fields and fields alike.
inline bool isValidFieldValue(std::string_view v) {
  for (char c : v)
    if (c == '\0' || c == '\r' || c == '\n') return false;
  if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) return false;
  return true;
}

// Read buffers of the usual size, kept per thread: connections give theirs
// back while idle and take one again when bytes arrive.
inline std::vector<std::unique_ptr<char[]>>& readBufferPool() {
  thread_local std::vector<std::unique_ptr<char[]>> pool;
  return pool;
}
inline std::unique_ptr<char[]> takeReadBuffer() {
  auto& pool = readBufferPool();
  if (pool.empty()) return std::make_unique_for_overwrite<char[]>(kReadBuffer);
  auto b = std::move(pool.back());
  pool.pop_back();
  return b;
}
inline void giveReadBuffer(std::unique_ptr<char[]> b) {
  auto& pool = readBufferPool();
  if (pool.size() < 64) pool.push_back(std::move(b));
}

// A buffer that grew past this for one stream is given back when the stream
// ends; when the connection goes idle every buffer is.
inline constexpr std::size_t kKeepCapacity = 4 * 1024;
inline void shrinkBuffer(std::string& s, std::size_t keep = kKeepCapacity) {
  if (s.capacity() > keep) std::string().swap(s);
}
inline void shrinkFields(HeaderMap& h, std::size_t keep = kKeepCapacity) {
  std::size_t bytes = h.size() * 16;
  for (std::size_t i = 0; i < h.size(); ++i) bytes += h.nameAt(i).size() + h.valueAt(i).size();
  if (bytes > keep || (keep == 0 && h.size() > 0)) {
    // Swapped, not assigned: a string assigned an empty one keeps its memory.
    HeaderMap fresh;
    std::swap(h, fresh);
  }
}

// The layer's own answers, decided while the request's fields are read.
enum class LayerReply : std::uint8_t { none, headersTooLarge, connectionField, teField, optionsStar };

template <class T>
class H2Conn;

// One stream: the request as received and the response as it is written.
// Objects are reused across the streams of a connection, buffers included.
template <class T>
class Stream final : public ResponseWriter, public BodyReader {
 public:
  explicit Stream(H2Conn<T>& conn, const asio::any_io_executor& ex) : conn_(conn), wake(ex) {}

  void reset(std::uint32_t streamId);
  // Gives back buffers holding more than `keep` bytes (all of them with 0).
  void releaseMemory(std::size_t keep);

  HeaderMap& header() override { return respHeaders; }
  void writeHeader(int code) override {
    if (status == 0) status = responseStatus(code);
  }
  asio::awaitable<error_code> write(std::string_view bytes) override;
  asio::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  asio::awaitable<boost::system::result<std::size_t>> read(std::span<char> into) override;

  // Waits until woken (by the reader, the writer or the end of the
  // connection). Callers re-check their condition afterwards.
  asio::awaitable<void> sleep() {
    wake.expires_at(asio::steady_timer::time_point::max());
    error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void notify() { wake.cancel(); }

  std::uint64_t pendingOutput() const { return sendBuf.size() - sendPos + fileLeft; }

  // n bytes of the stream's window are used up (read by the handler, or
  // padding): they are given back to the client in batches.
  void consumed(std::uint32_t n) {
    unacknowledged += n;
    if (!remoteEnded && !aborted && unacknowledged >= kStreamReceiveWindow / 2) {
      appendWindowUpdate(conn_.ctrl_, id, unacknowledged);
      receiveWindow += unacknowledged;
      unacknowledged = 0;
      conn_.queueControl();
    }
  }

  // Whether n more body bytes may be written now (the status defaults to 200).
  error_code admitBody(std::uint64_t n) {
    if (status == 0) writeHeader(200);
    if (!bodyAllowedForStatus(status)) return kBodyNotAllowed;
    if (aborted || conn_.dead_ || failed) return asio::error::broken_pipe;
    if (!committed) noteDeclaredLength();
    if (declared && written + n > declaredLength) return kLengthExceeded;
    return {};
  }

  // A Content-Length set by the handler bounds its writes from the start;
  // false when the field is there but states no length.
  bool noteDeclaredLength() {
    if (declared) return true;
    auto cl = respHeaders.get("Content-Length");
    if (!cl) return true;
    std::optional<std::uint64_t> n = contentLengthValue(*cl);
    if (!n) return false;
    declared = true;
    declaredLength = *n;
    return true;
  }

  H2Conn<T>& conn_;
  std::uint32_t id = 0;

  // Protocol state.
  bool active = false;       // in the connection's table of open streams
  bool remoteEnded = false;  // the client's END_STREAM arrived
  bool localEnded = false;   // our END_STREAM is queued
  bool aborted = false;      // reset by either side: nothing more is sent
  std::int64_t sendWindow = 0;
  std::int64_t receiveWindow = 0;
  std::uint32_t unacknowledged = 0;  // window used up but not yet given back

  // The request.
  std::string method, scheme, authority, target, decodedPath, hostField;
  std::string_view path, rawQuery, host;
  HeaderMap reqHeaders;
  LayerReply layerReply = LayerReply::none;
  std::string_view layerField;  // the connection-specific field that was refused
  int layerFieldRank = 0;
  std::size_t teValues = 0;
  bool teInvalid = false;
  bool hasContentLength = false;
  bool expectContinue = false;  // answered with a 100 on the first body read
  std::uint64_t contentLength = 0;
  std::uint64_t bodyReceived = 0;
  std::string bodyIn;
  std::size_t bodyPos = 0;

  // The response.
  HeaderMap respHeaders;
  int status = 0;
  bool committed = false;  // HEADERS queued
  bool declared = false;   // the handler set a valid Content-Length
  std::uint64_t declaredLength = 0;
  std::uint64_t written = 0;
  bool failed = false;  // the body could not be completed: reset at the end
  std::string respBuf;

  // Output waiting for the writer: buffered bytes first, then a file range.
  std::string sendBuf;
  std::size_t sendPos = 0;
  int fileFd = -1;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLeft = 0;
  bool fileFailed = false;
  bool endAfterOutput = false;  // END_STREAM goes on the last DATA frame

  // Scheduling.
  bool handlerRunning = false;
  bool ready = false;  // in the writer's round-robin list
  Stream* nextReady = nullptr;
  Stream* prevReady = nullptr;
  Stream* nextWaiting = nullptr;

  asio::steady_timer wake;
  asio::cancellation_signal cancel;
};

template <class T>
void Stream<T>::releaseMemory(std::size_t keep) {
  for (std::string* b : {&method, &scheme, &authority, &target, &decodedPath, &hostField, &bodyIn, &respBuf, &sendBuf})
    shrinkBuffer(*b, keep);
  shrinkFields(reqHeaders, keep);
  shrinkFields(respHeaders, keep);
}

template <class T>
void Stream<T>::reset(std::uint32_t streamId) {
  id = streamId;
  active = remoteEnded = localEnded = aborted = false;
  sendWindow = receiveWindow = 0;
  unacknowledged = 0;
  method.clear();
  hostField.clear();
  scheme.clear();
  authority.clear();
  target.clear();
  decodedPath.clear();
  path = rawQuery = host = {};
  reqHeaders.clear();
  layerReply = LayerReply::none;
  layerField = {};
  layerFieldRank = 0;
  teValues = 0;
  teInvalid = false;
  hasContentLength = expectContinue = false;
  contentLength = bodyReceived = 0;
  bodyIn.clear();
  bodyPos = 0;
  respHeaders.clear();
  status = 0;
  committed = declared = failed = false;
  declaredLength = written = 0;
  respBuf.clear();
  sendBuf.clear();
  sendPos = 0;
  fileFd = -1;
  fileOffset = fileLeft = 0;
  fileFailed = endAfterOutput = false;
  handlerRunning = ready = false;
  nextReady = prevReady = nextWaiting = nullptr;
}

// The fields of one field block, checked and counted as they are decoded. A
// request's block fills its new stream; any other block (trailers, a block
// for a stream that is gone) is only checked and counted, which keeps the
// decoder's table in step with the client's.
template <class T>
class RequestFields final : public hpack::Decoder::FieldSink {
 public:
  // A request's fields for `s`, or with s null trailers or a block no stream
  // takes.
  void begin(Stream<T>* s, bool trailers) {
    s_ = s;
    trailers_ = trailers;
    listSize = 0;
    exceeded = invalid = sawRegularField_ = false;
  }

  bool field(std::string_view name, std::string_view value) override;

  std::uint64_t listSize = 0;  // as header lists are measured: name, value and 32 per field
  bool exceeded = false;       // past the limit: the rest of the block is skipped
  bool invalid = false;        // a field that makes the request malformed

 private:
  bool malformed() {
    invalid = true;
    return true;
  }

  Stream<T>* s_ = nullptr;
  bool trailers_ = false;
  bool sawRegularField_ = false;
};

template <class T>
bool RequestFields<T>::field(std::string_view name, std::string_view value) {
  listSize += name.size() + value.size() + 32;
  if (listSize > kMaxHeaderListSize) {
    // The rest is skipped; the layer answers a request with 431 itself.
    exceeded = true;
    if (s_) s_->layerReply = LayerReply::headersTooLarge;
    return false;
  }
  if (invalid) return true;
  if (!isValidFieldValue(value)) return malformed();
  if (!name.empty() && name.front() == ':') {
    if (trailers_ || sawRegularField_ || value.empty()) return malformed();
    std::string Stream<T>::* slot = nullptr;
    if (name == ":method") slot = &Stream<T>::method;
    else if (name == ":scheme") slot = &Stream<T>::scheme;
    else if (name == ":authority") slot = &Stream<T>::authority;
    else if (name == ":path") slot = &Stream<T>::target;
    else return malformed();  // ":protocol" and every unknown pseudo-field
    if (!s_) return true;
    std::string& v = s_->*slot;
    if (!v.empty()) return malformed();
    v.assign(value);
    return true;
  }
  sawRegularField_ = true;
  if (!isLowerCaseFieldName(name)) return malformed();
  if (trailers_ || !s_) return true;
  Stream<T>& s = *s_;
  static constexpr std::string_view kConnectionFields[] = {"connection", "keep-alive", "proxy-connection",
                                                           "transfer-encoding", "upgrade"};
  static constexpr std::string_view kCanonical[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                    "Transfer-Encoding", "Upgrade"};
  for (int i = 0; i < 5; ++i) {
    if (name == kConnectionFields[i]) {
      if (s.layerField.empty() || i + 1 < s.layerFieldRank) {
        s.layerField = kCanonical[i];
        s.layerFieldRank = i + 1;
      }
      return true;
    }
  }
  if (name == "te") {
    forEachListItem(value, [&s](std::string_view item) {
      if (!item.empty()) {
        ++s.teValues;
        if (item != "trailers") s.teInvalid = true;
      }
      return true;
    });
    if (s.teValues > 1) s.teInvalid = true;
  }
  if (name == "host") {
    if (s.hostField.empty()) s.hostField.assign(value);
    return true;
  }
  if (name == "expect" && equalsIgnoreCase(value, "100-continue")) s.expectContinue = true;
  if (name == "content-length") {
    std::optional<std::uint64_t> n = contentLengthValue(value);
    if (!n || (s.hasContentLength && *n != s.contentLength)) return malformed();
    s.hasContentLength = true;
    s.contentLength = *n;
  }
  s.reqHeaders.add(name, value);
  return true;
}

template <class T>
class H2Conn {
 public:
  H2Conn(T& t, Handler& handler, std::string_view remote, const TlsState* tls, const asio::any_io_executor& ex,
         Timing timing = {})
      : t_(t), handler_(handler), remote_(remote), tls_(tls), ex_(ex), turns_(TurnExecutor::over(ex)), timing_(timing),
        writerWake_(ex), flushed_(ex), deadline_(ex), linger_(ex), tasks_(turns_) {}

  // run() has joined every task it started before this can run.
  ~H2Conn() { releaseReadBuffer(); }
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // Serves the connection to its end. Every task it starts has ended when it
  // returns, on every path: a failure of the reader or of any task ends the
  // connection, and is logged.
  asio::awaitable<void> run();

 private:
  friend class Stream<T>;
  using S = Stream<T>;

  // ---- reading
  asio::awaitable<bool> fill(std::size_t need);
  bool quiet() const;
  void trimIdle();
  void releaseReadBuffer();
  asio::awaitable<bool> readPreface();
  void processFrame(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onData(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onHeaders(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onContinuation(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void decodeFragment(std::span<const std::uint8_t> fragment, bool last);
  void onHeaderBlockEnd();
  void dropBlock();
  void onSettings(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onWindowUpdate(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onRstStream(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onGoaway(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onPing(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void returnConnectionWindow(std::uint32_t n);

  // ---- errors and the end of the connection
  asio::awaitable<void> serve();
  asio::awaitable<void> finish();
  void stop();
  void spawn(asio::awaitable<void> task) {
    tasks_.spawn(std::move(task), [this](std::exception_ptr e) { taskFailed(e); });
  }
  void taskFailed(std::exception_ptr e);
  void connectionError(ErrorCode code, bool log = true);
  void streamError(std::uint32_t id, ErrorCode code);
  void rememberReset(std::uint32_t id);
  bool resetRecently(std::uint32_t id) const;
  void startGracefulEnd();
  void checkGracefulEnd();
  void abortAll();
  asio::awaitable<void> closeLater(std::chrono::steady_clock::duration delay);
  asio::awaitable<void> watch(std::chrono::steady_clock::duration limit, bool settingsWait);

  // ---- streams
  S* find(std::uint32_t id) const;
  S* acquire(std::uint32_t id);
  void activate(S* s);
  void deactivate(S* s);
  void maybeRelease(S* s);
  void recycle(S* s);
  void abortStream(S* s);
  void startRequest(S* s);
  void launch(S* s);
  asio::awaitable<void> runRequest(S* s);
  asio::awaitable<void> answerLayer(S* s);
  void finishResponse(S* s);
  void commitHeaders(S* s, bool final, std::string_view firstBlock);
  void sendContinue(S* s);
  void queueData(S* s, std::string_view bytes);
  void makeReady(S* s);
  void unready(S* s);
  void localEnd(S* s, std::string& out);
  void queueControl(bool counted = true);

  // ---- writing
  asio::awaitable<void> writer();
  void kickWriter() {
    if (writerWaiting_) writerWake_.cancel();
  }

  T& t_;
  Handler& handler_;
  std::string_view remote_;
  const TlsState* tls_;
  asio::any_io_executor ex_;  // the reader's
  TurnExecutor turns_;        // the writer's, the handlers' and the timers': the connection's turns
  Timing timing_;

  // Reading.
  std::unique_ptr<char[]> rbuf_;
  std::size_t rcap_ = 0;
  std::size_t rpos_ = 0;  // unread bytes are [rpos_, rend_)
  std::size_t rend_ = 0;
  error_code readError_;
  bool readEnded_ = false;
  bool readerWaiting_ = false;  // for bytes, holding no buffer
  bool prefaceRead_ = false;
  bool sawFirstFrame_ = false;
  // The field block being received, decoded fragment by fragment.
  enum class BlockFor : std::uint8_t {
    request,     // opens blockStream_
    trailers,    // ends the open request of its stream
    halfClosed,  // a stream whose request has ended: a stream error
    nothing,     // a stream the server reset, or one after the GOAWAY
  };
  std::uint32_t continuationStream_ = 0;  // non-zero while a field block continues
  bool continuationEndStream_ = false;
  bool priorityError_ = false;  // the block's stream depends on itself
  BlockFor blockFor_ = BlockFor::nothing;
  S* blockStream_ = nullptr;
  RequestFields<T> fields_;
  hpack::Decoder decoder_;

  // Streams.
  std::vector<S*> active_;  // ordered by id
  std::vector<std::unique_ptr<S>> pool_;
  std::vector<S*> free_;
  std::uint32_t lastClientStream_ = 0;
  std::vector<std::uint32_t> recentResets_;  // a ring of kRecentResets, filled as needed
  std::size_t nextReset_ = 0;
  std::size_t openStreams_ = 0;
  std::size_t runningHandlers_ = 0;
  std::size_t waitingCount_ = 0;
  S* waitingHead_ = nullptr;
  S* waitingTail_ = nullptr;

  // Settings and windows.
  bool settingsAcked_ = false;
  std::uint32_t peerMaxFrame_ = kMinMaxFrameSize;
  std::int64_t peerInitialWindow_ = kInitialPeerWindow;
  std::int64_t connSendWindow_ = kInitialPeerWindow;
  std::int64_t connReceiveWindow_ = kConnectionReceiveWindow;
  std::uint32_t connUnacknowledged_ = 0;

  // Writing.
  std::string ctrl_;  // frames queued in order, before any DATA of this round
  std::size_t ctrlFrames_ = 0;
  std::string out_;
  std::string block2_;  // HPACK output
  hpack::Encoder encoder_;
  S* readyHead_ = nullptr;
  S* readyTail_ = nullptr;
  bool writerWaiting_ = false;
  bool writerDone_ = false;
  asio::steady_timer writerWake_;
  Signal flushed_;  // after a connection error: the GOAWAY is out, or the writer has stopped

  // The end.
  bool goingAway_ = false;    // GOAWAY sent: no new streams
  bool errorGoaway_ = false;  // ... with an error code: stop reading
  bool closing_ = false;      // the transport was cancelled by us
  bool dead_ = false;         // nothing more is written
  bool lingerArmed_ = false;
  bool settingsTimedOut_ = false;
  bool prefaceTimedOut_ = false;
  asio::steady_timer deadline_;  // for the preface and the first frame
  asio::steady_timer linger_;    // from the GOAWAY to the close
  TaskGroup tasks_;
};

// ---------------------------------------------------------------------------
// Handler side

template <class T>
asio::awaitable<error_code> Stream<T>::write(std::string_view bytes) {
  if (error_code ec = admitBody(bytes.size())) co_return ec;
  written += bytes.size();
  if (respBuf.size() + bytes.size() <= kResponseBufferSize) {
    if (respBuf.empty()) respBuf.reserve(kResponseBufferSize);
    respBuf.append(bytes);
    co_return error_code{};
  }
  // The first block sniffed is the buffer, or this write when it alone
  // exceeds the buffer.
  if (!committed) conn_.commitHeaders(this, false, respBuf.empty() ? bytes : std::string_view(respBuf));
  conn_.queueData(this, respBuf);
  respBuf.clear();
  if (bytes.size() < kResponseBufferSize) {
    respBuf.append(bytes);
  } else {
    // Only as much as the queue has room for is copied at a time: the rest
    // waits in the caller's buffer.
    while (!bytes.empty()) {
      while (pendingOutput() >= kStreamQueueLimit && !aborted && !conn_.dead_) co_await sleep();
      if (aborted || conn_.dead_) co_return asio::error::broken_pipe;
      std::size_t n = std::min<std::size_t>(bytes.size(), kStreamQueueLimit - pendingOutput());
      conn_.queueData(this, bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (method == "HEAD") break;
    }
  }
  while (pendingOutput() > kStreamQueueLimit && !aborted && !conn_.dead_) co_await sleep();
  if (aborted || conn_.dead_) co_return asio::error::broken_pipe;
  co_return error_code{};
}

template <class T>
asio::awaitable<error_code> Stream<T>::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (error_code ec = admitBody(length)) co_return ec;
  // A small file joins the response buffer, so it can leave with its head.
  if (respBuf.size() + length <= kResponseBufferSize) {
    if (respBuf.empty()) respBuf.reserve(kResponseBufferSize);
    std::size_t at = respBuf.size();
    respBuf.resize(at + length);
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, respBuf.data() + at + got, length - got, static_cast<off_t>(offset + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    respBuf.resize(at + got);
    written += got;
    if (got < length) {
      failed = true;
      co_return asio::error::eof;
    }
    co_return error_code{};
  }
  written += length;
  if (!committed) conn_.commitHeaders(this, false, respBuf);
  conn_.queueData(this, respBuf);
  respBuf.clear();
  if (method == "HEAD") co_return error_code{};
  // The writer reads the file straight into its frames; the handler waits
  // until the last byte has been taken.
  while (pendingOutput() > kStreamQueueLimit && !aborted && !conn_.dead_) co_await sleep();
  if (aborted || conn_.dead_) co_return asio::error::broken_pipe;
  fileFd = fd;
  fileOffset = offset;
  fileLeft = length;
  fileFailed = false;
  conn_.makeReady(this);
  while (fileLeft > 0 && !aborted && !conn_.dead_) co_await sleep();
  fileFd = -1;
  if (fileFailed) {
    failed = true;
    co_return asio::error::eof;
  }
  if (aborted || conn_.dead_) co_return asio::error::broken_pipe;
  co_return error_code{};
}

template <class T>
asio::awaitable<boost::system::result<std::size_t>> Stream<T>::read(std::span<char> into) {
  for (;;) {
    if (bodyPos < bodyIn.size()) {
      std::size_t n = std::min(into.size(), bodyIn.size() - bodyPos);
      std::memcpy(into.data(), bodyIn.data() + bodyPos, n);
      bodyPos += n;
      if (bodyPos == bodyIn.size()) {
        bodyIn.clear();
        bodyPos = 0;
      }
      consumed(static_cast<std::uint32_t>(n));
      co_return n;
    }
    if (remoteEnded) co_return std::size_t{0};
    if (aborted || conn_.dead_) co_return error_code(asio::error::connection_reset);
    if (expectContinue) {
      // The client waits for this before it sends the body.
      expectContinue = false;
      if (!committed) conn_.sendContinue(this);
    }
    co_await sleep();
  }
}

// ---------------------------------------------------------------------------
// Streams

template <class T>
Stream<T>* H2Conn<T>::find(std::uint32_t id) const {
  auto it = std::lower_bound(active_.begin(), active_.end(), id, [](S* s, std::uint32_t v) { return s->id < v; });
  return it != active_.end() && (*it)->id == id ? *it : nullptr;
}

template <class T>
Stream<T>* H2Conn<T>::acquire(std::uint32_t id) {
  S* s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
  } else {
    pool_.push_back(std::make_unique<S>(*this, ex_));
    s = pool_.back().get();
  }
  s->reset(id);
  s->sendWindow = peerInitialWindow_;
  s->receiveWindow = kStreamReceiveWindow;
  return s;
}

template <class T>
void H2Conn<T>::activate(S* s) {
  s->active = true;
  active_.push_back(s);  // ids only grow
  ++openStreams_;
}

template <class T>
void H2Conn<T>::deactivate(S* s) {
  if (!s->active) return;
  s->active = false;
  auto it = std::lower_bound(active_.begin(), active_.end(), s->id, [](S* a, std::uint32_t v) { return a->id < v; });
  if (it != active_.end() && *it == s) active_.erase(it);
  --openStreams_;
  s->cancel.emit(asio::cancellation_type::terminal);
  s->notify();
  maybeRelease(s);
  checkGracefulEnd();
}

template <class T>
void H2Conn<T>::maybeRelease(S* s) {
  if (s->active || s->handlerRunning || s->ready || s->nextWaiting != nullptr || waitingTail_ == s) return;
  s->bodyIn.clear();
  recycle(s);
}

// The object waits for the next stream without what this one made it hold.
template <class T>
void H2Conn<T>::recycle(S* s) {
  s->releaseMemory(kKeepCapacity);
  free_.push_back(s);
}

// The stream ends without further frames of ours (a reset either way).
template <class T>
void H2Conn<T>::abortStream(S* s) {
  s->aborted = true;
  s->fileLeft = 0;
  s->sendBuf.clear();
  s->sendPos = 0;
  // Out of the writer's list at once, so that a client resetting streams as
  // fast as it opens them does not pin them while the writer waits.
  unready(s);
  deactivate(s);
}

template <class T>
void H2Conn<T>::streamError(std::uint32_t id, ErrorCode code) {
  appendRstStream(ctrl_, id, code);
  queueControl();
  if (S* s = find(id)) {
    if (!s->remoteEnded) rememberReset(id);
    abortStream(s);
  }
}

template <class T>
void H2Conn<T>::rememberReset(std::uint32_t id) {
  if (recentResets_.size() < kRecentResets) {
    recentResets_.push_back(id);
    return;
  }
  recentResets_[nextReset_] = id;
  nextReset_ = (nextReset_ + 1) % kRecentResets;
}

template <class T>
bool H2Conn<T>::resetRecently(std::uint32_t id) const {
  return std::find(recentResets_.begin(), recentResets_.end(), id) != recentResets_.end();
}

// A request is complete enough to answer: its fields are in.
template <class T>
void H2Conn<T>::startRequest(S* s) {
  if (runningHandlers_ < kMaxRunningHandlers) {
    launch(s);
    return;
  }
  // Possible only when the client reset streams whose handlers still run.
  if (waitingCount_ >= kMaxWaitingRequests) {
    connectionError(ErrorCode::EnhanceYourCalm);
    return;
  }
  s->nextWaiting = nullptr;
  if (waitingTail_) waitingTail_->nextWaiting = s;
  else waitingHead_ = s;
  waitingTail_ = s;
  ++waitingCount_;
}

// The handler starts in one of the connection's turns, never inside the
// reader's: tasks start through the turn queue.
template <class T>
void H2Conn<T>::launch(S* s) {
  s->handlerRunning = true;
  ++runningHandlers_;
  spawn(runRequest(s));
}

template <class T>
asio::awaitable<void> H2Conn<T>::runRequest(S* s) {
  if (s->layerReply != LayerReply::none) {
    co_await answerLayer(s);
  } else if (!s->aborted && !dead_) {
    Request r;
    r.method = s->method;
    r.target = s->target;
    r.path = s->path;
    r.rawQuery = s->rawQuery;
    r.versionMajor = 2;
    r.versionMinor = 0;
    r.host = s->host;
    r.headers = &s->reqHeaders;
    r.body = s;
    r.remoteAddr = remote_;
    r.tls = tls_;
    r.cancelled = s->cancel.slot();
    bool failed = false;
    std::string what;
    try {
      co_await handler_.serve(*s, r);
    } catch (const std::exception& e) {
      failed = true;
      what = e.what();
    } catch (...) {
      failed = true;
      what = "unknown failure";
    }
    s->cancel.slot().clear();
    if (failed) {
      logHandlerFailure(remote_, what, "http2");
      if (!s->aborted && !dead_) streamError(s->id, ErrorCode::InternalError);
    } else {
      finishResponse(s);
    }
  }
  s->handlerRunning = false;
  --runningHandlers_;
  while (waitingHead_ && runningHandlers_ < kMaxRunningHandlers) {
    S* next = waitingHead_;
    waitingHead_ = next->nextWaiting;
    if (!waitingHead_) waitingTail_ = nullptr;
    next->nextWaiting = nullptr;
    --waitingCount_;
    if (next->aborted || dead_) {
      maybeRelease(next);
      continue;
    }
    launch(next);
  }
  maybeRelease(s);
  checkGracefulEnd();
}

// The replies the layer writes itself, without calling the handler.
template <class T>
asio::awaitable<void> H2Conn<T>::answerLayer(S* s) {
  switch (s->layerReply) {
    case LayerReply::headersTooLarge:
      s->writeHeader(431);
      co_await s->write(k431Body);
      break;
    case LayerReply::connectionField: {
      std::string message = "request header ";
      message += quoteText(s->layerField);
      message += " is not valid in HTTP/2";
      co_await writePlainError(*s, 400, message);
      break;
    }
    case LayerReply::teField:
      co_await writePlainError(*s, 400, "request header \"TE\" may only be \"trailers\" in HTTP/2");
      break;
    case LayerReply::optionsStar:
      s->writeHeader(200);
      break;
    case LayerReply::none:
      break;
  }
  if (!s->aborted && !dead_) finishResponse(s);
}

// ---------------------------------------------------------------------------
// Responses

template <class T>
void H2Conn<T>::commitHeaders(S* s, bool final, std::string_view firstBlock) {
  HeaderMap& h = s->respHeaders;
  if (s->status == 0) s->status = 200;
  const bool allowed = bodyAllowedForStatus(s->status);
  const bool head = s->method == "HEAD";

  if (!s->noteDeclaredLength()) h.remove("Content-Length");
  bool layerLength = false;
  std::uint64_t length = 0;
  if (!s->declared && allowed && final && (!head || s->written > 0)) {
    layerLength = true;
    length = s->written;
  }
  std::string_view sniffed;
  if (allowed && !h.has("Content-Type") && h.value("Content-Encoding").empty() && !firstBlock.empty())
    sniffed = detectContentType(firstBlock);
  if (hasToken(h.value("Connection"), "close")) startGracefulEnd();

  std::string& block = block2_;
  block.clear();
  encoder_.beginBlock(block);
  char statusText[4];
  std::to_chars(statusText, statusText + 3, s->status);
  encoder_.field(":status", std::string_view(statusText, 3), block);

  // The handler's fields, ordered by name; those that belong to a single
  // HTTP/1 connection are not sent.
  thread_local std::string order;
  thread_local std::string name;
  thread_local std::string value;
  order.clear();
  for (std::size_t i = 0; i < h.size() && i < 255; ++i) order.push_back(static_cast<char>(i));
  for (std::size_t i = 1; i < order.size(); ++i) {
    char item = order[i];
    std::string_view n = h.nameAt(static_cast<unsigned char>(item));
    std::size_t j = i;
    for (; j > 0 && n < h.nameAt(static_cast<unsigned char>(order[j - 1])); --j) order[j] = order[j - 1];
    order[j] = item;
  }
  bool handlerDate = false;
  for (char c : order) {
    std::size_t i = static_cast<unsigned char>(c);
    std::string_view n = h.nameAt(i);
    if (!isToken(n)) continue;
    if (equalsIgnoreCase(n, "Connection") || equalsIgnoreCase(n, "Keep-Alive") ||
        equalsIgnoreCase(n, "Proxy-Connection") || equalsIgnoreCase(n, "Transfer-Encoding") ||
        equalsIgnoreCase(n, "Upgrade"))
      continue;
    if (equalsIgnoreCase(n, "Date")) handlerDate = true;
    name.assign(n);
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    value.clear();
    appendSanitizedValue(value, h.valueAt(i));
    encoder_.field(name, value, block);
  }
  if (!handlerDate) encoder_.field("date", currentHttpDate(), block);
  if (layerLength) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, length);
    encoder_.field("content-length", std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)), block);
  }
  if (!sniffed.empty()) encoder_.field("content-type", sniffed, block);

  // With nothing to follow, END_STREAM rides on the HEADERS frame.
  bool endNow = final && (head || !allowed || s->respBuf.empty()) && s->pendingOutput() == 0;
  appendHeaders(ctrl_, s->id, block, endNow, peerMaxFrame_);
  s->committed = true;
  if (endNow) {
    s->localEnded = true;
    localEnd(s, ctrl_);
  }
  // Counted with the control frames: a client that opens and resets streams
  // without reading makes them pile up just the same.
  queueControl();
}

template <class T>
void H2Conn<T>::sendContinue(S* s) {
  std::string& block = block2_;
  block.clear();
  encoder_.beginBlock(block);
  encoder_.field(":status", "100", block);
  appendHeaders(ctrl_, s->id, block, false, peerMaxFrame_);
  queueControl();
}

template <class T>
void H2Conn<T>::queueData(S* s, std::string_view bytes) {
  if (bytes.empty() || s->method == "HEAD") return;
  if (s->sendPos > 0 && s->sendPos >= s->sendBuf.size() - s->sendPos) {
    // What the writer took goes before it could outgrow what is left.
    s->sendBuf.erase(0, s->sendPos);
    s->sendPos = 0;
  }
  s->sendBuf.append(bytes);
  makeReady(s);
}

template <class T>
void H2Conn<T>::makeReady(S* s) {
  if (s->ready || s->aborted || s->pendingOutput() == 0) return;
  if (s->sendWindow <= 0) return;  // a WINDOW_UPDATE for the stream brings it back
  s->ready = true;
  s->nextReady = nullptr;
  s->prevReady = readyTail_;
  if (readyTail_) readyTail_->nextReady = s;
  else readyHead_ = s;
  readyTail_ = s;
  kickWriter();
}

template <class T>
void H2Conn<T>::unready(S* s) {
  if (!s->ready) return;
  if (s->prevReady) s->prevReady->nextReady = s->nextReady;
  else readyHead_ = s->nextReady;
  if (s->nextReady) s->nextReady->prevReady = s->prevReady;
  else readyTail_ = s->prevReady;
  s->ready = false;
  s->nextReady = s->prevReady = nullptr;
}

// The handler returned: whatever is still buffered goes out, and the stream
// ends with it.
template <class T>
void H2Conn<T>::finishResponse(S* s) {
  if (s->aborted || dead_) return;
  if (s->failed || (s->declared && s->method != "HEAD" && s->written < s->declaredLength &&
                    bodyAllowedForStatus(s->status ? s->status : 200))) {
    // The body promised cannot be completed.
    streamError(s->id, ErrorCode::InternalError);
    return;
  }
  if (!s->committed) {
    commitHeaders(s, true, s->respBuf);
    if (s->localEnded) return;
  }
  queueData(s, s->respBuf);
  s->respBuf.clear();
  if (s->pendingOutput() > 0) {
    s->endAfterOutput = true;
    return;
  }
  // Everything already left: an empty DATA frame carries END_STREAM.
  appendDataHeader(ctrl_, s->id, 0, true);
  s->localEnded = true;
  localEnd(s, ctrl_);
  kickWriter();
}

// Our END_STREAM has been queued in `out`. A client still sending its body is
// told to stop; otherwise the stream is closed on both sides.
template <class T>
void H2Conn<T>::localEnd(S* s, std::string& out) {
  if (!s->remoteEnded) {
    appendRstStream(out, s->id, ErrorCode::NoError);
    rememberReset(s->id);
    s->aborted = true;
  }
  deactivate(s);
}

template <class T>
void H2Conn<T>::queueControl(bool counted) {
  if (counted && ++ctrlFrames_ > kMaxQueuedControlFrames) {
    // The client does not read what it asks for: it is dropped without a
    // word, as a GOAWAY would queue behind the rest.
    ctrlFrames_ = 0;
    closing_ = true;
    abortAll();
    t_.cancel();
    return;
  }
  kickWriter();
}

// ---------------------------------------------------------------------------
// The writer

template <class T>
asio::awaitable<void> H2Conn<T>::writer() {
  while (!dead_) {
    bool dataPossible = readyHead_ != nullptr && connSendWindow_ > 0 && !errorGoaway_;
    if (ctrl_.empty() && !dataPossible) {
      writerWaiting_ = true;
      if (readerWaiting_ && quiet()) trimIdle();
      if (errorGoaway_) flushed_.fire();
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      error_code ignored;
      co_await writerWake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      writerWaiting_ = false;
      continue;
    }
    out_.clear();
    out_.swap(ctrl_);
    ctrlFrames_ = 0;
    std::size_t budget = kWriteBatch;
    while (readyHead_ && connSendWindow_ > 0 && budget > 0 && !errorGoaway_) {
      S* s = readyHead_;
      unready(s);
      if (s->aborted || s->pendingOutput() == 0 || s->sendWindow <= 0) {
        maybeRelease(s);
        continue;
      }
      std::uint64_t n64 = std::min<std::uint64_t>(s->pendingOutput(), static_cast<std::uint64_t>(s->sendWindow));
      n64 = std::min<std::uint64_t>(n64, static_cast<std::uint64_t>(connSendWindow_));
      n64 = std::min<std::uint64_t>(n64, peerMaxFrame_);
      n64 = std::min<std::uint64_t>(n64, budget);
      auto n = static_cast<std::size_t>(n64);
      std::size_t headerAt = out_.size();
      appendDataHeader(out_, s->id, 0, false);  // length and flags below
      std::size_t got = 0;
      std::size_t buffered = std::min(n, s->sendBuf.size() - s->sendPos);
      if (buffered > 0) {
        out_.append(s->sendBuf, s->sendPos, buffered);
        s->sendPos += buffered;
        got = buffered;
        if (s->sendPos == s->sendBuf.size()) {
          s->sendBuf.clear();
          s->sendPos = 0;
        }
      }
      if (got < n && s->fileLeft > 0) {
        std::size_t want = n - got;
        std::size_t at = out_.size();
        out_.resize(at + want);
        std::size_t read = 0;
        while (read < want) {
          ssize_t r = ::pread(s->fileFd, out_.data() + at + read, want - read,
                              static_cast<off_t>(s->fileOffset + read));
          if (r <= 0) break;
          read += static_cast<std::size_t>(r);
        }
        out_.resize(at + read);
        s->fileOffset += read;
        s->fileLeft -= read;
        got += read;
        if (read < want) {
          // The file shrank: the handler hears of it and the stream is reset.
          s->fileFailed = true;
          s->fileLeft = 0;
        }
      }
      if (got == 0) {
        out_.resize(headerAt);
        s->notify();
        continue;
      }
      bool last = s->pendingOutput() == 0 && s->endAfterOutput;
      // Patch the frame's length and flags now that they are known.
      out_[headerAt] = static_cast<char>((got >> 16) & 0xff);
      out_[headerAt + 1] = static_cast<char>((got >> 8) & 0xff);
      out_[headerAt + 2] = static_cast<char>(got & 0xff);
      if (last) out_[headerAt + 4] = static_cast<char>(kFlagEndStream);
      s->sendWindow -= static_cast<std::int64_t>(got);
      connSendWindow_ -= static_cast<std::int64_t>(got);
      budget -= std::min(budget, got + kFrameHeaderSize);
      if (last) {
        s->localEnded = true;
        localEnd(s, out_);
      } else if (s->pendingOutput() > 0) {
        makeReady(s);
      }
      if (s->pendingOutput() <= kStreamQueueLimit) s->notify();
    }
    if (out_.empty()) continue;
    iovec iov{out_.data(), out_.size()};
    error_code ec = co_await t_.writeAll(&iov, 1);
    if (ec) {
      dead_ = true;
      break;
    }
    // A client that reads as fast as it is written to gets its share too.
    co_await asio::post(turns_, asio::use_awaitable);
  }
  writerDone_ = true;
  // Tasks waiting for output to drain learn that it never will.
  dead_ = true;
  flushed_.fire();
  abortAll();
  if (!closing_) {
    closing_ = true;
    t_.cancel();
  }
}

// ---------------------------------------------------------------------------
// The end of the connection

template <class T>
void H2Conn<T>::connectionError(ErrorCode code, bool log) {
  if (errorGoaway_) return;
  if (log) {
    std::string line = "http2: server connection error from ";
    line.append(remote_);
    line.append(": connection error: ");
    line.append(errorCodeName(static_cast<std::uint32_t>(code)));
    logLine(line);
  }
  appendGoaway(ctrl_, lastClientStream_, code, {});
  queueControl(false);
  goingAway_ = true;
  errorGoaway_ = true;
}

template <class T>
void H2Conn<T>::startGracefulEnd() {
  if (goingAway_) return;
  goingAway_ = true;
  appendGoaway(ctrl_, lastClientStream_, ErrorCode::NoError, {});
  queueControl(false);
  checkGracefulEnd();
}

template <class T>
void H2Conn<T>::checkGracefulEnd() {
  if (!goingAway_ || errorGoaway_ || dead_ || lingerArmed_ || openStreams_ > 0 || runningHandlers_ > 0) return;
  lingerArmed_ = true;
  spawn(closeLater(timing_.closeDelay));
}

template <class T>
asio::awaitable<void> H2Conn<T>::closeLater(std::chrono::steady_clock::duration delay) {
  linger_.expires_after(delay);
  error_code ignored;
  co_await linger_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // Cancelled: the connection ends by another way.
  if (!ignored && !closing_) {
    closing_ = true;
    t_.cancel();
  }
}

template <class T>
void H2Conn<T>::abortAll() {
  // Copied first: aborting a stream removes it from the table.
  std::vector<S*> streams(active_);
  for (S* s : streams) abortStream(s);
  for (auto& p : pool_) {
    p->notify();
    p->cancel.emit(asio::cancellation_type::terminal);
  }
  kickWriter();
}

// Limits on the client's first bytes: the preface within 10 seconds, then
// its first frame within 2.
template <class T>
asio::awaitable<void> H2Conn<T>::watch(std::chrono::steady_clock::duration limit, bool settingsWait) {
  // The task may start after what it waits for has already arrived.
  auto arrived = [&] { return settingsWait ? sawFirstFrame_ : prefaceRead_; };
  error_code ec;
  if (!arrived() && !closing_) {
    deadline_.expires_after(limit);
    co_await deadline_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec && !arrived() && !closing_) {
    if (settingsWait) settingsTimedOut_ = true;
    else prefaceTimedOut_ = true;
    closing_ = true;
    t_.cancel();
  }
}

// ---------------------------------------------------------------------------
// Reading

template <class T>
asio::awaitable<bool> H2Conn<T>::fill(std::size_t need) {
  while (rend_ - rpos_ < need) {
    if (closing_) co_return false;
    if (rend_ == rpos_) {
      // No bytes are held while none arrive; and when nothing else is under
      // way either, what the last burst left behind goes back too.
      releaseReadBuffer();
      if (quiet()) trimIdle();
      readerWaiting_ = true;
      error_code ec = co_await t_.waitReadable();
      (void)ec;  // the read that follows reports it
      readerWaiting_ = false;
      if (closing_) co_return false;
    }
    std::size_t have = rend_ - rpos_;
    std::size_t wantCapacity = std::max(need, kReadBuffer);
    if (rcap_ < wantCapacity || (rcap_ > kReadBuffer && have == 0 && need <= kReadBuffer)) {
      // Grown for a large frame, and back to the usual size after it.
      std::size_t cap = std::max(wantCapacity, have);
      auto fresh = cap == kReadBuffer ? takeReadBuffer() : std::make_unique_for_overwrite<char[]>(cap);
      if (have > 0) std::memcpy(fresh.get(), rbuf_.get() + rpos_, have);
      releaseReadBuffer();
      rbuf_ = std::move(fresh);
      rcap_ = cap;
      rpos_ = 0;
      rend_ = have;
    } else if (rpos_ > 0 && (rcap_ - rend_ < kReadChunk || rcap_ - rpos_ < need)) {
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, have);
      rpos_ = 0;
      rend_ = have;
    }
    error_code ec;
    std::size_t n = co_await t_.readSome(rbuf_.get() + rend_, rcap_ - rend_, ec);
    rend_ += n;
    if (ec) {
      readError_ = ec;
      co_return false;
    }
    if (n == 0) {
      readEnded_ = true;
      co_return false;
    }
  }
  co_return true;
}

// Nothing is under way on the connection: no stream, no handler, nothing to
// send, no field block in progress.
template <class T>
bool H2Conn<T>::quiet() const {
  return openStreams_ == 0 && runningHandlers_ == 0 && waitingCount_ == 0 && writerWaiting_ && ctrl_.empty() &&
         readyHead_ == nullptr && continuationStream_ == 0 && !closing_;
}

// The connection holds only its state between bursts: the reader or the
// writer, whichever comes to wait last, gives the rest back.
template <class T>
void H2Conn<T>::trimIdle() {
  for (std::string* buffer : {&out_, &ctrl_, &block2_}) shrinkBuffer(*buffer, 0);
  // One stream object stays for the next request, without buffers.
  if (pool_.size() > 1 && free_.size() == pool_.size()) {
    pool_.resize(1);
    free_.assign(1, pool_.front().get());
  }
  for (S* st : free_) st->releaseMemory(0);
  if constexpr (requires { t_.trimBuffers(); }) t_.trimBuffers();
}

template <class T>
void H2Conn<T>::releaseReadBuffer() {
  if (rbuf_ && rcap_ == kReadBuffer) giveReadBuffer(std::move(rbuf_));
  rbuf_.reset();
  rcap_ = rpos_ = rend_ = 0;
}

template <class T>
asio::awaitable<bool> H2Conn<T>::readPreface() {
  spawn(watch(timing_.preface, false));
  bool got = co_await fill(kClientPreface.size());
  deadline_.cancel();
  if (!got) {
    bool silent = readEnded_ || prefaceTimedOut_ || closing_ || readError_ == asio::error::eof ||
                  readError_ == asio::error::operation_aborted || readError_ == asio::error::bad_descriptor ||
                  readError_ == asio::error::connection_reset;
    if (!silent) {
      logLine("http2: server: error reading preface from client " + std::string(remote_) + ": " +
              errorText(readError_));
    }
    co_return false;
  }
  std::string_view received(rbuf_.get() + rpos_, kClientPreface.size());
  if (received != kClientPreface) {
    logLine("http2: server: error reading preface from client " + std::string(remote_) + ": bogus greeting " +
            quoteText(received));
    co_return false;
  }
  rpos_ += kClientPreface.size();
  prefaceRead_ = true;
  co_return true;
}

template <class T>
asio::awaitable<void> H2Conn<T>::run() {
  std::string failure;
  try {
    co_await serve();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) logLine("http2: server closing client connection: " + failure);
  co_await finish();
}

// Everything stops: the reader, the writer, the timers and every handler
// (which learns of it through its stream).
template <class T>
void H2Conn<T>::stop() {
  dead_ = true;
  closing_ = true;
  deadline_.cancel();
  linger_.cancel();
  flushed_.fire();
  abortAll();
  t_.cancel();
}

template <class T>
asio::awaitable<void> H2Conn<T>::finish() {
  stop();
  // A cancellation of the connection's own task must not cut the wait short:
  // the tasks use this object.
  co_await asio::this_coro::reset_cancellation_state();
  co_await tasks_.join();
}

template <class T>
void H2Conn<T>::taskFailed(std::exception_ptr e) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  logLine("http2: server closing client connection: " + what);
  stop();
}

template <class T>
asio::awaitable<void> H2Conn<T>::serve() {
  if (tls_ && (tls_->version < 0x0303 || (tls_->version == 0x0303 && isBlockListedTls12Suite(tls_->cipherSuite)))) {
    std::string debug;
    if (tls_->version < 0x0303) {
      debug = "TLS version too low";
    } else {
      char hex[8];
      auto r = std::to_chars(hex, hex + sizeof hex, tls_->cipherSuite, 16);
      debug = "Prohibited TLS 1.2 Cipher Suite: ";
      debug.append(hex, r.ptr);
    }
    appendGoaway(out_, 0, ErrorCode::InadequateSecurity, debug);
    iovec iov{out_.data(), out_.size()};
    co_await t_.writeAll(&iov, 1);
    co_return;
  }

  const Setting settings[] = {{kSettingsMaxFrameSize, kMaxFrameSize},
                              {kSettingsMaxConcurrentStreams, kMaxConcurrentStreams},
                              {kSettingsMaxHeaderListSize, kMaxHeaderListSize},
                              {kSettingsHeaderTableSize, kHeaderTableSize},
                              {kSettingsInitialWindowSize, kStreamReceiveWindow}};
  appendSettings(ctrl_, settings);
  appendWindowUpdate(ctrl_, 0, kConnectionWindowRaise);
  spawn(writer());

  if (co_await readPreface()) {
    spawn(watch(timing_.firstSettings, true));
    std::size_t turnFrames = 0;
    std::size_t turnBytes = 0;
    while (!errorGoaway_ && !dead_ && !closing_) {
      if (turnFrames >= kTurnFrames || turnBytes >= kTurnBytes) {
        // A client that never runs out of frames gets no more than its
        // share of the thread, and its writer drains what the frames asked
        // for (acknowledgements, PING replies) as they come.
        turnFrames = turnBytes = 0;
        co_await asio::post(ex_, asio::use_awaitable);
        continue;
      }
      if (!co_await fill(kFrameHeaderSize)) break;
      FrameHeader fh = parseFrameHeader(reinterpret_cast<const std::uint8_t*>(rbuf_.get() + rpos_));
      if (fh.length > kMaxFrameSize) {
        connectionError(ErrorCode::FrameSizeError, false);
        break;
      }
      if (!co_await fill(kFrameHeaderSize + fh.length)) break;
      std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(rbuf_.get() + rpos_) +
                                                kFrameHeaderSize,
                                            fh.length);
      rpos_ += kFrameHeaderSize + fh.length;
      if (!sawFirstFrame_) {
        sawFirstFrame_ = true;
        deadline_.cancel();
        if (fh.type != static_cast<std::uint8_t>(FrameType::Settings)) {
          connectionError(ErrorCode::ProtocolError);
          break;
        }
      }
      processFrame(fh, payload);
      ++turnFrames;
      turnBytes += kFrameHeaderSize + fh.length;
    }
    if (settingsTimedOut_) {
      logLine("timeout waiting for SETTINGS frames from " + std::string(remote_));
    } else if (!errorGoaway_ && !closing_ && !readEnded_ && readError_ && !dead_ &&
               readError_ != asio::error::eof && readError_ != asio::error::operation_aborted &&
               readError_ != asio::error::bad_descriptor && readError_ != asio::error::connection_reset) {
      logLine("http2: server closing client connection: " + errorText(readError_));
    }
  }

  if (errorGoaway_ && !dead_ && !settingsTimedOut_) {
    // The GOAWAY goes out first; the connection closes a second later.
    while (!dead_ && (!ctrl_.empty() || !writerWaiting_)) co_await flushed_.wait();
    linger_.expires_after(timing_.closeDelay);
    error_code ignored;
    co_await linger_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

template <class T>
void H2Conn<T>::returnConnectionWindow(std::uint32_t n) {
  connUnacknowledged_ += n;
  if (connUnacknowledged_ >= kConnectionReceiveWindow / 2) {
    appendWindowUpdate(ctrl_, 0, connUnacknowledged_);
    connReceiveWindow_ += connUnacknowledged_;
    connUnacknowledged_ = 0;
    queueControl();
  }
}

template <class T>
void H2Conn<T>::processFrame(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  if (continuationStream_ != 0 && fh.type != static_cast<std::uint8_t>(FrameType::Continuation)) {
    dropBlock();
    connectionError(ErrorCode::ProtocolError);
    return;
  }
  switch (static_cast<FrameType>(fh.type)) {
    case FrameType::Data: onData(fh, payload); break;
    case FrameType::Headers: onHeaders(fh, payload); break;
    case FrameType::Priority: {
      auto p = decodePriority(fh, payload);
      if (!p) {
        if (p.error().connection) connectionError(p.error().code);
        else streamError(fh.streamId, p.error().code);
      }
      break;
    }
    case FrameType::RstStream: onRstStream(fh, payload); break;
    case FrameType::Settings: onSettings(fh, payload); break;
    case FrameType::PushPromise: connectionError(ErrorCode::ProtocolError); break;
    case FrameType::Ping: onPing(fh, payload); break;
    case FrameType::Goaway: onGoaway(fh, payload); break;
    case FrameType::WindowUpdate: onWindowUpdate(fh, payload); break;
    case FrameType::Continuation: onContinuation(fh, payload); break;
    default: break;  // unknown frame types are ignored
  }
}

template <class T>
void H2Conn<T>::onData(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto d = decodeData(fh, payload);
  if (!d) {
    connectionError(d.error().code);
    return;
  }
  if (fh.streamId > lastClientStream_ || (fh.streamId % 2) == 0) {
    connectionError(ErrorCode::ProtocolError);  // DATA on an idle stream
    return;
  }
  std::uint32_t len = d->flowControlledLength;
  if (len > connReceiveWindow_) {
    connectionError(ErrorCode::FlowControlError);
    return;
  }
  connReceiveWindow_ -= len;
  // The connection's window comes back at once; each stream's own window
  // bounds what waits for its handler.
  returnConnectionWindow(len);
  S* s = find(fh.streamId);
  if (!s || s->aborted) return;  // a closed stream: ignored
  if (s->remoteEnded) {
    streamError(s->id, ErrorCode::StreamClosed);
    return;
  }
  if (len > s->receiveWindow) {
    streamError(s->id, ErrorCode::FlowControlError);
    return;
  }
  s->receiveWindow -= len;
  // Padding is consumed as it arrives; the stream's window must not wait for
  // a handler to read bytes that never come.
  std::uint32_t padding = len - static_cast<std::uint32_t>(d->data.size());
  if (padding > 0 && !d->endStream) s->consumed(padding);
  s->bodyReceived += d->data.size();
  if (s->hasContentLength && (s->bodyReceived > s->contentLength ||
                              (d->endStream && s->bodyReceived != s->contentLength))) {
    streamError(s->id, ErrorCode::ProtocolError);
    return;
  }
  if (!s->localEnded) s->bodyIn.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
  if (d->endStream) {
    s->remoteEnded = true;
    if (s->localEnded) deactivate(s);
  }
  s->notify();
}

// A HEADERS frame opens a stream, carries the trailers of a request that is
// still coming in, or arrives for a stream that is closed. A closed stream
// takes it in one case: the server reset the stream while the client was
// still sending, and the client may have sent its trailers before the reset
// reached it (RST_STREAM closes a stream at once for its sender only; what
// the peer had already sent still arrives). Such a block is decoded, to keep
// the decoder's table in step, and dropped. Any other stream id not above
// every one used so far cannot be opened again and has nothing more to send
// (the client closed it with END_STREAM or its own reset, or skipped it): a
// connection error. While the request is complete but its response is still
// under way, the stream is half-closed, and the frame a stream error.
template <class T>
void H2Conn<T>::onHeaders(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto h = decodeHeaders(fh, payload);
  if (!h) {
    connectionError(h.error().code);
    return;
  }
  const std::uint32_t id = fh.streamId;
  if ((id % 2) == 0) {
    connectionError(ErrorCode::ProtocolError);
    return;
  }
  if (id > lastClientStream_) {
    lastClientStream_ = id;
    if (goingAway_) {
      // No new streams after a GOAWAY.
      blockFor_ = BlockFor::nothing;
      fields_.begin(nullptr, false);
    } else {
      blockFor_ = BlockFor::request;
      blockStream_ = acquire(id);
      fields_.begin(blockStream_, false);
    }
  } else if (S* s = find(id)) {
    blockFor_ = s->remoteEnded ? BlockFor::halfClosed : BlockFor::trailers;
    fields_.begin(nullptr, true);
  } else if (resetRecently(id)) {
    blockFor_ = BlockFor::nothing;
    fields_.begin(nullptr, true);
  } else {
    connectionError(ErrorCode::ProtocolError);
    return;
  }
  continuationStream_ = id;
  continuationEndStream_ = h->endStream;
  // A stream that depends on itself is refused once its block is decoded.
  priorityError_ = h->priority && h->priority->dependency == id;
  decodeFragment(h->fragment, h->endHeaders);
}

template <class T>
void H2Conn<T>::onContinuation(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto c = decodeContinuation(fh, payload);
  if (!c) {
    connectionError(c.error().code);
    return;
  }
  if (continuationStream_ == 0 || fh.streamId != continuationStream_) {
    connectionError(ErrorCode::ProtocolError);
    return;
  }
  // The block is not worth decoding further after an invalid field (the
  // request is lost whatever follows), or when the fragment is larger than
  // twice what the header list limit leaves: so once the list is over the
  // limit, any fragment that is not empty. This also bounds what a block in
  // progress holds.
  const std::uint64_t used = fields_.listSize + decoder_.unfinishedFieldSize();
  const std::uint64_t left = used >= kMaxHeaderListSize ? 0 : kMaxHeaderListSize - used;
  if (fields_.invalid || c->fragment.size() > 2 * left) {
    dropBlock();
    connectionError(ErrorCode::ProtocolError);
    return;
  }
  decodeFragment(c->fragment, c->endHeaders);
}

template <class T>
void H2Conn<T>::decodeFragment(std::span<const std::uint8_t> fragment, bool last) {
  if (!decoder_.decodeFragment(fragment, last, fields_).ok()) {
    dropBlock();
    connectionError(ErrorCode::CompressionError);
    return;
  }
  if (last) onHeaderBlockEnd();
}

template <class T>
void H2Conn<T>::dropBlock() {
  if (blockStream_) recycle(std::exchange(blockStream_, nullptr));
  continuationStream_ = 0;
}

template <class T>
void H2Conn<T>::onHeaderBlockEnd() {
  const std::uint32_t id = continuationStream_;
  const bool endStream = continuationEndStream_;
  continuationStream_ = 0;
  S* s = std::exchange(blockStream_, nullptr);
  switch (blockFor_) {
    case BlockFor::nothing: return;
    case BlockFor::halfClosed: streamError(id, ErrorCode::StreamClosed); return;
    case BlockFor::trailers: {
      // A handler may have ended the stream while the block came in.
      S* open = find(id);
      if (!open) return;
      if (!endStream || fields_.invalid || priorityError_ ||
          (open->hasContentLength && open->bodyReceived != open->contentLength)) {
        streamError(id, ErrorCode::ProtocolError);
        return;
      }
      open->remoteEnded = true;
      open->notify();
      if (open->localEnded) deactivate(open);
      return;
    }
    case BlockFor::request: break;
  }

  auto refuse = [&](ErrorCode code) {
    recycle(s);
    appendRstStream(ctrl_, id, code);
    queueControl();
    if (!endStream) rememberReset(id);
  };
  if (priorityError_) return refuse(ErrorCode::ProtocolError);
  if (openStreams_ >= kMaxConcurrentStreams)
    return refuse(settingsAcked_ ? ErrorCode::ProtocolError : ErrorCode::RefusedStream);

  if (s->layerReply != LayerReply::headersTooLarge) {
    bool connect = s->method == "CONNECT";
    bool valid = !fields_.invalid &&
                 (connect ? !s->authority.empty() && s->target.empty() && s->scheme.empty()
                          : !s->method.empty() && !s->target.empty() && (s->scheme == "http" || s->scheme == "https"));
    // A body promised by content-length that the stream has already ended without.
    if (endStream && s->hasContentLength && s->contentLength != 0) valid = false;
    if (valid && !connect) {
      std::string_view target = s->target;
      if (target == "*") {
        if (s->method == "OPTIONS") s->layerReply = LayerReply::optionsStar;
        else valid = false;
      } else if (target.front() != '/') {
        valid = false;
      } else {
        std::size_t q = target.find('?');
        s->path = target.substr(0, q);
        if (q != std::string_view::npos) s->rawQuery = target.substr(q + 1);
        if (s->path.find('%') != std::string_view::npos) {
          if (!percentDecode(s->path, s->decodedPath)) valid = false;
          s->path = s->decodedPath;
        }
      }
    }
    if (!valid) return refuse(ErrorCode::ProtocolError);
    if (!s->layerField.empty()) s->layerReply = LayerReply::connectionField;
    else if (s->teInvalid) s->layerReply = LayerReply::teField;
    s->host = !s->authority.empty() ? std::string_view(s->authority) : std::string_view(s->hostField);
  }
  activate(s);
  s->remoteEnded = endStream;
  startRequest(s);
}

template <class T>
void H2Conn<T>::onSettings(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto st = decodeSettings(fh, payload);
  if (!st) {
    connectionError(st.error().code);
    return;
  }
  if (st->ack) {
    settingsAcked_ = true;
    return;
  }
  for (Setting setting : *st) {
    switch (setting.first) {
      case kSettingsHeaderTableSize:
        encoder_.setPeerTableSize(setting.second);
        break;
      case kSettingsInitialWindowSize: {
        std::int64_t delta = static_cast<std::int64_t>(setting.second) - peerInitialWindow_;
        peerInitialWindow_ = setting.second;
        for (S* s : active_) {
          s->sendWindow += delta;
          if (s->sendWindow > static_cast<std::int64_t>(kMaxWindowSize)) {
            connectionError(ErrorCode::FlowControlError);
            return;
          }
        }
        break;
      }
      case kSettingsMaxFrameSize:
        peerMaxFrame_ = setting.second;
        break;
      default:
        break;
    }
  }
  appendSettingsAck(ctrl_);
  queueControl();
  for (S* s : active_) makeReady(s);
}

template <class T>
void H2Conn<T>::onWindowUpdate(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto w = decodeWindowUpdate(fh, payload);
  if (!w) {
    if (w.error().connection) connectionError(w.error().code);
    else if (S* s = find(fh.streamId)) streamError(s->id, w.error().code);
    return;
  }
  if (fh.streamId == 0) {
    connSendWindow_ += w->increment;
    if (connSendWindow_ > static_cast<std::int64_t>(kMaxWindowSize)) {
      connectionError(ErrorCode::FlowControlError, false);
      return;
    }
    kickWriter();
    return;
  }
  if (fh.streamId > lastClientStream_) {
    connectionError(ErrorCode::ProtocolError);
    return;
  }
  S* s = find(fh.streamId);
  if (!s || s->aborted) return;
  s->sendWindow += w->increment;
  if (s->sendWindow > static_cast<std::int64_t>(kMaxWindowSize)) {
    streamError(s->id, ErrorCode::FlowControlError);
    return;
  }
  makeReady(s);
}

template <class T>
void H2Conn<T>::onRstStream(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto r = decodeRstStream(fh, payload);
  if (!r) {
    connectionError(r.error().code);
    return;
  }
  if (fh.streamId > lastClientStream_) {
    connectionError(ErrorCode::ProtocolError);
    return;
  }
  if (S* s = find(fh.streamId)) abortStream(s);
}

template <class T>
void H2Conn<T>::onGoaway(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto g = decodeGoaway(fh, payload);
  if (!g) {
    connectionError(g.error().code);
    return;
  }
  if (g->errorCode != static_cast<std::uint32_t>(ErrorCode::NoError))
    logLine("http2: received GOAWAY " + summarizeFrameHeader(fh) + ", starting graceful shutdown");
  startGracefulEnd();
}

template <class T>
void H2Conn<T>::onPing(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto p = decodePing(fh, payload);
  if (!p) {
    connectionError(p.error().code);
    return;
  }
  if (p->ack) return;
  appendPing(ctrl_, true, std::span<const std::uint8_t, 8>(p->opaque));
  queueControl();
}

}  // namespace h2detail

template <class Transport>
asio::awaitable<void> serveHttp2(Transport& transport, Handler& handler, std::string_view remoteAddr,
                                 const TlsState* tls) {
  auto ex = co_await asio::this_coro::executor;
  h2detail::H2Conn<Transport> conn(transport, handler, remoteAddr, tls, ex);
  co_await conn.run();
}

}  // namespace onesite::http

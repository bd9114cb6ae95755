#pragma once
// The HTTP/2 connection task as a template over its transport: the shell
// around the sans-I/O session (h2_session.hpp). Included by the HTTPS
// endpoint, which instantiates it for the TLS stream, and by tests, which
// drive it over an in-memory transport.
//
// The shell owns what waits: the frame reader (run()), which reads bytes and
// hands them to the session one frame at a time; the writer, which sends what
// the session produces; the timers of the preface, the first frame and the
// close; and the pumps, which run the requests' handlers one after another
// (a handler that waits holds only its own pump). A client that stops
// reading therefore stalls the writer, never the reader. The writer, the
// pumps and the timers are children of the connection (a TaskGroup): none
// outlives it, whichever way it ends. They run in the connection's turns
// (TurnExecutor), the reader in turns of its own of at most kTurnFrames
// frames: however busy, a connection takes the thread for two bounded turns
// per round of its queue.
//
// A connection that has stayed quiet (nothing under way, the reader waiting
// for bytes) parks: its tasks end, the session keeps what the client relies
// on in a ParkedSession, and the shell is gone until the next bytes come
// (serveHttp2Turn returns `waiting`); then a new shell takes it up.
#include "http/h2_connection.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "http/h2_frames.hpp"
#include "http/h2_idle_sweep.hpp"
#include "http/h2_limits.hpp"
#include "http/h2_read_buffers.hpp"
#include "http/h2_session.hpp"
#include "http/h2_task_group.hpp"
#include "http/h2_turns.hpp"
#include "http/open_connections.hpp"
#include "base/net_text.hpp"
#include "http/tls_state.hpp"

namespace onesite::http {

namespace asio = boost::asio;

namespace h2detail {

using namespace h2;
using namespace std::chrono_literals;

// Transport errors that end a connection without a log line.
inline bool quietReadError(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::connection_reset;
}

template <H2Transport T>
class H2Conn final : Session::Events, h2::IdleSweep::Member {
 public:
  // `parked`: the state of a connection that parked, which this shell takes
  // up, or empty for a new connection; it receives the state again when the
  // connection parks.
  H2Conn(T& t, Handler& handler, std::string_view remote, const TlsState* tls, const asio::any_io_executor& ex,
         ParkedSession& parked, Timing timing = {})
      : t_(t), remote_(remote), ex_(ex), turns_(TurnExecutor::over(ex)), timing_(timing), parked_(parked),
        resumed_(static_cast<bool>(parked)), session_(*this, handler, remote, tls, ex, parked), writerWake_(ex),
        flushed_(ex), deadline_(ex), linger_(ex), tasks_(turns_, ex) {}

  // run() has joined every task it started before this can run.
  ~H2Conn() { releaseReadBuffer(); }
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // Serves the connection to its end, or until it parks (`waiting`, its
  // state in `parked`). Every task it starts has ended when it returns, on
  // every path: a failure of the reader or of any task ends the connection,
  // and is logged.
  asio::awaitable<H2Turn> run();

  std::size_t streamObjects() const { return session_.streamObjects(); }

 private:
  // ---- what the session asks for
  void startHandler(Stream& s) override;
  // The writer waits for output as a task while the connection is busy;
  // one that has stayed quiet long enough lets it end (idleLongEnough), and
  // the next output starts another.
  void wakeWriter() override {
    if (writerTask_) {
      if (writerWaiting_) writerWake_.wake();
    } else if (writerMayStart_ && !session_.dead()) {
      writerTask_ = true;
      writerWaiting_ = false;
      spawn(writer());
    }
  }
  void closeLater() override { spawn(closeAfter(timing_.closeDelay)); }
  void drop() override {
    closing_ = true;
    session_.abortAll();
    t_.cancel();
  }

  // ---- reading
  asio::awaitable<bool> fill(std::size_t need);
  bool quiet() const { return session_.idle() && writerWaiting_ && !closing_; }
  // Nothing is under way: what the connection holds beyond its state goes
  // back once it has stayed so for a while (idleLongEnough), or at once
  // after a burst that made it hold much (a large field block, many
  // streams, a long response): that is worth more than the time saved.
  void wentQuiet() {
    if (burstBytes_ > kReadBuffer || out_.capacity() > kReadBuffer || session_.streamObjects() >= kManyStreams)
      trimIdle();
    burstBytes_ = 0;
    h2::IdleSweep::enlist(*this, ex_);
  }
  void idleLongEnough() override {
    if (!readerWaiting_ || !quiet()) return;
    trimIdle();
    if (session_.mayPark()) {
      // The reader's wait ends, and with it the connection's tasks (park).
      parking_ = true;
      t_.cancel();
    }
    if (writerTask_) {
      writerRetires_ = true;
      writerWake_.wake();
    }
  }
  asio::awaitable<bool> park();
  void trimIdle();
  void releaseReadBuffer();
  asio::awaitable<bool> readPreface();
  std::span<const std::uint8_t> unread() const {
    return {reinterpret_cast<const std::uint8_t*>(rbuf_.get()) + rpos_, rend_ - rpos_};
  }

  // ---- the end of the connection
  asio::awaitable<void> serve();
  asio::awaitable<void> finish();
  void stop();
  void spawn(asio::awaitable<void> task) {
    tasks_.spawn(std::move(task), [this](std::exception_ptr e) { taskFailed(e); });
  }
  void taskFailed(std::exception_ptr e);
  asio::awaitable<void> closeAfter(std::chrono::steady_clock::duration delay);
  asio::awaitable<void> watch(std::chrono::steady_clock::duration limit, bool settingsWait);

  // ---- writing
  asio::awaitable<void> writer();
  // The thread's buffer for the writers' rounds: nothing runs between a
  // round being made and sealed, so one serves every connection.
  static std::string& roundBuffer() {
    thread_local std::string buffer;
    return buffer;
  }
  static constexpr std::size_t kCopiedRest = 16 * 1024;
  void keepRest(std::string& round, iovec& rest);

  // ---- the handlers
  asio::awaitable<void> pump();
  void checkPumps();
  Stream* nextToStart();

  T& t_;
  std::string_view remote_;
  asio::any_io_executor ex_;  // the reader's
  TurnExecutor turns_;        // the writer's, the handlers' and the timers': the connection's turns
  Timing timing_;
  ParkedSession& parked_;
  const bool resumed_;    // taken up after a park: the preface and SETTINGS are behind it
  bool parking_ = false;  // the reader stopped so that the connection parks
  // Before the timers and the task group: the streams outlive both.
  Session session_;

  // Reading.
  std::unique_ptr<char[]> rbuf_;
  std::size_t rcap_ = 0;
  std::size_t rpos_ = 0;  // unread bytes are [rpos_, rend_)
  std::size_t rend_ = 0;
  error_code readError_;
  bool readEnded_ = false;
  bool readerWaiting_ = false;  // for bytes, holding no buffer
  std::size_t burstBytes_ = 0;  // read since the connection last went quiet

  // Writing.
  std::string out_;
  bool writerWaiting_ = true;    // for output, or no writer task at all
  bool writerTask_ = false;      // a writer task exists
  bool writerRetires_ = false;   // it ends if it finds nothing to send
  bool writerMayStart_ = false;  // from the session's start on
  Wakeup writerWake_;
  Signal flushed_;  // after a connection error: the GOAWAY is out, or the writer has stopped

  // Handlers to start, in the order their requests came, and the pumps
  // that start them.
  Stream* startHead_ = nullptr;
  Stream* startTail_ = nullptr;
  std::size_t freePumps_ = 0;  // pumps not inside a handler: they reach the queue without waiting
  bool checkPosted_ = false;

  // The end.
  bool closing_ = false;  // the transport was cancelled by us
  bool settingsTimedOut_ = false;
  bool prefaceTimedOut_ = false;
  asio::steady_timer deadline_;  // for the preface and the first frame
  asio::steady_timer linger_;    // from the GOAWAY to the close
  TaskGroup tasks_;
};

// ---------------------------------------------------------------------------
// The writer

template <H2Transport T>
asio::awaitable<void> H2Conn<T>::writer() {
  while (!session_.dead()) {
    if (!session_.hasOutput()) {
      writerWaiting_ = true;
      if (writerRetires_ || parking_) {
        // The connection stayed quiet: no frame is held for the writer
        // until there is output again (wakeWriter).
        writerRetires_ = false;
        writerTask_ = false;
        co_return;
      }
      if (readerWaiting_ && quiet()) wentQuiet();
      if (session_.failed()) flushed_.fire();
      co_await writerWake_.wait();
      writerWaiting_ = false;
      continue;
    }
    writerRetires_ = false;
    iovec iov{};
    iovec* v = &iov;
    int count = 1;
    error_code ec;
    bool sent = false;
    if constexpr (requires(iovec*& i, int& c, error_code& e) { t_.writeNow(i, c, false, e); }) {
      // The round is made in the thread's buffer, still in cache from the
      // connection written before (each connection's own is cold by its
      // next round), and sealed from there; what the socket does not take
      // at once moves to the connection's buffer before the write waits.
      std::string& round = roundBuffer();
      session_.produce(round);
      if (round.empty()) continue;
      iov = {round.data(), round.size()};
      sent = t_.writeNow(v, count, false, ec);
      if (!sent && count > 0) keepRest(round, *v);
      if (!sent) v = &iov;
    } else {
      session_.produce(out_);
      if (out_.empty()) continue;
      iov = {out_.data(), out_.size()};
    }
    if (!sent) ec = co_await t_.writeAll(v, count);
    if (ec) break;
    // A client that reads as fast as it is written to gets its share too:
    // more output waits for the connection's next turn. Without any, the
    // writer waits for it at once, which takes no turn of its own.
    if (session_.hasOutput()) co_await asio::post(turns_, asio::use_awaitable);
  }
  // Tasks waiting for output to drain learn that it never will.
  flushed_.fire();
  session_.stop();
  if (!closing_) {
    closing_ = true;
    t_.cancel();
  }
}

// What writeNow left of a round made in the thread's buffer goes to the
// connection's own: a short rest is copied, a long one (a bulk transfer
// whose client reads slowly) takes the buffer's storage, and the thread's
// buffer takes the connection's old one in exchange.
template <H2Transport T>
void H2Conn<T>::keepRest(std::string& round, iovec& rest) {
  const char* at = static_cast<const char*>(rest.iov_base);
  const std::size_t left = rest.iov_len;
  if (left <= kCopiedRest) {
    out_.assign(at, left);
    rest = {out_.data(), out_.size()};
    return;
  }
  const std::size_t offset = static_cast<std::size_t>(at - round.data());
  out_.swap(round);  // a long string's bytes stay where they are
  round.clear();
  rest = {out_.data() + offset, left};
}

// ---------------------------------------------------------------------------
// The handlers
//
// A pump is a task that runs handlers one after another, each to its end,
// taking them from the queue in the order their requests came: a response
// that completes without waiting (a small file) costs no task of its own. A
// pump whose handler waits holds only that handler: the check it posted
// before starting it runs in the connection's next turn and, finding the
// queue not empty and no pump free, starts another pump for the rest. A
// pump ends when the queue is empty, and gives the thread back after its
// share of a turn, as a task would. The pump awaits each handler in its own
// coroutine: a request costs the frames of the handler's calls only.

template <H2Transport T>
void H2Conn<T>::startHandler(Stream& s) {
  s.nextStart = nullptr;
  if (startTail_) startTail_->nextStart = &s;
  else startHead_ = &s;
  startTail_ = &s;
  if (freePumps_ == 0) {
    ++freePumps_;
    spawn(pump());
  }
}

template <H2Transport T>
Stream* H2Conn<T>::nextToStart() {
  Stream* s = startHead_;
  if (s) {
    startHead_ = s->nextStart;
    if (!startHead_) startTail_ = nullptr;
    s->nextStart = nullptr;
  }
  return s;
}

template <H2Transport T>
void H2Conn<T>::checkPumps() {
  if (checkPosted_) return;
  checkPosted_ = true;
  tasks_.post([this] {
    checkPosted_ = false;
    if (startHead_ && freePumps_ == 0) {
      ++freePumps_;
      spawn(pump());
    }
  });
}

template <H2Transport T>
asio::awaitable<void> H2Conn<T>::pump() {
  // Counted free from its spawning until it takes a handler, and again
  // between handlers. (A pump that ends by an exception ends the connection:
  // the count no longer matters then.)
  std::size_t ran = 0;
  // The clock is read after a handler that waited (a listing read in
  // parts, say: the pump resumes in a later turn) and otherwise every
  // kClockEvery handlers: one that completes at once (a small file) takes
  // a few microseconds, far below the turn's time.
  constexpr std::size_t kClockEvery = 4;
  auto turnEnd = std::chrono::steady_clock::now() + TurnExecutor::kTurnTime;
  while (Stream* s = nextToStart()) {
    --freePumps_;
    if (startHead_) checkPumps();
    const std::uint64_t runsBefore = TurnExecutor::runsOnThread();
    // The handler is awaited here, not in a coroutine of its own.
    Request r;
    if (session_.beginRequest(*s, r)) {
      std::exception_ptr failure;
      try {
        co_await session_.handler().serve(*s, r);
      } catch (...) {
        failure = std::current_exception();
      }
      session_.endRequest(*s, failure);
    } else {
      co_await session_.runRequest(s);
    }
    ++freePumps_;
    ++ran;
    const bool waited = TurnExecutor::runsOnThread() != runsBefore;
    if (ran >= TurnExecutor::kTurnFunctions ||
        ((waited || ran % kClockEvery == 0) && startHead_ && std::chrono::steady_clock::now() >= turnEnd)) {
      co_await asio::post(turns_, asio::use_awaitable);
      ran = 0;
      turnEnd = std::chrono::steady_clock::now() + TurnExecutor::kTurnTime;
    }
  }
  --freePumps_;
}

// ---------------------------------------------------------------------------
// The end of the connection

template <H2Transport T>
asio::awaitable<void> H2Conn<T>::closeAfter(std::chrono::steady_clock::duration delay) {
  linger_.expires_after(delay);
  error_code ignored;
  co_await linger_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // Cancelled: the connection ends by another way.
  if (!ignored && !closing_) {
    closing_ = true;
    t_.cancel();
  }
}

// Limits on the client's first bytes: the preface within 10 seconds, then
// its first frame within 2.
template <H2Transport T>
asio::awaitable<void> H2Conn<T>::watch(std::chrono::steady_clock::duration limit, bool settingsWait) {
  // The task may start after what it waits for has already arrived.
  auto arrived = [&] { return settingsWait ? session_.firstFrameReceived() : session_.prefaceReceived(); };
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

// Everything stops: the reader, the writer, the timers and every handler
// (which learns of it through its stream).
template <H2Transport T>
void H2Conn<T>::stop() {
  closing_ = true;
  h2::IdleSweep::leave(*this);
  deadline_.cancel();
  linger_.cancel();
  flushed_.fire();
  session_.stop();
  t_.cancel();
}

template <H2Transport T>
asio::awaitable<void> H2Conn<T>::finish() {
  stop();
  // A cancellation of the connection's own task must not cut the wait short:
  // the tasks use this object.
  co_await asio::this_coro::reset_cancellation_state();
  co_await tasks_.join();
}

template <H2Transport T>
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

template <H2Transport T>
asio::awaitable<H2Turn> H2Conn<T>::run() {
  std::string failure;
  try {
    for (;;) {
      co_await serve();
      if (!parking_) break;
      if (co_await park()) co_return H2Turn::waiting;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) logLine("http2: server closing client connection: " + failure);
  co_await finish();
  co_return H2Turn::closed;
}

// The reader has stopped for the connection to park: the writer ends too,
// and once every task has, the session keeps what the client relies on.
// False when something came up meanwhile: the connection is served on.
template <H2Transport T>
asio::awaitable<bool> H2Conn<T>::park() {
  h2::IdleSweep::leave(*this);
  if (writerTask_ && writerWaiting_) writerWake_.wake();
  co_await tasks_.join();
  parking_ = false;
  if (closing_ || writerTask_ || rend_ != rpos_ || !session_.mayPark()) co_return false;
  trimIdle();
  releaseReadBuffer();
  session_.park(parked_);
  co_return true;
}

// ---------------------------------------------------------------------------
// Reading

template <H2Transport T>
asio::awaitable<bool> H2Conn<T>::fill(std::size_t need) {
  while (rend_ - rpos_ < need) {
    if (closing_) co_return false;
    if (rend_ == rpos_) {
      // No bytes are held while none arrive; and when nothing else is under
      // way either, what the last burst left behind goes back too, unless
      // the next burst comes soon.
      releaseReadBuffer();
      if (quiet()) {
        wentQuiet();
        if (timing_.parkAtOnce && session_.mayPark()) {
          parking_ = true;
          co_return false;
        }
      }
      readerWaiting_ = true;
      error_code ec = co_await t_.waitReadable();
      (void)ec;  // the read that follows reports it
      readerWaiting_ = false;
      if (closing_ || parking_) co_return false;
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
    burstBytes_ += n;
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

// The connection holds only its state between bursts: the reader or the
// writer, whichever comes to wait last, gives the rest back.
template <H2Transport T>
void H2Conn<T>::trimIdle() {
  shrinkBuffer(out_, 0);
  if (session_.trim() >= kManyStreams) trimAfterStreamBurst();
  t_.trimBuffers();
}

template <H2Transport T>
void H2Conn<T>::releaseReadBuffer() {
  if (rbuf_ && rcap_ == kReadBuffer) giveReadBuffer(std::move(rbuf_));
  rbuf_.reset();
  rcap_ = rpos_ = rend_ = 0;
}

template <H2Transport T>
asio::awaitable<bool> H2Conn<T>::readPreface() {
  spawn(watch(timing_.preface, false));
  bool got = co_await fill(session_.need());
  deadline_.cancel();
  if (!got) {
    bool silent = readEnded_ || prefaceTimedOut_ || closing_ || quietReadError(readError_);
    if (!silent) {
      logLine("http2: server: error reading preface from client " + std::string(remote_) + ": " +
              errorText(readError_));
    }
    co_return false;
  }
  std::size_t n = session_.receive(unread());
  rpos_ += n;
  co_return n > 0;
}

template <H2Transport T>
asio::awaitable<void> H2Conn<T>::serve() {
  bool reading = true;
  if (!writerMayStart_) {
    if (!resumed_ && !session_.start()) {
      // HTTP/2 may not run over this TLS connection: a GOAWAY says why.
      session_.produce(out_);
      iovec iov{out_.data(), out_.size()};
      co_await t_.writeAll(&iov, 1);
      co_return;
    }
    writerMayStart_ = true;
    // A connection taken up after a park has nothing to send yet.
    if (!resumed_ || session_.hasOutput()) wakeWriter();
    if (!resumed_) {
      reading = co_await readPreface();
      if (reading) spawn(watch(timing_.firstSettings, true));
    }
  }

  if (reading) {
    std::size_t turnFrames = 0;
    std::size_t turnBytes = 0;
    while (session_.reading() && !session_.dead() && !closing_) {
      if (turnFrames >= kTurnFrames || turnBytes >= kTurnBytes) {
        // A client that never runs out of frames gets no more than its
        // share of the thread, and its writer drains what the frames asked
        // for (acknowledgements, PING replies) as they come.
        turnFrames = turnBytes = 0;
        co_await asio::post(ex_, asio::use_awaitable);
        continue;
      }
      // A burst brings several frames at once: those already at hand are
      // taken without a call of fill, whose coroutine frame each call makes.
      if (rend_ - rpos_ < session_.need() && !co_await fill(session_.need())) {
        if (parking_) co_return;
        break;
      }
      const bool first = !session_.firstFrameReceived();
      std::size_t n = session_.receive(unread());
      if (n == 0) continue;  // more bytes needed, or the reading ended
      rpos_ += n;
      if (first) deadline_.cancel();
      ++turnFrames;
      turnBytes += n;
    }
    if (settingsTimedOut_) {
      logLine("timeout waiting for SETTINGS frames from " + std::string(remote_));
    } else if (!session_.failed() && !closing_ && !readEnded_ && readError_ && !session_.dead() &&
               !quietReadError(readError_)) {
      logLine("http2: server closing client connection: " + errorText(readError_));
    }
  }

  if (session_.failed() && !session_.dead() && !settingsTimedOut_) {
    // The GOAWAY goes out first; the connection closes a second later.
    while (!session_.dead() && (session_.controlPending() || !writerWaiting_)) co_await flushed_.wait();
    linger_.expires_after(timing_.closeDelay);
    error_code ignored;
    co_await linger_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace h2detail

template <H2Transport T>
asio::awaitable<H2Turn> serveHttp2Turn(T& transport, Handler& handler, std::string_view remoteAddr,
                                       const TlsState* tls, h2::ParkedSession& parked) {
  auto ex = co_await asio::this_coro::executor;
  H2Turn turn = H2Turn::closed;
  bool many = false;
  {
    h2detail::H2Conn<T> conn(transport, handler, remoteAddr, tls, ex, parked);
    turn = co_await conn.run();
    many = conn.streamObjects() >= h2::kManyStreams;
  }
  if (many) trimAfterStreamBurst();
  co_return turn;
}

template <H2Transport T>
asio::awaitable<void> serveHttp2(T& transport, Handler& handler, std::string_view remoteAddr,
                                 const TlsState* tls) {
  h2::ParkedSession parked;
  while (co_await serveHttp2Turn(transport, handler, remoteAddr, tls, parked) == H2Turn::waiting) {
    if (co_await transport.waitReadable()) co_return;
  }
}

}  // namespace onesite::http

#pragma once
// The HTTP/2 protocol of one connection without its I/O: bytes from the
// client go in (receive), frames for the client come out (produce), and what
// the connection must do besides is asked of its shell through Events (start
// a request's handler, wake the writer, close). The shell owns the transport,
// the read and write loops, the timers and the tasks.
//
// The session decodes every frame and acts on it at once without waiting: it
// queues frames for sending, wakes the tasks of its streams and starts
// requests. Each request's handler runs in a task of the shell's
// (beginRequest, the handler, endRequest; or runRequest), writing into its
// stream's buffers; the writer takes the
// queued frames and, round robin over the streams with output, DATA frames
// within both flow-control windows.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net_text.hpp"
#include "http/h2_frames.hpp"
#include "http/h2_limits.hpp"
#include "http/h2_parked.hpp"
#include "http/h2_request_fields.hpp"
#include "http/h2_scheduler.hpp"
#include "http/h2_stream.hpp"
#include "http/handler.hpp"
#include "http/hpack_decoder.hpp"
#include "http/hpack_encoder.hpp"
#include "http/response_head.hpp"
#include "http/tls_state.hpp"

namespace onesite::http::h2 {

// What the reader expects next.
enum class ReaderState : std::uint8_t {
  preface,       // the client's 24-byte preface
  firstFrame,    // the client's first frame, which must be SETTINGS
  frames,        // any frame
  continuation,  // a CONTINUATION of the field block in progress
  closed,        // nothing more is read: a bogus preface, or a connection error
};

// How far the session is towards its end.
enum class Ending : std::uint8_t {
  none,
  goingAway,  // a GOAWAY went out: no new streams
  failed,     // a GOAWAY with an error went out: nothing more is read
};

// The connection error that ended the session, and why.
struct ConnectionError {
  ErrorCode code = ErrorCode::NoError;
  std::string_view reason;  // short static text
};

class Session {
 public:
  // What the session needs of the connection around it. Each is called at
  // the moment the session needs it, from within a session call.
  struct Events {
    virtual void startHandler(Stream& s) = 0;  // run s's request in a task, in the order asked
    virtual void wakeWriter() = 0;             // there may be output
    virtual void closeLater() = 0;             // gracefully ended: close after the delay
    virtual void drop() = 0;                   // the client does not read: close now, without a word
   protected:
    ~Events() = default;
  };

  // `ex` is the executor the streams' handlers wait on; `remote` and `tls`
  // must outlive the session.
  Session(Events& events, Handler& handler, std::string_view remote, const TlsState* tls,
          const boost::asio::any_io_executor& ex);
  // A session that takes up a parked connection where park() left it: its
  // SETTINGS went out and the client's were taken. `parked` is emptied; an
  // empty one makes a new session, as the constructor above.
  Session(Events& events, Handler& handler, std::string_view remote, const TlsState* tls,
          const boost::asio::any_io_executor& ex, ParkedSession& parked);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues the server's SETTINGS and the raise of the connection's window;
  // false (with a GOAWAY queued instead) when the TLS connection is one
  // HTTP/2 must not run over.
  bool start();

  // ---- reading
  // Takes the preface or the next whole frame from the front of `in` and
  // acts on it; returns the bytes taken, 0 when it needs need() bytes first,
  // or when reading has ended.
  std::size_t receive(std::span<const std::uint8_t> in);
  std::size_t need() const { return need_; }
  ReaderState readerState() const { return reader_; }
  // Whether the preface, and the first frame after it, have been taken.
  bool prefaceReceived() const { return received_ > 0; }
  bool firstFrameReceived() const { return received_ > 1; }
  bool reading() const { return reader_ != ReaderState::closed && ending_ != Ending::failed; }

  // ---- writing
  // Whether produce() has anything to give.
  bool hasOutput() const {
    return !ctrl_.empty() || (!scheduler_.empty() && connSendWindow_ > 0 && ending_ != Ending::failed);
  }
  bool controlPending() const { return !ctrl_.empty(); }
  // Replaces `out` with the queued frames, then DATA frames up to a batch.
  void produce(std::string& out);

  // ---- the handlers
  // Runs the handler of a request started by startHandler (or the layer's
  // own answer), then the requests waiting for a handler slot.
  boost::asio::awaitable<void> runRequest(Stream* s);
  // runRequest in steps, for a shell that awaits the handler in its own
  // coroutine rather than in one more per request: beginRequest makes the
  // request `r` of a stream whose handler is to run, and returns false when
  // there is none to run (the layer answers, or the stream has gone), in
  // which case runRequest(s) is awaited instead; after
  // handler().serve(s, r), endRequest takes what escaped it (null when
  // nothing did) and completes the response as runRequest does.
  bool beginRequest(Stream& s, Request& r);
  void endRequest(Stream& s, std::exception_ptr failure);
  Handler& handler() const { return handler_; }

  // ---- the end
  Ending ending() const { return ending_; }
  bool failed() const { return ending_ == Ending::failed; }
  const ConnectionError& error() const { return error_; }
  bool dead() const { return dead_; }
  // Nothing more is written: every stream is reset and its task woken.
  void stop();
  void abortAll();
  // No stream, handler, queued frame or field block in progress.
  bool idle() const;
  // Gives back what the streams and queues hold beyond their state; called
  // while idle. Returns how many stream objects went.
  std::size_t trim();
  // Stream objects held, in use or spare: how many streams ran at once.
  std::size_t streamObjects() const { return pool_.size(); }

  // ---- waiting without the shell (h2_session_park.cpp)
  // Whether the connection may wait for its client keeping only what park()
  // keeps: idle, between frames, neither ending nor failed.
  bool mayPark() const;
  // Moves into `into` what the client relies on: the settings it sent and
  // whether ours were acknowledged, both windows, the last stream id, the
  // streams reset lately and both HPACK tables. Call only when mayPark();
  // the session is not used afterwards.
  void park(ParkedSession& into);

 private:
  friend class Stream;
  using FrameHandler = void (Session::*)(const FrameHeader&, std::span<const std::uint8_t>);

  // ---- frames
  void processFrame(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onData(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onHeaders(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onPriority(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onRstStream(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onSettings(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onPushPromise(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onPing(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onGoaway(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onWindowUpdate(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void onContinuation(const FrameHeader& fh, std::span<const std::uint8_t> payload);
  void decodeFragment(std::span<const std::uint8_t> fragment, bool last);
  bool repeatsLastBlock(std::span<const std::uint8_t> fragment) const;
  void rememberBlock(std::span<const std::uint8_t> fragment);
  void onHeaderBlockEnd();
  void dropBlock();
  void returnConnectionWindow(std::uint32_t n);

  // ---- errors and the end
  void connectionError(ErrorCode code, std::string_view reason, bool log = true);
  void connectionError(const FrameError& e) { connectionError(e.code, e.reason); }
  void streamError(std::uint32_t id, ErrorCode code);
  void rememberReset(std::uint32_t id);
  bool resetRecently(std::uint32_t id) const;
  void startGracefulEnd();
  void checkGracefulEnd();

  // ---- streams
  Stream* find(std::uint32_t id) const;
  Stream* acquire(std::uint32_t id);
  void activate(Stream& s, bool endStream);
  void close(Stream& s, StreamState to);
  void maybeRelease(Stream& s);
  void recycle(Stream& s);
  void abortStream(Stream& s);
  void startRequest(Stream& s);
  void launch(Stream& s);
  void requestDone(Stream& s);
  boost::asio::awaitable<void> answerLayer(Stream& s);

  // ---- responses
  void finishResponse(Stream& s);
  // Queues the response's HEADERS; true when END_STREAM went with them.
  bool commitHeaders(Stream& s, bool final, std::string_view firstBlock);
  bool encodeHead(const HeaderMap& h, const HeadPlan& plan, std::string_view date, std::string& block);
  void sendContinue(Stream& s);
  void queueData(Stream& s, std::string_view bytes);
  void queueResponseBuffer(Stream& s);
  void makeReady(Stream& s);
  void localEnd(Stream& s, std::string& out);
  void queueControl(bool counted = true);

  Events& events_;
  Handler& handler_;
  const PeerAddress remote_;  // given as text
  const TlsState* tls_;
  boost::asio::any_io_executor ex_;

  // Reading.
  ReaderState reader_ = ReaderState::preface;
  std::size_t need_ = kClientPreface.size();
  std::uint64_t received_ = 0;  // the preface and the frames taken
  // The field block being received, decoded fragment by fragment.
  enum class BlockFor : std::uint8_t {
    request,     // opens blockStream_
    trailers,    // ends the open request of its stream
    halfClosed,  // a stream whose request has ended: a stream error
    nothing,     // a stream the server reset, or one after the GOAWAY
  };
  std::uint32_t blockId_ = 0;  // the stream of the block in progress
  bool blockEndsStream_ = false;
  bool priorityError_ = false;  // the block's stream depends on itself
  BlockFor blockFor_ = BlockFor::nothing;
  Stream* blockStream_ = nullptr;
  RequestFields fields_;
  hpack::Decoder decoder_;
  // A client that repeats a request sends the same block again, and while
  // the decoder's table stays as it was, the same bytes decode to the same
  // fields. So the last request block that came in one HEADERS frame and
  // left the table as it found it is kept with the fields it made, and a
  // block of the same bytes takes a copy of them instead of being decoded.
  struct RepeatedBlock {
    std::string bytes;
    std::uint64_t tableChanges = 0;  // the decoder's count after the block
    std::uint64_t listSize = 0;
    ReceivedRequest request;
  };
  std::unique_ptr<RepeatedBlock> lastBlock_;
  bool blockWhole_ = false;  // the block in progress opens a stream and came in one frame

  // Streams.
  std::vector<Stream*> active_;  // ordered by id
  std::vector<std::unique_ptr<Stream>> pool_;
  std::vector<Stream*> free_;
  std::uint32_t lastClientStream_ = 0;
  std::vector<std::uint32_t> recentResets_;  // a ring of kRecentResets, filled as needed
  std::size_t nextReset_ = 0;
  std::size_t runningHandlers_ = 0;
  std::size_t waitingCount_ = 0;
  Stream* waitingHead_ = nullptr;
  Stream* waitingTail_ = nullptr;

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
  std::string fieldBlock_;  // HPACK output
  hpack::Encoder encoder_;
  std::string lastHead_;  // what the encoder's last block was made of (headKey), if it may be repeated
  Scheduler scheduler_;

  // The end.
  Ending ending_ = Ending::none;
  ConnectionError error_;
  bool dead_ = false;         // nothing more is written
  bool closeArmed_ = false;   // closeLater was asked for
};

}  // namespace onesite::http::h2

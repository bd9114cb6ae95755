#pragma once
// One stream of an HTTP/2 session: the request as received, the response as
// its handler writes it (the stream is the handler's ResponseWriter and
// BodyReader), and the output that waits for the connection's writer.
// Objects are reused across the streams of a session, buffers included.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/h2_limits.hpp"
#include "http/h2_request_fields.hpp"
#include "http/handler.hpp"

namespace onesite::http::h2 {

class Session;

// Where a stream is in its life. A reset stream remembers whether the
// client's END_STREAM had arrived: what the handler has not read of a
// complete body is still read to its end.
enum class StreamState : std::uint8_t {
  idle,              // in the pool, or its request's field block is being read
  open,              // in the session's table; the client may still send
  halfClosedRemote,  // the client's END_STREAM arrived; the response is under way
  closed,            // our END_STREAM followed the client's
  reset,             // reset by either side before the client's END_STREAM
  resetAfterEnd,     // reset by either side after it
};

// How far the response has gone out.
enum class ResponseState : std::uint8_t {
  buffering,      // nothing queued yet: the head may still change
  headersQueued,  // the HEADERS frame is queued
  lastDataQueued, // END_STREAM goes on the DATA frame that takes the last queued byte
};

inline constexpr std::uint64_t kUnmadeBody = std::uint64_t{1} << 40;

class Stream final : public ResponseWriter, public BodyReader, public ReceivedRequest {
 public:
  Stream(Session& session, const boost::asio::any_io_executor& ex) : session_(session), wake(ex) {}

  void reset(std::uint32_t streamId);
  // Gives back buffers holding more than `keep` bytes (all of them with 0).
  void releaseMemory(std::size_t keep);

  // Once the status is set, changes to the fields go to a map nobody reads.
  HeaderMap& header() override { return status ? lateHeaders : respHeaders; }
  void writeHeader(int code) override;
  boost::asio::awaitable<error_code> write(std::string_view bytes) override;
  boost::asio::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  // A file that fits the response buffer may come as bytes the handler
  // holds: they are copied there, as a read of the file would have put them.
  std::size_t fileBytesLimit() const override { return kStreamResponseBuffer; }
  boost::asio::awaitable<error_code> sendFileBytes(int fd, std::uint64_t offset, std::uint64_t length,
                                                   std::string_view bytes) override;
  boost::asio::awaitable<error_code> writeFrom(BodySource& source) override;
  boost::asio::awaitable<boost::system::result<std::size_t>> read(std::span<char> into) override;

  // Waits until woken (by the reader, the writer or the end of the
  // connection). Callers re-check their condition afterwards.
  boost::asio::awaitable<void> sleep();
  void notify() { wake.cancel(); }

  bool active() const { return state == StreamState::open || state == StreamState::halfClosedRemote; }
  bool remoteEnded() const {
    return state == StreamState::halfClosedRemote || state == StreamState::closed ||
           state == StreamState::resetAfterEnd;
  }
  bool aborted() const { return state == StreamState::reset || state == StreamState::resetAfterEnd; }
  bool committed() const { return response != ResponseState::buffering; }

  // A body still to be made by its source counts as more than any window.
  std::uint64_t pendingOutput() const {
    return sendBuf.size() - sendPos + fileLeft + (source != nullptr ? kUnmadeBody : 0);
  }
  // How much output may wait for the writer before a write waits: what the
  // stream's window lets leave, within [kStreamResponseBuffer,
  // kStreamQueueLimit], and no more than a frame's worth while many streams
  // share the connection. A stream the client does not let send holds one
  // response buffer, not a full queue.
  std::size_t queueLimit() const;
  // Moves up to n bytes of queued output (buffered bytes first, then the
  // file range, then what the body's source makes) to the end of `out`;
  // returns how many it moved. A file that ends early marks the output
  // failed.
  std::size_t takeOutput(std::size_t n, std::string& out);

  // n bytes of the stream's window are used up (read by the handler, or
  // padding): they are given back to the client in batches.
  void consumed(std::uint32_t n);

  // Whether n more body bytes may be written now (the status defaults to 200).
  error_code admitBody(std::uint64_t n);
  // A Content-Length set by the handler bounds its writes from the start;
  // false when the field is there but states no length.
  bool noteDeclaredLength();

  Session& session_;
  std::uint32_t id = 0;
  StreamState state = StreamState::idle;
  std::int64_t sendWindow = 0;
  std::int64_t receiveWindow = 0;
  std::uint32_t unacknowledged = 0;  // window used up but not yet given back

  // The thread's moment when the request's field block was complete.
  std::uint64_t arrivedBy = kArrivedUnknown;
  // The request's body.
  std::uint64_t bodyReceived = 0;
  std::string bodyIn;
  std::size_t bodyPos = 0;

  // The response.
  HeaderMap respHeaders;
  HeaderMap lateHeaders;
  int status = 0;
  ResponseState response = ResponseState::buffering;
  bool declared = false;  // the handler set a valid Content-Length
  bool lengthAbsent = false;  // it set none, and its fields are final
  std::uint64_t declaredLength = 0;
  std::uint64_t written = 0;
  bool failed = false;  // the body could not be completed: reset at the end
  std::string respBuf;

  // Output waiting for the writer: buffered bytes first, then a file range,
  // or the rest of the body, which its source makes as the writer takes it.
  std::string sendBuf;
  std::size_t sendPos = 0;
  int fileFd = -1;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLeft = 0;
  bool fileFailed = false;
  BodySource* source = nullptr;

  // Scheduling.
  bool handlerRunning = false;
  bool ready = false;  // in the writer's round
  Stream* nextReady = nullptr;
  Stream* prevReady = nullptr;
  Stream* nextWaiting = nullptr;  // in the queue of requests waiting for a handler slot
  Stream* nextStart = nullptr;    // in the shell's queue of handlers to start

  boost::asio::steady_timer wake;
  boost::asio::cancellation_signal cancel;
};

}  // namespace onesite::http::h2

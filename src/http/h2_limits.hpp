#pragma once
// The values an HTTP/2 connection announces, the limits it keeps, and how
// much memory its buffers keep between streams.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "http/headers.hpp"

namespace onesite::http::h2 {

using namespace std::chrono_literals;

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
inline constexpr std::size_t kStreamResponseBuffer = 4'096;

// The connection's time limits; tests and the fuzz target shorten them.
struct Timing {
  std::chrono::steady_clock::duration preface = 10s;
  std::chrono::steady_clock::duration firstSettings = 2s;
  std::chrono::steady_clock::duration closeDelay = 1s;  // after a GOAWAY
  // Park whenever the connection is quiet and the reader would wait, not
  // only once it has stayed so (h2_idle_sweep.hpp): the fuzz target parks
  // and takes the connection up again as often as it can.
  bool parkAtOnce = false;
};

// A handler's writes wait once this much of its output is queued (less
// while the stream's window is smaller: Stream::queueLimit); a longer write
// is queued in pieces as the writer takes the output.
inline constexpr std::size_t kStreamQueueLimit = 64 * 1024;
// With more than this many streams open at once, each stream's queue is held
// to one frame's worth: the writer takes a frame per stream per round, so a
// longer queue would only hold memory while the others have their turns.
inline constexpr std::size_t kBusyStreams = 8;
inline constexpr std::size_t kBusyStreamQueueLimit = 16 * 1024;
// A connection that ran this many streams at once held enough memory that,
// when it gives its streams back, the allocator returns its free pages to
// the system (malloc_trim) instead of keeping them for later.
inline constexpr std::size_t kManyStreams = 32;
// What the frame reader handles in one turn before the thread's other tasks
// (other connections, this connection's writer and handlers) get to run.
inline constexpr std::size_t kTurnFrames = 64;
inline constexpr std::size_t kTurnBytes = 256 * 1024;
// Bytes of DATA the writer gathers into one write to the transport.
inline constexpr std::size_t kWriteBatch = 128 * 1024;
// Queued control frames up to this size are copied into a write's buffer
// rather than trading buffers with it.
inline constexpr std::size_t kCopiedControl = 16 * 1024;
inline constexpr std::size_t kReadChunk = 16 * 1024;
inline constexpr std::size_t kReadBuffer = 32 * 1024;
inline constexpr std::uint32_t kInitialPeerWindow = 65'535;
// Streams the server reset while the client was still sending are remembered,
// this many of the latest, so that frames the client sent before it saw the
// reset are not taken for a protocol error.
inline constexpr std::size_t kRecentResets = 2 * kMaxConcurrentStreams;

// A request block repeated on the connection is copied with its fields, not
// decoded again (Session::lastBlock_), when it is at most this long and its
// fields count at most this much as header lists are measured.
inline constexpr std::size_t kRepeatedBlockBytes = 512;
inline constexpr std::size_t kRepeatedFieldBytes = 2 * 1024;

// A buffer that grew past this for one stream is given back when the stream
// ends; when the connection goes idle every buffer is.
inline constexpr std::size_t kKeepCapacity = 4 * 1024;
inline void shrinkBuffer(std::string& s, std::size_t keep = kKeepCapacity) {
  if (s.capacity() > keep) std::string().swap(s);
}
inline void shrinkFields(HeaderMap& h, std::size_t keep = kKeepCapacity) {
  // What it holds, not what it uses: a map once grown for many fields holds
  // that memory when it is cleared. The fields are not walked: this runs at
  // the end of every stream.
  if (h.heldBytes() > keep) {
    // Swapped, not assigned: a string assigned an empty one keeps its memory.
    HeaderMap fresh;
    std::swap(h, fresh);
  }
}

}  // namespace onesite::http::h2

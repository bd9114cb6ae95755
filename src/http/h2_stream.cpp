/*
 * Gathers what a handler writes into a response buffer, queues it for the session's writer, and
 * hands received body bytes back to the handler. A response that stays within the buffer keeps its
 * head uncommitted until the handler returns. The first write that outgrows it makes the session
 * commit the head, after which output passes through `sendBuf`, a file range or a body source
 * until `takeOutput` moves it into DATA frames. Handler coroutines and the writer share these
 * fields without locks: a handler that must wait sleeps on a timer, is woken by `notify`, and
 * tests its condition again.
 */
#include "http/h2_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "http/h2_frames.hpp"
#include "http/h2_limits.hpp"
#include "http/h2_session.hpp"
#include "http/response_rules.hpp"

namespace onesite::http::h2 {

namespace asio = boost::asio;

void Stream::releaseMemory(std::size_t keep) {
  ReceivedRequest::releaseMemory(keep);
  for (std::string* b : {&bodyIn, &respBuf, &sendBuf}) shrinkBuffer(*b, keep);
  shrinkFields(respHeaders, keep);
  shrinkFields(lateHeaders, keep);
}

// `Session::acquire` calls this before each use of a pooled stream and sets both windows straight
// afterwards. Setting `status` to 0 also makes `header()` return `respHeaders` again.
void Stream::reset(std::uint32_t streamId) {
  id = streamId;
  state = StreamState::idle;
  sendWindow = receiveWindow = 0;
  unacknowledged = 0;
  ReceivedRequest::clear();
  bodyReceived = 0;
  bodyIn.clear();
  bodyPos = 0;
  respHeaders.clear();
  lateHeaders.clear();
  status = 0;
  response = ResponseState::buffering;
  declared = lengthAbsent = failed = false;
  declaredLength = written = 0;
  respBuf.clear();
  sendBuf.clear();
  sendPos = 0;
  fileFd = -1;
  fileOffset = fileLeft = 0;
  fileFailed = false;
  source = nullptr;
  handlerRunning = ready = false;
  nextReady = prevReady = nextWaiting = nextStart = nullptr;
}

// A zero or negative `sendWindow` still yields `kStreamResponseBuffer`, so a handler can queue one
// buffer while the client withholds its window. `std::clamp` needs its bounds in order, so neither
// queue limit may be below `kStreamResponseBuffer`.
std::size_t Stream::queueLimit() const {
  const std::size_t most = session_.active_.size() > kBusyStreams ? kBusyStreamQueueLimit : kStreamQueueLimit;
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(sendWindow, kStreamResponseBuffer, static_cast<std::int64_t>(most)));
}

// The first status stands and later calls change nothing. From here on `header()` hands out
// `lateHeaders`, which freezes the fields the head is made from.
void Stream::writeHeader(int code) {
  if (status == 0) status = responseStatus(code);
}

asio::awaitable<void> Stream::sleep() {
  // The timer never expires by itself, so the wait ends when `notify` cancels it. A cancel with
  // nobody waiting is lost: callers must test their condition right before sleeping, with no
  // suspension between. Setting the expiry also cancels a pending wait, so one coroutine at a time
  // may sleep here.
  wake.expires_at(asio::steady_timer::time_point::max());
  error_code ignored;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void Stream::consumed(std::uint32_t n) {
  unacknowledged += n;
  // Credit goes back once half the window is used up, which spares a WINDOW_UPDATE for each small
  // read. After END_STREAM the client has no more body to send, so no credit is due.
  if (!remoteEnded() && !aborted() && unacknowledged >= kStreamReceiveWindow / 2) {
    appendWindowUpdate(session_.ctrl_, id, unacknowledged);
    receiveWindow += unacknowledged;
    unacknowledged = 0;
    session_.queueControl();
  }
}

error_code Stream::admitBody(std::uint64_t n) {
  // The default status must be set before the next check, which depends on it.
  if (status == 0) writeHeader(200);
  if (!bodyAllowedForStatus(status)) return kBodyNotAllowed;
  if (aborted() || session_.dead() || failed) return asio::error::broken_pipe;
  if (!committed()) noteDeclaredLength();
  // The write is refused whole: with 10 bytes declared and 8 written, a write of 3 fails and none
  // of it is queued. `written` is left to the caller to advance.
  if (declared && written + n > declaredLength) return kLengthExceeded;
  return {};
}

bool Stream::noteDeclaredLength() {
  if (declared || lengthAbsent) return true;
  auto cl = respHeaders.get("Content-Length");
  if (!cl) {
    // Once the status is set the handler's fields no longer change, and
    // the field is not looked for again.
    lengthAbsent = status != 0;
    return true;
  }
  std::optional<std::uint64_t> n = contentLengthValue(*cl);
  // Neither flag is set for an unusable value, so the next call parses the field again.
  if (!n) return false;
  declared = true;
  declaredLength = *n;
  return true;
}

asio::awaitable<error_code> Stream::write(std::string_view bytes) {
  if (error_code ec = admitBody(bytes.size())) co_return ec;
  // Counted before the head is committed, because `commitHeaders` passes `written` to `planHead`.
  // Bytes of a HEAD response count too, though `queueData` drops them.
  written += bytes.size();
  if (respBuf.size() + bytes.size() <= kStreamResponseBuffer) {
    if (respBuf.empty()) respBuf.reserve(kStreamResponseBuffer);
    respBuf.append(bytes);
    co_return error_code{};
  }
  // The first block sniffed is the buffer, or this write when it alone
  // exceeds the buffer.
  if (!committed()) session_.commitHeaders(*this, false, respBuf.empty() ? bytes : std::string_view(respBuf));
  // The older bytes must enter the queue before this write's, or the body would go out of order.
  session_.queueResponseBuffer(*this);
  if (bytes.size() < kStreamResponseBuffer) {
    respBuf.append(bytes);
  } else {
    // Only as much as the queue has room for is copied at a time: the rest
    // waits in the caller's buffer.
    while (!bytes.empty()) {
      while (pendingOutput() >= queueLimit() && !aborted() && !session_.dead()) co_await sleep();
      if (aborted() || session_.dead()) co_return asio::error::broken_pipe;
      // The wait above ended with room in the queue and nothing has suspended since, so `n` is at
      // least 1. With a limit of 10, 6 pending and 20 to write, 4 are queued and the next round
      // waits.
      std::size_t n = std::min<std::size_t>(bytes.size(), queueLimit() - pendingOutput());
      session_.queueData(*this, bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (isHead()) break;
    }
  }
  while (pendingOutput() > queueLimit() && !aborted() && !session_.dead()) co_await sleep();
  if (aborted() || session_.dead()) co_return asio::error::broken_pipe;
  co_return error_code{};
}

// The descriptor must stay open until this returns, since for a large file it is the writer that
// reads from it.
asio::awaitable<error_code> Stream::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (error_code ec = admitBody(length)) co_return ec;
  // A small file joins the response buffer, so it can leave with its head.
  if (respBuf.size() + length <= kStreamResponseBuffer) {
    if (respBuf.empty()) respBuf.reserve(kStreamResponseBuffer);
    std::size_t at = respBuf.size();
    respBuf.resize(at + length);
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, respBuf.data() + at + got, length - got, static_cast<off_t>(offset + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Cut back to the bytes really read, so that the zeros `resize` put in never reach the client.
    respBuf.resize(at + got);
    written += got;
    if (got < length) {
      // Makes `finishResponse` reset the stream instead of ending a truncated body as if it were
      // complete.
      failed = true;
      co_return asio::error::eof;
    }
    co_return error_code{};
  }
  // The whole range is counted before it is read, so `written` cannot reveal a file that ends
  // early; `fileFailed` does.
  written += length;
  if (!committed()) session_.commitHeaders(*this, false, respBuf);
  session_.queueResponseBuffer(*this);
  if (isHead()) co_return error_code{};
  // The writer reads the file straight into its frames; the handler waits
  // until the last byte has been taken.
  while (pendingOutput() > queueLimit() && !aborted() && !session_.dead()) co_await sleep();
  if (aborted() || session_.dead()) co_return asio::error::broken_pipe;
  fileFd = fd;
  fileOffset = offset;
  fileLeft = length;
  fileFailed = false;
  // The range must be in place first: the writer skips a stream whose `pendingOutput()` is zero.
  session_.makeReady(*this);
  while (fileLeft > 0 && !aborted() && !session_.dead()) co_await sleep();
  fileFd = -1;
  // `fileLeft` reaches zero on success, on a short file and on a reset alike, so this flag is what
  // tells a short file apart.
  if (fileFailed) {
    failed = true;
    co_return asio::error::eof;
  }
  if (aborted() || session_.dead()) co_return asio::error::broken_pipe;
  co_return error_code{};
}

asio::awaitable<error_code> Stream::sendFileBytes(int fd, std::uint64_t offset, std::uint64_t length,
                                                 std::string_view bytes) {
  // `bytes` is used when it covers the exact range and fits the buffer; otherwise it is ignored
  // and the file is read.
  if (bytes.size() != length || respBuf.size() + length > kStreamResponseBuffer)
    co_return co_await sendFile(fd, offset, length);
  if (error_code ec = admitBody(length)) co_return ec;
  if (respBuf.empty()) respBuf.reserve(kStreamResponseBuffer);
  respBuf.append(bytes);
  written += length;
  co_return error_code{};
}

asio::awaitable<error_code> Stream::writeFrom(BodySource& from) {
  // The length is not known yet, so this checks the state alone; `written` grows as the body is
  // made.
  if (error_code ec = admitBody(0)) co_return ec;
  // A body whose type is still to be sniffed, or whose length the handler
  // declared, is written like any other.
  if (declared || (!committed() && !respHeaders.has("Content-Type"))) co_return co_await ResponseWriter::writeFrom(from);
  const std::size_t room = kStreamResponseBuffer - respBuf.size();
  if (!committed() && from.left(room) <= room) {
    // It fits the response buffer: it leaves with its head and a length.
    if (respBuf.empty()) respBuf.reserve(kStreamResponseBuffer);
    const std::size_t at = respBuf.size();
    from.fill(respBuf, room, room);
    written += respBuf.size() - at;
    co_return error_code{};
  }
  if (!committed()) session_.commitHeaders(*this, false, respBuf);
  session_.queueResponseBuffer(*this);
  if (isHead()) co_return error_code{};
  // The writer makes the body into its frames as the windows let it leave;
  // until then the stream holds nothing of it.
  source = &from;
  // `pendingOutput()` now includes `kUnmadeBody`, which keeps the writer coming back although
  // `sendBuf` may be empty. The source must live until this coroutine resumes.
  session_.makeReady(*this);
  while (source != nullptr && !aborted() && !session_.dead()) co_await sleep();
  // After a reset the pointer may still be set, and it must not outlast the caller's source.
  source = nullptr;
  if (aborted() || session_.dead()) co_return asio::error::broken_pipe;
  co_return error_code{};
}

asio::awaitable<boost::system::result<std::size_t>> Stream::read(std::span<char> into) {
  for (;;) {
    // Buffered bytes come before the state checks, so a body that arrived completely is read to
    // its end even after a reset.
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
    if (remoteEnded()) co_return std::size_t{0};
    if (aborted() || session_.dead()) co_return error_code(asio::error::connection_reset);
    if (expectContinue) {
      // The client waits for this before it sends the body.
      expectContinue = false;
      if (!committed()) session_.sendContinue(*this);
    }
    co_await sleep();
  }
}

// With `n` 100, 30 bytes buffered and 200 left in the file, 30 are copied and 70 read, leaving
// 130. The result may be less than `n`, so `produce` fills in the frame length afterwards.
std::size_t Stream::takeOutput(std::size_t n, std::string& out) {
  std::size_t got = 0;
  std::size_t buffered = std::min(n, sendBuf.size() - sendPos);
  if (buffered > 0) {
    out.append(sendBuf, sendPos, buffered);
    sendPos += buffered;
    got = buffered;
    if (sendPos == sendBuf.size()) {
      sendBuf.clear();
      sendPos = 0;
    }
  }
  if (got < n && fileLeft > 0) {
    std::size_t want = n - got;
    std::size_t at = out.size();
    out.resize(at + want);
    std::size_t read = 0;
    while (read < want) {
      ssize_t r = ::pread(fileFd, out.data() + at + read, want - read, static_cast<off_t>(fileOffset + read));
      if (r <= 0) break;
      read += static_cast<std::size_t>(r);
    }
    out.resize(at + read);
    fileOffset += read;
    fileLeft -= read;
    got += read;
    if (read < want) {
      // The file shrank: the handler hears of it and the stream is reset.
      fileFailed = true;
      fileLeft = 0;
    }
  }
  if (got < n && source != nullptr) {
    const std::size_t at = out.size();
    const bool more = source->fill(out, n - got, n - got);
    // The source's output is measured by how much `out` grew.
    written += out.size() - at;
    got += out.size() - at;
    if (!more) {
      source = nullptr;
      notify();
    }
  }
  return got;
}

}  // namespace onesite::http::h2

#include "http/h2_session.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <charconv>
#include <exception>
#include <utility>

#include "base/content_sniff.hpp"
#include "base/http_date.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "http/failure_log.hpp"
#include "http/response_rules.hpp"

namespace onesite::http::h2 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k431Body = "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";

}  // namespace

Session::Session(Events& events, Handler& handler, std::string_view remote, const TlsState* tls,
                 const asio::any_io_executor& ex)
    : events_(events), handler_(handler), remote_(remote), tls_(tls), ex_(ex) {}

Session::~Session() = default;

bool Session::start() {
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
    appendGoaway(ctrl_, 0, ErrorCode::InadequateSecurity, debug);
    reader_ = ReaderState::closed;
    return false;
  }
  const Setting settings[] = {{kSettingsMaxFrameSize, kMaxFrameSize},
                              {kSettingsMaxConcurrentStreams, kMaxConcurrentStreams},
                              {kSettingsMaxHeaderListSize, kMaxHeaderListSize},
                              {kSettingsHeaderTableSize, kHeaderTableSize},
                              {kSettingsInitialWindowSize, kStreamReceiveWindow}};
  appendSettings(ctrl_, settings);
  appendWindowUpdate(ctrl_, 0, kConnectionWindowRaise);
  return true;
}

// ---------------------------------------------------------------------------
// Reading

std::size_t Session::receive(std::span<const std::uint8_t> in) {
  if (!reading()) return 0;
  if (reader_ == ReaderState::preface) {
    if (in.size() < kClientPreface.size()) return 0;
    std::string_view received(reinterpret_cast<const char*>(in.data()), kClientPreface.size());
    if (received != kClientPreface) {
      logLine("http2: server: error reading preface from client " + std::string(remote_) + ": bogus greeting " +
              quoteText(received));
      reader_ = ReaderState::closed;
      return 0;
    }
    reader_ = ReaderState::firstFrame;
    need_ = kFrameHeaderSize;
    ++received_;
    return kClientPreface.size();
  }
  if (in.size() < kFrameHeaderSize) {
    need_ = kFrameHeaderSize;
    return 0;
  }
  FrameHeader fh = parseFrameHeader(in.data());
  if (fh.length > kMaxFrameSize) {
    connectionError(ErrorCode::FrameSizeError, "frame larger than announced", false);
    return 0;
  }
  const std::size_t size = kFrameHeaderSize + fh.length;
  if (in.size() < size) {
    need_ = size;
    return 0;
  }
  need_ = kFrameHeaderSize;
  ++received_;
  if (reader_ == ReaderState::firstFrame) {
    reader_ = ReaderState::frames;
    if (fh.type != static_cast<std::uint8_t>(FrameType::Settings)) {
      connectionError(ErrorCode::ProtocolError, "first frame is not SETTINGS");
      return size;
    }
  }
  processFrame(fh, in.subspan(kFrameHeaderSize, fh.length));
  return size;
}

void Session::processFrame(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  static constexpr FrameHandler kHandlers[] = {
      &Session::onData,     &Session::onHeaders, &Session::onPriority,     &Session::onRstStream,
      &Session::onSettings, &Session::onPushPromise, &Session::onPing,     &Session::onGoaway,
      &Session::onWindowUpdate, &Session::onContinuation,
  };
  if (reader_ == ReaderState::continuation && fh.type != static_cast<std::uint8_t>(FrameType::Continuation)) {
    dropBlock();
    connectionError(ErrorCode::ProtocolError, "field block interrupted");
    return;
  }
  // Unknown frame types are ignored.
  if (fh.type < std::size(kHandlers)) (this->*kHandlers[fh.type])(fh, payload);
}

void Session::onPriority(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto p = decodePriority(fh, payload);
  if (!p) {
    if (p.error().connection) connectionError(p.error());
    else streamError(fh.streamId, p.error().code);
  }
}

void Session::onPushPromise(const FrameHeader&, std::span<const std::uint8_t>) {
  connectionError(ErrorCode::ProtocolError, "PUSH_PROMISE from a client");
}

void Session::returnConnectionWindow(std::uint32_t n) {
  connUnacknowledged_ += n;
  if (connUnacknowledged_ >= kConnectionReceiveWindow / 2) {
    appendWindowUpdate(ctrl_, 0, connUnacknowledged_);
    connReceiveWindow_ += connUnacknowledged_;
    connUnacknowledged_ = 0;
    queueControl();
  }
}

void Session::onData(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto d = decodeData(fh, payload);
  if (!d) {
    connectionError(d.error());
    return;
  }
  if (fh.streamId > lastClientStream_ || (fh.streamId % 2) == 0) {
    connectionError(ErrorCode::ProtocolError, "DATA on an idle stream");
    return;
  }
  std::uint32_t len = d->flowControlledLength;
  if (len > connReceiveWindow_) {
    connectionError(ErrorCode::FlowControlError, "DATA beyond the connection's window");
    return;
  }
  connReceiveWindow_ -= len;
  // The connection's window comes back at once; each stream's own window
  // bounds what waits for its handler.
  returnConnectionWindow(len);
  Stream* s = find(fh.streamId);
  if (!s || s->aborted()) return;  // a closed stream: ignored
  if (s->remoteEnded()) {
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
  if (s->hasContentLength &&
      (s->bodyReceived > s->contentLength || (d->endStream && s->bodyReceived != s->contentLength))) {
    streamError(s->id, ErrorCode::ProtocolError);
    return;
  }
  s->bodyIn.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
  if (d->endStream) s->state = StreamState::halfClosedRemote;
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
void Session::onHeaders(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto h = decodeHeaders(fh, payload);
  if (!h) {
    connectionError(h.error());
    return;
  }
  const std::uint32_t id = fh.streamId;
  if ((id % 2) == 0) {
    connectionError(ErrorCode::ProtocolError, "HEADERS on an even stream");
    return;
  }
  if (id > lastClientStream_) {
    lastClientStream_ = id;
    if (ending_ != Ending::none) {
      // No new streams after a GOAWAY.
      blockFor_ = BlockFor::nothing;
      fields_.begin(nullptr, false);
    } else {
      blockFor_ = BlockFor::request;
      blockStream_ = acquire(id);
      fields_.begin(blockStream_, false);
    }
  } else if (Stream* s = find(id)) {
    blockFor_ = s->remoteEnded() ? BlockFor::halfClosed : BlockFor::trailers;
    fields_.begin(nullptr, true);
  } else if (resetRecently(id)) {
    blockFor_ = BlockFor::nothing;
    fields_.begin(nullptr, true);
  } else {
    connectionError(ErrorCode::ProtocolError, "HEADERS on a closed stream");
    return;
  }
  reader_ = ReaderState::continuation;
  blockId_ = id;
  blockEndsStream_ = h->endStream;
  // A stream that depends on itself is refused once its block is decoded.
  priorityError_ = h->priority && h->priority->dependency == id;
  decodeFragment(h->fragment, h->endHeaders);
}

void Session::onContinuation(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto c = decodeContinuation(fh, payload);
  if (!c) {
    connectionError(c.error());
    return;
  }
  if (reader_ != ReaderState::continuation || fh.streamId != blockId_) {
    connectionError(ErrorCode::ProtocolError, "CONTINUATION without a field block in progress");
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
    connectionError(ErrorCode::ProtocolError, fields_.invalid ? "CONTINUATION after an invalid field"
                                                              : "CONTINUATION past the header list limit");
    return;
  }
  decodeFragment(c->fragment, c->endHeaders);
}

void Session::decodeFragment(std::span<const std::uint8_t> fragment, bool last) {
  if (!decoder_.decodeFragment(fragment, last, fields_).ok()) {
    dropBlock();
    connectionError(ErrorCode::CompressionError, "field block not decodable");
    return;
  }
  if (last) onHeaderBlockEnd();
}

void Session::dropBlock() {
  if (blockStream_) recycle(*std::exchange(blockStream_, nullptr));
  reader_ = ReaderState::frames;
}

void Session::onHeaderBlockEnd() {
  const std::uint32_t id = blockId_;
  const bool endStream = blockEndsStream_;
  reader_ = ReaderState::frames;
  Stream* s = std::exchange(blockStream_, nullptr);
  switch (blockFor_) {
    case BlockFor::nothing: return;
    case BlockFor::halfClosed: streamError(id, ErrorCode::StreamClosed); return;
    case BlockFor::trailers: {
      // A handler may have ended the stream while the block came in.
      Stream* open = find(id);
      if (!open) return;
      if (!endStream || fields_.invalid || priorityError_ ||
          (open->hasContentLength && open->bodyReceived != open->contentLength)) {
        streamError(id, ErrorCode::ProtocolError);
        return;
      }
      open->state = StreamState::halfClosedRemote;
      open->notify();
      return;
    }
    case BlockFor::request: break;
  }

  auto refuse = [&](ErrorCode code) {
    recycle(*s);
    appendRstStream(ctrl_, id, code);
    queueControl();
    if (!endStream) rememberReset(id);
  };
  if (priorityError_) return refuse(ErrorCode::ProtocolError);
  if (active_.size() >= kMaxConcurrentStreams)
    return refuse(settingsAcked_ ? ErrorCode::ProtocolError : ErrorCode::RefusedStream);
  if (!completeRequest(*s, fields_.invalid, endStream)) return refuse(ErrorCode::ProtocolError);
  activate(*s, endStream);
  startRequest(*s);
}

void Session::onSettings(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto st = decodeSettings(fh, payload);
  if (!st) {
    connectionError(st.error());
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
        for (Stream* s : active_) {
          s->sendWindow += delta;
          if (s->sendWindow > static_cast<std::int64_t>(kMaxWindowSize)) {
            connectionError(ErrorCode::FlowControlError, "stream window past 2^31-1");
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
  for (Stream* s : active_) makeReady(*s);
}

void Session::onWindowUpdate(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto w = decodeWindowUpdate(fh, payload);
  if (!w) {
    if (w.error().connection) connectionError(w.error());
    else if (Stream* s = find(fh.streamId)) streamError(s->id, w.error().code);
    return;
  }
  if (fh.streamId == 0) {
    connSendWindow_ += w->increment;
    if (connSendWindow_ > static_cast<std::int64_t>(kMaxWindowSize)) {
      connectionError(ErrorCode::FlowControlError, "connection window past 2^31-1", false);
      return;
    }
    events_.wakeWriter();
    return;
  }
  if (fh.streamId > lastClientStream_) {
    connectionError(ErrorCode::ProtocolError, "WINDOW_UPDATE on an idle stream");
    return;
  }
  Stream* s = find(fh.streamId);
  if (!s || s->aborted()) return;
  s->sendWindow += w->increment;
  if (s->sendWindow > static_cast<std::int64_t>(kMaxWindowSize)) {
    streamError(s->id, ErrorCode::FlowControlError);
    return;
  }
  makeReady(*s);
}

void Session::onRstStream(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto r = decodeRstStream(fh, payload);
  if (!r) {
    connectionError(r.error());
    return;
  }
  if (fh.streamId > lastClientStream_) {
    connectionError(ErrorCode::ProtocolError, "RST_STREAM on an idle stream");
    return;
  }
  if (Stream* s = find(fh.streamId)) abortStream(*s);
}

void Session::onGoaway(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto g = decodeGoaway(fh, payload);
  if (!g) {
    connectionError(g.error());
    return;
  }
  if (g->errorCode != static_cast<std::uint32_t>(ErrorCode::NoError))
    logLine("http2: received GOAWAY " + summarizeFrameHeader(fh) + ", starting graceful shutdown");
  startGracefulEnd();
}

void Session::onPing(const FrameHeader& fh, std::span<const std::uint8_t> payload) {
  auto p = decodePing(fh, payload);
  if (!p) {
    connectionError(p.error());
    return;
  }
  if (p->ack) return;
  appendPing(ctrl_, true, std::span<const std::uint8_t, 8>(p->opaque));
  queueControl();
}

// ---------------------------------------------------------------------------
// Streams

Stream* Session::find(std::uint32_t id) const {
  auto it = std::lower_bound(active_.begin(), active_.end(), id, [](Stream* s, std::uint32_t v) { return s->id < v; });
  return it != active_.end() && (*it)->id == id ? *it : nullptr;
}

Stream* Session::acquire(std::uint32_t id) {
  Stream* s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
  } else {
    pool_.push_back(std::make_unique<Stream>(*this, ex_));
    s = pool_.back().get();
  }
  s->reset(id);
  s->sendWindow = peerInitialWindow_;
  s->receiveWindow = kStreamReceiveWindow;
  return s;
}

void Session::activate(Stream& s, bool endStream) {
  s.state = endStream ? StreamState::halfClosedRemote : StreamState::open;
  active_.push_back(&s);  // ids only grow
}

// The stream leaves the table of open streams in state `to`; its task learns
// of it.
void Session::close(Stream& s, StreamState to) {
  const bool wasActive = s.active();
  s.state = to;
  if (!wasActive) return;
  auto it = std::lower_bound(active_.begin(), active_.end(), s.id, [](Stream* a, std::uint32_t v) { return a->id < v; });
  if (it != active_.end() && *it == &s) active_.erase(it);
  s.cancel.emit(asio::cancellation_type::terminal);
  s.notify();
  maybeRelease(s);
  checkGracefulEnd();
}

void Session::maybeRelease(Stream& s) {
  if (s.active() || s.handlerRunning || s.ready || s.nextWaiting != nullptr || waitingTail_ == &s) return;
  s.bodyIn.clear();
  recycle(s);
}

// The object waits for the next stream without what this one made it hold.
void Session::recycle(Stream& s) {
  s.releaseMemory(kKeepCapacity);
  free_.push_back(&s);
}

// The stream ends without further frames of ours (a reset either way).
void Session::abortStream(Stream& s) {
  s.fileLeft = 0;
  s.sendBuf.clear();
  s.sendPos = 0;
  const StreamState to = s.remoteEnded() ? StreamState::resetAfterEnd : StreamState::reset;
  // Out of the writer's round at once, so that a client resetting streams as
  // fast as it opens them does not pin them while the writer waits.
  scheduler_.remove(s);
  close(s, to);
}

void Session::streamError(std::uint32_t id, ErrorCode code) {
  appendRstStream(ctrl_, id, code);
  queueControl();
  if (Stream* s = find(id)) {
    if (!s->remoteEnded()) rememberReset(id);
    abortStream(*s);
  }
}

void Session::rememberReset(std::uint32_t id) {
  if (recentResets_.size() < kRecentResets) {
    recentResets_.push_back(id);
    return;
  }
  recentResets_[nextReset_] = id;
  nextReset_ = (nextReset_ + 1) % kRecentResets;
}

bool Session::resetRecently(std::uint32_t id) const {
  return std::find(recentResets_.begin(), recentResets_.end(), id) != recentResets_.end();
}

// A request is complete enough to answer: its fields are in.
void Session::startRequest(Stream& s) {
  if (runningHandlers_ < kMaxRunningHandlers) {
    launch(s);
    return;
  }
  // Possible only when the client reset streams whose handlers still run.
  if (waitingCount_ >= kMaxWaitingRequests) {
    connectionError(ErrorCode::EnhanceYourCalm, "too many requests waiting for a handler");
    return;
  }
  s.nextWaiting = nullptr;
  if (waitingTail_) waitingTail_->nextWaiting = &s;
  else waitingHead_ = &s;
  waitingTail_ = &s;
  ++waitingCount_;
}

void Session::launch(Stream& s) {
  s.handlerRunning = true;
  ++runningHandlers_;
  events_.startHandler(s);
}

asio::awaitable<void> Session::runRequest(Stream* s) {
  if (s->layerReply != LayerReply::none) {
    co_await answerLayer(*s);
  } else if (!s->aborted() && !dead_) {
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
      if (!s->aborted() && !dead_) streamError(s->id, ErrorCode::InternalError);
    } else {
      finishResponse(*s);
    }
  }
  s->handlerRunning = false;
  --runningHandlers_;
  while (waitingHead_ && runningHandlers_ < kMaxRunningHandlers) {
    Stream* next = waitingHead_;
    waitingHead_ = next->nextWaiting;
    if (!waitingHead_) waitingTail_ = nullptr;
    next->nextWaiting = nullptr;
    --waitingCount_;
    if (next->aborted() || dead_) {
      maybeRelease(*next);
      continue;
    }
    launch(*next);
  }
  maybeRelease(*s);
  checkGracefulEnd();
}

// The replies the layer writes itself, without calling the handler.
asio::awaitable<void> Session::answerLayer(Stream& s) {
  switch (s.layerReply) {
    case LayerReply::headersTooLarge:
      s.writeHeader(431);
      co_await s.write(k431Body);
      break;
    case LayerReply::connectionField: {
      std::string message = "request header ";
      message += quoteText(s.layerField);
      message += " is not valid in HTTP/2";
      co_await writePlainError(s, 400, message);
      break;
    }
    case LayerReply::teField:
      co_await writePlainError(s, 400, "request header \"TE\" may only be \"trailers\" in HTTP/2");
      break;
    case LayerReply::optionsStar:
      s.writeHeader(200);
      break;
    case LayerReply::none:
      break;
  }
  if (!s.aborted() && !dead_) finishResponse(s);
}

// ---------------------------------------------------------------------------
// Responses

bool Session::commitHeaders(Stream& s, bool final, std::string_view firstBlock) {
  HeaderMap& h = s.respHeaders;
  if (s.status == 0) s.status = 200;
  const bool allowed = bodyAllowedForStatus(s.status);
  const bool head = s.method == "HEAD";

  if (!s.noteDeclaredLength()) h.remove("Content-Length");
  bool layerLength = false;
  std::uint64_t length = 0;
  if (!s.declared && allowed && final && (!head || s.written > 0)) {
    layerLength = true;
    length = s.written;
  }
  std::string_view sniffed;
  if (allowed && !h.has("Content-Type") && h.value("Content-Encoding").empty() && !firstBlock.empty())
    sniffed = detectContentType(firstBlock);
  if (hasToken(h.value("Connection"), "close")) startGracefulEnd();

  std::string& block = fieldBlock_;
  block.clear();
  encoder_.beginBlock(block);
  char statusText[4];
  std::to_chars(statusText, statusText + 3, s.status);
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
  bool endNow = final && (head || !allowed || s.respBuf.empty()) && s.pendingOutput() == 0;
  appendHeaders(ctrl_, s.id, block, endNow, peerMaxFrame_);
  s.response = ResponseState::headersQueued;
  if (endNow) localEnd(s, ctrl_);
  // Counted with the control frames: a client that opens and resets streams
  // without reading makes them pile up just the same.
  queueControl();
  return endNow;
}

void Session::sendContinue(Stream& s) {
  std::string& block = fieldBlock_;
  block.clear();
  encoder_.beginBlock(block);
  encoder_.field(":status", "100", block);
  appendHeaders(ctrl_, s.id, block, false, peerMaxFrame_);
  queueControl();
}

void Session::queueData(Stream& s, std::string_view bytes) {
  if (bytes.empty() || s.method == "HEAD") return;
  if (s.sendPos > 0 && s.sendPos >= s.sendBuf.size() - s.sendPos) {
    // What the writer took goes before it could outgrow what is left.
    s.sendBuf.erase(0, s.sendPos);
    s.sendPos = 0;
  }
  s.sendBuf.append(bytes);
  makeReady(s);
}

void Session::makeReady(Stream& s) {
  if (scheduler_.add(s)) events_.wakeWriter();
}

// The handler returned: whatever is still buffered goes out, and the stream
// ends with it.
void Session::finishResponse(Stream& s) {
  if (s.aborted() || dead_) return;
  if (s.failed || (s.declared && s.method != "HEAD" && s.written < s.declaredLength &&
                   bodyAllowedForStatus(s.status ? s.status : 200))) {
    // The body promised cannot be completed.
    streamError(s.id, ErrorCode::InternalError);
    return;
  }
  // END_STREAM may ride on the HEADERS frame.
  if (!s.committed() && commitHeaders(s, true, s.respBuf)) return;
  queueData(s, s.respBuf);
  s.respBuf.clear();
  if (s.pendingOutput() > 0) {
    s.response = ResponseState::lastDataQueued;
    return;
  }
  // Everything already left: an empty DATA frame carries END_STREAM.
  appendDataHeader(ctrl_, s.id, 0, true);
  localEnd(s, ctrl_);
  events_.wakeWriter();
}

// Our END_STREAM has been queued in `out`. A client still sending its body is
// told to stop; otherwise the stream is closed on both sides.
void Session::localEnd(Stream& s, std::string& out) {
  StreamState to = s.state;
  if (!s.remoteEnded()) {
    appendRstStream(out, s.id, ErrorCode::NoError);
    rememberReset(s.id);
    to = StreamState::reset;
  } else if (s.state == StreamState::halfClosedRemote) {
    to = StreamState::closed;
  }
  close(s, to);
}

void Session::queueControl(bool counted) {
  if (counted && ++ctrlFrames_ > kMaxQueuedControlFrames) {
    // The client does not read what it asks for: it is dropped without a
    // word, as a GOAWAY would queue behind the rest.
    ctrlFrames_ = 0;
    events_.drop();
    return;
  }
  events_.wakeWriter();
}

// ---------------------------------------------------------------------------
// Writing

void Session::produce(std::string& out) {
  out.clear();
  out.swap(ctrl_);
  ctrlFrames_ = 0;
  std::size_t budget = kWriteBatch;
  while (!scheduler_.empty() && connSendWindow_ > 0 && budget > 0 && ending_ != Ending::failed) {
    Stream& s = *scheduler_.next();
    if (s.aborted() || s.pendingOutput() == 0 || s.sendWindow <= 0) {
      maybeRelease(s);
      continue;
    }
    const std::size_t n = Scheduler::allowance(s, connSendWindow_, peerMaxFrame_, budget);
    const std::size_t headerAt = out.size();
    appendDataHeader(out, s.id, 0, false);  // length and flags below
    const std::size_t got = s.takeOutput(n, out);
    if (got == 0) {
      out.resize(headerAt);
      s.notify();
      continue;
    }
    const bool last = s.pendingOutput() == 0 && s.response == ResponseState::lastDataQueued;
    // Patch the frame's length and flags now that they are known.
    out[headerAt] = static_cast<char>((got >> 16) & 0xff);
    out[headerAt + 1] = static_cast<char>((got >> 8) & 0xff);
    out[headerAt + 2] = static_cast<char>(got & 0xff);
    if (last) out[headerAt + 4] = static_cast<char>(kFlagEndStream);
    s.sendWindow -= static_cast<std::int64_t>(got);
    connSendWindow_ -= static_cast<std::int64_t>(got);
    budget -= std::min(budget, got + kFrameHeaderSize);
    if (last) localEnd(s, out);
    else if (s.pendingOutput() > 0) makeReady(s);
    if (s.pendingOutput() <= kStreamQueueLimit) s.notify();
  }
}

// ---------------------------------------------------------------------------
// The end of the connection

void Session::connectionError(ErrorCode code, std::string_view reason, bool log) {
  reader_ = ReaderState::closed;
  if (ending_ == Ending::failed) return;
  error_ = {code, reason};
  if (log) {
    std::string line = "http2: server connection error from ";
    line.append(remote_);
    line.append(": connection error: ");
    line.append(errorCodeName(static_cast<std::uint32_t>(code)));
    logLine(line);
  }
  appendGoaway(ctrl_, lastClientStream_, code, {});
  queueControl(false);
  ending_ = Ending::failed;
}

void Session::startGracefulEnd() {
  if (ending_ != Ending::none) return;
  ending_ = Ending::goingAway;
  appendGoaway(ctrl_, lastClientStream_, ErrorCode::NoError, {});
  queueControl(false);
  checkGracefulEnd();
}

void Session::checkGracefulEnd() {
  if (ending_ != Ending::goingAway || dead_ || closeArmed_ || !active_.empty() || runningHandlers_ > 0) return;
  closeArmed_ = true;
  events_.closeLater();
}

void Session::abortAll() {
  // Copied first: aborting a stream removes it from the table.
  std::vector<Stream*> streams(active_);
  for (Stream* s : streams) abortStream(*s);
  for (auto& p : pool_) {
    p->notify();
    p->cancel.emit(asio::cancellation_type::terminal);
  }
  events_.wakeWriter();
}

void Session::stop() {
  dead_ = true;
  abortAll();
}

bool Session::idle() const {
  return active_.empty() && runningHandlers_ == 0 && waitingCount_ == 0 && ctrl_.empty() && scheduler_.empty() &&
         reader_ != ReaderState::continuation;
}

void Session::trim() {
  for (std::string* buffer : {&ctrl_, &fieldBlock_}) shrinkBuffer(*buffer, 0);
  // One stream object stays for the next request, without buffers.
  if (pool_.size() > 1 && free_.size() == pool_.size()) {
    pool_.resize(1);
    free_.assign(1, pool_.front().get());
  }
  for (Stream* st : free_) st->releaseMemory(0);
}

}  // namespace onesite::http::h2

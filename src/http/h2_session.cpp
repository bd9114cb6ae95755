#include "http/h2_session.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <charconv>
#include <utility>

#include "base/log.hpp"
#include "base/quote.hpp"

namespace onesite::http::h2 {

namespace asio = boost::asio;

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
      logLine("http2: server: error reading preface from client " + std::string(remote_.text()) + ": bogus greeting " +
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
  blockWhole_ = h->endHeaders && blockFor_ == BlockFor::request;
  if (blockWhole_ && repeatsLastBlock(h->fragment)) {
    static_cast<ReceivedRequest&>(*blockStream_) = lastBlock_->request;
    fields_.listSize = lastBlock_->listSize;
    onHeaderBlockEnd();
    return;
  }
  decodeFragment(h->fragment, h->endHeaders);
}

bool Session::repeatsLastBlock(std::span<const std::uint8_t> fragment) const {
  return lastBlock_ && lastBlock_->tableChanges == decoder_.tableChanges() &&
         std::string_view(reinterpret_cast<const char*>(fragment.data()), fragment.size()) == lastBlock_->bytes;
}

// Only short blocks of requests that decoded cleanly are kept: what a copy
// saves is the decoding of a few fields, not the bytes of long ones.
void Session::rememberBlock(std::span<const std::uint8_t> fragment) {
  if (fragment.size() > kRepeatedBlockBytes || fields_.listSize > kRepeatedFieldBytes || fields_.invalid ||
      fields_.exceeded)
    return;
  if (!lastBlock_) lastBlock_ = std::make_unique<RepeatedBlock>();
  lastBlock_->bytes.assign(reinterpret_cast<const char*>(fragment.data()), fragment.size());
  lastBlock_->tableChanges = decoder_.tableChanges();
  lastBlock_->listSize = fields_.listSize;
  lastBlock_->request = *blockStream_;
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
  const std::uint64_t changes = decoder_.tableChanges();
  if (!decoder_.decodeFragment(fragment, last, fields_).ok()) {
    dropBlock();
    connectionError(ErrorCode::CompressionError, "field block not decodable");
    return;
  }
  if (!last) return;
  if (blockWhole_ && decoder_.tableChanges() == changes) rememberBlock(fragment);
  onHeaderBlockEnd();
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
// The end of the connection

void Session::connectionError(ErrorCode code, std::string_view reason, bool log) {
  reader_ = ReaderState::closed;
  if (ending_ == Ending::failed) return;
  error_ = {code, reason};
  if (log) {
    std::string line = "http2: server connection error from ";
    line.append(remote_.text());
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

std::size_t Session::trim() {
  for (std::string* buffer : {&ctrl_, &fieldBlock_, &lastHead_}) shrinkBuffer(*buffer, 0);
  lastHead_.clear();
  encoder_.trim();
  lastBlock_.reset();
  // The stream objects go too: the next request makes one (about a
  // kilobyte, with its timer), which costs less than an idle connection
  // holding it.
  if (free_.size() != pool_.size()) {
    for (Stream* st : free_) st->releaseMemory(0);
    return 0;
  }
  const std::size_t released = pool_.size();
  free_.clear();
  pool_.clear();
  free_.shrink_to_fit();
  pool_.shrink_to_fit();
  active_.shrink_to_fit();
  return released;
}

}  // namespace onesite::http::h2

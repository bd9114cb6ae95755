// The session's streams: their life from the table of open streams to the
// pool, their handlers, their responses, and the frames the writer takes.
#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <charconv>
#include <cstring>
#include <exception>

#include "base/http_date.hpp"
#include "base/quote.hpp"
#include "http/dispatch.hpp"
#include "http/h2_session.hpp"
#include "http/response_head.hpp"
#include "http/response_rules.hpp"

namespace onesite::http::h2 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k431Body = "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";

// Copies `n` to `out` with the ASCII capitals made small, eight bytes at a
// time: in each byte below 0x80, adding 0x3f sets the top bit from 'A' on and
// adding 0x25 from past 'Z'; where exactly one of them is set the byte is a
// capital, and that bit moved down to 0x20 makes it small.
void copyLowerCase(std::string_view n, char* out) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  constexpr std::uint64_t kTop = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, n.data() + i, 8);
    const std::uint64_t low = x & kLow7;
    const std::uint64_t capital = ((low + 0x3f3f3f3f3f3f3f3full) ^ (low + 0x2525252525252525ull)) & ~x & kTop;
    x |= capital >> 2;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n.size(); ++i) out[i] = static_cast<char>(n[i] | ((n[i] >= 'A' && n[i] <= 'Z') << 5));
}

// What a head's block depends on besides the encoder's table: its status,
// the handler's fields as they are set, and the values the layer adds. Each
// part is handed to fn, which sees them preceded by their lengths, so that
// no two heads have the same key.
template <class Fn>
void forEachHeadPart(const HeaderMap& h, const HeadPlan& plan, std::string_view date, Fn fn) {
  char digits[24];
  auto number = [&digits](std::uint64_t v) {
    return std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
  };
  fn(number(static_cast<std::uint64_t>(plan.status)));
  fn(number(h.size()));
  for (std::size_t i = 0; i < h.size(); ++i) {
    fn(h.nameAt(i));
    fn(h.valueAt(i));
  }
  fn(plan.layerLength ? number(plan.length) : std::string_view("none"));
  fn(plan.sniffed);
  fn(date);
}

void appendKeyPart(std::string& key, std::string_view v) {
  const auto n = static_cast<std::uint32_t>(v.size());
  char* p = growBy(key, sizeof n + v.size());
  std::memcpy(p, &n, sizeof n);
  if (n > 0) std::memcpy(p + sizeof n, v.data(), n);  // an empty part may have no bytes at all
}

// Whether the head's parts are those `key` was made of, compared in place.
bool sameHead(std::string_view key, const HeaderMap& h, const HeadPlan& plan, std::string_view date) {
  const char* p = key.data();
  const char* const end = p + key.size();
  bool same = true;
  forEachHeadPart(h, plan, date, [&](std::string_view v) {
    std::uint32_t n;
    if (!same || static_cast<std::size_t>(end - p) < sizeof n + v.size()) {
      same = false;
      return;
    }
    std::memcpy(&n, p, sizeof n);
    same = n == v.size() && (n == 0 || std::memcmp(p + sizeof n, v.data(), n) == 0);
    if (same) p += sizeof n + n;
  });
  return same && p == end;
}

}  // namespace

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
  // The reader hands frames over as it reads them, so no handler has kept
  // anything since the bytes of this block came.
  s.arrivedBy = currentMoment();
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
  Request r;
  if (beginRequest(*s, r)) {
    std::exception_ptr failure;
    try {
      co_await handler_.serve(*s, r);
    } catch (...) {
      failure = std::current_exception();
    }
    endRequest(*s, failure);
    co_return;
  }
  if (s->layerReply != LayerReply::none) co_await answerLayer(*s);
  requestDone(*s);
}

bool Session::beginRequest(Stream& s, Request& r) {
  if (s.layerReply != LayerReply::none || s.aborted() || dead_) return false;
  r.method = s.method;
  r.target = s.target;
  r.path = s.path;
  r.rawQuery = s.rawQuery;
  r.versionMajor = 2;
  r.versionMinor = 0;
  r.host = s.host;
  r.headers = &s.reqHeaders;
  r.arrivedBy = s.arrivedBy;
  beginDispatch(s, r, {remote_, tls_, "http2"}, s.cancel);
  return true;
}

void Session::endRequest(Stream& s, std::exception_ptr failure) {
  if (!endDispatch({remote_, tls_, "http2"}, s.cancel, failure)) {
    if (!s.aborted() && !dead_) streamError(s.id, ErrorCode::InternalError);
  } else {
    finishResponse(s);
  }
  requestDone(s);
}

// The handler's slot is free: requests waiting for one start.
void Session::requestDone(Stream& s) {
  s.handlerRunning = false;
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
  maybeRelease(s);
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
  const bool head = s.isHead();
  s.noteDeclaredLength();
  HeadPlan plan = planHead(h, s.status, {Protocol::http2, final, head, s.written, firstBlock});
  s.status = plan.status;
  const bool allowed = plan.bodyAllowed;
  // The length the writes were held to stays the one the head states.
  if (s.declared) plan.layerLength = false;
  if (hasToken(h.value("Connection"), "close")) startGracefulEnd();

  // A head of the same fields as the previous one, with the same values of
  // the layer's own, encodes to the same block while the encoder's table is
  // as that block left it: its bytes are copied without gathering a field.
  const std::string_view date = currentHttpDate();
  std::string& block = fieldBlock_;
  block.clear();
  if (!encoder_.mayRepeatLast() || !sameHead(lastHead_, h, plan, date) || !encoder_.repeatLast(block)) {
    lastHead_.clear();
    if (encodeHead(h, plan, date, block))
      forEachHeadPart(h, plan, date, [this](std::string_view v) { appendKeyPart(lastHead_, v); });
  }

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

// Encodes the head into `block`; false when the layer's Date was not `date`
// (the second turned meanwhile), so that the block does not stand for a key
// made with it.
bool Session::encodeHead(const HeaderMap& h, const HeadPlan& plan, std::string_view date, std::string& block) {
  // The fields are gathered first, names in lower case, and encoded as one
  // block: a head like the previous one is then copied, not encoded again.
  // Names, cleaned values and the layer's own values (made on the stack) go
  // into `text`; the handler's values that need no cleaning (most) are used
  // where they are.
  thread_local std::vector<std::uint32_t> order;
  thread_local std::string text;
  struct Piece {
    std::uint32_t nameAt, nameLen;
    const char* value;  // nullptr: in `text` at valueAt
    std::uint32_t valueAt, valueLen;
  };
  thread_local std::vector<Piece> pieces;
  thread_local std::vector<hpack::Field> fields;
  text.clear();
  pieces.clear();
  enum class Value { asIs, cleaned, copied };
  auto add = [&](std::string_view n, std::string_view v, Value how) {
    Piece p{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(n.size()), v.data(), 0,
            static_cast<std::uint32_t>(v.size())};
    copyLowerCase(n, growBy(text, n.size()));
    if (how != Value::asIs) {
      p.value = nullptr;
      p.valueAt = static_cast<std::uint32_t>(text.size());
      if (how == Value::cleaned) appendSanitizedValue(text, v);
      else text.append(v);
      p.valueLen = static_cast<std::uint32_t>(text.size() - p.valueAt);
    }
    pieces.push_back(p);
  };
  // The handler's fields, the first 255 of them.
  const bool handlerDate = forEachSentField(h, Protocol::http2, order, 255, [&](std::string_view n, std::string_view v) {
    add(n, v, isSanitized(v) ? Value::asIs : Value::cleaned);
  });
  bool sameDate = true;
  forEachLayerField(plan, handlerDate, [&](std::string_view n, std::string_view v) {
    if (n == "Date") sameDate = v == date;
    add(n, v, Value::copied);
  });

  char statusText[4];
  std::to_chars(statusText, statusText + 3, plan.status);
  fields.clear();
  fields.push_back({":status", std::string_view(statusText, 3)});
  for (const Piece& p : pieces)
    fields.push_back({std::string_view(text.data() + p.nameAt, p.nameLen),
                      std::string_view(p.value ? p.value : text.data() + p.valueAt, p.valueLen)});
  encoder_.block(fields, block);
  return sameDate;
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
  if (bytes.empty() || s.isHead()) return;
  if (s.sendPos > 0 && s.sendPos >= s.sendBuf.size() - s.sendPos) {
    // What the writer took goes before it could outgrow what is left.
    s.sendBuf.erase(0, s.sendPos);
    s.sendPos = 0;
  }
  s.sendBuf.append(bytes);
  makeReady(s);
}

// What the handler's writes gathered goes to the queue, and the response
// buffer is empty again. With nothing else queued the two buffers trade
// places: a small response is not copied on its way to the writer.
void Session::queueResponseBuffer(Stream& s) {
  if (s.respBuf.empty() || s.isHead() || s.sendPos != s.sendBuf.size()) {
    queueData(s, s.respBuf);
    s.respBuf.clear();
    return;
  }
  s.sendBuf.swap(s.respBuf);
  s.sendPos = 0;
  s.respBuf.clear();
  makeReady(s);
}

void Session::makeReady(Stream& s) {
  if (scheduler_.add(s)) events_.wakeWriter();
}

// The handler returned: whatever is still buffered goes out, and the stream
// ends with it.
void Session::finishResponse(Stream& s) {
  if (s.aborted() || dead_) return;
  if (s.failed || (s.declared && !s.isHead() && s.written < s.declaredLength &&
                   bodyAllowedForStatus(s.status ? s.status : 200))) {
    // The body promised cannot be completed.
    streamError(s.id, ErrorCode::InternalError);
    return;
  }
  // END_STREAM may ride on the HEADERS frame.
  if (!s.committed() && commitHeaders(s, true, s.respBuf)) return;
  queueResponseBuffer(s);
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
  // Control frames a round of responses queued (their HEADERS, mostly) are
  // copied, so that `out` keeps its storage; a long queue trades places.
  if (ctrl_.size() <= kCopiedControl) {
    out.append(ctrl_);
    ctrl_.clear();
  } else {
    out.swap(ctrl_);
  }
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
    if (s.pendingOutput() <= s.queueLimit()) s.notify();
  }
}

}  // namespace onesite::http::h2

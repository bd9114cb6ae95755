#include "tls/tls_session.hpp"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tls/engine_failure.hpp"
#include "tls/handshake_state.hpp"
#include "tls/hello_reader.hpp"
#include "tls/tls_context.hpp"

namespace onesite::tls {

namespace {

constexpr std::uint8_t kFatal = 2;
constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint16_t kRecordVersion = 0x0303;
constexpr std::uint16_t kMaxRecord13 = 16384 + 256;
// The most a client may send before its ClientHello is complete: a hello of
// the largest size cut into one-byte records, with room to spare. Ignored
// warning alerts and empty records count too, so they cannot pile up.
constexpr std::size_t kMaxHeldBytes = 512 * 1024;

// The bytes between the library and the socket, one of these each way: a
// plain byte buffer, written at its end and read or sent from its front. A
// memory BIO would zero every byte it takes before copying it in, could drop
// sent bytes only by copying them out again, and answers every question
// about itself through a control call; this object's owner looks at the
// buffer itself.
struct ByteQueue {
  std::uint8_t* data = nullptr;
  std::size_t start = 0;  // first unread (unsent) byte
  std::size_t end = 0;
  std::size_t capacity = 0;

  ~ByteQueue() { std::free(data); }
  std::size_t size() const { return end - start; }
  bool append(const void* bytes, std::size_t n) {
    if (n == 0) return true;
    if (start == end) start = end = 0;
    if (capacity - end < n) {
      if (start > 0) {
        std::memmove(data, data + start, end - start);
        end -= start;
        start = 0;
      }
      if (capacity - end < n) {
        std::size_t want = std::max({capacity * 2, end + n, std::size_t{4096}});
        auto* grown = static_cast<std::uint8_t*>(std::realloc(data, want));
        if (!grown) return false;
        data = grown;
        capacity = want;
      }
    }
    std::memcpy(data + end, bytes, n);
    end += n;
    return true;
  }
  std::size_t take(void* into, std::size_t n) {
    n = std::min(n, end - start);
    if (n == 0) return 0;
    std::memcpy(into, data + start, n);
    drop(n);
    return n;
  }
  void drop(std::size_t n) {
    start += std::min(n, end - start);
    if (start == end) start = end = 0;
  }
};

ByteQueue& queueOf(BIO* b) { return *static_cast<ByteQueue*>(BIO_get_data(b)); }

int queueWrite(BIO* b, const char* bytes, std::size_t n, std::size_t* written) {
  BIO_clear_retry_flags(b);
  *written = 0;
  if (!queueOf(b).append(bytes, n)) return 0;
  *written = n;
  return 1;
}

// An empty queue means "more to come", never end of input: the end of the
// connection is the session's to report.
int queueRead(BIO* b, char* into, std::size_t size, std::size_t* got) {
  BIO_clear_retry_flags(b);
  *got = queueOf(b).take(into, size);
  if (*got > 0) return 1;
  BIO_set_retry_read(b);
  return 0;
}

long queueCtrl(BIO* b, int cmd, long, void*) {
  ByteQueue& queue = queueOf(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_RESET:
      queue.start = queue.end = 0;
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(queue.size());
    default:
      return 0;
  }
}

int queueCreate(BIO* b) {
  BIO_set_data(b, new (std::nothrow) ByteQueue);
  BIO_set_init(b, BIO_get_data(b) != nullptr);
  return BIO_get_data(b) != nullptr;
}

int queueDestroy(BIO* b) {
  delete static_cast<ByteQueue*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* queueMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "TLS bytes");
    if (m) {
      BIO_meth_set_write_ex(m, queueWrite);
      BIO_meth_set_read_ex(m, queueRead);
      BIO_meth_set_ctrl(m, queueCtrl);
      BIO_meth_set_create(m, queueCreate);
      BIO_meth_set_destroy(m, queueDestroy);
    }
    return m;
  }();
  return method;
}

// The buffers idle connections of this thread gave up, for the next
// connection with bytes to move: a new pair costs several allocations and
// growing to a record's size. A few small ones are kept; a buffer that grew
// large is freed.
class BioPool {
 public:
  static constexpr std::size_t kKept = 32;
  static constexpr std::size_t kKeptBytes = 8192;

  ~BioPool() {
    for (std::size_t i = 0; i < count_; ++i) BIO_free(kept_[i]);
  }
  BIO* take() {
    if (count_ > 0) return kept_[--count_];
    BIO_METHOD* m = queueMethod();
    return m ? BIO_new(m) : nullptr;
  }
  // `bio` holds no byte: every one was read, or sent.
  void give(BIO* bio) {
    if (count_ == kKept || queueOf(bio).capacity > kKeptBytes) {
      BIO_free(bio);
      return;
    }
    ByteQueue& queue = queueOf(bio);
    queue.start = queue.end = 0;
    kept_[count_++] = bio;
  }

 private:
  std::array<BIO*, kKept> kept_{};
  std::size_t count_ = 0;
};

BioPool& bioPool() {
  thread_local BioPool pool;
  return pool;
}

// The library reads a hello just read straight from the reader, through a
// source over its records: first whatever waits in the input buffer (the
// change_cipher_spec records in front of a second hello), then the records.
// No copy of them is made, and the input buffer does not grow to hold them.
struct HelloSource {
  BIO* input;
  const HelloReader* reader;
  std::size_t offset = 0;  // of the reader's records, read so far
};

int helloSourceRead(BIO* b, char* into, std::size_t size, std::size_t* got) {
  auto* source = static_cast<HelloSource*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *got = 0;
  if (BIO_ctrl_pending(source->input) > 0) return BIO_read_ex(source->input, into, size, got);
  *got = source->reader->copyRecords(source->offset, {reinterpret_cast<std::uint8_t*>(into), size});
  source->offset += *got;
  if (*got > 0) return 1;
  // The bytes after the hello come through the input buffer again.
  BIO_set_retry_read(b);
  return 0;
}

long helloSourceCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int helloSourceDestroy(BIO* b) {
  delete static_cast<HelloSource*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* helloSourceMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ClientHello records");
    if (m) {
      BIO_meth_set_read_ex(m, helloSourceRead);
      BIO_meth_set_ctrl(m, helloSourceCtrl);
      BIO_meth_set_destroy(m, helloSourceDestroy);
    }
    return m;
  }();
  return method;
}

// A plaintext alert record: the form every alert takes before keys exist.
std::array<std::uint8_t, 7> alertRecord(std::uint8_t description, std::uint16_t version) {
  return {21, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), 0, 2, kFatal, description};
}

}  // namespace

TlsSession::TlsSession(TlsContext& context) : context_(context) {}

// The handshake's state comes with the client's first bytes, and the
// library's connection object once there is something to give it: a client
// that stays silent, or is still sending its hello, costs little.
void TlsSession::start() {
  if (!started_) hs_ = std::make_unique<Handshake>();
  started_ = true;
}

bool TlsSession::engine() {
  if (ssl_) return true;
  if (noEngine_) return false;
  ssl_ = SSL_new(context_.sslCtx());
  if (!ssl_ || !buffers()) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    noEngine_ = true;
    failPlain("tls: out of memory");
    return false;
  }
  SSL_set_app_data(ssl_, this);
  SSL_set_accept_state(ssl_);
  return true;
}

// The memory buffers between the library and the socket. An idle
// connection gives them up (trimBuffers) and gets new ones for its next bytes.
bool TlsSession::buffers() {
  if (in_) return true;
  in_ = bioPool().take();
  out_ = bioPool().take();
  if (!in_ || !out_) {
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    return false;
  }
  outCountedBefore_ = BIO_number_written(out_);
  SSL_set_bio(ssl_, in_, out_);
  return true;
}

TlsSession::~TlsSession() {
  if (!ssl_) return;
  // While the library reads a hello from its source, the input buffer is
  // this object's own.
  bool lent = in_ && SSL_get_rbio(ssl_) != in_;
  SSL_free(ssl_);
  if (lent) BIO_free(in_);
}

// ---- input during the handshake --------------------------------------------

void TlsSession::receive(std::span<const std::uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  start();
  if (hs_) {
    hs_->inbox.insert(hs_->inbox.end(), bytes.begin(), bytes.end());
    return;
  }
  if (!ssl_ || !buffers()) {
    failed_ = true;
    return;
  }
  // Bytes lost here would leave a gap in the stream.
  if (!queueOf(in_).append(bytes.data(), bytes.size())) failed_ = true;
}

void TlsSession::receiveEnd() {
  start();
  if (hs_) hs_->ended = true;
}

void TlsSession::receiveError(std::string reason) {
  if (failed_) return;
  failPlain(std::move(reason));
}

void TlsSession::feed(std::size_t n) {
  Handshake& h = *hs_;
  if (n == 0) return;
  BIO_write(in_, h.inbox.data(), static_cast<int>(n));
  h.inbox.erase(h.inbox.begin(), h.inbox.begin() + static_cast<std::ptrdiff_t>(n));
}

// Gives the library the records of the hello just read, behind the first
// `ahead` bytes of the inbox: the library reads them from the reader during
// its next step (endHelloSource).
void TlsSession::feedHello(std::size_t ahead) {
  Handshake& h = *hs_;
  feed(ahead);
  BIO* source = BIO_new(helloSourceMethod());
  if (!source) {
    h.helloReader.records([this](std::span<const std::uint8_t> piece) {
      BIO_write(in_, piece.data(), static_cast<int>(piece.size()));
    });
    h.helloReader = HelloReader();
    return;
  }
  BIO_set_data(source, new HelloSource{in_, &h.helloReader});
  BIO_set_init(source, 1);
  BIO_up_ref(in_);
  SSL_set0_rbio(ssl_, source);
}

// After the library's step that read the hello: the input buffer is its
// source again, behind whatever of the records it left unread (none, unless
// it failed on the way), and the reader's copy of them goes.
void TlsSession::endHelloSource() {
  BIO* source = SSL_get_rbio(ssl_);
  if (source == in_) return;
  Handshake& h = *hs_;
  auto* state = static_cast<HelloSource*>(BIO_get_data(source));
  std::array<std::uint8_t, 4096> chunk;
  while (std::size_t n = h.helloReader.copyRecords(state->offset, chunk)) {
    BIO_write(in_, chunk.data(), static_cast<int>(n));
    state->offset += n;
  }
  SSL_set0_rbio(ssl_, in_);
  h.helloReader = HelloReader();
}

// Bytes are held back until the ClientHello they carry has been read and
// judged; after it, they go straight through with only their record
// headers watched.
void TlsSession::pump() {
  Handshake& h = *hs_;
  if (h.phase != Handshake::Phase::open && h.inbox.size() + h.helloReader.bytesTaken() > kMaxHeldBytes) {
    failWith(alertFailure(alert::unexpectedMessage, "tls: too many records before the ClientHello"));
    return;
  }
  switch (h.phase) {
    case Handshake::Phase::firstHello: readFirstHello(); return;
    case Handshake::Phase::secondHello: readSecondHello(); return;
    case Handshake::Phase::firstHelloFed: return;
    case Handshake::Phase::open:
      track(h.inbox);
      feed(h.inbox.size());
      return;
  }
}

void TlsSession::readFirstHello() {
  Handshake& h = *hs_;
  HelloRead read = h.helloReader.read(h.inbox);
  h.inbox.erase(h.inbox.begin(), h.inbox.begin() + static_cast<std::ptrdiff_t>(read.consumed));
  switch (read.status) {
    case HelloRead::Status::needMore:
      if (h.ended) failWith(endOfInputFailure(read));
      return;
    case HelloRead::Status::failed:
      failWith(read.failure);
      if (read.first == FirstRecord::httpRequest && engine())
        BIO_write(out_, kPlainHttpAnswer.data(), static_cast<int>(kPlainHttpAnswer.size()));
      return;
    case HelloRead::Status::done:
      break;
  }
  if (!engine()) return;
  std::optional<ClientHello> hello = parseClientHello(h.helloReader.body());
  if (!hello) {
    failWith(helloDecodeFailure());
    return;
  }
  h.first = std::make_unique<ClientHello>(std::move(*hello));
  feedHello(0);
  h.phase = Handshake::Phase::firstHelloFed;
}

// The answer to a HelloRetryRequest, behind the change_cipher_spec record a
// client may send first for middlebox compatibility (it goes to the library
// with the hello). It is held to the first hello, then planned again: the
// same group, now with its share.
void TlsSession::readSecondHello() {
  Handshake& h = *hs_;
  // The change_cipher_spec records stay at the front of the inbox; the
  // hello's reader starts at the first byte that is not part of one, and
  // then takes its records from behind them.
  std::size_t& skip = h.skipped;
  bool partial = false;
  while (h.helloReader.bytesTaken() == 0 && h.inbox.size() - skip >= 5 && h.inbox[skip] == kChangeCipherSpec) {
    std::size_t size = 5 + (std::size_t{h.inbox[skip + 3]} << 8 | h.inbox[skip + 4]);
    if (h.inbox.size() - skip < size) {
      partial = true;
      break;
    }
    skip += size;
  }
  HelloRead read;
  if (partial || h.inbox.size() - skip < 5) read.midRecord = h.inbox.size() > skip;
  else {
    read = h.helloReader.read(std::span(h.inbox).subspan(skip));
    auto from = h.inbox.begin() + static_cast<std::ptrdiff_t>(skip);
    h.inbox.erase(from, from + static_cast<std::ptrdiff_t>(read.consumed));
  }
  switch (read.status) {
    case HelloRead::Status::needMore:
      if (h.ended) failWith(endOfInputFailure(read));
      return;
    case HelloRead::Status::failed:
      // Once TLS has been spoken, anything but a hello is merely unexpected.
      failWith(read.first == FirstRecord::tls ? read.failure : localFailure(alert::unexpectedMessage));
      return;
    case HelloRead::Status::done:
      break;
  }
  std::optional<ClientHello> hello = parseClientHello(h.helloReader.body());
  if (!hello) {
    failWith(helloDecodeFailure());
    return;
  }
  if (auto r = checkSecondHello(*h.first, *hello, h.plan.group13); !r) {
    failWith(r.error());
    return;
  }
  Result<HelloPlan> plan = planHandshake(*hello, context_.capabilities());
  if (!plan) {
    failWith(plan.error());
    return;
  }
  h.plan = std::move(*plan);
  h.second = std::make_unique<ClientHello>(std::move(*hello));
  feedHello(skip);
  skip = 0;
  h.phase = Handshake::Phase::open;
}

// Remembers the first record the library will refuse for its size or its
// version field, so that its failure can name it.
void TlsSession::track(std::span<const std::uint8_t> bytes) {
  Handshake& h = *hs_;
  const std::size_t limit = h.planned && h.plan.version == kTls13 ? kMaxRecord13 : kMaxRecordPayload;
  while (auto r = h.records.next(bytes)) {
    if (r->length > limit && !h.oversizedLength) h.oversizedLength = r->length;
    if (h.planned && r->version != kRecordVersion && !h.strayRecordVersion) h.strayRecordVersion = r->version;
  }
}

// ---- running the handshake --------------------------------------------------

TlsSession::Step TlsSession::advance() {
  if (failed_) return Step::failed;
  start();
  if (!hs_) return Step::established;
  Handshake& h = *hs_;
  for (;;) {
    pump();
    if (failed_) return Step::failed;
    if (h.phase == Handshake::Phase::firstHello || h.phase == Handshake::Phase::secondHello) return Step::needInput;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (h.decided) {
      failWith(*h.decided);
      return Step::failed;
    }
    if (r == 1) {
      endHelloSource();
      establish();
      return Step::established;
    }
    // The error is read from the source the library read last.
    int err = SSL_get_error(ssl_, r);
    endHelloSource();
    if (h.phase == Handshake::Phase::firstHelloFed && err != SSL_ERROR_WANT_CLIENT_HELLO_CB &&
        err != SSL_ERROR_WANT_X509_LOOKUP) {
      // The library has acted on the first hello: a HelloRetryRequest went
      // out if one was planned, and then the next hello is read first.
      bool retry = h.planned && h.plan.helloRetry && err == SSL_ERROR_WANT_READ;
      h.phase = retry ? Handshake::Phase::secondHello : Handshake::Phase::open;
    }
    switch (err) {
      case SSL_ERROR_WANT_READ:
        if (!h.inbox.empty() || (h.ended && h.phase == Handshake::Phase::secondHello)) continue;
        if (!h.ended) return Step::needInput;
        failPlain(h.records.betweenRecords() ? "EOF" : "unexpected EOF");
        return Step::failed;
      case SSL_ERROR_WANT_CLIENT_HELLO_CB:
      case SSL_ERROR_WANT_X509_LOOKUP:
        if (h.cert == Handshake::Cert::asked) return Step::needCertificate;
        failWith(localFailure(alert::internalError));
        return Step::failed;
      case SSL_ERROR_ZERO_RETURN:
        failPlain("EOF");
        return Step::failed;
      default:
        failFromEngine();
        return Step::failed;
    }
  }
}

const certs::HelloInfo& TlsSession::certificateRequest() const { return hs_->certRequest; }

void TlsSession::provideCertificate(certs::CertResult result) {
  if (!hs_) return;
  hs_->certResult = std::move(result);
  hs_->cert = Handshake::Cert::ready;
}

void TlsSession::failPlain(std::string reason) {
  failed_ = true;
  failureReason_ = std::move(reason);
  // A failure without an alert sends nothing the library may have queued.
  if (out_) BIO_reset(out_);
}

void TlsSession::failWith(const Failure& f) {
  failed_ = true;
  failureReason_ = f.text;
  if (out_) BIO_reset(out_);
  std::optional<std::uint8_t> alert = alertOf(f);
  if (alert && engine()) {
    // Every failure the engine decides comes before the first encrypted
    // record, so its alert is a plaintext record, whatever the library
    // would have sent in its place.
    std::uint16_t version = hs_ && hs_->planned ? kRecordVersion : 0x0301;
    auto rec = alertRecord(*alert, version);
    BIO_write(out_, rec.data(), static_cast<int>(rec.size()));
  }
}

void TlsSession::failFromEngine() {
  Handshake& h = *hs_;
  EngineFailureFacts facts;
  facts.error = ERR_peek_last_error();
  facts.alertSent = h.alertSent;
  facts.alertReceived = h.alertReceived;
  facts.version = h.planned ? h.plan.version : 0;
  facts.oversizedLength = h.oversizedLength;
  facts.strayRecordVersion = h.strayRecordVersion;
  failed_ = true;
  failureReason_ = engineFailureReason(facts);
  ERR_clear_error();
}

void TlsSession::establish() {
  Handshake& h = *hs_;
  state_.version = static_cast<std::uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_))
    state_.cipherSuite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c));
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
  if (alpn) state_.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  if (h.first) state_.serverName = h.hello().serverName;
  state_.resumed = SSL_session_reused(ssl_) == 1;
  // From here on every ClientHello is a renegotiation attempt, which the
  // ClientHello callback refuses with a fatal unexpected_message. Without
  // this option the library would answer a client that did not signal
  // secure renegotiation itself, with a warning, and carry on.
  SSL_set_options(ssl_, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
  ramp_ = RecordRamp(basePayload(recordOverhead(state_.version, state_.cipherSuite)));
  // Bytes of the client's first requests may already wait behind the
  // handshake; the library holds them from here on.
  if (!h.inbox.empty()) BIO_write(in_, h.inbox.data(), static_cast<int>(h.inbox.size()));
  hs_.reset();
}

// ---- application data ------------------------------------------------------

TlsSession::ReadStatus TlsSession::read(char* into, std::size_t size, std::size_t& got) {
  got = 0;
  if (failed_ || hs_ || !ssl_) return ReadStatus::failed;
  // An idle connection gave its buffers up with nothing decrypted left in
  // the library and no byte unread (trimBuffers); the library reads one
  // record at a time, so what it may hold is part of one, which needs more
  // input. Bytes that come take the buffers again (receive).
  if (!in_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return ReadStatus::needInput;
  if (!buffers()) return ReadStatus::failed;
  // With no byte it has not seen, the library could only answer "want
  // read", after a pass through its record layer that takes a record buffer
  // and gives it back. A record it holds only in part needs more bytes too;
  // decrypted bytes not yet read, or a close_notify already taken, are its
  // to report.
  if (queueOf(in_).size() == 0 && SSL_has_pending(ssl_) == 0 && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
    return ReadStatus::needInput;
  // The thread's error queue is not emptied first: that costs a look-up of
  // the queue on every read, and a read nearly always succeeds. Errors left
  // there by earlier calls would make a read that wants more input, or one
  // that met a close_notify, look failed; so a failure with anything queued
  // is asked again with the queue empty. A real failure leaves the
  // connection failed, and the second read fails too, without sending
  // anything more.
  if (SSL_read_ex(ssl_, into, size, &got) == 1) return ReadStatus::data;
  int reason = SSL_get_error(ssl_, 0);
  if ((reason == SSL_ERROR_SSL || reason == SSL_ERROR_SYSCALL) && ERR_peek_error() != 0) {
    ERR_clear_error();
    if (SSL_read_ex(ssl_, into, size, &got) == 1) return ReadStatus::data;
    reason = SSL_get_error(ssl_, 0);
  }
  switch (reason) {
    case SSL_ERROR_WANT_READ: return ReadStatus::needInput;
    case SSL_ERROR_ZERO_RETURN: return ReadStatus::closed;
    default:
      failed_ = true;
      ERR_clear_error();
      return ReadStatus::failed;
  }
}

bool TlsSession::hasBufferedInput() const {
  if (!ssl_ || hs_) return false;
  return SSL_pending(ssl_) > 0 || (in_ && queueOf(in_).size() > 0);
}

std::size_t TlsSession::nextRecordLimit() const {
  return ramp_.nextLimit(sentBefore_ + (out_ ? BIO_number_written(out_) - outCountedBefore_ : 0));
}

bool TlsSession::writeRecord(const void* data, std::size_t size) {
  if (failed_ || hs_ || !ssl_ || !buffers()) return false;
  // Any failure fails the connection, whatever the error queue says, so it
  // need not be emptied first.
  std::size_t written = 0;
  if (SSL_write_ex(ssl_, data, size, &written) != 1) {
    failed_ = true;
    ERR_clear_error();
    return false;
  }
  ramp_.recordSent();
  return true;
}

bool TlsSession::queueCloseNotify() {
  if (failed_ || hs_ || !ssl_ || !buffers()) return false;
  ERR_clear_error();
  int r = SSL_shutdown(ssl_);
  ERR_clear_error();
  return r >= 0;
}

// ---- output ----------------------------------------------------------------

std::span<const std::uint8_t> TlsSession::pendingOutput() const {
  if (!out_) return {};
  const ByteQueue& queue = queueOf(out_);
  return {queue.data + queue.start, queue.size()};
}

void TlsSession::trimBuffers() {
  if (!ssl_ || hs_ || !in_ || queueOf(in_).size() > 0 || !pendingOutput().empty() || SSL_pending(ssl_) > 0) return;
  // The ramp counts every byte sent, not only those of the current buffer.
  sentBefore_ += BIO_number_written(out_) - outCountedBefore_;
  // The library drops its reference to each; the pool keeps them.
  BIO_up_ref(in_);
  BIO_up_ref(out_);
  SSL_set0_rbio(ssl_, nullptr);
  SSL_set0_wbio(ssl_, nullptr);
  bioPool().give(in_);
  bioPool().give(out_);
  in_ = out_ = nullptr;
}

void TlsSession::consumeOutput(std::size_t n) {
  if (!out_) return;
  queueOf(out_).drop(n);
}

}  // namespace onesite::tls

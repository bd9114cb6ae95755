#pragma once
// One TLS connection as a sans-I/O object: bytes from the client in, bytes
// for the client and decrypted application data out. The library runs over
// memory buffers; this object decides what reaches it. During the handshake
// it reads the ClientHello itself, lets the policy decide everything, and
// configures the library in its ClientHello and certificate callbacks so that
// it can only do what was chosen. It never touches a socket or a clock of
// the event loop, so the transport around it decides all waiting.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/failure.hpp"
#include "certs/cert_manager.hpp"
#include "tls/record_ramp.hpp"
#include "http/tls_state.hpp"

namespace onesite::tls {

class TlsContext;

class TlsSession {
 public:
  explicit TlsSession(TlsContext& context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // False when the library could not make the connection object.
  bool valid() const { return !noEngine_; }

  // ---- the handshake
  enum class Step : std::uint8_t { needInput, needCertificate, established, failed };

  void receive(std::span<const std::uint8_t> bytes);
  void receiveEnd();                       // the client closed its sending side
  void receiveError(std::string reason);   // the connection itself failed
  // Runs the handshake as far as the bytes received allow.
  Step advance();
  // needCertificate: what certForHandshake is asked with, and its answer.
  const certs::HelloInfo& certificateRequest() const;
  void provideCertificate(certs::CertResult result);
  // failed: the reason the handshake log line prints.
  const std::string& failureReason() const { return failureReason_; }
  // established: the outcome, kept for the connection's life.
  const http::TlsState& state() const { return state_; }

  // ---- application data, once established
  enum class ReadStatus : std::uint8_t { data, needInput, closed, failed };
  ReadStatus read(char* into, std::size_t size, std::size_t& got);
  // Decrypted bytes or undecoded input already held, so a read need not wait.
  bool hasBufferedInput() const;
  // The payload the next application-data record may carry (the ramp).
  std::size_t nextRecordLimit() const;
  // Encrypts one record of at most nextRecordLimit() bytes.
  bool writeRecord(const void* data, std::size_t size);
  // Queues a close_notify; false when the connection cannot send one.
  bool queueCloseNotify();

  // ---- bytes for the client, in order
  std::span<const std::uint8_t> pendingOutput() const;
  void consumeOutput(std::size_t n);
  // Gives back the memory buffers while nothing waits in them; for idle
  // times. The next bytes in or out get new ones.
  void trimBuffers();

  static void installCallbacks(SSL_CTX* ctx);

 private:
  struct Handshake;
  struct Callbacks;
  friend struct Callbacks;

  void start();
  bool engine();
  bool buffers();
  void pump();
  void readFirstHello();
  void readSecondHello();
  void track(std::span<const std::uint8_t> bytes);
  void feed(std::size_t n);
  void feedHello(std::size_t ahead);
  void endHelloSource();
  void failWith(const Failure& f);
  void failFromEngine();
  void failPlain(std::string reason);
  void establish();

  TlsContext& context_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::unique_ptr<Handshake> hs_;  // only while handshaking
  bool started_ = false;
  bool noEngine_ = false;
  bool failed_ = false;
  std::string failureReason_;
  http::TlsState state_;
  RecordRamp ramp_;
  std::uint64_t sentBefore_ = 0;  // bytes sent through buffers given up since
  // What the output buffer had counted when this connection took it: a
  // buffer from the thread's pool keeps counting from its earlier owners.
  std::uint64_t outCountedBefore_ = 0;
};

}  // namespace onesite::tls

#pragma once
// A library TLS client over memory buffers, for driving the engine the way a
// real peer would without a socket: its bytes are handed over by the test.
// It verifies nothing about the server unless a test asks it to.
#include <openssl/ssl.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "unit/tls/hello_builder.hpp"

namespace onesite::tls::test {

struct ClientOptions {
  std::string serverName = "example.com";  // "" sends no server_name
  std::string groups{};                    // the library's list when empty
  std::string alpn{};                      // wire format: length-prefixed names
  int maxVersion = TLS1_3_VERSION;
  bool verifyPeer = false;  // with an empty trust store: the client's alert ends the handshake
};

class MemoryClient {
 public:
  explicit MemoryClient(const ClientOptions& options = {}) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_max_proto_version(ctx_.get(), options.maxVersion);
    SSL_CTX_set_verify(ctx_.get(), options.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (!options.groups.empty()) SSL_CTX_set1_groups_list(ctx_.get(), options.groups.c_str());
    ssl_.reset(SSL_new(ctx_.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_.get(), in, out);
    in_ = in;
    out_ = out;
    if (!options.serverName.empty()) SSL_set_tlsext_host_name(ssl_.get(), options.serverName.c_str());
    if (!options.alpn.empty())
      SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(options.alpn.data()),
                          static_cast<unsigned>(options.alpn.size()));
    SSL_set_connect_state(ssl_.get());
  }

  SSL* ssl() const { return ssl_.get(); }

  // The first flight: the ClientHello.
  Bytes start() { return step(); }

  // The server's bytes in, the client's answer out.
  Bytes receive(std::span<const std::uint8_t> bytes) {
    put(bytes);
    return step();
  }

  bool established() const { return SSL_is_init_finished(ssl_.get()) == 1; }
  bool failed() const { return failed_; }

  // Application data after the handshake.
  Bytes write(std::string_view data) {
    SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    return drain();
  }
  // Everything readable from `bytes` (and what came before); `status` gets the
  // library's error for the read that stopped.
  std::string read(std::span<const std::uint8_t> bytes, int* status = nullptr) {
    put(bytes);
    std::string got;
    char buffer[4096];
    int r;
    while ((r = SSL_read(ssl_.get(), buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(r));
    if (status) *status = SSL_get_error(ssl_.get(), r);
    return got;
  }
  Bytes shutdown() {
    SSL_shutdown(ssl_.get());
    return drain();
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  void put(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }

  Bytes step() {
    if (!established()) {
      int r = SSL_do_handshake(ssl_.get());
      if (r != 1 && SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) failed_ = true;
    }
    return drain();
  }

  Bytes drain() {
    Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool failed_ = false;
};

}  // namespace onesite::tls::test

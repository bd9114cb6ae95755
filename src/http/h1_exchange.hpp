#pragma once
// Per-request working memory of an HTTP/1.x connection: the read buffer, the
// parsed head, the response fields and the output buffers. An exchange is
// taken from a per-thread pool while a connection has a request in hand and
// given back when it goes idle, so idle connections hold no buffers and busy
// ones allocate nothing once the pool is warm.
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http/h1_parser.hpp"
#include "http/headers.hpp"

namespace onesite::http {

// Bytes of handler output gathered before the first flush decides framing.
inline constexpr std::size_t kResponseBufferSize = 2048;
inline constexpr std::size_t kInitialReadBuffer = 8192;
// Room kept after a parsed head so that body bytes can be read without moving
// the head, whose fields the handler sees as views into the buffer.
inline constexpr std::size_t kBodyRoom = 4096;

// Bytes read straight from a file and sent from where they lie: grown
// without filling, since every byte used is written by the read first.
class FileBytes {
 public:
  char* room(std::size_t n) {
    if (n > capacity_) {
      bytes_ = std::make_unique_for_overwrite<char[]>(n);
      capacity_ = n;
    }
    return bytes_.get();
  }
  std::size_t capacity() const { return capacity_; }
  void release() {
    bytes_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
};

struct Exchange {
  // Read buffer: [pos, len) holds unread bytes; capacity is data.size().
  std::string data;
  std::size_t pos = 0;
  std::size_t len = 0;

  RequestHead head;
  HeaderMap response;     // the handler's fields
  HeaderMap frozen;       // what handlers touch after the status is written
  std::string out;        // response head (and small bodies) on their way out
  std::string body;       // the response buffer
  std::vector<std::uint32_t> fieldOrder;  // scratch for sorting field indexes
  std::string scratch;    // file bytes on their way into the response buffer
  FileBytes fileBytes;    // a small file's bytes, sent with the head
  boost::asio::cancellation_signal cancel;

  std::size_t unread() const { return len - pos; }
  char* readPtr() { return data.data() + len; }
  std::size_t room() const { return data.size() - len; }
};

struct ExchangeDeleter {
  void operator()(Exchange* e) const;
};
using ExchangePtr = std::unique_ptr<Exchange, ExchangeDeleter>;

ExchangePtr acquireExchange();

}  // namespace onesite::http

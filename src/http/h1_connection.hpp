#pragma once
// The HTTP/1.x request loop of one connection: reads heads, calls the
// handler, frames responses, and decides whether the connection carries
// another request.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "http/transport.hpp"

namespace onesite::http {

// The first bytes of a request begun, in a block of their size: a waiting
// connection holds a pointer and a count, not a string's worth.
class HeldBytes {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const char* data() const { return bytes_.get(); }
  void assign(const char* from, std::uint32_t n) {
    bytes_ = n ? std::make_unique_for_overwrite<char[]>(n) : nullptr;
    if (n) std::memcpy(bytes_.get(), from, n);
    size_ = n;
  }
  void clear() {
    bytes_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::uint32_t size_ = 0;
};

// What a connection keeps while it waits for the client outside any task:
// the bytes of the next request received so far (a few; a longer head waits
// in its task), whether it has served a request, and whether that was a POST.
struct H1Pause {
  // The flags below sit in the padding at its end: the object is 16 bytes.
  [[no_unique_address]] HeldBytes held;
  bool served = false;
  bool afterPost = false;
};

enum class H1Turn : std::uint8_t {
  closed,   // the connection is done and closed
  waiting,  // it needs more bytes: call again once the socket is readable
};

// Serves requests for as long as their bytes are at hand. T:
// TcpTransport, or the TLS stream of the HTTPS endpoint. remoteAddr must
// stay valid while the connection is served.
template <H1Transport T>
boost::asio::awaitable<H1Turn> serveHttp1Turn(T& transport, Handler& handler, const PeerAddress& remoteAddr,
                                              const TlsState* tls, H1Pause& pause);

// The whole connection in one task, which waits for the socket between turns.
template <H1Transport T>
boost::asio::awaitable<void> serveHttp1(T& transport, Handler& handler, std::string_view remoteAddr,
                                        const TlsState* tls);

}  // namespace onesite::http

#pragma once
// An in-memory ResponseWriter and a way to run a handler to completion, for
// the site handlers' tests.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>
#include <exception>
#include <string>

#include "http/handler.hpp"

namespace onesite::site::testing {

class FakeResponse final : public http::ResponseWriter {
 public:
  http::HeaderMap& header() override { return live_; }

  void writeHeader(int s) override {
    if (status != 0) return;
    status = s;
    sent = live_;
  }

  http::awaitable<http::error_code> write(std::string_view bytes) override {
    writeHeader(200);
    body.append(bytes);
    co_return http::error_code{};
  }

  // Reads the file for real, so that what a client would get is checked.
  http::awaitable<http::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    writeHeader(200);
    ++sendFileCalls;
    char buf[4096];
    while (length > 0) {
      ssize_t n = ::pread(fd, buf, length < sizeof buf ? length : sizeof buf, static_cast<off_t>(offset));
      if (n <= 0) co_return boost::asio::error::eof;
      body.append(buf, static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    co_return http::error_code{};
  }

  // A writer that takes small files as bytes (as HTTP/1.x does) when
  // bytesLimit is set; their bytes are what the client gets.
  std::size_t fileBytesLimit() const override { return bytesLimit; }
  http::awaitable<http::error_code> sendFileBytes(int, std::uint64_t, std::uint64_t length,
                                                  std::string_view bytes) override {
    writeHeader(200);
    ++sendFileBytesCalls;
    if (bytes.size() != length) co_return boost::asio::error::invalid_argument;
    body.append(bytes);
    co_return http::error_code{};
  }

  std::size_t bytesLimit = 0;
  int sendFileBytesCalls = 0;
  int status = 0;           // 0 until the status is written
  http::HeaderMap sent;     // the fields as they were when the status was written
  std::string body;
  int sendFileCalls = 0;

 private:
  http::HeaderMap live_;
};

// A request with its own (empty) header map.
struct TestRequest {
  explicit TestRequest(std::string_view method = "GET", std::string_view path = "/", std::string_view query = "",
                       std::string_view host = "localhost") {
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    r.host = host;
    r.headers = &headers;
  }
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;
  http::HeaderMap headers;
  http::Request r;
};

inline void serve(http::Handler& h, FakeResponse& w, http::Request& r) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, h.serve(w, r), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// The names of the fields, in order, joined by ",".
inline std::string fieldNames(const http::HeaderMap& h) {
  std::string names;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i) names.push_back(',');
    names.append(h.nameAt(i));
  }
  return names;
}

}  // namespace onesite::site::testing

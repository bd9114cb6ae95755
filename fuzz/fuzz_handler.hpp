#pragma once
// The handler both connection targets serve requests with. The first
// character of the path after "/" picks what it does: answer small or large,
// read the body partly or whole, send a file (whole, or shorter than it
// promised), get its own Content-Length wrong, set odd fields and statuses,
// or fail, or answer with a body made as it leaves ("L": long, "Ls": short,
// "Lu": long with no type, so it is sniffed). Anything else answers "hello".
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "http/handler.hpp"

namespace fuzzing {

using namespace onesite::http;

inline constexpr std::uint64_t kFileSize = 20'000;

// Lines of uneven length, made as they are asked for.
class Lines final : public PieceSource {
 public:
  explicit Lines(std::size_t count) : count_(count) {}

 private:
  std::size_t pieces() const override { return count_; }
  void appendPiece(std::size_t i, std::string& out) const override {
    out.append(1 + i * 37 % 300, static_cast<char>('a' + i % 26));
    out.push_back('\n');
  }
  std::size_t count_;
};

class FuzzHandler final : public Handler {
 public:
  FuzzHandler() : fileFd_(file()) {}

  awaitable<void> serve(ResponseWriter& w, Request& r) override {
    char c = r.path.size() > 1 ? r.path[1] : ' ';
    switch (c) {
      case 'b':  // larger than the response buffers
        co_await w.write(std::string(10'000, 'b'));
        co_await w.write("tail");
        break;
      case 'r':  // part of the body
        co_await readBody(r, 3);
        co_await w.write("read");
        break;
      case 'R':  // the whole body
        co_await w.write(std::to_string(co_await readBody(r, SIZE_MAX)));
        break;
      case 'f':
        w.header().set("Content-Length", std::to_string(kFileSize));
        co_await w.sendFile(fileFd_, 0, kFileSize);
        break;
      case 'F':  // the file ends before what was promised
        w.header().set("Content-Length", "30000");
        co_await w.sendFile(fileFd_, 10'000, 20'000);
        break;
      case 'c':
        w.header().set("Connection", "close");
        co_await w.write("bye");
        break;
      case 'k':
        w.header().set("Connection", "keep-alive");
        w.header().set("X-Odd", " two\r\nlines ");
        w.header().set("Bad Name", "dropped");
        w.header().set("Content-Type", "");
        co_await w.write("<html>");
        break;
      case 'h':
        w.writeHeader(204);
        co_await w.write("refused");
        break;
      case 'n':
        w.header().set("Content-Type", "text/plain");
        w.writeHeader(304);
        break;
      case 'l':  // writes beyond its own length
        w.header().set("Content-Length", " 5");
        co_await w.write("0123456789");
        break;
      case 's':  // writes less than its own length
        w.header().set("Content-Length", "10");
        co_await w.write("012");
        break;
      case 'T':
        w.header().set("Transfer-Encoding", "chunked");
        co_await w.write("x");
        break;
      case 'L': {
        const char variant = r.path.size() > 2 ? r.path[2] : ' ';
        if (variant != 'u') w.header().set("Content-Type", "text/plain");
        Lines lines(variant == 's' ? 20 : 200);
        co_await w.writeFrom(lines);
        co_await w.write(variant == 's' ? "" : "after");
        break;
      }
      case 'x':  // a status taken from the request
        w.writeHeader(r.rawQuery.empty() ? 99 : static_cast<int>(r.rawQuery.size()) * 97);
        co_await w.write("status");
        break;
      case 'e':
        co_await writePlainError(w, 404, "404 page not found");
        break;
      case 't':
        throw std::runtime_error("fuzz failure");
      case 'm':  // many small writes
        for (int i = 0; i < 600; ++i) co_await w.write("0123456789");
        break;
      default:
        co_await w.write("hello");
        break;
    }
  }

 private:
  static int file() {
    static int fd = [] {
      int f = memfd_create("fuzz", 0);
      std::string content(kFileSize, 'f');
      if (f >= 0 && ::write(f, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return -1;
      return f;
    }();
    return fd;
  }

  static awaitable<std::size_t> readBody(Request& r, std::size_t pieces) {
    char buf[100];
    std::size_t total = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
      auto n = co_await r.body->read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    co_return total;
  }

  int fileFd_;
};

}  // namespace fuzzing

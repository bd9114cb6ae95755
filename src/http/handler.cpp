/*
 * Makes response bodies piece by piece and supplies the plain-text error reply and the status
 * phrases. A piece source remembers only a piece number and a count of bytes already taken from
 * that piece; fill() advances both, while left() measures from them without moving. The default
 * writeFrom() alternates fill() and write() until the source ends or a write fails.
 */
#include "http/handler.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

namespace onesite::http {

bool PieceSource::fill(std::string& out, std::size_t want, std::size_t most) {
  const std::size_t start = out.size();
  // `want` is tested only between pieces, so the last one may overshoot it, up to `most`.
  while (piece_ < pieces() && out.size() - start < want) {
    // A cut piece is made again whole and the part that went out before
    // dropped: cheaper than keeping the rest for a body that waits.
    const std::size_t at = out.size();
    appendPiece(piece_, out);
    if (cut_ > 0) out.erase(at, cut_);
    // Cannot wrap below zero: each pass that continues has left at most `most` bytes appended.
    const std::size_t room = most - (at - start);
    if (out.size() - at > room) {
      // Added to, not set, as one piece may be cut repeatedly: with 10 bytes, 4 already out and
      // room for 3, cut_ becomes 7 and the last 3 follow next time.
      cut_ += room;
      out.resize(at + room);
      return true;
    }
    cut_ = 0;
    ++piece_;
  }
  return piece_ < pieces();
}

std::size_t PieceSource::left(std::size_t limit) {
  // Made into a per-thread buffer, and only as far as the answer needs.
  thread_local std::string scratch;
  scratch.clear();
  // The first test keeps the unsigned subtraction from wrapping before the cut piece is made. With
  // cut_ 4, pieces of 10 and limit 12, it stops after two pieces and returns 16.
  for (std::size_t i = piece_; i < pieces() && (scratch.size() <= cut_ || scratch.size() - cut_ <= limit); ++i)
    appendPiece(i, scratch);
  return scratch.size() - cut_;
}

awaitable<error_code> ResponseWriter::writeFrom(BodySource& source) {
  std::string part;
  for (;;) {
    part.clear();
    // With no upper limit no piece is cut: lines of 100 bytes give a part of 16400. The final
    // bytes can come together with false, so the part is written before `more` is tested.
    const bool more = source.fill(part, kBodyPart, SIZE_MAX);
    if (error_code ec = co_await write(part)) co_return ec;
    if (!more) co_return error_code{};
    // Requeues this task even when write() completed without suspending, so a long body cannot
    // hold the thread.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

// `message` is only a view and must stay valid until the awaited task ends. Write errors are
// dropped.
awaitable<void> writePlainError(ResponseWriter& w, int status, std::string_view message) {
  HeaderMap& h = w.header();
  // A length set earlier for another body would not match this one.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  co_await w.write(message);
  co_await w.write("\n");
}

// The views point at string literals, so callers may keep them.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace onesite::http

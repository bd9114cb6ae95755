#pragma once
// A client for tests of the HTTP/2 connection task: an in-memory transport,
// frames made with the server's own writers and HPACK encoder, and the
// server's output decoded per stream.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/h2_connection_impl.hpp"
#include "support/memory_transport.hpp"

namespace onesite::http::test {

using namespace h2;
using namespace std::chrono_literals;

// The client of these tests: input is handed out as written; once it is
// used up the peer stays quiet until the server has written nothing for a
// moment (so that handlers can answer) and then ends the stream. With
// framePerRead, the preface and then one whole frame per read, other tasks
// running between reads. With throwAtEnd, the read that finds the input
// used up throws instead, once the tasks already started have had a turn.
struct FakeTransport : MemoryTransport {
  explicit FakeTransport(asio::io_context& ctx) : quiet(std::make_shared<asio::steady_timer>(ctx)) {
    onCancel = [timer = quiet] { timer->cancel(); };
    atEnd = [this]() -> asio::awaitable<void> { co_await whenInputEnds(); };
    slice = [this](std::size_t at) -> std::size_t {
      if (!framePerRead) return input.size();
      std::size_t frameEnd =
          at == 0 ? kClientPreface.size()
                  : at + kFrameHeaderSize +
                        parseFrameHeader(reinterpret_cast<const std::uint8_t*>(input.data() + at)).length;
      return frameEnd - at;
    };
    yieldBeforeRead = [this](std::size_t) { return framePerRead; };
  }
  FakeTransport(const FakeTransport&) = delete;
  FakeTransport& operator=(const FakeTransport&) = delete;

  bool framePerRead = false;  // else as much as asked for
  bool throwAtEnd = false;
  // Once its input is used up, the client stays silent: a wait for input
  // lasts until more is given (give) or the connection cancels it, as it
  // does to park; reads do not find the end.
  bool silentAtEnd = false;
  std::shared_ptr<asio::steady_timer> quiet;

  asio::awaitable<error_code> waitReadable() {
    while (silentAtEnd && pos >= input.size() && !cancelled) {
      quiet->expires_at(asio::steady_timer::time_point::max());
      error_code ignored;
      co_await quiet->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return co_await MemoryTransport::waitReadable();
  }
  // The TLS transport's write without waiting: it takes at most `nowTakes`
  // bytes of the vector (none unless set, as when the turn's budget is
  // spent) and moves the vector on to the rest, which the connection then
  // hands to writeAll.
  std::size_t nowTakes = 0;
  bool writeNow(iovec*& iov, int& count, bool, error_code& ec) {
    ec = {};
    std::size_t room = nowTakes;
    while (count > 0 && room > 0) {
      char* base = static_cast<char*>(iov->iov_base);
      const std::size_t n = std::min(room, iov->iov_len);
      if (keepOutput) output.append(base, n);
      written += n;
      room -= n;
      iov->iov_base = base + n;
      iov->iov_len -= n;
      if (iov->iov_len == 0) {
        ++iov;
        --count;
      }
    }
    return count == 0;
  }
  // More of the client's input; `last` lets the client end once it is used up.
  void give(std::string_view bytes, bool last) {
    input.append(bytes);
    if (last) silentAtEnd = false;
    quiet->cancel();
  }

 private:
  asio::awaitable<void> whenInputEnds() {
    if (throwAtEnd) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      throw std::runtime_error("transport failed");
    }
    // Quiet: nothing written for a while, and nothing written while the
    // work already queued on the thread runs.
    for (;;) {
      quiet->expires_after(300ms);
      error_code waited;
      co_await quiet->async_wait(asio::redirect_error(asio::use_awaitable, waited));
      if (cancelled) co_return;
      const std::size_t before = output.size();
      for (int i = 0; i < 8; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (output.size() == before) co_return;
    }
  }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// What a client sends, made with the server's own frame writers.
struct Client {
  std::string bytes;
  hpack::Encoder encoder{hpack::Encoder::Huffman::never};
  std::string block;

  Client& preface() {
    bytes.append(kClientPreface);
    return *this;
  }
  Client& settings(std::vector<Setting> values = {}) {
    appendSettings(bytes, values);
    return *this;
  }
  Client& settingsAck() {
    appendSettingsAck(bytes);
    return *this;
  }
  // The fields as one block, coded by the client's encoder (whose table the
  // server's decoder follows once the block is sent).
  const std::string& encode(const Fields& fields) {
    block.clear();
    encoder.beginBlock(block);
    for (const auto& [n, v] : fields) encoder.field(n, v, block);
    return block;
  }
  Client& headers(std::uint32_t id, const Fields& fields, bool endStream = true, std::uint32_t frameSize = 16'384) {
    appendHeaders(bytes, id, encode(fields), endStream, frameSize);
    return *this;
  }
  Client& frame(FrameType type, std::uint8_t flags, std::uint32_t id, std::string_view payload) {
    appendFrameHeader(bytes, static_cast<std::uint32_t>(payload.size()), type, flags, id);
    bytes.append(payload);
    return *this;
  }
  Client& rst(std::uint32_t id, ErrorCode code) {
    appendRstStream(bytes, id, code);
    return *this;
  }
  // A frame that changes nothing, to let the server's other tasks run before
  // the next one when frames are read one at a time.
  Client& pause() {
    const std::uint8_t opaque[8] = {};
    appendPing(bytes, true, opaque);
    return *this;
  }
  Client& get(std::uint32_t id, std::string_view path, const Fields& extra = {}) {
    Fields f{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", std::string(path)}};
    f.insert(f.end(), extra.begin(), extra.end());
    return headers(id, f);
  }
  Client& data(std::uint32_t id, std::string_view payload, bool endStream) {
    appendDataHeader(bytes, id, static_cast<std::uint32_t>(payload.size()), endStream);
    bytes.append(payload);
    return *this;
  }
};

struct Frame {
  FrameHeader header;
  std::string payload;
};

struct StreamResult {
  std::map<std::string, std::string> fields;
  std::string body;
  bool ended = false;
  int rst = -1;
};

struct Outcome {
  std::vector<Frame> frames;
  std::map<std::uint32_t, StreamResult> streams;
  int goaway = -1;
  std::string log;
  bool finished = false;
};

struct FieldCollector final : hpack::Decoder::FieldSink {
  std::map<std::string, std::string>* into = nullptr;
  bool field(std::string_view name, std::string_view value) override {
    (*into)[std::string(name)] = std::string(value);
    return true;
  }
};

inline Outcome decodeOutput(const std::string& out) {
  Outcome o;
  hpack::Decoder decoder;
  std::size_t pos = 0;
  std::string block;
  std::uint32_t blockStream = 0;
  bool blockEnds = false;
  while (pos + kFrameHeaderSize <= out.size()) {
    Frame f;
    f.header = parseFrameHeader(reinterpret_cast<const std::uint8_t*>(out.data() + pos));
    f.payload = out.substr(pos + kFrameHeaderSize, f.header.length);
    pos += kFrameHeaderSize + f.header.length;
    auto& st = o.streams[f.header.streamId];
    switch (static_cast<FrameType>(f.header.type)) {
      case FrameType::Headers:
      case FrameType::Continuation: {
        if (f.header.type == static_cast<std::uint8_t>(FrameType::Headers)) {
          block.clear();
          blockStream = f.header.streamId;
          blockEnds = f.header.flags & kFlagEndStream;
        }
        block.append(f.payload);
        if (f.header.flags & kFlagEndHeaders) {
          FieldCollector c;
          c.into = &o.streams[blockStream].fields;
          EXPECT_TRUE(decoder.decode({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, c).ok());
          if (blockEnds) o.streams[blockStream].ended = true;
        }
        break;
      }
      case FrameType::Data:
        st.body.append(f.payload);
        if (f.header.flags & kFlagEndStream) st.ended = true;
        break;
      case FrameType::RstStream:
        st.rst = static_cast<unsigned char>(f.payload[3]);
        break;
      case FrameType::Goaway:
        o.goaway = static_cast<unsigned char>(f.payload[7]);
        break;
      default:
        break;
    }
    o.frames.push_back(std::move(f));
  }
  return o;
}

// Serves `input` to its end. `finished` tells whether the connection task
// returned: one that hangs is given up after a while.
template <class Configure = void (*)(FakeTransport&)>
Outcome serve(const std::string& input, Handler& handler, bool framePerRead = false,
              Configure configure = [](FakeTransport&) {}) {
  asio::io_context ctx;
  FakeTransport t(ctx);
  t.input = input;
  t.framePerRead = framePerRead;
  configure(t);
  bool finished = false;
  testing::internal::CaptureStderr();
  asio::co_spawn(ctx, serveHttp2(t, handler, "192.0.2.1:1234", nullptr), [&finished](std::exception_ptr) {
    finished = true;
  });
  ctx.run_for(20s);
  Outcome o = decodeOutput(t.output);
  o.log = testing::internal::GetCapturedStderr();
  o.finished = finished;
  return o;
}

}  // namespace onesite::http::test

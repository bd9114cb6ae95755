// Response framing and persistence of the HTTP/1.x connection task, driven
// over an in-memory transport: request bytes in, response bytes out.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "http/h1_connection_impl.hpp"
#include "http/h1_head_cache.hpp"
#include "support/memory_transport.hpp"
#include "support/temp_file.hpp"

namespace onesite::http {
namespace {

using Body = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Lets a test supply the handler as a plain callable. fn keeps the closure alive while its
// coroutine runs, and that matters: a coroutine lambda reads its captures from the closure, not
// from a copy in its frame. Calling an empty fn would throw, so it is set before the connection
// starts.
struct FnHandler final : Handler {
  Body fn;
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override { co_await fn(w, r); }
};

// Plays one whole connection and returns the transport for inspection. The task uses t and h,
// which outlive it because ctx.run() comes back only when no work is left. asio::detached drops an
// exception that escapes the task, so a test can judge only by what the transport recorded.
MemoryTransport run(const std::string& request, Body body) {
  MemoryTransport t;
  t.input = request;
  FnHandler h;
  h.fn = std::move(body);
  asio::io_context ctx;
  asio::co_spawn(ctx, serveHttp1(t, h, "192.0.2.1:1234", nullptr), asio::detached);
  ctx.run();
  return t;
}

// Replaces the value only where it has the exact fixed-width GMT form, so a date written in
// another shape stays in the output and fails the comparison.
std::string maskDate(std::string s) {
  return std::regex_replace(s, std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT"),
                            "Date: D");
}

// Sends each part in a write of its own, which is what makes buffering visible. Status 0 means
// that writeHeader is not called and the first write, or the end of the handler, settles the
// status. Captures are copies because the arguments are gone by the time the handler runs.
Body writes(std::vector<std::string> parts, int status = 0) {
  return [parts, status](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    if (status) w.writeHeader(status);
    for (const auto& p : parts) co_await w.write(p);
  };
}

const std::string kGet11 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGet10 = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
const std::string kHead11 = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";

struct FramingCase {
  const char* name;
  std::string request;
  Body handler;
  std::string expected;  // Date masked
};

// The body sizes sit on either side of a 2048-byte buffer. One write of 3000 bytes passes as a
// single chunk, bb8 in hex. Two writes of 1500 fill the buffer once, giving a chunk of 2048 (800)
// and a last one of 3000 - 2048 = 952 (3b8). What still fits the buffer when the handler ends gets
// a Content-Length instead.
TEST(H1Framing, LengthChunkingAndHeadTable) {
  std::string a3000(3000, 'a');
  std::string b1500(1500, 'b');
  const FramingCase cases[] = {
      {"small body gets a length and a sniffed type", kGet11, writes({"hello"}),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello"},
      {"nothing written is an empty 200", kGet11, writes({}), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"html is sniffed", kGet11, writes({"<html><p>x"}),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 10\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><p>x"},
      {"one write larger than the buffer is one chunk", kGet11, writes({a3000}),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "bb8\r\n" + a3000 + "\r\n0\r\n\r\n"},
      {"the buffer flushes full, the rest ends the body", kGet11, writes({b1500, b1500}),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "800\r\n" + std::string(2048, 'b') + "\r\n3b8\r\n" + std::string(952, 'b') + "\r\n0\r\n\r\n"},
      {"1.0 without a length is delimited by closing", kGet10, writes({a3000}),
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + a3000},
      {"1.0 small body keeps a length and closes without a Connection field", kGet10, writes({"hi"}),
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"HEAD keeps the length and drops the body", kHead11, writes({"hello"}),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"HEAD without bytes gets no length", kHead11, writes({}, 301),
       "HTTP/1.1 301 Moved Permanently\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"204 carries no length", kGet11, writes({}, 204), "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {"HEAD from 1.0 with keep-alive keeps the connection without a length",
       "HEAD / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n" + kGet10, writes({a3000}),
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n"
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + a3000},
      {"HEAD from 1.0 without keep-alive closes", "HEAD / HTTP/1.0\r\nHost: x\r\n\r\n" + kGet10, writes({a3000}),
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"Connection close from the client is answered", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       writes({"x"}),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    MemoryTransport t = run(c.request, c.handler);
    std::string expected = c.expected;
    // The literal for this case stops at the blank line, so its body is added here. The match is
    // on the case name: renaming the case without changing this line makes it fail.
    if (std::string_view(c.name).find("1.0 small") != std::string_view::npos) expected += "hi";
    EXPECT_EQ(maskDate(t.output), expected) << c.name;
    EXPECT_TRUE(t.closed) << c.name;
  }
}

// Fields are sorted by the bytes of their names, so b-field comes after Date, and the computed
// Content-Length follows them all. A name with a space is dropped. In a value the CR and the LF
// each turn into a space and the outer blanks go, hence the two spaces in "two  lines". A
// Content-Type or Date set by the handler replaces the generated one.
TEST(H1Framing, HandlerFieldsAreSortedCleanedAndFiltered) {
  MemoryTransport t = run(kGet11, [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("b-field", "  two\r\nlines ");
    w.header().set("A-Field", "1");
    w.header().set("Bad Name", "dropped");
    w.header().set("Content-Type", "text/x");
    w.header().set("Date", "Thu, 01 Jan 2015 00:00:00 GMT");
    co_await w.write("z");
  });
  EXPECT_EQ(t.output,
            "HTTP/1.1 200 OK\r\nA-Field: 1\r\nContent-Type: text/x\r\nDate: Thu, 01 Jan 2015 00:00:00 GMT\r\n"
            "b-field: two  lines\r\nContent-Length: 1\r\n\r\nz");
}

// A 304 has no body, so the fields describing one are left out while Last-Modified stays, and the
// handler learns from the error of write that its bytes went nowhere.
TEST(H1Framing, NotModifiedDropsBodyFields) {
  MemoryTransport t = run(kGet11, [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", "10");
    w.header().set("Content-Type", "text/plain");
    w.header().set("Last-Modified", "x");
    w.writeHeader(304);
    error_code ec = co_await w.write("body");
    EXPECT_TRUE(ec);
  });
  EXPECT_EQ(maskDate(t.output), "HTTP/1.1 304 Not Modified\r\nLast-Modified: x\r\nDate: D\r\n\r\n");
}

TEST(H1Framing, ContentLengthBoundsTheHandler) {
  // Writing past the declared length fails and sends nothing of that write;
  // writing less leaves the response short and the connection closes. The
  // bound is the value the head carries: blanks around it count for nothing,
  // and a value the head drops bounds nothing.
  const std::string shortReply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nDate: D\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n\r\nab";
  struct Case {
    std::string value;
    bool secondWriteRefused;
    std::string expected;
  } cases[] = {
      {"4", true, shortReply},
      {" 4 ", true, shortReply},
      {"\t4", true, shortReply},
      {"4x", false, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                    "abcde"},
  };
  for (const Case& c : cases) {
    // With a limit of 4 the first write brings the count to 2 and the second would make it 5, so
    // it is refused whole. The response then stays two bytes short, and the client would take the
    // next response for the missing bytes; the second request is there to show that it gets no
    // answer.
    MemoryTransport t = run(kGet11 + kGet11, [&c](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      w.header().set("Content-Length", c.value);
      EXPECT_FALSE(co_await w.write("ab")) << c.value;
      EXPECT_EQ(static_cast<bool>(co_await w.write("cde")), c.secondWriteRefused) << c.value;
    });
    std::string out = maskDate(t.output);
    // Only a prefix is compared here, because in the "4x" case the response is complete and the
    // answer to the second request follows it. The refused cases must match to the last byte.
    EXPECT_TRUE(out.starts_with(c.expected)) << c.value << "\n" << out;
    if (c.secondWriteRefused) {
      EXPECT_EQ(out, c.expected) << c.value;
    }
    EXPECT_TRUE(t.closed);
  }
}

TEST(H1Framing, EveryHandlerFieldIsSent) {
  MemoryTransport t = run(kGet11, [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    // Added from highest to lowest, so the ascending order checked below can come only from the
    // sort. All the numbers have four digits, which makes byte order and numeric order the same.
    for (int i = 299; i >= 0; --i) w.header().add("X-" + std::to_string(1000 + i), "v");
    co_await w.write("z");
  });
  std::size_t at = 0;
  for (int i = 0; i < 300; ++i) {
    std::size_t next = t.output.find("\r\nX-" + std::to_string(1000 + i) + ": v\r\n", at);
    ASSERT_NE(next, std::string::npos) << i;
    // Steps past only the first byte of the match. The CR LF that ends this field is also the one
    // that starts the next pattern, so skipping the whole match would miss the neighbour.
    at = next + 1;
  }
}

// Request bodies nobody reads: OPTIONS * discards up to 4,096 bytes, a
// handler's response drains up to 262,145. A body that does not end within
// its allowance closes the connection, shut and waited for, even when its
// last piece arrives in the same read as the rest; the pipelined request
// behind it is never answered.
TEST(H1Framing, UnreadBodiesWithinAndBeyondTheirAllowance) {
  // Builds a chunked body with one chunk for each size and the closing zero chunk: {4000, 96}
  // gives the size lines fa0 and 60 and 4096 bytes of data, just within the OPTIONS allowance.
  auto chunked = [](std::initializer_list<std::size_t> sizes) {
    std::string body;
    for (std::size_t n : sizes) {
      // Room for the 16 hex digits of a 64-bit size, CR LF and the terminating zero, 19 bytes in
      // all.
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      body += size + std::string(n, 'c') + "\r\n";
    }
    return body + "0\r\n\r\n";
  };
  const std::string options11 = "OPTIONS * HTTP/1.1\r\nHost: x\r\n";
  const std::string post11 = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;  // followed by a pipelined GET
    bool closes;
  } cases[] = {
      {"OPTIONS, declared 4096", options11 + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'b'), false},
      {"OPTIONS, declared 4097", options11 + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'b'), true},
      {"OPTIONS, declared 5000", options11 + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'b'), true},
      {"OPTIONS, chunks of 4096", options11 + te + chunked({4000, 96}), false},
      {"OPTIONS, one chunk of 5000", options11 + te + chunked({5000}), true},
      {"OPTIONS, one byte past", options11 + te + chunked({4096, 1}), true},
      {"OPTIONS from 1.0 with keep-alive, declared 5000",
       "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       true},
      {"handler, chunked 262145", post11 + te + chunked({200000, 62145}), false},
      {"handler, chunked 262146", post11 + te + chunked({200000, 62146}), true},
      {"handler, one chunk of 300000", post11 + te + chunked({300000}), true},
  };
  for (const Case& c : cases) {
    MemoryTransport t = run(c.request + kGet11, writes({"x"}));
    // The head of the first response only; the one after it may differ in its Connection field.
    std::string head = t.output.substr(0, t.output.find("\r\n\r\n"));
    int responses = 0;
    for (std::size_t at = 0; (at = t.output.find(" 200 OK\r\n", at)) != std::string::npos; ++at) ++responses;
    EXPECT_EQ(responses, c.closes ? 1 : 2) << c.name << "\n" << t.output.substr(0, 400);
    EXPECT_EQ(t.shut, c.closes) << c.name;
    bool v11 = c.request.find("HTTP/1.1") != std::string::npos;
    // A 1.0 response that closes carries no Connection field, since closing is the default there,
    // so the field is expected from 1.1 alone.
    EXPECT_EQ(head.find("Connection: close") != std::string::npos, c.closes && v11) << c.name << "\n" << head;
  }
}

TEST(H1Framing, KeepAliveServesPipelinedRequestsInOrder) {
  // The counter in each body ties an answer to its place in the sequence. The POST is followed by
  // a CR LF that its Content-Length does not cover; it has to be skipped, or the third request
  // would seem to start with an empty line.
  int n = 0;
  MemoryTransport t = run(kGet11 + "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n" + kGet11,
                        [&n](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                          co_await w.write(std::string(r.method) + std::to_string(++n));
                        });
  std::string out = maskDate(t.output);
  EXPECT_NE(out.find("\r\n\r\nGET1HTTP/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nPOST2HTTP/1.1"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nGET3")) << out;
}

// A client that pauses anywhere (inside the first bytes, inside a head,
// between requests, after a POST's CR LF, inside a head past what a waiting
// connection holds) gets the answers it gets when everything comes at once,
// and the connection waits for the socket at each pause.
TEST(H1Framing, RequestsCutByPausesAreAnsweredAsWhole) {
  const std::string longHead = "GET /long HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n";
  // The last request is 1.0 without keep-alive, so the connection ends by the rules of the
  // protocol and not just because the input ran out. Each answer is the path, which shows which
  // request it belongs to.
  const std::string input = kGet11 + post + kGet11 + longHead + "GET /last HTTP/1.0\r\nHost: x\r\n\r\n";
  Body echo = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await w.write(r.path); };
  const std::string whole = maskDate(run(input, echo).output);
  ASSERT_TRUE(whole.ends_with("\r\n\r\n/last")) << whole;
  const std::size_t postStart = kGet11.size();
  const std::size_t afterPost = postStart + post.size();
  const std::size_t longStart = afterPost + kGet11.size();
  // Byte offsets into input at which the transport pauses. kGet11 is 27 bytes long, so the first
  // offset of the second row, 26, leaves only the final LF of the first request to come. The long
  // head has 6040 bytes, so its last cut at 6010 still falls inside the padding.
  const std::vector<std::vector<std::size_t>> cuts = {
      {1, 2, 3},                                                   // inside the first request line
      {kGet11.size() - 1, postStart + 2, postStart + 20},          // before the last LF; the next one's first bytes
      {afterPost - 1, afterPost},                                  // the POST's trailing CR LF cut in two
      {longStart + 100, longStart + 5000, longStart + 6010},       // a long head, held and then read in its task
      {input.size() - 1},                                          // all but the last byte
  };
  for (const auto& pauses : cuts) {
    MemoryTransport t;
    t.input = input;
    t.pauses = pauses;
    FnHandler h;
    h.fn = echo;
    asio::io_context ctx;
    asio::co_spawn(ctx, serveHttp1(t, h, "192.0.2.1:1234", nullptr), asio::detached);
    ctx.run();
    EXPECT_EQ(maskDate(t.output), whole) << pauses.front();
    // A lower bound, since the connection may also wait at places where no pause was set.
    EXPECT_GE(t.waits, static_cast<int>(pauses.size())) << pauses.front();
  }
}

// The first request of a turn began with the bytes that woke the connection,
// so it came before anything kept in that turn; any other (the connection's
// first, one behind another in the same turn, or one that line ends left by
// a POST may have preceded) came no earlier than what was kept before it was
// read. The handler keeps something for each request, as the file server
// shares a file.
TEST(H1Framing, OnlyARequestThatWokeTheConnectionArrivedBeforeItsTurn) {
  struct Seen {
    std::string path;
    std::uint64_t arrivedBy;
    std::uint64_t keptBefore;
  };
  std::vector<Seen> seen;
  FnHandler h;
  h.fn = [&seen](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    seen.push_back({std::string(r.path), r.arrivedBy, currentMoment()});
    nextMoment();
    co_await w.write("x");
  };
  auto get = [](std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  // Turns: the connection's first; a woken one ending with a POST; one that
  // may begin with the line ends the POST left; a woken one.
  const std::vector<std::string> turns = {
      get("/1") + get("/2"),
      get("/3") + "POST /4 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      "\r\n" + get("/5") + get("/6"),
      get("/7"),
  };
  MemoryTransport t;
  for (const std::string& turn : turns) {
    t.input += turn;
    t.pauses.push_back(t.input.size());
  }
  t.pauses.pop_back();
  nextMoment();  // something kept before the connection came
  asio::io_context ctx;
  asio::co_spawn(ctx, serveHttp1(t, h, "192.0.2.1:1234", nullptr), asio::detached);
  ctx.run();
  const std::pair<const char*, bool> expected[] = {{"/1", false}, {"/2", false}, {"/3", true}, {"/4", false},
                                                   {"/5", false}, {"/6", false}, {"/7", true}};
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].path, expected[i].first);
    if (expected[i].second) {
      EXPECT_EQ(seen[i].arrivedBy, kArrivedBeforeTheTurn) << seen[i].path;
    } else {
      EXPECT_GE(seen[i].arrivedBy, seen[i].keptBefore) << seen[i].path;
    }
  }
}

// A connection whose requests are all at hand lets the others of its thread
// run every few requests: the second connection's one request is answered
// long before the first one's 200 are.
TEST(H1Framing, PipeliningConnectionLetsOthersTakeTurns) {
  std::vector<std::string> served;
  FnHandler h;
  // Both connections share this handler and run on the one thread that calls ctx.run(), so served
  // needs no lock and records the true order across them.
  h.fn = [&served](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    served.emplace_back(r.path);
    co_await w.write("x");
  };
  MemoryTransport busy, other;
  for (int i = 0; i < 200; ++i) busy.input += "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n";
  other.input = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::io_context ctx;
  asio::co_spawn(ctx, serveHttp1(busy, h, "192.0.2.1:1", nullptr), asio::detached);
  asio::co_spawn(ctx, serveHttp1(other, h, "192.0.2.1:2", nullptr), asio::detached);
  ctx.run();
  ASSERT_EQ(served.size(), 201u);
  // The position of /other equals the number of busy requests served before it. The busy
  // connection is spawned first, so without yielding it would serve all 200 and the position would
  // be 200.
  auto at = std::find(served.begin(), served.end(), "/other") - served.begin();
  EXPECT_LE(at, 32) << "the other connection waited for " << at << " requests";
  std::size_t answers = 0;
  for (std::size_t at = 0; (at = busy.output.find("\r\n\r\nx", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 200u);
}

TEST(H1Framing, HandlerReadsChunkedBody) {
  std::string seen;
  MemoryTransport t = run("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: x\r\n\r\n" + kGet11,
                        [&seen](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                          // Smaller than both chunks, so a chunk has to be handed out over several
                          // reads. A read of 0 bytes is the end of the body; an error ends the
                          // loop as well.
                          char buf[2];
                          for (;;) {
                            auto n = co_await r.body->read(buf);
                            if (!n || *n == 0) break;
                            seen.append(buf, *n);
                          }
                          co_await w.write("ok");
                        });
  EXPECT_EQ(seen, "abcdefg");
  // Counts the answers by the k of "ok", as the heads contain no small k. The second answer shows
  // that the extension and the trailer were consumed and the pipelined GET was found right behind
  // them.
  EXPECT_EQ(std::count(t.output.begin(), t.output.end(), 'k'), 2);
}

// The interim reply must come before the final head. The handler has written nothing when it
// reads, so both appear in order, and the echoed body shows that the read went on normally
// afterwards.
TEST(H1Framing, ExpectContinueIsSentWhenTheHandlerReads) {
  MemoryTransport t = run("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
                        [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                          char buf[8];
                          auto n = co_await r.body->read(buf);
                          co_await w.write(std::string_view(buf, n ? *n : 0));
                        });
  EXPECT_TRUE(t.output.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << t.output;
  EXPECT_TRUE(t.output.ends_with("\r\n\r\nhi"));
}

// The few bytes written are still in the buffer when the exception leaves the handler, so neither
// they nor a head reach the client, and the second request is not answered either.
TEST(H1Framing, HandlerFailureClosesWithoutReply) {
  MemoryTransport t = run(kGet11 + kGet11, [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.write("partial");
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(t.output, "");
  EXPECT_TRUE(t.closed);
}

// A Content-Length the head will not carry does not make a file "of known
// length": the file goes out in chunks like any other unbounded body.
TEST(H1Framing, FileWithAnUnreadableContentLengthIsChunked) {
  std::string content(3000, 'f');
  UniqueFd file = fileWith(content);
  ASSERT_TRUE(file);
  int fd = file.get();
  // Starts as an error so that the check below fails if the handler never gets as far as assigning
  // it.
  error_code sent = asio::error::fault;
  MemoryTransport t = run(kGet11, [fd, &sent](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", "3000 bytes");
    w.header().set("Content-Type", "text/plain");
    sent = co_await w.sendFile(fd, 0, 3000);
  });
  EXPECT_FALSE(sent) << sent.message();
  EXPECT_EQ(t.output.find("Content-Length"), std::string::npos) << t.output.substr(0, 200);
  EXPECT_NE(t.output.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  std::string body = t.output.substr(t.output.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "bb8\r\n" + content + "\r\n0\r\n\r\n");
}

// Lengths near the top of the 64-bit range are compared without sums that
// could wrap round to a small number.
TEST(H1Framing, FileLengthsNearTheLimitAreRefusedWhole) {
  UniqueFd file = fileWith("ab");
  ASSERT_TRUE(file);
  int fd = file.get();
  error_code sent;
  MemoryTransport t = run(kGet11, [fd, &sent](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", "9223372036854775807");
    EXPECT_FALSE(co_await w.write("0123456789"));
    // The count is 2^64 - 6. Added to the 10 bytes already written it would wrap round to 4 and
    // seem to fit the declared length of 2^63 - 1. The call must fail before sending any part of
    // the file, which leaves just the first ten bytes in the output.
    sent = co_await w.sendFile(fd, 0, std::numeric_limits<std::uint64_t>::max() - 5);
  });
  EXPECT_EQ(sent, kLengthExceeded);
  EXPECT_TRUE(t.output.ends_with("\r\n\r\n0123456789")) << t.output;
  EXPECT_TRUE(t.closed);
}

TEST(H1Framing, SmallFilesLeaveWithTheHeadInOneWrite) {
  std::string content(1000, 'f');
  UniqueFd file = fileWith(content);
  ASSERT_TRUE(file);
  int fd = file.get();
  MemoryTransport t = run(kGet11, [fd](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", "1000");
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(200);
    co_await w.sendFile(fd, 0, 1000);
  });
  // writeHeader alone must not push the head out: it waits for the first body bytes, and a file
  // this small is joined to it instead of taking a second call on the transport.
  EXPECT_EQ(t.writeCalls, 1);
  EXPECT_TRUE(t.output.ends_with("\r\n\r\n" + content));
}

// Small files on one connection reuse the memory their bytes are read into:
// each comes out whole and alone whatever size came before it, and bytes a
// handler wrote before the file go out ahead of it.
TEST(H1Framing, SmallFilesAfterOthersComeOutWhole) {
  struct Case {
    std::string written;  // by the handler before the file
    std::size_t fileSize;
  };
  const std::vector<Case> cases = {
      {"", 10}, {"", 5000}, {"", 1}, {"", 16000}, {"", 300}, {"before-", 40}, {"", 20}, {"x", 4000},
  };
  std::string requests;
  for (std::size_t i = 0; i < cases.size(); ++i) requests += kGet11;
  std::string expected;
  auto next = std::make_shared<std::size_t>(0);
  for (std::size_t i = 0; i < cases.size(); ++i)
    expected += cases[i].written + std::string(cases[i].fileSize, static_cast<char>('a' + i));
  MemoryTransport t = run(requests, [&cases, next](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    const std::size_t i = (*next)++;
    const Case& c = cases[i];
    UniqueFd fd = fileWith(std::string(c.fileSize, static_cast<char>('a' + i)));
    EXPECT_TRUE(fd);
    w.header().set("Content-Length", std::to_string(c.written.size() + c.fileSize));
    w.header().set("Content-Type", "text/plain");
    if (!c.written.empty()) EXPECT_FALSE(co_await w.write(c.written));
    EXPECT_FALSE(co_await w.sendFile(fd.get(), 0, c.fileSize));
  });
  EXPECT_EQ(*next, cases.size());
  std::string bodies;
  for (std::size_t at = 0; (at = t.output.find("\r\n\r\n", at)) != std::string::npos;) {
    at += 4;
    std::size_t end = t.output.find("HTTP/1.1 ", at);
    bodies += t.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  EXPECT_EQ(bodies, expected);
}

// A file that turns out shorter than it was said to be ends the connection
// after what it held, with no bytes that were never read.
TEST(H1Framing, ASmallFileShorterThanItsLengthEndsTheConnection) {
  UniqueFd file = fileWith("abc");
  ASSERT_TRUE(file);
  int fd = file.get();
  error_code sent;
  MemoryTransport t = run(kGet11 + kGet11, [fd, &sent](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", "10");
    w.header().set("Content-Type", "text/plain");
    sent = co_await w.sendFile(fd, 0, 10);
  });
  EXPECT_TRUE(sent);
  EXPECT_TRUE(t.output.ends_with("\r\n\r\nabc")) << t.output;
  EXPECT_TRUE(t.closed);
}


// What a handler answers in the cases below: a status, fields in the order
// they are set, and a body written or sent from a file.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool fromFile = false;
};

// Answers the connection's requests in turn with `answers`.
Body answering(std::vector<Answer> answers) {
  auto next = std::make_shared<std::size_t>(0);
  return [answers, next](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    const Answer& a = answers[(*next)++ % answers.size()];
    for (const auto& [name, value] : a.fields) w.header().set(name, value);
    if (a.status) w.writeHeader(a.status);
    if (a.fromFile) {
      UniqueFd fd = fileWith(a.body);
      EXPECT_TRUE(fd);
      co_await w.sendFile(fd.get(), 0, a.body.size());
    } else if (!a.body.empty()) {
      co_await w.write(a.body);
    }
  };
}

// The output of a connection that starts with an empty head cache.
std::string served(const std::string& requests, std::vector<Answer> answers) {
  H1HeadCache::local().clear();
  return maskDate(run(requests, answering(std::move(answers))).output);
}

TEST(H1Framing, ResponsesAfterALikeOneAreTheirOwn) {
  // Each probe follows a response that differs from it in one thing, on the
  // same connection, and must come out as it does on a connection of its
  // own; so must the probe after itself, whose head is the cached one.
  const Answer file{0, {{"ETag", "\"a\""}, {"Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT"},
                        {"Content-Type", "text/html; charset=utf-8"}, {"Accept-Ranges", "bytes"},
                        {"Content-Length", "2"}},
                    "ab", true};
  auto with = [](Answer a, const std::string& name, const std::string& value) {
    bool found = false;
    for (auto& f : a.fields)
      if (f.first == name) {
        f.second = value;
        found = true;
      }
    if (!found) a.fields.emplace_back(name, value);
    return a;
  };
  Answer notFound{404, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                  "404 page not found\n"};
  Answer range = with(with(file, "Content-Range", "bytes 0-0/2"), "Content-Length", "1");
  range.status = 206;
  range.body = "a";
  Answer notModified = file;
  notModified.status = 304;
  notModified.body.clear();
  notModified.fromFile = false;
  Answer longer = with(file, "Content-Length", "3");
  longer.body = "abc";
  Answer written = file;  // the same fields, the length the layer's
  written.fields.pop_back();
  written.fromFile = false;
  Answer writtenLonger = written;
  writtenLonger.body = "abc";
  Answer sniffed = written;
  sniffed.fields.erase(sniffed.fields.begin() + 2);
  sniffed.body = "<html>x";
  Answer chunked = written;
  chunked.body = std::string(3000, 'c');
  Answer renamed = file;
  renamed.fields[0].first = "etag";

  const std::string get11 = kGet11;
  const std::string close11 = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string keep10 = "GET / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
  struct Case {
    const char* name;
    std::string primeRequest;
    Answer prime;
    std::string probeRequest;
    Answer probe;
    bool probeCloses;
  } cases[] = {
      {"one field more", get11, written, get11, with(written, "X", "y"), false},
      {"status code", get11, notFound, get11, [&] { Answer a = notFound; a.status = 410; return a; }(), false},
      {"content type", get11, file, get11, with(file, "Content-Type", "text/plain"), false},
      {"declared length", get11, file, get11, longer, false},
      {"length the layer states", get11, written, get11, writtenLonger, false},
      {"entity tag", get11, file, get11, with(file, "ETag", "\"b\""), false},
      {"last modified", get11, file, get11, with(file, "Last-Modified", "Sun, 02 Jan 2000 00:00:00 GMT"), false},
      {"a Vary more", get11, file, get11, with(file, "Vary", "Accept-Encoding"), false},
      {"range", get11, file, get11, range, false},
      {"HEAD", get11, file, kHead11, file, false},
      {"HEAD with the layer's length", get11, written, kHead11, written, false},
      {"not modified", get11, file, get11, notModified, false},
      {"error", get11, file, get11, notFound, false},
      {"sniffed type", get11, written, get11, sniffed, false},
      {"chunked", get11, written, get11, chunked, false},
      {"name's letter case", get11, file, get11, renamed, false},
      {"last byte of a long value", get11, with(file, "X-Tag", "abcdefghijkl0"), get11,
       with(file, "X-Tag", "abcdefghijkl1"), false},
      {"a middle byte of a short value", get11, with(file, "X-Tag", "ab0def"), get11, with(file, "X-Tag", "ab1def"),
       false},
      {"client closes", get11, file, close11, file, true},
      {"handler closes", get11, file, get11, with(file, "Connection", "close"), true},
      {"HTTP/1.0", get11, file, kGet10, file, true},
      {"HTTP/1.0 keep-alive", keep10, file, keep10, longer, false},
      {"HTTP/1.0 keep-alive, then not", keep10, file, kGet10, file, true},
  };
  for (const Case& c : cases) {
    const std::string prime = served(c.primeRequest, {c.prime});
    const std::string probe = served(c.probeRequest, {c.probe});
    EXPECT_EQ(served(c.primeRequest + c.probeRequest, {c.prime, c.probe}), prime + probe) << c.name;
    EXPECT_EQ(served(c.probeRequest + c.probeRequest, {c.probe, c.probe}), c.probeCloses ? probe : probe + probe)
        << c.name;
  }
}

TEST(H1Framing, CachedHeadCarriesTheDateOfItsSecond) {
  // The second response's head is the first one's, sent a second later.
  std::vector<std::string> dates;
  MemoryTransport t = run(kGet11 + kGet11, [&dates](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    if (!dates.empty())
      while (currentHttpDate() == dates.front()) ::usleep(20'000);
    dates.emplace_back(currentHttpDate());
    w.header().set("Content-Type", "text/plain");
    co_await w.write("x");
  });
  ASSERT_EQ(dates.size(), 2u);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: %\r\nContent-Length: 1\r\n\r\nx";
  auto withDate = [&](const std::string& d) { return std::regex_replace(reply, std::regex("%"), d); };
  EXPECT_EQ(t.output, withDate(dates[0]) + withDate(dates[1]));
}

}  // namespace
}  // namespace onesite::http

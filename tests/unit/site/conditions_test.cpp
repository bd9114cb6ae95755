// Conditional and range requests as the file server answers them: status,
// fields and body bytes, through the in-memory response writer.
#include "site/conditions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/unique_fd.hpp"
#include "site/file_server.hpp"
#include "unit/site/fake_response.hpp"

namespace onesite::site {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::TestRequest;

// The date put on ten.txt, empty.txt and dir. HTTP dates carry whole seconds, so kBefore and
// kAfter, one second to either side, are the nearest dates that show how a comparison treats
// equality.
constexpr std::time_t kFileTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kAt = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
// Each byte is the digit of its own offset, so a body tells which range was sent: "789" can only
// be bytes 7 to 9.
constexpr std::string_view kTen = "0123456789";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Zero nanoseconds put the file's time exactly on an HTTP date. A failed ASSERT leaves only this
// helper, not its caller.
void setMtime(const fs::path& p, std::time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class ConditionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "conditions-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so root_ can be taken from it only
    // after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::ofstream(root_ / "ten.txt", std::ios::binary) << kTen;
    std::ofstream(root_ / "empty.txt", std::ios::binary);
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "dir/a", std::ios::binary) << "a";
    // The dates come last: the temporary streams have closed by now, and creating dir/a would move
    // the date of dir again.
    for (const char* p : {"ten.txt", "empty.txt", "dir"}) setMtime(root_ / p, kFileTime);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // fields: "Name: value" lines joined by "\n".
  static FakeResponse request(std::string_view method, std::string_view path, std::string_view fields = "") {
    FileServer server(root_.string());
    TestRequest req(method, path);
    while (!fields.empty()) {
      std::string_view line = fields.substr(0, fields.find('\n'));
      // The last line has no newline after it, so its size plus one would run past the end: a last
      // line of 4 bytes would ask for 5, and min holds it to 4.
      fields.remove_prefix(std::min(fields.size(), line.size() + 1));
      std::size_t colon = line.find(": ");
      req.headers.add(line.substr(0, colon), line.substr(colon + 2));
    }
    FakeResponse w;
    testing::serve(server, w, req.r);
    return w;
  }

  static fs::path root_;
};

fs::path ConditionsTest::root_;

// Paired rows show which field rules. If-Unmodified-Since with kBefore gives 412 alone but 200
// beside "If-Match: *", and If-None-Match sets aside If-Modified-Since in the same way. For POST,
// a matching If-None-Match gives 412 instead of 304, while If-Modified-Since and If-Range have no
// effect.
TEST_F(ConditionsTest, StatusBodyAndContentRange) {
  const std::string at = std::string(kAt), before = std::string(kBefore), after = std::string(kAfter);
  const std::string whole(kTen);
  // fields and body own their text because several rows build it by concatenation, and a view of
  // such a temporary would dangle. The other columns view literals.
  struct Case {
    std::string_view method, path;
    std::string fields;
    int status;
    std::string body;
    std::string_view contentRange = "";
  } cases[] = {
      {"GET", "/ten.txt", "", 200, whole},
      // If-Match and If-Unmodified-Since.
      {"GET", "/ten.txt", "If-Match: *", 200, whole},
      {"GET", "/ten.txt", "If-Match: \"0123\"", 412, ""},
      {"GET", "/ten.txt", "If-Match: *\nIf-Unmodified-Since: " + before, 200, whole},
      {"GET", "/ten.txt", "If-Unmodified-Since: " + before, 412, ""},
      {"GET", "/ten.txt", "If-Unmodified-Since: " + at, 200, whole},
      // If-None-Match and If-Modified-Since.
      {"GET", "/ten.txt", "If-None-Match: *", 304, ""},
      {"HEAD", "/ten.txt", "If-None-Match: *", 304, ""},
      {"POST", "/ten.txt", "If-None-Match: *", 412, ""},
      {"GET", "/ten.txt", "If-None-Match: \"x\"\nIf-Modified-Since: " + after, 200, whole},
      {"GET", "/ten.txt", "If-Modified-Since: " + at, 304, ""},
      {"GET", "/ten.txt", "If-Modified-Since: " + before, 200, whole},
      {"POST", "/ten.txt", "If-Modified-Since: " + at, 200, whole},
      {"GET", "/ten.txt", "If-Modified-Since: 6 Nov 1994", 200, whole},
      // Single ranges.
      {"GET", "/ten.txt", "Range: bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"GET", "/ten.txt", "Range: bytes=-3", 206, "789", "bytes 7-9/10"},
      {"GET", "/ten.txt", "Range: bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"GET", "/ten.txt", "Range: bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"GET", "/ten.txt", "Range: bytes=0-1,10-20", 206, "01", "bytes 0-1/10"},
      {"DELETE", "/ten.txt", "Range: bytes=1-2", 206, "12", "bytes 1-2/10"},
      // Refusals and ranges that fall back to the whole file.
      {"GET", "/ten.txt", "Range: bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"GET", "/ten.txt", "Range: bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"GET", "/ten.txt", "Range: bytes=5-3", 416, "invalid range\n"},
      {"GET", "/ten.txt", "Range: items=0-1", 416, "invalid range\n"},
      {"GET", "/ten.txt", "Range: Bytes=0-1", 416, "invalid range\n"},
      {"GET", "/ten.txt", "Range: bytes=", 200, whole},
      {"GET", "/ten.txt", "Range: bytes=0-5,0-5", 200, whole},
      {"GET", "/empty.txt", "Range: bytes=0-", 200, ""},
      {"GET", "/empty.txt", "Range: bytes=-5", 200, ""},
      // If-Range.
      {"GET", "/ten.txt", "Range: bytes=0-1\nIf-Range: \"x\"", 200, whole},
      {"GET", "/ten.txt", "Range: bytes=0-1\nIf-Range: " + at, 206, "01", "bytes 0-1/10"},
      {"GET", "/ten.txt", "Range: bytes=0-1\nIf-Range: " + after, 200, whole},
      {"POST", "/ten.txt", "Range: bytes=0-1\nIf-Range: \"x\"", 206, "01", "bytes 0-1/10"},
      // Conditions come before ranges.
      {"GET", "/ten.txt", "Range: bytes=5-3\nIf-None-Match: *", 304, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + " | " + c.fields);
    FakeResponse w = request(c.method, c.path, c.fields);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sent.value("Content-Range"), c.contentRange);
    // Refusals carry a message or nothing, so the file's fields are checked only where its content
    // is sent. The one HEAD row answers 304, so Content-Length here must equal the size of the
    // body received.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.sent.value("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(w.sent.value("Content-Type"), kTextType);
      EXPECT_EQ(w.sent.value("Accept-Ranges"), "bytes");
    }
    // With no entity tag on the file, the quoted tags in the table match nothing: "0123" in
    // If-Match gives 412, and "x" in If-None-Match lets the request through with 200.
    EXPECT_FALSE(w.sent.has("ETag"));
  }
}

// Which fields each kind of reply carries, in the order they were set.
TEST_F(ConditionsTest, FieldsOfEachReply) {
  struct Case {
    std::string_view method, path, fields;
    int status;
    std::string_view names;
  } cases[] = {
      {"GET", "/ten.txt", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", 304, "Last-Modified"},
      {"GET", "/ten.txt", "If-Match: \"a\"", 412, "Last-Modified"},
      {"GET", "/ten.txt", "Range: bytes=1-2", 206,
       "Last-Modified,Content-Type,Content-Range,Accept-Ranges,Content-Length"},
      {"GET", "/ten.txt", "Range: bytes=20-", 416, "Content-Range,Content-Type,X-Content-Type-Options"},
      {"GET", "/ten.txt", "Range: bytes=x", 416, "Content-Type,X-Content-Type-Options"},
      // A listing's 304 comes before its Last-Modified is set; a later or
      // equal date counts, an earlier one does not, Range is ignored.
      {"GET", "/dir/", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", 304, ""},
      {"HEAD", "/dir/", "If-Modified-Since: Sun, 06 Nov 1994 08:49:38 GMT", 304, ""},
      {"GET", "/dir/", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT", 200, "Last-Modified,Content-Type"},
      {"GET", "/dir/", "If-None-Match: *\nIf-Match: \"a\"\nRange: bytes=0-0", 200, "Last-Modified,Content-Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + " | " + std::string(c.fields));
    FakeResponse w = request(c.method, c.path, c.fields);
    EXPECT_EQ(w.status, c.status);
    // Comparing the joined names as one string makes a missing, extra or reordered field fail
    // alike.
    EXPECT_EQ(testing::fieldNames(w.sent), c.names);
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(w.body, "");
    }
  }
}

// The clean-up of a 304 reaches fields a file response never sets itself,
// and gives up Last-Modified when an entity tag stands beside it.
TEST_F(ConditionsTest, NotModifiedCleanUp) {
  // An empty ETag stays among the fields but does not count as a tag, so Last-Modified survives
  // beside it; with "v1" set, Last-Modified goes.
  struct Case {
    std::string_view etag, names;
  } cases[] = {
      {"", "Last-Modified,ETag"},
      {"\"v1\"", "ETag"},
  };
  for (const Case& c : cases) {
    FakeResponse w;
    // These must be in place before the check, which sends the header with its answer. The three
    // content fields have to vanish, while the fate of Last-Modified depends on ETag.
    for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified"}) w.header().set(name, "x");
    w.header().set("ETag", c.etag);
    TestRequest req("GET", "/ten.txt");
    req.headers.add("If-None-Match", "*");
    FilePreconditions p = checkFilePreconditions(w, req.r, timespec{kFileTime, 0});
    EXPECT_TRUE(p.answered);
    EXPECT_EQ(w.status, 304);
    EXPECT_EQ(testing::fieldNames(w.sent), c.names) << c.etag;
  }
}

// Gives an empty string unless the whole Content-Type is the multipart form with exactly 60
// lower-case hex digits. The match refers into type, so that string has to outlive it, and the
// digits are copied out.
std::string boundaryOf(const FakeResponse& w) {
  static const std::regex kType("multipart/byteranges; boundary=([0-9a-f]{60})");
  std::smatch m;
  std::string type(w.sent.value("Content-Type"));
  return std::regex_match(type, m, kType) ? m[1].str() : std::string();
}

TEST_F(ConditionsTest, MultipartBodies) {
  struct Part {
    std::string_view contentRange, bytes;
  };
  // The second row repeats a range: its 10 bytes in total do not exceed the 10 of the file, so
  // both parts are sent, whereas "bytes=0-5,0-5" asks for 12 and gets the whole file in the
  // earlier table. The third row keeps the order of the request instead of sorting by offset.
  struct Case {
    std::string_view range;
    std::vector<Part> parts;
  } cases[] = {
      {"bytes=0-0,2-3", {{"bytes 0-0/10", "0"}, {"bytes 2-3/10", "23"}}},
      {"bytes=0-4,0-4", {{"bytes 0-4/10", "01234"}, {"bytes 0-4/10", "01234"}}},
      {"bytes=-1,0-0,4-6", {{"bytes 9-9/10", "9"}, {"bytes 0-0/10", "0"}, {"bytes 4-6/10", "456"}}},
  };
  std::set<std::string> boundaries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    FakeResponse w = request("GET", "/ten.txt", "Range: " + std::string(c.range));
    EXPECT_EQ(w.status, 206);
    std::string b = boundaryOf(w);
    ASSERT_FALSE(b.empty()) << w.sent.value("Content-Type");
    boundaries.insert(b);
    std::string expected;
    // The line break before a delimiter belongs to that delimiter, so the first part has none and
    // the closing one below starts with it.
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (i > 0) expected += "\r\n";
      expected += "--" + b + "\r\nContent-Range: " + std::string(c.parts[i].contentRange) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(c.parts[i].bytes);
    }
    expected += "\r\n--" + b + "--\r\n";
    EXPECT_EQ(w.body, expected);
    EXPECT_EQ(w.sent.value("Content-Length"), std::to_string(expected.size()));
    EXPECT_FALSE(w.sent.has("Content-Range"));
    EXPECT_EQ(w.sent.value("Accept-Ranges"), "bytes");
  }
  // The 345 bytes are 137 for the first part (62 delimiter, 2, 27 Content-Range, 2, 39
  // Content-Type, 4, 1 of data), 140 for the second, which adds a leading line break and one more
  // data byte, and 68 for the closing delimiter.
  EXPECT_EQ(request("GET", "/ten.txt", "Range: bytes=0-0,2-3").sent.value("Content-Length"), "345");
  EXPECT_EQ(boundaries.size(), std::size(cases)) << "every response gets a fresh boundary";
}

TEST_F(ConditionsTest, HeadOfMultipartHasTheFieldsAndNoBody) {
  FakeResponse get = request("GET", "/ten.txt", "Range: bytes=0-0,2-3");
  FakeResponse head = request("HEAD", "/ten.txt", "Range: bytes=0-0,2-3");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  // Zero calls show that the file was not sent at all, not merely that the writer dropped its
  // bytes.
  EXPECT_EQ(head.sendFileCalls, 0);
  // Only the names can be compared, as the boundary inside Content-Type differs between the two
  // replies.
  EXPECT_EQ(testing::fieldNames(head.sent), testing::fieldNames(get.sent));
  EXPECT_EQ(head.sent.value("Content-Length"), "345");
  EXPECT_FALSE(boundaryOf(head).empty());
}

// Runs one coroutine to its end on a private io_context.
http::error_code run(http::awaitable<http::error_code> task) {
  boost::asio::io_context io;
  http::error_code result;
  // The coroutine makes progress only inside io.run(), which returns once no work is left, so the
  // captured result is still alive when the handler sets it. An exception is rethrown through
  // io.run() to reach the calling test.
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, http::error_code ec) {
    if (e) std::rethrow_exception(e);
    result = ec;
  });
  io.run();
  return result;
}

// A file that shrank after its size was taken: the body stops at the first
// short part, without its closing delimiter, and the writer learns why.
TEST_F(ConditionsTest, MultipartBodyEndsEarlyWhenTheFileFallsShort) {
  UniqueFd fd(::open((root_ / "ten.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  FakeResponse w;
  // Claims 20 bytes for a file of 10, so all three ranges pass the selection. Then 0-1 is sent in
  // full, 8-14 yields only "89" of its 7 bytes, and 16-17 is never begun.
  RangeSelection s = selectRanges(w, "bytes=0-1,8-14,16-17", fd.get(), 20, kTextType);
  ASSERT_EQ(s.kind, RangeSelection::Kind::partial);
  EXPECT_TRUE(run(sendPartialBody(w, fd.get(), s)));
  std::string b(s.boundary.data(), s.boundary.size());
  const std::string type = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  EXPECT_EQ(w.body, "--" + b + "\r\nContent-Range: bytes 0-1/20" + type + "01" +  //
                        "\r\n--" + b + "\r\nContent-Range: bytes 8-14/20" + type + "89");
  EXPECT_LT(w.body.size(), s.bodyLength);
}

// Setting the position of a single range fails only on files that cannot
// seek; the refusal then says why.
TEST_F(ConditionsTest, SingleRangeThatCannotSeekIsRefused) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  UniqueFd in(pipeEnds[0]), out(pipeEnds[1]);
  FakeResponse w;
  // The range fits the stated size of 10, so the refusal comes from positioning the pipe and not
  // from the range itself.
  RangeSelection s = selectRanges(w, "bytes=0-1", in.get(), 10, kTextType);
  EXPECT_EQ(s.kind, RangeSelection::Kind::refused);
  EXPECT_EQ(s.errorStatus, 416);
  EXPECT_EQ(s.errorMessage, "seek: illegal seek");
}

}  // namespace
}  // namespace onesite::site

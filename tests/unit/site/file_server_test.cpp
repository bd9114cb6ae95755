#include "site/file_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "site/open_files.hpp"
#include "unit/site/fake_response.hpp"

namespace onesite::site {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::TestRequest;

constexpr std::time_t kFileTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Goes into a file without an extension, so that "application/pdf" can only come from the content.
constexpr std::string_view kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

// Creates missing parent directories. An existing file is truncated and rewritten in place, so it
// stays the same file under the same name. The temporary stream closes at the end of the
// statement, so the bytes are written out before the caller goes on.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Sets access and modification time alike, on a symlink itself and not on its target. Call it
// after the last write to the path, since a later write moves the time again.
void setMtime(const fs::path& p, std::time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class FileServerTest : public ::testing::Test {
 protected:
  // One tree for the whole suite; no test changes it.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in the buffer it is given, so it needs a writable string, which
    // then holds the real name.
    std::string tmpl = (fs::temp_directory_path() / "site-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // mkdtemp gives the directory mode 0700; the children that drop to user 65534 must be able to
    // pass through it.
    fs::permissions(base_, fs::perms(0755));
    root_ = base_ / "root";
    const fs::path& r = root_;
    writeFile(r / "file.txt", "hello\n");
    setMtime(r / "file.txt", kFileTime);
    writeFile(r / "docs/a.txt", "a");
    writeFile(r / "site/index.html", "just text, typed by its name");
    // Makes index.html a directory, which must not be served as an index page.
    writeFile(r / "idxdir/index.html/z", "");
    writeFile(r / "notes", kPdf);
    writeFile(r / "empty", "");
    writeFile(r / "epoch.txt", "e");
    setMtime(r / "epoch.txt", 0);
    writeFile(r / "before-epoch.txt", "b");
    setMtime(r / "before-epoch.txt", -1);
    // A path that climbs with ".." must end here and read "inside", not reach the system's own
    // file of that name.
    writeFile(r / "etc/passwd", "inside");
    writeFile(r / ".hidden", "dot");
    // The names cover byte order (a capital before small letters), a space and a percent sign to
    // escape, and a colon that a browser would take for the end of a scheme.
    for (const char* name : {"b", "B", "a b", "x:y", "100%"}) writeFile(r / "list" / name, "");
    fs::create_directories(r / "list/sub");
    writeFile(r / "esc/a&<b>", "");
    writeFile(r / "esc/q\"'", "");
    fs::create_directories(r / "links/d");
    writeFile(base_ / "outside.txt", "outside");
    fs::create_symlink("../docs", r / "links/to-dir");
    fs::create_symlink(base_ / "outside.txt", r / "links/out");
    // The link names itself, so resolving it fails with an error other than "not found", and the
    // server answers 500.
    fs::create_symlink("loop", r / "loop");
    // A pipe yields no sample and cannot be set back to its start.
    ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0644), 0);
    writeFile(r / "secret", "s");
    fs::permissions(r / "secret", fs::perms::none);
    writeFile(r / "locked/f", "f");
    // The directory is closed only after its file is written, because an ordinary user could not
    // create the file afterwards.
    fs::permissions(r / "locked", fs::perms::none);
  }

  static void TearDownTestSuite() {
    // Without its permissions back, an ordinary user could not look into the directory, and
    // remove_all would fail on the file inside.
    fs::permissions(root_ / "locked", fs::perms(0755));
    fs::remove_all(base_);
  }

  // Serves one request to its end and returns the recorded response. With staleFields, four
  // headers are set before the handler runs, so that a test can see whether they are still there
  // when the status is written.
  FakeResponse get(std::string_view path, std::string_view query = "", std::string_view method = "GET",
                   bool staleFields = false) {
    FileServer server(root_.string());
    TestRequest req(method, path, query);
    FakeResponse w;
    if (staleFields) {
      for (auto name : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) w.header().set(name, "stale");
    }
    testing::serve(server, w, req.r);
    return w;
  }

  static fs::path base_, root_;
};

fs::path FileServerTest::base_, FileServerTest::root_;

// Locations are relative, so a browser resolves them against the path it asked for: "docs/" from
// "/docs" gives "/docs/", and "../file.txt" from "/file.txt/" gives "/file.txt". The query is
// carried over, and no "?" is added when it is empty.
TEST_F(FileServerTest, Redirects) {
  struct Case {
    std::string_view method, path, query, location;
  } cases[] = {
      {"GET", "/docs", "", "docs/"},
      {"GET", "/docs", "a=1", "docs/?a=1"},
      {"POST", "docs", "", "docs/"},
      {"GET", "/links/to-dir", "", "to-dir/"},
      {"GET", "/a/..", "", "../"},  // the target comes from the path as sent
      {"GET", "/docs/index.html", "", "./"},
      {"GET", "/nowhere/index.html", "", "./"},
      {"GET", "/index.html", "x=1", "./?x=1"},
      {"GET", "/file.txt/", "", "../file.txt"},
      {"HEAD", "/file.txt/", "a=b&c", "../file.txt?a=b&c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + "?" + std::string(c.query));
    FileServer server(root_.string());
    TestRequest req(c.method, c.path, c.query);
    FakeResponse w;
    testing::serve(server, w, req.r);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(testing::fieldNames(w.sent), "Location");
    EXPECT_EQ(w.sent.value("Location"), c.location);
    EXPECT_EQ(w.body, "");
  }
}

TEST_F(FileServerTest, Errors) {
  constexpr std::string_view kNotFound = "404 page not found\n";
  constexpr std::string_view kInternal = "500 Internal Server Error\n";
  // The paths with a zero byte give their length, because a string_view made from a bare literal
  // ends at the first zero. Cut there, "/file.txt\0" would name a real file and get 200 instead of
  // 404.
  struct Case {
    std::string_view path;
    int status;
    std::string_view body;
  } cases[] = {
      {"/missing", 404, kNotFound},
      {"/file.txt/more", 404, kNotFound},
      {"/file.txt/a/b", 404, kNotFound},
      {std::string_view("/a\0b", 4), 404, kNotFound},
      {std::string_view("/file.txt\0", 10), 404, kNotFound},
      {"/site/INDEX.HTML", 404, kNotFound},
      {"/docs/index.html/", 404, kNotFound},
      {"/loop", 500, kInternal},
      {"/loop/x", 500, kInternal},
      {"/file.txt/./", 500, "http: attempting to traverse a non-directory\n"},
      {"/pipe", 500, "seeker can't seek\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Fields a cache layer might have set earlier must not survive an error.
    FakeResponse w = get(c.path, "", "GET", /*staleFields=*/true);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // Comparing the complete list of names catches each of the four stale fields, and a
    // Content-Length as well.
    EXPECT_EQ(testing::fieldNames(w.sent), "Content-Type,X-Content-Type-Options");
    EXPECT_EQ(w.sent.value("Content-Type"), "text/plain; charset=utf-8");
  }
}

// The method does not matter here: even DELETE gets the file. Dot segments and doubled slashes are
// resolved before the lookup and cannot climb above the root, while symlinks are followed even
// when they lead out of it.
TEST_F(FileServerTest, Files) {
  struct Case {
    std::string_view method, path, body, type;  // an empty type is not checked
  } cases[] = {
      {"GET", "/file.txt", "hello\n", ""},
      {"POST", "/file.txt", "hello\n", ""},
      {"DELETE", "/file.txt", "hello\n", ""},
      {"GET", "file.txt", "hello\n", ""},
      {"GET", "//docs/./../file.txt", "hello\n", ""},
      {"GET", "/../../etc/passwd", "inside", ""},
      {"GET", "/.hidden", "dot", ""},
      {"GET", "/links/out", "outside", ""},
      {"GET", "/links/to-dir/a.txt", "a", ""},
      {"GET", "/site/", "just text, typed by its name", "text/html; charset=utf-8"},
      {"GET", "/notes", kPdf, "application/pdf"},
      {"GET", "/empty", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    FakeResponse w = get(c.path, "", c.method);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sent.value("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(w.sent.value("Accept-Ranges"), "bytes");
    if (!c.type.empty()) {
      EXPECT_EQ(w.sent.value("Content-Type"), c.type);
    }
  }
}

TEST_F(FileServerTest, LastModifiedFollowsTheFileAndSkipsTheEpoch) {
  FakeResponse w = get("/file.txt");
  EXPECT_EQ(w.sent.value("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(w.sent.count("Last-Modified"), 1u);
  FakeResponse epoch = get("/epoch.txt");
  EXPECT_EQ(epoch.status, 200);
  EXPECT_FALSE(epoch.sent.has("Last-Modified"));
  // Only time 0 drops the field; one second earlier, -1, is still sent as a date.
  EXPECT_EQ(get("/before-epoch.txt").sent.value("Last-Modified"), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST_F(FileServerTest, HeadSendsTheHeadersOfGetWithoutTheBody) {
  FakeResponse full = get("/file.txt");
  FakeResponse head = get("/file.txt", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sendFileCalls, 0);
  // The loop below indexes both maps by the size of one, so the test must stop here if the names
  // differ.
  ASSERT_EQ(testing::fieldNames(head.sent), testing::fieldNames(full.sent));
  for (std::size_t i = 0; i < full.sent.size(); ++i) EXPECT_EQ(head.sent.valueAt(i), full.sent.valueAt(i));
  EXPECT_EQ(head.sent.value("Content-Length"), "6");
}

TEST_F(FileServerTest, Listings) {
  constexpr std::string_view kHead =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  struct Case {
    std::string_view path, lines;
  } cases[] = {
      {"/list/",
       "<a href=\"100%25\">100%</a>\n"
       "<a href=\"B\">B</a>\n"
       "<a href=\"a%20b\">a b</a>\n"
       "<a href=\"b\">b</a>\n"
       "<a href=\"sub/\">sub/</a>\n"
       "<a href=\"./x:y\">x:y</a>\n"},
      {"/esc/",
       "<a href=\"a&%3Cb%3E\">a&amp;&lt;b&gt;</a>\n"
       "<a href=\"q%22%27\">q&#34;&#39;</a>\n"},
      // a link to a directory is not shown as one
      {"/links/", "<a href=\"d/\">d/</a>\n<a href=\"out\">out</a>\n<a href=\"to-dir\">to-dir</a>\n"},
      // an index.html that is a directory is listed in its place
      {"/idxdir/", "<a href=\"z\">z</a>\n"},
      {"/list/sub/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeResponse w = get(c.path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, std::string(kHead) + std::string(c.lines) + "</pre>\n");
    EXPECT_EQ(w.sent.value("Content-Type"), "text/html; charset=utf-8");
    // A listing goes out without a length, unlike a file, whose size is sent in Content-Length.
    EXPECT_FALSE(w.sent.has("Content-Length"));
    EXPECT_FALSE(w.sent.has("Accept-Ranges"));
    // The directory times are not fixed by the test, so only the length of the date is checked:
    // "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters.
    EXPECT_EQ(w.sent.value("Last-Modified").size(), 29u);
  }
}

// A long listing is written in parts, and listings of one directory in hand
// at once may share its entries; a request that comes after the directory
// changed sees the change, however many requests for it are still in hand.
// A directory changed in the last seconds may change again without a new
// time: only requests that came before its read began share it, so a later
// one sees a change even when the time stayed the same.
TEST_F(FileServerTest, ConcurrentListingsSeeTheDirectoryAsItIs) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    std::time_t mtime;
    bool sameTimeAfterChange;
  } cases[] = {
      {"long unchanged", kFileTime, false},
      {"changed just now, and again within the tick", now, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = base_ / ("growing-" + std::to_string(&c - cases));
    for (int i = 0; i < 2000; ++i) writeFile(root / "dir" / ("entry-" + std::to_string(10000 + i)), "");
    setMtime(root / "dir", c.mtime);
    FileServer server(root.string());
    boost::asio::io_context io;
    auto start = [&](FakeResponse& w, TestRequest& r) {
      boost::asio::co_spawn(io, server.serve(w, r.r), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    };
    FakeResponse first, second, third;
    TestRequest r1("GET", "/dir/"), r2("GET", "/dir/"), r3("GET", "/dir/");
    start(first, r1);
    start(second, r2);
    while (first.body.empty()) ASSERT_EQ(io.run_one(), 1u);
    EXPECT_FALSE(first.body.ends_with("</pre>\n"));  // written in parts, the first of them only
    writeFile(root / "dir" / "entry-added", "");
    if (c.sameTimeAfterChange) setMtime(root / "dir", c.mtime);
    start(third, r3);
    io.run();
    EXPECT_TRUE(first.body == second.body);  // read once, for both
    EXPECT_EQ(first.body.find("entry-added"), std::string::npos);
    EXPECT_NE(first.body.find("<a href=\"entry-11999\">entry-11999</a>\n</pre>\n"), std::string::npos);
    EXPECT_NE(third.body.find("<a href=\"entry-11999\">entry-11999</a>\n<a href=\"entry-added\">"),
              std::string::npos);
  }
}

// Requests of one turn share what they opened; a change to the path between
// two of them is still seen by the second, which asks in the same turn.
TEST_F(FileServerTest, FilesSharedWithinATurnFollowChangesToTheirPath) {
  const fs::path root = base_ / "shared";
  struct Case {
    const char* name;
    std::string_view path;
    std::function<void(const fs::path&)> change;
    int status;
    std::string_view body;  // empty: not compared
  };
  const Case cases[] = {
      {"replaced by a rename", "/r.txt",
       [](const fs::path& r) {
         writeFile(r / "r.new", "two!");
         fs::rename(r / "r.new", r / "r.txt");
       },
       200, "two!"},
      {"rewritten in place, same size", "/w.txt", [](const fs::path& r) { writeFile(r / "w.txt", "bbbb"); }, 200,
       "bbbb"},
      {"grown", "/g.txt", [](const fs::path& r) { std::ofstream(r / "g.txt", std::ios::app) << "more"; }, 200,
       "gmore"},
      {"removed", "/d.txt", [](const fs::path& r) { fs::remove(r / "d.txt"); }, 404, "404 page not found\n"},
      {"index removed", "/ix/", [](const fs::path& r) { fs::remove(r / "ix/index.html"); }, 200, ""},
      {"directory replaced by a file", "/sw/",
       [](const fs::path& r) {
         fs::remove_all(r / "sw");
         writeFile(r / "sw", "file");
       },
       301, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    writeFile(root / "r.txt", "one");
    writeFile(root / "w.txt", "aaaa");
    writeFile(root / "g.txt", "g");
    writeFile(root / "d.txt", "d");
    writeFile(root / "ix/index.html", "index");
    writeFile(root / "ix/other", "");
    writeFile(root / "sw/index.html", "index");
    FileServer server(root.string());
    boost::asio::io_context io;
    FakeResponse before, same, after;
    TestRequest r1("GET", c.path), r2("GET", c.path), r3("GET", c.path);
    bool shared = false;
    // One task, never suspended: all three requests are served in one turn.
    boost::asio::co_spawn(
        io,
        [&]() -> http::awaitable<void> {
          co_await server.serve(before, r1.r);
          co_await server.serve(same, r2.r);
          std::string name = (root / std::string(c.path.substr(1))).string();
          if (name.ends_with('/')) name.pop_back();
          shared = findOpenFile(name, http::kArrivedUnknown).file != nullptr;
          c.change(root);
          co_await server.serve(after, r3.r);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_TRUE(shared);
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.body, before.body);
    EXPECT_EQ(after.status, c.status);
    if (!c.body.empty()) EXPECT_EQ(after.body, c.body);
    if (!c.body.empty() && c.status == 200) EXPECT_EQ(after.sent.value("Content-Length"), std::to_string(c.body.size()));
  }
  EXPECT_EQ(findOpenFile((root / "r.txt").string(), http::kArrivedUnknown).file, nullptr);  // the turn ended
}

// Within a turn, a request that had begun to arrive before a file was shared
// (or last found unchanged) takes it as it stands; one that came later looks
// at the path again and sees a change made in between.
TEST_F(FileServerTest, ASharedFileIsLookedAtAgainOnlyByRequestsThatCameAfterIt) {
  const fs::path root = base_ / "moments";
  writeFile(root / "f.txt", "one");
  FileServer server(root.string());
  auto replace = [&](std::string_view content) {
    writeFile(root / "f.new", content);
    fs::rename(root / "f.new", root / "f.txt");
  };
  struct Step {
    const char* what;
    std::uint64_t arrivedBy;
    std::string body;
  };
  std::vector<Step> steps;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> http::awaitable<void> {
        auto ask = [&](const char* what, std::uint64_t arrivedBy) -> http::awaitable<void> {
          TestRequest req("GET", "/f.txt");
          req.r.arrivedBy = arrivedBy;
          FakeResponse w;
          co_await server.serve(w, req.r);
          steps.push_back({what, arrivedBy, std::to_string(w.status) + " " + w.body});
        };
        const std::uint64_t beforeShare = http::currentMoment();
        co_await ask("opens and shares", beforeShare);
        const std::uint64_t afterShare = http::currentMoment();
        replace("two");
        co_await ask("came before the share: takes it unlooked", beforeShare);
        co_await ask("came after the share: looks, opens the new file", afterShare);
        const std::uint64_t afterReopen = http::currentMoment();
        co_await ask("came after the new share: looks, finds it unchanged", afterReopen);
        replace("three");
        co_await ask("came before that look: takes it unlooked", afterReopen);
        co_await ask("came after that look: looks, opens the new file", http::currentMoment());
        co_await ask("nothing known of it: looks", http::kArrivedUnknown);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  const char* expected[] = {"200 one", "200 one", "200 two", "200 two", "200 two", "200 three", "200 three"};
  ASSERT_EQ(steps.size(), std::size(expected));
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].body, expected[i]) << steps[i].what;
  // The next turn starts empty: even a request from before everything looks.
  replace("four");
  TestRequest late("GET", "/f.txt");
  late.r.arrivedBy = http::kArrivedBeforeTheTurn;
  FakeResponse w;
  testing::serve(server, w, late.r);
  EXPECT_EQ(w.body, "four");
}

// A small file's bytes, read once, go to the requests of the turn that had
// begun to arrive before that read; a request that came later reads the
// file, even when the file changed in place without a stat telling (the
// same size, within one tick of the clock that stamps file times), and one
// whose writer reads files itself never has the bytes read for it.
TEST_F(FileServerTest, ASmallFilesBytesGoOnlyToRequestsThatCameBeforeTheyWereRead) {
  const fs::path root = base_ / "bytes";
  writeFile(root / "f.txt", "one");
  FileServer server(root.string());
  auto rewriteInPlace = [&](std::string_view content) {
    std::FILE* f = std::fopen((root / "f.txt").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  };
  struct Step {
    const char* what;
    std::string body;
    bool fromBytes;
  };
  std::vector<Step> steps;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> http::awaitable<void> {
        auto ask = [&](const char* what, std::uint64_t arrivedBy, std::size_t limit) -> http::awaitable<void> {
          TestRequest req("GET", "/f.txt");
          req.r.arrivedBy = arrivedBy;
          FakeResponse w;
          w.bytesLimit = limit;
          co_await server.serve(w, req.r);
          steps.push_back({what, std::to_string(w.status) + " " + w.body, w.sendFileBytesCalls == 1});
        };
        const std::uint64_t beforeRead = http::currentMoment();
        co_await ask("a writer that reads files itself", beforeRead, 0);
        co_await ask("the first to take bytes reads them", beforeRead, 16);
        co_await ask("came after the read, the file unchanged: reads the file", http::currentMoment(), 16);
        rewriteInPlace("uno");
        co_await ask("came before the read: sent the bytes", beforeRead, 16);
        co_await ask("came after the read: reads the file", http::currentMoment(), 16);
        co_await ask("a file longer than the writer takes", beforeRead, 2);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // Whether the late request's stat sees the rewrite (and opens the file
  // again, whose bytes it then reads) depends on the clock; what it gets does not.
  struct Expected {
    const char* body;
    std::optional<bool> fromBytes;
  };
  const Expected expected[] = {
      {"200 one", false}, {"200 one", true},          {"200 one", false},
      {"200 one", true},  {"200 uno", std::nullopt}, {"200 uno", false}};
  ASSERT_EQ(steps.size(), std::size(expected));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].body, expected[i].body) << steps[i].what;
    if (expected[i].fromBytes) EXPECT_EQ(steps[i].fromBytes, *expected[i].fromBytes) << steps[i].what;
  }
}

// Root reads everything, so the check runs in a child that gives up its
// privileges first: a file shared in a turn and then made unreadable is
// refused to the next request of the same turn.
TEST_F(FileServerTest, FileMadeUnreadableWithinATurnIsForbidden) {
  const fs::path root = base_ / "unreadable";
  writeFile(root / "f.txt", "f");
  // Only a file's owner or root may change its mode, so the file is handed to the user the child
  // becomes; otherwise the permission change below would fail there.
  if (::geteuid() == 0) ASSERT_EQ(::chown((root / "f.txt").c_str(), 65534, 65534), 0);
  auto check = [&] {
    // The group goes first, because after setuid the process may no longer change it. Exit code 2
    // tells a failed drop from a wrong answer, which is 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    FileServer server(root.string());
    boost::asio::io_context io;
    FakeResponse before, after;
    TestRequest r1("GET", "/f.txt"), r2("GET", "/f.txt");
    boost::asio::co_spawn(
        io,
        [&]() -> http::awaitable<void> {
          co_await server.serve(before, r1.r);
          fs::permissions(root / "f.txt", fs::perms::none);
          co_await server.serve(after, r2.r);
        },
        boost::asio::detached);
    io.run();
    // detached discards an exception from the task. The status of a request that was not answered
    // is then still 0, so the child exits with 1.
    std::_Exit(before.status == 200 && after.status == 403 ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileServerTest, MissingRootAnswersNotFoundButStillRedirectsIndex) {
  FileServer server((base_ / "no-such-root").string());
  // The redirect for "/index.html" is decided from the path alone, which is why it works with no
  // directory behind it.
  for (auto [path, status] : {std::pair{"/", 404}, {"/file.txt", 404}, {"/index.html", 301}}) {
    TestRequest req("GET", path);
    FakeResponse w;
    testing::serve(server, w, req.r);
    EXPECT_EQ(w.status, status) << path;
  }
}

// Root reads everything, so the check runs in a child that gives up its
// privileges first.
TEST_F(FileServerTest, PermissionDeniedIsForbidden) {
  auto check = [this] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    // The two paths are refused at different points: "/secret" has no read permission itself,
    // while "/locked/f" lies in a directory that may not be searched.
    for (std::string_view path : {"/secret", "/locked/f"}) {
      FakeResponse w = get(path);
      if (w.status != 403 || w.body != "403 Forbidden\n") std::_Exit(1);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace onesite::site

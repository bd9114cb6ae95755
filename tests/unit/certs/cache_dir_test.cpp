#include "certs/cache_dir.hpp"

#include "unit/certs/cert_factory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "certs/cache_names.hpp"
#include "certs/cert_errors.hpp"
#include "unit/certs/temp_dir.hpp"

namespace onesite::certs {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;
using testing::namesIn;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using testing::bytesOf;
using testing::kindOf;
using testing::ReadKind;

Deadline later() { return std::chrono::steady_clock::now() + 1h; }
using Names = std::vector<std::string>;

TEST(CacheDirWrite, CreatesPrivateDirectoriesAndFileAtomically) {
  TempDir tmp;
  CacheDir cache(tmp / "a/b/c");
  EXPECT_TRUE(cache.write("example.com", "key and chain", later()));
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(tmp / dir), 0700u) << dir;
  EXPECT_EQ(modeOf(tmp / "a/b/c/example.com"), 0600u);
  EXPECT_EQ(readFile(tmp / "a/b/c/example.com"), "key and chain");
  EXPECT_EQ(namesIn(tmp / "a/b/c"), Names{"example.com"});
}

TEST(CacheDirWrite, ExistingDirectoryKeepsItsPermissions) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  CacheDir cache(tmp.path() + "/");
  EXPECT_TRUE(cache.write("example.com+rsa", "x", later()));
  EXPECT_EQ(modeOf(tmp.path()), 0755u);
  EXPECT_EQ(namesIn(tmp.path()), Names{"example.com+rsa"});
}

TEST(CacheDirWrite, ReplacesTheEntryWhole) {
  TempDir tmp;
  CacheDir cache(tmp.path());
  ASSERT_TRUE(cache.write("example.com", std::string(100000, 'o'), later()));
  ASSERT_TRUE(cache.write("example.com", "new", later()));
  EXPECT_EQ(readFile(tmp / "example.com"), "new");
  EXPECT_EQ(namesIn(tmp.path()), Names{"example.com"});
}

TEST(CacheDirWrite, PastDeadlineLeavesTheEntryAsItWas) {
  TempDir tmp;
  CacheDir cache(tmp.path());
  ASSERT_TRUE(cache.write("example.com", "old", later()));
  Deadline passed = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(failureText(cache.write("example.com", "new", passed)), errors::kDeadlineExceeded);
  EXPECT_EQ(failureText(cache.write("www.example.com", "new", passed)), errors::kDeadlineExceeded);
  EXPECT_EQ(readFile(tmp / "example.com"), "old");
  EXPECT_EQ(namesIn(tmp.path()), Names{"example.com"});
}

// A process killed in the middle of a write leaves the old entry or the new
// one, and no temporary file. The entry is large, so that the kill lands
// while its bytes are being written.
TEST(CacheDirWrite, SigkillDuringAWriteLeavesNoTemporaryFile) {
  TempDir tmp;
  CacheDir cache(tmp.path());
  const std::string big(32 << 20, 'n');
  ASSERT_TRUE(cache.write("example.com", "old", later()));
  for (int delayMs : {0, 2, 5, 10, 20}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::write(ready[1], "x", 1);
      cache.write("example.com", big, later());
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_EQ(namesIn(tmp.path()), Names{"example.com"}) << "killed after " << delayMs << " ms";
    std::string entry = readFile(tmp / "example.com");
    EXPECT_TRUE(entry == "old" || entry == big) << entry.size() << " bytes, killed after " << delayMs << " ms";
  }
}

TEST(CacheDirWrite, DirectoryUnderAFileFails) {
  TempDir tmp;
  writeFile(tmp / "file", "");
  CacheDir cache(tmp / "file/certs");
  Result<> written = cache.write("example.com", "x", later());
  ASSERT_FALSE(written);
  std::string error = failureText(written);
  EXPECT_NE(error.find(tmp / "file/certs"), std::string::npos) << error;
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
}

TEST(CacheDirRead, MissHitAndFailure) {
  TempDir tmp;
  EXPECT_EQ(kindOf(CacheDir(tmp / "absent").read("example.com")), ReadKind::miss);

  CacheDir cache(tmp.path());
  EXPECT_EQ(kindOf(cache.read("example.com")), ReadKind::miss);

  writeFile(tmp / "example.com", "");
  CacheRead empty = cache.read("example.com");
  EXPECT_EQ(kindOf(empty), ReadKind::hit);
  EXPECT_EQ(bytesOf(empty), "");

  std::string big(70000, 'x');
  writeFile(tmp / "example.com", big);
  EXPECT_EQ(bytesOf(cache.read("example.com")), big);

  // A directory where the entry should be stands for any unreadable entry:
  // the tests run as root, for whom permissions do not fail.
  ::mkdir((tmp / "www.example.com").c_str(), 0700);
  CacheRead failed = cache.read("www.example.com");
  EXPECT_EQ(kindOf(failed), ReadKind::failed);
  EXPECT_EQ(failureText(failed), "certificate cache: read " + (tmp / "www.example.com") + ": Is a directory");

  EXPECT_EQ(kindOf(CacheDir(tmp / "example.com").read("x")), ReadKind::failed);
}

TEST(CacheDirRemove, MissingIsNoError) {
  TempDir tmp;
  CacheDir cache(tmp.path());
  writeFile(tmp / "tok+http-01", "answer");
  EXPECT_TRUE(cache.remove("tok+http-01"));
  EXPECT_TRUE(cache.remove("tok+http-01"));
  EXPECT_TRUE(namesIn(tmp.path()).empty());
  ::mkdir((tmp / "dir").c_str(), 0700);
  EXPECT_FALSE(cache.remove("dir"));
}

TEST(CacheDirNames, NoNameLeavesTheDirectory) {
  TempDir tmp;
  CacheDir cache(tmp / "certs");
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("../escape"),
                           std::string("a/b"), std::string("/tmp/escape"), std::string("a\0b", 3)}) {
    std::string refused = errors::cacheNameRefused(name);
    EXPECT_EQ(failureText(cache.write(name, "x", later())), refused);
    CacheRead read = cache.read(name);
    EXPECT_EQ(kindOf(read), ReadKind::failed);
    EXPECT_EQ(failureText(read), refused);
    EXPECT_EQ(failureText(cache.remove(name)), refused);
  }
  EXPECT_EQ(namesIn(tmp.path()), Names{});

  for (std::string name : {std::string("..."), std::string(kAccountKeyEntry), slotEntryName("example.com", KeyType::rsa2048),
                           http01EntryName("tok-EN_1"), challengeCertEntryName("example.com"), std::string(".hidden")}) {
    EXPECT_TRUE(cache.write(name, name, later())) << name;
    EXPECT_EQ(bytesOf(cache.read(name)), name);
  }
  EXPECT_EQ(namesIn(tmp / "certs"), (Names{"...", ".hidden", "acme_account+key", "example.com+rsa",
                                           "example.com+token", "tok-EN_1+http-01"}));
}

TEST(CacheNames, Layout) {
  EXPECT_EQ(slotEntryName("example.com", KeyType::ecdsaP256), "example.com");
  EXPECT_EQ(slotEntryName("example.com", KeyType::rsa2048), "example.com+rsa");
  EXPECT_EQ(http01EntryName("abc"), "abc+http-01");
  EXPECT_EQ(challengeCertEntryName("example.com"), "example.com+token");
  EXPECT_EQ(kAccountKeyEntry, "acme_account+key");
}

}  // namespace
}  // namespace onesite::certs

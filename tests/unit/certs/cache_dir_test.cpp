#include "certs/cache_dir.hpp"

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

Deadline later() { return std::chrono::steady_clock::now() + 1h; }
using Names = std::vector<std::string>;

TEST(CacheDirWrite, CreatesPrivateDirectoriesAndFileAtomically) {
  TempDir tmp;
  CacheDir cache(tmp / "a/b/c");
  EXPECT_EQ(cache.write("example.com", "key and chain", later()), std::nullopt);
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(tmp / dir), 0700u) << dir;
  EXPECT_EQ(modeOf(tmp / "a/b/c/example.com"), 0600u);
  EXPECT_EQ(readFile(tmp / "a/b/c/example.com"), "key and chain");
  EXPECT_EQ(namesIn(tmp / "a/b/c"), Names{"example.com"});
}

TEST(CacheDirWrite, ExistingDirectoryKeepsItsPermissions) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  CacheDir cache(tmp.path() + "/");
  EXPECT_EQ(cache.write("example.com+rsa", "x", later()), std::nullopt);
  EXPECT_EQ(modeOf(tmp.path()), 0755u);
  EXPECT_EQ(namesIn(tmp.path()), Names{"example.com+rsa"});
}

TEST(CacheDirWrite, ReplacesTheEntryWhole) {
  TempDir tmp;
  CacheDir cache(tmp.path());
  ASSERT_EQ(cache.write("example.com", std::string(100000, 'o'), later()), std::nullopt);
  ASSERT_EQ(cache.write("example.com", "new", later()), std::nullopt);
  EXPECT_EQ(readFile(tmp / "example.com"), "new");
  EXPECT_EQ(namesIn(tmp.path()), Names{"example.com"});
}

TEST(CacheDirWrite, PastDeadlineLeavesTheEntryAsItWas) {
  TempDir tmp;
  CacheDir cache(tmp.path());
  ASSERT_EQ(cache.write("example.com", "old", later()), std::nullopt);
  Deadline passed = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(cache.write("example.com", "new", passed), std::string(errors::kDeadlineExceeded));
  EXPECT_EQ(cache.write("www.example.com", "new", passed), std::string(errors::kDeadlineExceeded));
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
  ASSERT_EQ(cache.write("example.com", "old", later()), std::nullopt);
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
  std::optional<std::string> error = cache.write("example.com", "x", later());
  ASSERT_TRUE(error);
  EXPECT_NE(error->find(tmp / "file/certs"), std::string::npos) << *error;
  EXPECT_NE(error->find("Not a directory"), std::string::npos) << *error;
}

TEST(CacheDirRead, MissHitAndFailure) {
  TempDir tmp;
  EXPECT_EQ(CacheDir(tmp / "absent").read("example.com").kind, CacheRead::Kind::miss);

  CacheDir cache(tmp.path());
  EXPECT_EQ(cache.read("example.com").kind, CacheRead::Kind::miss);

  writeFile(tmp / "example.com", "");
  CacheRead empty = cache.read("example.com");
  EXPECT_EQ(empty.kind, CacheRead::Kind::hit);
  EXPECT_EQ(empty.bytes, "");

  std::string big(70000, 'x');
  writeFile(tmp / "example.com", big);
  EXPECT_EQ(cache.read("example.com").bytes, big);

  // A directory where the entry should be stands for any unreadable entry:
  // the tests run as root, for whom permissions do not fail.
  ::mkdir((tmp / "www.example.com").c_str(), 0700);
  CacheRead failed = cache.read("www.example.com");
  EXPECT_EQ(failed.kind, CacheRead::Kind::failed);
  EXPECT_EQ(failed.error, "certificate cache: read " + (tmp / "www.example.com") + ": Is a directory");

  EXPECT_EQ(CacheDir(tmp / "example.com").read("x").kind, CacheRead::Kind::failed);
}

TEST(CacheDirRemove, MissingIsNoError) {
  TempDir tmp;
  CacheDir cache(tmp.path());
  writeFile(tmp / "tok+http-01", "answer");
  EXPECT_EQ(cache.remove("tok+http-01"), std::nullopt);
  EXPECT_EQ(cache.remove("tok+http-01"), std::nullopt);
  EXPECT_TRUE(namesIn(tmp.path()).empty());
  ::mkdir((tmp / "dir").c_str(), 0700);
  EXPECT_TRUE(cache.remove("dir"));
}

TEST(CacheDirNames, NoNameLeavesTheDirectory) {
  TempDir tmp;
  CacheDir cache(tmp / "certs");
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("../escape"),
                           std::string("a/b"), std::string("/tmp/escape"), std::string("a\0b", 3)}) {
    std::string refused = errors::cacheNameRefused(name);
    EXPECT_EQ(cache.write(name, "x", later()), refused);
    CacheRead read = cache.read(name);
    EXPECT_EQ(read.kind, CacheRead::Kind::failed);
    EXPECT_EQ(read.error, refused);
    EXPECT_EQ(cache.remove(name), refused);
  }
  EXPECT_EQ(namesIn(tmp.path()), Names{});

  for (std::string name : {std::string("..."), std::string(kAccountKeyEntry), slotEntryName("example.com", KeyType::rsa2048),
                           http01EntryName("tok-EN_1"), challengeCertEntryName("example.com"), std::string(".hidden")}) {
    EXPECT_EQ(cache.write(name, name, later()), std::nullopt) << name;
    EXPECT_EQ(cache.read(name).bytes, name);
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

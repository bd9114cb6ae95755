#include "certs/cache_dir.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/unique_fd.hpp"
#include "certs/cert_errors.hpp"

namespace onesite::certs {

namespace {

// A failure of the cache directory, as the file system or the name check put it.
Failure refused(std::string_view text) { return certFailure(CertError::cache, text); }

std::optional<std::string> makeDirectories(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return errors::cacheFailure("create directory", prefix, errno);
    if (slash == std::string::npos) return std::nullopt;
  }
}

std::uint64_t randomNumber() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    std::random_device device;
    value = std::uint64_t{device()} << 32 | device();
  }
  return value;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The temporary file of one write; it goes away with this owner unless it
// has become the entry.
struct TemporaryFile {
  std::string path;
  bool renamed = false;
  ~TemporaryFile() {
    if (!path.empty() && !renamed) ::unlink(path.c_str());
  }
};

std::string freshName(const std::string& entryPath) {
  return entryPath + "+" + std::to_string(randomNumber() % 10000000000u);
}

std::optional<std::string> writeAndSync(int fd, std::string_view bytes, const std::string& path) {
  if (!writeAll(fd, bytes)) return errors::cacheFailure("write", path, errno);
  if (::fsync(fd) != 0) return errors::cacheFailure("sync", path, errno);
  return std::nullopt;
}

// The bytes, synced, in a file with a temporary name beside the entry. They
// are written while the file has no name yet (O_TMPFILE), so a process killed
// meanwhile leaves nothing behind; the name is given last, just before the
// rename. Where the file system has no unnamed files, or /proc is missing, the
// file is named from the start.
std::optional<std::string> writeTemporary(const std::string& dir, const std::string& entryPath,
                                          std::string_view bytes, TemporaryFile& temporary) {
  UniqueFd unnamed(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed) {
    if (std::optional<std::string> failed = writeAndSync(unnamed.get(), bytes, entryPath)) return failed;
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string candidate = freshName(entryPath);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary.path = std::move(candidate);
        if (::close(unnamed.release()) != 0) return errors::cacheFailure("close", temporary.path, errno);
        return std::nullopt;
      }
      if (errno != EEXIST) break;
    }
    if (errno == EEXIST) return errors::cacheFailure("create", entryPath, EEXIST);
  }

  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    std::string candidate = freshName(entryPath);
    fd.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) temporary.path = std::move(candidate);
    else if (errno != EEXIST) return errors::cacheFailure("create", candidate, errno);
  }
  if (!fd) return errors::cacheFailure("create", entryPath, EEXIST);
  if (std::optional<std::string> failed = writeAndSync(fd.get(), bytes, temporary.path)) return failed;
  if (::close(fd.release()) != 0) return errors::cacheFailure("close", temporary.path, errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CacheDir::pathOf(std::string_view name) const {
  // Entries live directly in the directory: a name is one path component.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  if (dir_.empty()) return std::string(name);
  std::string path = dir_;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

CacheRead CacheDir::read(std::string_view name) const {
  std::optional<std::string> path = pathOf(name);
  if (!path) return refused(errors::cacheNameRefused(name));
  // Non-blocking, so a FIFO put in the directory cannot hang a worker.
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return refused(errors::cacheFailure("read", *path, errno));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(errors::cacheFailure("read", *path, errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<> CacheDir::write(std::string_view name, std::string_view bytes, Deadline deadline) const {
  std::optional<std::string> path = pathOf(name);
  if (!path) return refused(errors::cacheNameRefused(name));
  if (std::optional<std::string> failed = makeDirectories(dir_)) return refused(*failed);

  TemporaryFile temporary;
  if (std::optional<std::string> failed = writeTemporary(dir_, *path, bytes, temporary)) return refused(*failed);

  // Past the deadline the caller has stopped waiting and reported failure;
  // the entry must then stay as it was.
  if (std::chrono::steady_clock::now() >= deadline) return certFailure(CertError::deadline, errors::kDeadlineExceeded);
  if (::rename(temporary.path.c_str(), path->c_str()) != 0)
    return refused(errors::cacheFailure("rename", *path, errno));
  temporary.renamed = true;

  // The rename itself reaches the disk with the directory.
  UniqueFd directory(::open(dir_.empty() ? "." : dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
  return {};
}

Result<> CacheDir::remove(std::string_view name) const {
  std::optional<std::string> path = pathOf(name);
  if (!path) return refused(errors::cacheNameRefused(name));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return refused(errors::cacheFailure("remove", *path, errno));
  return {};
}

}  // namespace onesite::certs

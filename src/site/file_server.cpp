#include "site/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <utility>

#include "base/content_sniff.hpp"
#include "base/http_date.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "site/conditions.hpp"
#include "site/content_types.hpp"
#include "site/dir_listing.hpp"
#include "site/open_files.hpp"
#include "site/request_path.hpp"

namespace onesite::site {

namespace {

constexpr std::string_view kIndexName = "index.html";
constexpr std::string_view kNotFound = "404 page not found";
// A listing is read this many entries a turn.
constexpr std::size_t kListingBatch = 256;

// The answer as decided before anything is written; what is left is sending.
// It lives in the coroutine frame and is never moved, so message may view
// selection.errorMessage.
struct Plan {
  enum class Kind { done, error, listing, file, partial };
  Kind kind = Kind::done;
  int status = 0;
  std::string_view message;
  bool keepLastModified = false;
  // A listing: its directory as fstat saw it, its path for the log line,
  // and its entries, sorted.
  struct stat dirStat {};
  std::string dirPath;
  std::shared_ptr<const std::vector<DirEntry>> entries;
  UniqueFd fd;        // a listing's directory
  OpenFileRef file;   // a file's, possibly shared with other requests of the turn
  std::uint64_t length = 0;
  RangeSelection selection;
};

// Per-thread buffers for the path work of one request. Everything that uses
// them runs before the request's first suspension, so no other request on
// the thread can see them half-written.
struct Scratch {
  std::string adjusted;
  std::string name;
  std::string path;
  std::string location;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

void fail(Plan& plan, int status, std::string_view message, bool keepLastModified = false) {
  plan.kind = Plan::Kind::error;
  plan.status = status;
  plan.message = message;
  plan.keepLastModified = keepLastModified;
}

void failFor(Plan& plan, int err) {
  if (err == ENOENT) return fail(plan, 404, kNotFound);
  if (err == EACCES || err == EPERM) return fail(plan, 403, "403 Forbidden");
  fail(plan, 500, "500 Internal Server Error");
}

// Opening failed with an error that is neither "missing" nor "forbidden".
// When a file sits where the path needs a directory, the request asks for
// something that cannot exist: walk the path from the top and call it missing
// in that case. Otherwise the first error stands.
int classifyOpenError(int err, std::string& path) {
  if (err == ENOENT || err == EACCES || err == EPERM) return err;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // an empty element
    char saved = path[i];
    path[i] = '\0';
    struct stat st {};
    int rc = ::stat(path.c_str(), &st);
    path[i] = saved;
    if (rc != 0) return err;
    if (!S_ISDIR(st.st_mode)) return ENOENT;
  }
  return err;
}

// Fields into a response map: a map that started empty (as it does when the
// file server answers on its own) takes them by add, since set would first
// look for each name; set replaces what a handler in front of it left.
// The names are the program's own text and stay where they are, so the map
// references them; so it does a value that does too (putKept: a literal, or
// a media type from the process's tables, which never change once built).
struct Fields {
  explicit Fields(http::HeaderMap& map) : h(map), bare(map.empty()) {}
  void put(std::string_view name, std::string_view value) {
    if (bare) h.addNamed(name, value);
    else h.set(name, value);
  }
  void putKept(std::string_view name, std::string_view value) {
    if (bare) h.addKept(name, value);
    else h.set(name, value);
  }
  http::HeaderMap& h;
  const bool bare;
};

void setLastModified(Fields f, const struct stat& st) {
  // The epoch stands for "no time known" and is never announced.
  if (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0) return;
  char date[kHttpDateLength];
  formatHttpDate(st.st_mtim.tv_sec, date);
  f.put("Last-Modified", std::string_view(date, sizeof date));
}

void redirect(http::ResponseWriter& w, const http::Request& r, Plan& plan, std::string_view a,
              std::string_view b = {}) {
  std::string& location = scratch().location;
  location.assign(a);
  location.append(b);
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
  w.header().set("Location", location);
  w.writeHeader(301);
  plan.kind = Plan::Kind::done;
}

UniqueFd openForReading(const char* path) {
  // Non-blocking so that a named pipe below the root cannot stall the
  // thread; for regular files and directories the flag changes nothing.
  return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

std::size_t readSample(int fd, std::span<unsigned char> into) {
  std::size_t n = 0;
  while (n < into.size()) {
    ssize_t got = ::read(fd, into.data() + n, into.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // a read error just ends the sample
    n += static_cast<std::size_t>(got);
  }
  return n;
}

std::string errorText(std::string_view op, std::string_view path, std::error_code ec) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  for (char c : ec.message()) text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  return text;
}

// The directory is read once the request's first suspension may come.
void planListing(http::ResponseWriter& w, const http::Request& r, UniqueFd dir, const struct stat& st,
                 std::string_view path, Plan& plan) {
  if (answerListingNotModified(w, r, st.st_mtim)) {
    plan.kind = Plan::Kind::done;
    return;
  }
  setLastModified(Fields(w.header()), st);
  plan.fd = std::move(dir);
  plan.dirStat = st;
  plan.dirPath.assign(path);
  plan.kind = Plan::Kind::listing;
}

// Lets the thread's other work in: a long listing is read and rendered a
// piece per turn.
http::awaitable<void> yieldTurn() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Listings in hand on this thread, by directory: requests for a directory
// that has not changed since share the entries read for the first of them,
// so that many requests for one large directory read it and hold it once.
struct Listing {
  std::vector<DirEntry> entries;
  bool reading = false;   // the read has begun
  bool complete = false;  // read and sorted
  bool failed = false;
};

struct SharedListing {
  dev_t dev;
  ino_t ino;
  timespec mtime;
  // Changed within the last seconds: it may change again without a new time,
  // so only requests that came before its read began may share it.
  bool fresh;
  std::weak_ptr<Listing> listing;
};

std::vector<SharedListing>& sharedListings() {
  thread_local std::vector<SharedListing> listings;
  return listings;
}

bool sameDirectory(const SharedListing& l, const struct stat& st) {
  return l.dev == st.st_dev && l.ino == st.st_ino && l.mtime.tv_sec == st.st_mtim.tv_sec &&
         l.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

std::shared_ptr<Listing> findListing(const struct stat& st) {
  auto& listings = sharedListings();
  std::erase_if(listings, [](const SharedListing& l) { return l.listing.expired(); });
  for (const SharedListing& l : listings) {
    if (!sameDirectory(l, st)) continue;
    std::shared_ptr<Listing> found = l.listing.lock();
    if (!l.fresh || !found->reading) return found;
  }
  return nullptr;
}

// Shares the listing; true when the directory changed too recently for a
// request that comes once the read has begun to share it.
bool shareListing(const struct stat& st, const std::shared_ptr<Listing>& listing) {
  // Modification times are kept to a clock tick: a directory changed within
  // the last seconds may change again without a new time.
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool fresh = now.tv_sec - st.st_mtim.tv_sec < 2;
  auto& listings = sharedListings();
  std::erase_if(listings, [&](const SharedListing& l) { return l.listing.expired() || sameDirectory(l, st); });
  listings.push_back({st.st_dev, st.st_ino, st.st_mtim, fresh, listing});
  return fresh;
}

// Reads and sorts the listing's entries, or waits for those a request for
// the same directory is reading; a failure turns the plan into the error
// reply.
http::awaitable<void> readListing(Plan& plan) {
  if (std::shared_ptr<Listing> shared = findListing(plan.dirStat)) {
    while (!shared->complete && !shared->failed) co_await yieldTurn();
    if (shared->complete) {
      plan.fd.reset();
      plan.entries = std::shared_ptr<const std::vector<DirEntry>>(shared, &shared->entries);
      co_return;
    }
  }
  auto listing = std::make_shared<Listing>();
  // The other requests of this turn for a recently changed directory came
  // before the read begins, so they may share it: it starts a turn later.
  if (shareListing(plan.dirStat, listing)) co_await yieldTurn();
  listing->reading = true;
  DirReader reader;
  std::error_code ec = reader.open(plan.fd.get());
  for (bool done = false; !ec && !done;) {
    ec = reader.read(listing->entries, kListingBatch, done);
    if (!ec && !done) co_await yieldTurn();
  }
  plan.fd.reset();
  if (ec) {
    listing->failed = true;
    logLine("http: error reading directory: " + errorText("readdir", plan.dirPath, ec));
    fail(plan, 500, "Error reading directory", /*keepLastModified=*/true);
    co_return;
  }
  sortByName(listing->entries);
  listing->complete = true;
  plan.entries = std::shared_ptr<const std::vector<DirEntry>>(listing, &listing->entries);
}

http::awaitable<void> writeListing(http::ResponseWriter& w, const std::vector<DirEntry>& entries) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  ListingPage page(entries);
  co_await w.writeFrom(page);
}

void planFile(http::ResponseWriter& w, const http::Request& r, OpenFileRef file, Plan& plan) {
  const int fd = file->fd.get();
  const struct stat& st = file->st;
  Fields fields(w.header());
  setLastModified(fields, st);

  FilePreconditions pre = checkFilePreconditions(w, r, st.st_mtim);
  if (pre.answered) {
    plan.kind = Plan::Kind::done;
    return;
  }

  std::string_view type;
  if (auto set = fields.bare ? std::nullopt : fields.h.get("Content-Type")) {
    type = *set;
  } else {
    type = file->typeByName;
    if (type.empty()) {
      std::array<unsigned char, kSniffLength> sample;
      // A shared descriptor may have been left anywhere (ranges seek), so the
      // sample is read from the start, and the offset put back there.
      if (::lseek(fd, 0, SEEK_SET) < 0) return fail(plan, 500, "seeker can't seek");
      type = detectContentType(std::span<const unsigned char>(sample.data(), readSample(fd, sample)));
      if (::lseek(fd, 0, SEEK_SET) < 0) return fail(plan, 500, "seeker can't seek");
    }
    fields.putKept("Content-Type", type);
  }

  auto size = static_cast<std::uint64_t>(st.st_size);
  plan.selection = selectRanges(w, pre.range, fd, size, type);
  int status = 200;
  switch (plan.selection.kind) {
    case RangeSelection::Kind::refused:
      return fail(plan, plan.selection.errorStatus, plan.selection.errorMessage);
    case RangeSelection::Kind::partial:
      plan.kind = Plan::Kind::partial;
      plan.length = plan.selection.bodyLength;
      status = 206;
      break;
    case RangeSelection::Kind::wholeFile:
      plan.kind = Plan::Kind::file;
      plan.length = size;
      break;
  }

  fields.putKept("Accept-Ranges", "bytes");
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, plan.length);
  fields.put("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  w.writeHeader(status);
  plan.file = std::move(file);
}

// The whole of a small file as the requests that share it may send it (see
// OpenFile::bytes): read on the first request that asks, and given to every
// request that had begun to arrive before that read; empty when the writer
// takes no bytes this long, when the request came too late for them, or when
// the file did not yield `length` bytes (the writer then reads it itself and
// answers for the short file).
std::string_view smallFileBytes(const OpenFile& file, std::uint64_t length, std::size_t limit,
                                std::uint64_t arrivedBy) {
  if (length > limit) return {};
  if (file.bytesReadAt != 0) return arrivedBy < file.bytesReadAt ? std::string_view(file.bytes) : std::string_view{};
  file.bytesReadAt = http::nextMoment();
  const auto want = static_cast<std::size_t>(length);
  file.bytes.resize(want);
  const ssize_t n = ::pread(file.fd.get(), file.bytes.data(), want, 0);
  if (n != static_cast<ssize_t>(want)) {
    // Kept as not read, so that no request is answered from a short read.
    file.bytes.clear();
    file.bytesReadAt = 0;
    return {};
  }
  return file.bytes;
}

// Everything up to the first byte written: path work, opening, redirects,
// and the headers of the answer.
void decide(std::string_view root, http::ResponseWriter& w, const http::Request& r, Plan& plan,
            const boost::asio::any_io_executor& ex) {
  Scratch& s = scratch();

  // The redirect rules look at the path as the client sent it, made rooted.
  std::string_view adjusted = r.path;
  if (!adjusted.starts_with('/')) {
    s.adjusted.assign(1, '/');
    s.adjusted.append(r.path);
    adjusted = s.adjusted;
  }
  if (adjusted.ends_with("/index.html")) return redirect(w, r, plan, "./");

  cleanPath(adjusted, s.name);
  if (s.name.find('\0') != std::string::npos) return fail(plan, 404, kNotFound);
  s.path.assign(root);
  if (s.name.size() > 1) s.path.append(s.name);  // the name's "/" joins it to the root

  // A file another request of this turn opened for this path, if the path
  // still leads to it as far as this request can tell; otherwise the path is
  // opened.
  SharedOpen shared = findOpenFile(s.path, r.arrivedBy);
  UniqueFd fd;
  struct stat st {};
  bool isDir = shared.viaIndex;
  if (!shared.file) {
    fd = openForReading(s.path.c_str());
    if (!fd) return failFor(plan, classifyOpenError(errno, s.path));
    if (::fstat(fd.get(), &st) != 0) return failFor(plan, errno);
    isDir = S_ISDIR(st.st_mode);
  }
  if (isDir && !adjusted.ends_with('/')) return redirect(w, r, plan, lastElement(adjusted), "/");
  if (!isDir && adjusted.ends_with('/')) {
    std::string_view last = lastElement(adjusted);
    if (last == "/" || last == ".") return fail(plan, 500, "http: attempting to traverse a non-directory");
    return redirect(w, r, plan, "../", last);
  }

  std::string_view baseName = lastElement(s.name);
  if (shared.file) return planFile(w, r, std::move(shared.file), plan);
  const std::size_t named = s.path.size();
  bool viaIndex = false;
  if (isDir) {
    s.path.append("/").append(kIndexName);
    UniqueFd index = openForReading(s.path.c_str());
    struct stat indexSt {};
    if (index && ::fstat(index.get(), &indexSt) == 0) {
      fd = std::move(index);
      st = indexSt;
      baseName = kIndexName;
      isDir = S_ISDIR(st.st_mode);
      viaIndex = true;
    } else {
      s.path.resize(named);
    }
    if (isDir) return planListing(w, r, std::move(fd), st, s.path, plan);
  }
  auto file = std::make_shared<OpenFile>(OpenFile{std::move(fd), st, typeByExtension(extensionOf(baseName)), {}, 0});
  // Only regular files: anything else may answer differently when opened again.
  if (S_ISREG(st.st_mode)) shareOpenFile(std::string_view(s.path).substr(0, named), s.path, {file, viaIndex}, ex);
  planFile(w, r, std::move(file), plan);
}

}  // namespace

FileServer::FileServer(std::string root) : root_(std::move(root)) {}

http::awaitable<void> FileServer::serve(http::ResponseWriter& w, http::Request& r) {
  Plan plan;
  decide(root_, w, r, plan, co_await boost::asio::this_coro::executor);
  if (plan.kind == Plan::Kind::listing) co_await readListing(plan);
  switch (plan.kind) {
    case Plan::Kind::done:
      break;
    case Plan::Kind::error: {
      http::HeaderMap& h = w.header();
      h.remove("Cache-Control");
      h.remove("Content-Encoding");
      h.remove("ETag");
      if (!plan.keepLastModified) h.remove("Last-Modified");
      co_await http::writePlainError(w, plan.status, plan.message);
      break;
    }
    case Plan::Kind::listing:
      co_await writeListing(w, *plan.entries);
      break;
    case Plan::Kind::file:
      // A short file (it shrank since fstat) ends the body early; the HTTP
      // layer owns what happens to the connection then.
      if (!r.isHead() && plan.length > 0) {
        const std::string_view bytes = smallFileBytes(*plan.file, plan.length, w.fileBytesLimit(), r.arrivedBy);
        if (!bytes.empty()) co_await w.sendFileBytes(plan.file->fd.get(), 0, plan.length, bytes);
        else co_await w.sendFile(plan.file->fd.get(), 0, plan.length);
      }
      break;
    case Plan::Kind::partial:
      if (!r.isHead()) co_await sendPartialBody(w, plan.file->fd.get(), plan.selection);
      break;
  }
}

}  // namespace onesite::site

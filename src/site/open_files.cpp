#include "site/open_files.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "http/handler.hpp"

namespace onesite::site {

namespace {

// A few files a turn: a site's hot set in one turn is small, and a linear
// search over a handful of paths costs less than hashing.
constexpr std::size_t kShared = 16;

struct Entry {
  std::string path;
  std::string opened;  // the path whose stat must still match
  SharedOpen open;
  std::uint64_t seen = 0;  // the moment the file was last known to be what `opened` names
};

struct Turn {
  std::array<Entry, kShared> entries;
  std::size_t count = 0;
  bool endPosted = false;

  void end() {
    // The strings keep their capacity for the next turn.
    for (std::size_t i = 0; i < count; ++i) entries[i].open = {};
    count = 0;
    endPosted = false;
  }
};

Turn& turn() {
  thread_local Turn t;
  return t;
}

// Ends the turn when it runs, or when its context drops it unrun.
struct EndOfTurn {
  bool armed = true;
  EndOfTurn() = default;
  EndOfTurn(EndOfTurn&& other) noexcept : armed(std::exchange(other.armed, false)) {}
  EndOfTurn& operator=(EndOfTurn&&) = delete;
  ~EndOfTurn() {
    if (armed) turn().end();
  }
  void operator()() {
    armed = false;
    turn().end();
  }
};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
         sameTime(a.st_ctim, b.st_ctim);
}

SharedOpen findOpenFile(std::string_view path, std::uint64_t arrivedBy) {
  Turn& t = turn();
  for (std::size_t i = 0; i < t.count; ++i) {
    Entry& e = t.entries[i];
    if (e.path != path) continue;
    if (arrivedBy < e.seen) return e.open;
    struct stat now {};
    if (::stat(e.opened.c_str(), &now) != 0 || !sameFile(now, e.open.file->st)) return {};
    e.seen = http::nextMoment();
    return e.open;
  }
  return {};
}

void shareOpenFile(std::string_view path, std::string_view opened, SharedOpen open,
                   const boost::asio::any_io_executor& ex) {
  Turn& t = turn();
  Entry* slot = nullptr;
  for (std::size_t i = 0; i < t.count && !slot; ++i)
    if (t.entries[i].path == path) slot = &t.entries[i];
  if (!slot) {
    if (t.count == kShared) return;
    slot = &t.entries[t.count++];
    slot->path.assign(path);
  }
  slot->opened.assign(opened);
  slot->open = std::move(open);
  slot->seen = http::nextMoment();
  if (!t.endPosted) {
    t.endPosted = true;
    boost::asio::post(ex, EndOfTurn{});
  }
}

}  // namespace onesite::site

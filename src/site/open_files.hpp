#pragma once
// Files opened on this thread in the current turn of its event loop. Requests
// for the same file in one turn share the descriptor and its stat instead of
// opening the file again; the next turn starts empty, so a file replaced,
// removed, changed or made unreadable is seen by the next turn's requests.
//
// Within the turn, a shared file carries the moment (http::threadMoment) it
// was last known to be what its path names: when it was opened, or when a
// later stat of the path found it unchanged. A request that had begun to
// arrive before that moment (http::Request::arrivedBy) takes the file as it
// stands, without a stat: its client sent it before the server looked, so
// whatever the client changed before sending it was changed before the look
// and is in what was seen, and anything changed later is concurrent with the
// request. Every other request may have been sent after something the
// client learned in this turn (a sequential client reads a response, changes
// the file and asks again, and a reader that loops until the socket is empty
// may take that in the same turn), or after a change it made on its own:
// it stats the path first and takes the file only if the stat finds exactly
// the file that was opened (same inode, size, mode, owner, modification and
// change times), which moves the file's moment up to now.
#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace onesite::site {

struct OpenFile {
  UniqueFd fd;
  struct stat st {};
  // The media type its name gives, found once for every request that takes
  // the file; "" when only its first bytes can tell.
  std::string_view typeByName;
  // A small file's bytes, read once for the requests that take the file
  // while it is shared, and the moment (http::threadMoment) just before that
  // read began (0: not read). Only a request that had begun to arrive before
  // it (arrivedBy below it) may be answered from them: for it they are as
  // fresh as a read of its own; any later one may follow a change that the
  // stat cannot see (a rewrite of the same size within one tick of the
  // clock that stamps file times), and reads the file itself.
  mutable std::string bytes;
  mutable std::uint64_t bytesReadAt = 0;
};
using OpenFileRef = std::shared_ptr<const OpenFile>;

// What a path led to: the file opened for it, and whether the path named a
// directory whose index file that is.
struct SharedOpen {
  OpenFileRef file;
  bool viaIndex = false;
};

// The file shared for `path` in this turn, for a request that had begun to
// arrive by moment `arrivedBy`; an empty result when there is none, or when
// the request needs the path checked and the check finds it changed.
SharedOpen findOpenFile(std::string_view path, std::uint64_t arrivedBy);

// Shares a regular file opened for `path` (at `opened`, which is `path` or its
// index file) until the end of the turn, which `ex` runs.
void shareOpenFile(std::string_view path, std::string_view opened, SharedOpen open,
                   const boost::asio::any_io_executor& ex);

// Whether two stats describe the same, unchanged file.
bool sameFile(const struct stat& a, const struct stat& b);

}  // namespace onesite::site

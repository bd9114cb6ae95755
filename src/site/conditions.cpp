#include "site/conditions.hpp"

namespace onesite::site {

FilePreconditions checkFilePreconditions(http::ResponseWriter&, const http::Request&, std::time_t) {
  return FilePreconditions{};
}

bool answerListingNotModified(http::ResponseWriter&, const http::Request&, std::time_t) { return false; }

RangeSelection selectRanges(http::ResponseWriter&, std::string_view, int, std::uint64_t, std::string_view) {
  return RangeSelection{};
}

http::awaitable<http::error_code> sendPartialBody(http::ResponseWriter& w, int fd, const RangeSelection& selection) {
  std::uint64_t offset = selection.ranges.empty() ? 0 : static_cast<std::uint64_t>(selection.ranges.front().start);
  co_return co_await w.sendFile(fd, offset, selection.bodyLength);
}

}  // namespace onesite::site

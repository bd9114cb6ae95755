#include "site/main_handler.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "site/unicode_case.hpp"

namespace onesite::site {

namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool equalsAsciiLowered(std::string_view host, std::string_view name) {
  if (host.size() != name.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != name[i]) return false;
  }
  return true;
}

}  // namespace

MainHandler::MainHandler(http::Handler& next, std::vector<std::string> allowedHosts)
    : next_(next), allowedHosts_(std::move(allowedHosts)) {
  for (const std::string& name : allowedHosts_)
    if (isAscii(name) && std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      plainHosts_.push_back(name);
}

// Not a coroutine: the gate decides before anything is awaited, and hands
// back the answer's awaitable as it is, so a request passes it without a
// coroutine frame of its own.
http::awaitable<void> MainHandler::serve(http::ResponseWriter& w, http::Request& r) {
  // The host is cut before it is lower-cased: a colon is never part of a
  // multi-byte character and no character lower-cases to one, so the order
  // does not change the result and saves work on the port.
  std::string_view host = r.host.substr(0, r.host.find(':'));

  // Clients nearly always send the name as it is listed: an exact match with
  // a lower-case ASCII name settles it, as lowering would leave it the same.
  bool allowed = std::find(plainHosts_.begin(), plainHosts_.end(), host) != plainHosts_.end();
  if (allowed) return next_.serve(w, r);
  if (isAscii(host)) {
    allowed = std::any_of(allowedHosts_.begin(), allowedHosts_.end(),
                          [&](const std::string& name) { return equalsAsciiLowered(host, name); });
  } else {
    // Rare; a per-thread buffer keeps it free of allocations once warm.
    thread_local std::string lowered;
    lowered.clear();
    appendLowerCase(host, lowered);
    allowed = std::find(allowedHosts_.begin(), allowedHosts_.end(), lowered) != allowedHosts_.end();
  }

  if (allowed) return next_.serve(w, r);
  return http::writePlainError(w, 404, "404 Not Found - Host Unrecognized");
}

}  // namespace onesite::site

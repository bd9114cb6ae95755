#pragma once
// Read buffers of the usual size (kReadBuffer), kept per thread: HTTP/2
// connections give theirs back while idle and take one again when bytes
// arrive.
#include <memory>

namespace onesite::http::h2 {

std::unique_ptr<char[]> takeReadBuffer();
void giveReadBuffer(std::unique_ptr<char[]> b);

}  // namespace onesite::http::h2

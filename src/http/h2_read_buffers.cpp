/*
 * Recycles uninitialised buffers of kReadBuffer bytes through a thread-local stack, allocating
 * only when that stack is empty.
 */
#include "http/h2_read_buffers.hpp"

#include <vector>

#include "http/h2_limits.hpp"

namespace onesite::http::h2 {

namespace {

std::vector<std::unique_ptr<char[]>>& pool() {
  thread_local std::vector<std::unique_ptr<char[]>> buffers;
  return buffers;
}

}  // namespace

std::unique_ptr<char[]> takeReadBuffer() {
  auto& p = pool();
  if (p.empty()) return std::make_unique_for_overwrite<char[]>(kReadBuffer);
  auto b = std::move(p.back());
  p.pop_back();
  return b;
}

void giveReadBuffer(std::unique_ptr<char[]> b) {
  auto& p = pool();
  // With 64 already held, b frees the buffer as it goes out of scope.
  if (p.size() < 64) p.push_back(std::move(b));
}

}  // namespace onesite::http::h2

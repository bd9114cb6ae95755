#pragma once
// Which stream's DATA goes next, and how much of it: streams with output take
// turns round robin, each within its own send window, the connection's, the
// client's frame size and what is left of the writer's batch.
#include <cstddef>
#include <cstdint>

namespace onesite::http::h2 {

class Stream;

class Scheduler {
 public:
  // Puts the stream at the end of the round unless it is there already, has
  // nothing to send, or its window is closed (a WINDOW_UPDATE for the stream
  // brings it back). True when it was added.
  bool add(Stream& s);
  void remove(Stream& s);
  // The stream whose turn it is, taken out of the round; null when none.
  Stream* next();
  bool empty() const { return head_ == nullptr; }

  // The bytes of DATA the stream may send in one frame now.
  static std::size_t allowance(const Stream& s, std::int64_t connectionWindow, std::uint32_t maxFrame,
                               std::size_t budget);

 private:
  Stream* head_ = nullptr;
  Stream* tail_ = nullptr;
};

}  // namespace onesite::http::h2

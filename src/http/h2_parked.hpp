#pragma once
// What an HTTP/2 connection keeps while it waits for its client without a
// task (park.hpp): the state the client relies on, in one block sized to it.
// The session makes it (Session::park) and takes it up again (the Session
// constructor that resumes); everything else of the connection is made
// again when the next bytes arrive.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace onesite::http::h2 {

class ParkedSession {
 public:
  ParkedSession() = default;
  explicit operator bool() const { return block_ != nullptr; }
  // Bytes of the block.
  std::size_t size() const;

 private:
  friend class Session;
  std::unique_ptr<std::uint8_t[]> block_;  // starts with its size (4 bytes)
};

}  // namespace onesite::http::h2

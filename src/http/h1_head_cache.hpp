#pragma once
// The response heads a thread rendered last, kept as bytes with what decided
// them, so that a response whose head would come out the same is not ordered,
// cleaned and written again field by field.
//
// What decides an HTTP/1.x head: the handler's fields as they stand when the
// head is committed (names and values byte for byte, in the order set), the
// status, the request's version, whether it is HEAD, whether the handler has
// returned and with how many bytes, and what the connection knows of its
// persistence before the head (closing already decided, the client's
// keep-alive). The layer's Date is the one part that changes with the clock:
// an entry records where its value lies and the current text is written over
// it on every use. A head whose Content-Type was sniffed from the body
// depends on the body and is never kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace onesite::http {

class H1HeadCache {
 public:
  // What decides a head, besides the handler's fields.
  struct Key {
    const HeaderMap* fields;
    int status;
    std::uint32_t flags;    // the request's and connection's facts, as bits
    std::uint64_t written;  // body bytes, when the handler has returned
  };
  // What the connection takes from the head's plan besides its bytes.
  struct Outcome {
    std::uint8_t framing = 0;
    bool closeAfter = false;
    std::uint64_t declared = 0;
  };
  struct Entry {
    std::string head;
    std::size_t dateAt = std::string_view::npos;  // offset of the layer's Date value
    Outcome outcome;

   private:
    friend class H1HeadCache;
    bool matches(const Key& k) const;
    int status = 0;
    std::uint32_t flags = 0;
    std::uint64_t written = 0;
    std::vector<std::uint32_t> lengths;  // name and value length of each field
    std::string bytes;                   // names and values, one after another
    bool used = false;
  };

  // The entry for `key`, or null.
  const Entry* find(const Key& key) const;
  // Notes `key` (its fields as they are now, before the plan changes any)
  // for the head about to be rendered; keep() then stores that head in place
  // of the entry kept longest ago.
  void note(const Key& key);
  void keep(std::string_view head, std::size_t dateAt, Outcome outcome);
  void clear();

  // The cache of this thread.
  static H1HeadCache& local();

 private:
  static constexpr std::size_t kEntries = 4;
  // The most a head may take to be kept; the heads of files and errors are
  // far smaller.
  static constexpr std::size_t kMaxHead = 1024;
  Entry entries_[kEntries];
  Entry noted_;
  std::size_t next_ = 0;  // the entry the next store replaces
  mutable std::size_t hit_ = 0;  // the entry find() matched last
};

}  // namespace onesite::http

#pragma once
// A request as its HTTP/2 field block states it: the fields checked and
// counted as the decoder produces them, then the request line they make up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/hpack_decoder.hpp"

namespace onesite::http::h2 {

// The layer's own answers, decided while the request's fields are read.
enum class LayerReply : std::uint8_t { none, headersTooLarge, connectionField, teField, optionsStar };

struct ReceivedRequest {
  void clear();
  // Gives back buffers holding more than `keep` bytes (all of them with 0).
  void releaseMemory(std::size_t keep);
  // Compared as views, which look at the lengths first: most methods are
  // told apart without comparing a byte.
  bool isHead() const { return std::string_view(method) == "HEAD"; }

  std::string method, scheme, authority, target, decodedPath, hostField;
  std::string_view path, rawQuery, host;
  HeaderMap reqHeaders;
  LayerReply layerReply = LayerReply::none;
  std::string_view layerField;  // the connection-specific field that was refused
  int layerFieldRank = 0;
  std::size_t teValues = 0;
  bool teInvalid = false;
  bool hasContentLength = false;
  bool expectContinue = false;  // answered with a 100 on the first body read
  std::uint64_t contentLength = 0;
};

// The fields of one field block, checked and counted as they are decoded. A
// request's block fills its new stream's head; any other block (trailers, a
// block for a stream that is gone) is only checked and counted, which keeps
// the decoder's table in step with the client's.
class RequestFields final : public hpack::Decoder::FieldSink {
 public:
  // A request's fields into `head`, or with head null trailers or a block no
  // stream takes.
  void begin(ReceivedRequest* head, bool trailers) {
    head_ = head;
    trailers_ = trailers;
    listSize = 0;
    exceeded = invalid = sawRegularField_ = false;
  }

  bool field(std::string_view name, std::string_view value) override;

  std::uint64_t listSize = 0;  // as header lists are measured: name, value and 32 per field
  bool exceeded = false;       // past the limit: the rest of the block is skipped
  bool invalid = false;        // a field that makes the request malformed

 private:
  bool malformed() {
    invalid = true;
    return true;
  }

  ReceivedRequest* head_ = nullptr;
  bool trailers_ = false;
  bool sawRegularField_ = false;
};

// The request line and host the complete block makes up, and the layer's
// answer to it, if any; false for a malformed request. `invalidField`: a
// field of the block was malformed; `endStream`: the block ended the stream.
bool completeRequest(ReceivedRequest& r, bool invalidField, bool endStream);

}  // namespace onesite::http::h2

/*
 * Checks the fields of an HTTP/2 block as the decoder delivers them, then settles the request
 * line, host and any reply the layer gives by itself. RequestFields::field stores into the
 * ReceivedRequest passed to begin, and without one it only counts and checks. Problems are
 * recorded in flags along the way, and completeRequest weighs them once the block is complete. It
 * must run last, since the path, query and host it sets are views into the request's own strings.
 */
#include "http/h2_request_fields.hpp"

#include <optional>

#include "http/h1_parser.hpp"
#include "http/h2_limits.hpp"
#include "http/response_rules.hpp"

namespace onesite::http::h2 {

namespace {

bool isLowerCaseFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    auto u = static_cast<unsigned char>(c);
    if (!isTokenChar(u) || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// For pseudo-fields and fields alike.
bool isValidFieldValue(std::string_view v) {
  // Without a branch per byte, so that the loop runs many bytes at a time.
  bool bad = false;
  for (char c : v) bad |= (c == '\0') | (c == '\r') | (c == '\n');
  if (bad) return false;
  if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) return false;
  return true;
}

}  // namespace

void ReceivedRequest::clear() {
  method.clear();
  hostField.clear();
  scheme.clear();
  authority.clear();
  target.clear();
  decodedPath.clear();
  // These view the strings emptied here, so they are reset with them.
  path = rawQuery = host = {};
  reqHeaders.clear();
  layerReply = LayerReply::none;
  layerField = {};
  layerFieldRank = 0;
  teValues = 0;
  teInvalid = false;
  hasContentLength = expectContinue = false;
  contentLength = 0;
}

void ReceivedRequest::releaseMemory(std::size_t keep) {
  for (std::string* b : {&method, &scheme, &authority, &target, &decodedPath, &hostField}) shrinkBuffer(*b, keep);
  shrinkFields(reqHeaders, keep);
}

bool RequestFields::field(std::string_view name, std::string_view value) {
  listSize += name.size() + value.size() + 32;
  if (listSize > kMaxHeaderListSize) {
    // The rest is skipped; the layer answers a request with 431 itself.
    exceeded = true;
    if (head_) head_->layerReply = LayerReply::headersTooLarge;
    return false;
  }
  // After a malformed field the rest is still counted, but no longer checked or stored.
  if (invalid) return true;
  if (!isValidFieldValue(value)) return malformed();
  if (!name.empty() && name.front() == ':') {
    // Refusing an empty value lets an empty slot below mean that the pseudo-field has not been
    // seen yet.
    if (trailers_ || sawRegularField_ || value.empty()) return malformed();
    std::string ReceivedRequest::* slot = nullptr;
    if (name == ":method") slot = &ReceivedRequest::method;
    else if (name == ":scheme") slot = &ReceivedRequest::scheme;
    else if (name == ":authority") slot = &ReceivedRequest::authority;
    else if (name == ":path") slot = &ReceivedRequest::target;
    else return malformed();  // ":protocol" and every unknown pseudo-field
    if (!head_) return true;
    std::string& v = head_->*slot;
    if (!v.empty()) return malformed();
    v.assign(value);
    return true;
  }
  sawRegularField_ = true;
  if (!isLowerCaseFieldName(name)) return malformed();
  if (trailers_ || !head_) return true;
  ReceivedRequest& r = *head_;
  static constexpr std::string_view kConnectionFields[] = {"connection", "keep-alive", "proxy-connection",
                                                           "transfer-encoding", "upgrade"};
  static constexpr std::string_view kCanonical[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                    "Transfer-Encoding", "Upgrade"};
  for (int i = 0; i < 5; ++i) {
    if (name == kConnectionFields[i]) {
      // The lowest rank wins whatever the order sent: "upgrade" (5) followed by "connection" (1)
      // reports Connection. None of these fields reaches reqHeaders.
      if (r.layerField.empty() || i + 1 < r.layerFieldRank) {
        r.layerField = kCanonical[i];
        r.layerFieldRank = i + 1;
      }
      return true;
    }
  }
  if (name == "te") {
    // Items are counted across repeated te fields, so "trailers, trailers" gives 2 and is refused
    // just like any other coding.
    forEachListItem(value, [&r](std::string_view item) {
      if (!item.empty()) {
        ++r.teValues;
        if (item != "trailers") r.teInvalid = true;
      }
      return true;
    });
    if (r.teValues > 1) r.teInvalid = true;
  }
  if (name == "host") {
    // The first host is kept apart from reqHeaders and serves only when :authority is absent.
    if (r.hostField.empty()) r.hostField.assign(value);
    return true;
  }
  if (name == "expect" && equalsIgnoreCase(value, "100-continue")) r.expectContinue = true;
  if (name == "content-length") {
    std::optional<std::uint64_t> n = contentLengthValue(value);
    // Repeats are accepted only when they agree: 5 and 5 pass, 5 and 6 make the request malformed.
    if (!n || (r.hasContentLength && *n != r.contentLength)) return malformed();
    r.hasContentLength = true;
    r.contentLength = *n;
  }
  r.reqHeaders.add(name, value);
  return true;
}

bool completeRequest(ReceivedRequest& r, bool invalidField, bool endStream) {
  // This comes before the validity checks because the skipped fields may have included parts of
  // the request line.
  if (r.layerReply == LayerReply::headersTooLarge) return true;
  bool connect = std::string_view(r.method) == "CONNECT";
  // CONNECT must name an authority and carry neither scheme nor path.
  bool valid = !invalidField &&
               (connect ? !r.authority.empty() && r.target.empty() && r.scheme.empty()
                        : !r.method.empty() && !r.target.empty() && (std::string_view(r.scheme) == "http" || std::string_view(r.scheme) == "https"));
  // A body promised by content-length that the stream has already ended without.
  if (endStream && r.hasContentLength && r.contentLength != 0) valid = false;
  if (valid && !connect) {
    std::string_view target = r.target;
    if (target == "*") {
      if (std::string_view(r.method) == "OPTIONS") r.layerReply = LayerReply::optionsStar;
      else valid = false;
    } else if (target.front() != '/') {
      valid = false;
    } else {
      std::size_t q = target.find('?');
      // The query is split off before decoding, so an encoded %3F stays in the path. For
      // "/a%20b?x=1", path is first "/a%20b" and rawQuery "x=1", which stays undecoded.
      r.path = target.substr(0, q);
      if (q != std::string_view::npos) r.rawQuery = target.substr(q + 1);
      if (r.path.find('%') != std::string_view::npos) {
        if (!percentDecode(r.path, r.decodedPath)) valid = false;
        // The decoded text needs its own string, as path still views target while it is being
        // read.
        r.path = r.decodedPath;
      }
    }
  }
  if (!valid) return false;
  // A connection field outranks a bad te, and both replace an optionsStar set above.
  if (!r.layerField.empty()) r.layerReply = LayerReply::connectionField;
  else if (r.teInvalid) r.layerReply = LayerReply::teField;
  r.host = !r.authority.empty() ? std::string_view(r.authority) : std::string_view(r.hostField);
  return true;
}

}  // namespace onesite::http::h2

/*
 * Walks a response's header fields and hands each name and value to a callback. The handler's own
 * fields come first, in the order that orderFieldsByName leaves in the index vector. That pass
 * returns whether a Date was among them, and the second pass needs this to add the server's Date
 * only when it is missing.
 */
#pragma once
// The templates of response_head.hpp.
#include <charconv>

#include "base/http_date.hpp"
#include "http/field_order.hpp"
#include "http/response_rules.hpp"

namespace onesite::http {

inline bool connectionSpecificField(std::string_view name) {
  return equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Keep-Alive") ||
         equalsIgnoreCase(name, "Proxy-Connection") || equalsIgnoreCase(name, "Transfer-Encoding") ||
         equalsIgnoreCase(name, "Upgrade");
}

template <class Fn>
bool forEachSentField(const HeaderMap& h, Protocol protocol, std::vector<std::uint32_t>& order, std::size_t limit,
                      Fn fn) {
  orderFieldsByName(h, order, limit);
  bool handlerDate = false;
  for (std::uint32_t i : order) {
    const std::string_view name = h.nameAt(i);
    if (!isToken(name)) continue;
    // HTTP/2 forbids these fields, while HTTP/1.x passes them on.
    if (protocol == Protocol::http2 && connectionSpecificField(name)) continue;
    if (equalsIgnoreCase(name, "Date")) handlerDate = true;
    fn(name, h.valueAt(i));
  }
  return handlerDate;
}

template <class Fn>
void forEachLayerField(const HeadPlan& plan, bool handlerDate, Fn fn) {
  if (!handlerDate) fn(std::string_view("Date"), currentHttpDate());
  if (plan.layerLength) {
    // Room for any 64-bit number. The view given to fn points into this array, so fn must use or
    // copy the text before returning.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, plan.length);
    fn(std::string_view("Content-Length"), std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  }
  if (!plan.sniffed.empty()) fn(std::string_view("Content-Type"), plan.sniffed);
}

}  // namespace onesite::http

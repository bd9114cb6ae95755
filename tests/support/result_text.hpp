#pragma once
// Reading results in assertions: the failure's text (empty on success), the
// value or a default.
#include <string>

#include "base/failure.hpp"

namespace onesite {

template <class T>
std::string failureText(const Result<T>& r) {
  return r ? std::string() : r.error().text;
}

// The value, or T{} for a failure.
template <class T>
T valueOr(const Result<T>& r) {
  return r ? *r : T{};
}

}  // namespace onesite

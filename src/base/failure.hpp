#pragma once
// The one shape of a failure that leaves a module: a code that callers branch
// on and the text that a log line, an alert's reason or an error answer
// prints, byte for byte. A function whose failure needs no text returns
// boost::system::result<T> or an error_code instead.
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>

namespace onesite {

struct Failure {
  boost::system::error_code code;
  std::string text;
};

template <class T = void>
using Result = boost::system::result<T, Failure>;

// Codes for failures that no module's own list names.
enum class Fault { library = 1 };  // a library refused; the text names the call and its error

class FaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "onesite"; }
  std::string message(int value) const override {
    return value == static_cast<int>(Fault::library) ? "library failure" : "failure";
  }
};

// Inline, so that code built into a loadable module needs nothing else.
inline const boost::system::error_category& faultCategory() {
  static const FaultCategory category;
  return category;
}

inline boost::system::error_code make_error_code(Fault fault) { return {static_cast<int>(fault), faultCategory()}; }

// What Result::value() reports a failure with. Code that crosses a module
// boundary tests the result first and never relies on it.
[[noreturn]] void throw_exception_from_error(const Failure& failure, const boost::source_location& where);

}  // namespace onesite

template <>
struct boost::system::is_error_code_enum<onesite::Fault> : std::true_type {};

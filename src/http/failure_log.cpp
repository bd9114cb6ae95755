/*
 * Joins the failure's description and the call stack taken here into one entry, logged in a single
 * call.
 */
#include "http/failure_log.hpp"

#include <boost/stacktrace.hpp>
#include <sstream>
#include <string>

#include "base/log.hpp"

namespace onesite::http {

void logHandlerFailure(std::string_view remote, std::string_view what, std::string_view layer) {
  constexpr std::size_t kStackLimit = 65'536;
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  std::string trace = stack.str();
  // Only the trace is cut, so the opening line stays whole.
  if (trace.size() > kStackLimit) trace.resize(kStackLimit);
  std::string line(layer);
  line.append(": panic serving ");
  line.append(remote);
  line.append(": ");
  line.append(what);
  line.push_back('\n');
  line.append(trace);
  // With an empty trace this drops the newline added after `what`.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  logLine(line);
}

}  // namespace onesite::http

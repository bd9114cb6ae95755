#include "base/http_date.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace onesite {
namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}
void formatFresh(std::time_t t, char* out);
}  // namespace

void formatHttpDate(std::time_t t, char* out) {
  // Responses for the same file repeat its modification time: keep the last
  // text per thread and skip the calendar arithmetic when it repeats.
  // No time value can stand for "nothing kept yet": a file may well be dated
  // one second before the epoch.
  thread_local bool kept = false;
  thread_local std::time_t lastTime = 0;
  thread_local char lastText[kHttpDateLength];
  if (kept && t == lastTime) {
    std::memcpy(out, lastText, kHttpDateLength);
    return;
  }
  formatFresh(t, out);
  std::memcpy(lastText, out, kHttpDateLength);
  lastTime = t;
  kept = true;
}

namespace {
void formatFresh(std::time_t t, char* out) {
  // The form has room for four year digits: times outside years 0 to 9999
  // (a file's time can be anything) are written as the nearest end of that
  // span, rather than as a date of another century.
  constexpr std::time_t kFirst = -62167219200;  // 0000-01-01 00:00:00
  constexpr std::time_t kLast = 253402300799;   // 9999-12-31 23:59:59
  t = std::clamp(t, kFirst, kLast);
  std::tm g{};
  gmtime_r(&t, &g);
  int year = g.tm_year + 1900;
  const char* d = kDays[g.tm_wday];
  const char* m = kMonths[g.tm_mon];
  out[0] = d[0]; out[1] = d[1]; out[2] = d[2]; out[3] = ','; out[4] = ' ';
  put2(out + 5, g.tm_mday);
  out[7] = ' ';
  out[8] = m[0]; out[9] = m[1]; out[10] = m[2]; out[11] = ' ';
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, g.tm_hour); out[19] = ':';
  put2(out + 20, g.tm_min); out[22] = ':';
  put2(out + 23, g.tm_sec);
  out[25] = ' '; out[26] = 'G'; out[27] = 'M'; out[28] = 'T';
}
}  // namespace

std::string formatHttpDate(std::time_t t) {
  std::string s(kHttpDateLength, '\0');
  formatHttpDate(t, s.data());
  return s;
}

std::string_view currentHttpDate() {
  thread_local bool cachedAny = false;
  thread_local std::time_t cachedAt = 0;
  thread_local char cached[kHttpDateLength];
  std::time_t now = std::time(nullptr);
  if (!cachedAny || now != cachedAt) {
    formatFresh(now, cached);
    cachedAt = now;
    cachedAny = true;
  }
  return {cached, kHttpDateLength};
}

}  // namespace onesite

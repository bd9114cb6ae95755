#include "base/http_date_parse.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace onesite {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int year = 0, month = 0, day = 0;  // month 1..12
  int hour = 0, minute = 0, second = 0;
};

// A cursor over the text; every step either consumes what it expects or
// reports failure, so each form reads as its grammar.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }

  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  bool digits(std::size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }

  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool month(int& out) {
    int i = 0;
    if (!oneOf(kMonths, &i)) return false;
    out = i + 1;
    return true;
  }

  // hour ":" minute ":" second
  bool timeOfDay(Fields& f) {
    return digits(2, f.hour) && literal(":") && digits(2, f.minute) && literal(":") && digits(2, f.second);
  }

  // A zone written as an abbreviation: upper-case letters only.
  bool zoneAbbreviation() {
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The weekday is only checked to be a day name, never against the date: a
// client that gets it wrong still means the date it wrote.
std::optional<std::time_t> toTime(const Fields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
  // A second of 60 is the leap second the grammar allows; it lands on the
  // next minute's first second, except at the very end of year 9999, where
  // it stays on the last second a date can name (and the server can write).
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  constexpr std::time_t kLastWritable = 253402300799;  // 9999-12-31 23:59:59
  std::int64_t days = daysFromCivil(f.year, f.month, f.day);
  return std::min(static_cast<std::time_t>(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second), kLastWritable);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> imfFixdate(std::string_view text) {
  Reader r(text);
  Fields f;
  if (r.oneOf(kShortDays) && r.literal(", ") && r.digits(2, f.day) && r.literal(" ") && r.month(f.month) &&
      r.literal(" ") && r.digits(4, f.year) && r.literal(" ") && r.timeOfDay(f) && r.literal(" GMT") && r.done())
    return toTime(f);
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT". The zone is any abbreviation; HTTP dates
// are universal time whatever an old client wrote there.
std::optional<std::time_t> rfc850Form(std::string_view text) {
  Reader r(text);
  Fields f;
  int yy = 0;
  if (r.oneOf(kLongDays) && r.literal(", ") && r.digits(2, f.day) && r.literal("-") && r.month(f.month) &&
      r.literal("-") && r.digits(2, yy) && r.literal(" ") && r.timeOfDay(f) && r.literal(" ") &&
      r.zoneAbbreviation() && r.done()) {
    f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
    return toTime(f);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"; the day may also be written with two digits.
std::optional<std::time_t> asctimeForm(std::string_view text) {
  Reader r(text);
  Fields f;
  if (!(r.oneOf(kShortDays) && r.literal(" ") && r.month(f.month) && r.literal(" "))) return std::nullopt;
  if (!(r.literal(" ") ? r.digits(1, f.day) : r.digits(2, f.day))) return std::nullopt;
  if (r.literal(" ") && r.timeOfDay(f) && r.literal(" ") && r.digits(4, f.year) && r.done()) return toTime(f);
  return std::nullopt;
}

}  // namespace

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850Form(text)) return t;
  return asctimeForm(text);
}

}  // namespace onesite

/*
 * Converts between day counts since 1970-01-01 and proleptic Gregorian dates, and builds
 * UtcDateTime values from day parts, integer or fractional Unix seconds, civil fields, RFC 3339
 * text and the system clock. Every builder ends in from_parts, which carries a second of day of
 * 86400 or more into whole days. from_unix splits seconds with floor division, so instants before
 * 1970 land on the earlier day. parse_rfc3339 checks the text field by field, validates the fields
 * through from_civil, then removes the zone offset through from_unix. format prints the date back
 * as text with a trailing Z.
 */
#include "platform/datetime.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace vardle {

// Howard Hinnant's civil-date algorithms (public domain formulation).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so that February's leap day ends a year; January and February
  // count toward the year before, so 2000-01-01 is worked with y = 1999.
  y -= m <= 2;
  // Rounds the 400-year era toward negative infinity: y = -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March gives 0, and January (factor 10) gives (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts the count so that 1970-01-01 gives 0: y = 1969, era 4, doe 135080, and 4 * 146097 +
  // 135080 = 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civil_from_days(int64_t z) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year of the era, 0..399; the three terms take out the leap days at the 4-, 100- and 400-year
  // boundaries before dividing by 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the calendar year after the March-based one.
  return CivilDate{y + (m <= 2), m, d};
}

static int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Integer division truncates toward zero, so a remainder of opposite sign needs one step down:
  // floor_div(-1, 86400) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

UtcDateTime UtcDateTime::from_parts(int64_t days, uint32_t sod, uint32_t ns) {
  UtcDateTime t;
  // A second of day of 90000 becomes one more day and second 3600; the nanosecond is only wrapped,
  // never carried into seconds.
  t.days_ = days + sod / 86400;
  t.second_of_day_ = sod % 86400;
  t.nanosecond_ = ns % 1000000000u;
  return t;
}

UtcDateTime UtcDateTime::from_unix(int64_t seconds, uint32_t ns) {
  // Unix second -1 gives day -1 and second of day 86399.
  const int64_t days = floor_div(seconds, 86400);
  return from_parts(days, static_cast<uint32_t>(seconds - days * 86400), ns);
}

UtcDateTime UtcDateTime::from_unix_f64(double seconds) {
  if (!std::isfinite(seconds)) return UtcDateTime{};
  const double whole = std::floor(seconds);
  // Clamp to a range that int64 arithmetic on days can hold.
  if (whole > 9.2e15 || whole < -9.2e15) return UtcDateTime{};
  // The fraction lies in [0, 1) but can round up to 1e9, which the next step carries into a whole
  // second.
  auto ns = static_cast<int64_t>(std::llround((seconds - whole) * 1e9));
  auto s = static_cast<int64_t>(whole);
  if (ns >= 1000000000) {
    ns -= 1000000000;
    ++s;
  }
  return from_unix(s, static_cast<uint32_t>(ns));
}

std::optional<UtcDateTime> UtcDateTime::from_civil(int64_t year, unsigned month, unsigned day,
                                                   unsigned hour, unsigned minute, unsigned second,
                                                   uint32_t ns) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned dim = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // A leap second (60) is folded into the last second of the minute.
  if (day > dim || hour > 23 || minute > 59 || second > 60 || ns > 999999999) return std::nullopt;
  // Passes the range check above, then becomes second 59 of the same minute.
  if (second == 60) second = 59;
  return from_parts(days_from_civil(year, month, day), hour * 3600 + minute * 60 + second, ns);
}

namespace {
bool take_digits(std::string_view s, std::size_t& pos, std::size_t count, unsigned& out) {
  if (pos + count > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  out = v;
  return true;
}
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}
}  // namespace

std::optional<UtcDateTime> UtcDateTime::parse_rfc3339(std::string_view s) {
  std::size_t p = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!take_digits(s, p, 4, year) || !expect(s, p, '-') || !take_digits(s, p, 2, month) ||
      !expect(s, p, '-') || !take_digits(s, p, 2, day))
    return std::nullopt;
  if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
  ++p;
  if (!take_digits(s, p, 2, hour) || !expect(s, p, ':') || !take_digits(s, p, 2, minute) ||
      !expect(s, p, ':') || !take_digits(s, p, 2, second))
    return std::nullopt;
  uint32_t ns = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t digits = 0;
    uint32_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the ninth are checked but dropped, which truncates rather than rounds; ".5"
      // gives 500000000.
      if (digits < 9) {
        ns += static_cast<uint32_t>(s[p] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++p;
    }
    if (digits == 0) return std::nullopt;
  }
  int64_t offset_s = 0;
  if (p >= s.size()) return std::nullopt;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    const int sign = s[p] == '-' ? -1 : 1;
    ++p;
    unsigned oh, om;
    if (!take_digits(s, p, 2, oh) || !expect(s, p, ':') || !take_digits(s, p, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset_s = sign * static_cast<int64_t>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  auto t = from_civil(year, month, day, hour, minute, second, ns);
  if (!t) return std::nullopt;
  // Local time minus its offset is UTC: 22:36 at +01:00 gives 21:36Z. The nanosecond is passed
  // again because unix_seconds drops it.
  return from_unix(t->unix_seconds() - offset_s, ns);
}

UtcDateTime UtcDateTime::now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Floor division keeps the nanosecond in 0..999999999 for clock readings before 1970.
  const int64_t s = floor_div(ns, 1000000000);
  return from_unix(s, static_cast<uint32_t>(ns - s * 1000000000));
}

std::string UtcDateTime::format() const {
  const CivilDate d = date();
  const unsigned h = second_of_day_ / 3600, m = second_of_day_ / 60 % 60, s = second_of_day_ % 60;
  // Zero-padding to four digits applies only to years 0..9999; other years print as plain numbers,
  // such as -1 or 10000.
  if (d.year >= 0 && d.year <= 9999)
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, h, m, s);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, h, m, s);
}

}  // namespace vardle

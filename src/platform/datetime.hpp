// UTC instants: proleptic Gregorian date, second of day and nanosecond.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardle {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept;
CivilDate civil_from_days(int64_t days) noexcept;

class UtcDateTime {
 public:
  UtcDateTime() = default;  // 1970-01-01T00:00:00Z
  // From whole days since the epoch, second of day (0..86399) and nanosecond.
  static UtcDateTime from_parts(int64_t days, uint32_t second_of_day, uint32_t nanosecond);
  // From Unix seconds plus a nanosecond within that second (0..999999999).
  static UtcDateTime from_unix(int64_t seconds, uint32_t nanosecond = 0);
  // From fractional Unix seconds; non-finite input gives the epoch.
  static UtcDateTime from_unix_f64(double seconds);
  static std::optional<UtcDateTime> from_civil(int64_t year, unsigned month, unsigned day,
                                               unsigned hour, unsigned minute, unsigned second,
                                               uint32_t nanosecond = 0);
  // RFC 3339 ("2011-10-11T22:36:02Z", "2011-10-11T22:36:02.5+01:00"); also
  // accepts a blank instead of the "T". Anything else gives nullopt.
  static std::optional<UtcDateTime> parse_rfc3339(std::string_view text);
  static UtcDateTime now();

  int64_t days() const noexcept { return days_; }
  uint32_t second_of_day() const noexcept { return second_of_day_; }
  uint32_t nanosecond() const noexcept { return nanosecond_; }
  CivilDate date() const noexcept { return civil_from_days(days_); }
  int64_t unix_seconds() const noexcept { return days_ * 86400 + second_of_day_; }
  double unix_seconds_f64() const noexcept {
    return static_cast<double>(unix_seconds()) + nanosecond_ * 1e-9;
  }
  // "%Y-%m-%dT%H:%M:%SZ"; the fraction of a second is not shown.
  std::string format() const;

  auto operator<=>(const UtcDateTime&) const = default;

 private:
  int64_t days_ = 0;
  uint32_t second_of_day_ = 0;
  uint32_t nanosecond_ = 0;
};

}  // namespace vardle

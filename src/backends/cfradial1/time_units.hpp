// CF time coordinates in UTC: the "<unit> since <reference>" text of a time
// variable's units attribute and its calendar attribute, and the instants
// its values then name. Pure: no file access, so it is table-tested and
// fuzzed on its own.
//
// Accepted units (ASCII case ignored, blanks around the words free):
//   unit       seconds, second, secs, sec, s | minutes, minute, mins, min |
//              hours, hour, hrs, hr, h | days, day, d  (the CF time units)
//   "since"
//   reference  Y-M-D, with Y of 1 to 4 digits and M, D of 1 or 2
//              (ARM writes "1970-1-1"); then optionally "T" or blanks and
//              h:m[:s[.fraction]] (1 or 2 digits each, fraction digits past
//              the ninth dropped); then optionally a zone: "Z", "UTC", an
//              offset [+|-]h, [+|-]h:mm or [+|-]hhmm, or an unsigned h:mm
//              after a blank (ARM's "2021-09-22 15:00:06 0:00"). No zone is
//              UTC; an offset east of UTC is subtracted to give UTC.
// Calendars: absent, "standard", "gregorian" or "proleptic_gregorian"
// (case ignored). The first two mean Julian dates before 1582-10-15, so a
// reference before that day is refused unless the calendar is
// proleptic_gregorian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vardle::backends::cfradial1 {

struct TimeUnits {
  int64_t unit_ns = 0;         // nanoseconds in one unit
  int64_t reference_days = 0;  // the reference in UTC: days since 1970-01-01
  int64_t reference_ns = 0;    // ... and nanoseconds into that day (0 .. 86400e9 - 1)
  bool operator==(const TimeUnits&) const = default;
};

// The units and calendar attributes of the time variable as text (nullopt:
// absent, or not text). Error::InvalidFormat, whose detail names the
// attribute and what it should hold, when they do not place the times in
// UTC.
[[nodiscard]] Result<TimeUnits> parse_time_units(std::optional<std::string_view> units,
                                                 std::optional<std::string_view> calendar);

// Each value (in the units' unit, counted from the reference) as nanoseconds
// since 1970-01-01T00:00:00Z, rounded to the nearest nanosecond. NaN, an
// infinity, and an instant outside the int64 nanosecond range (1677-09-21 to
// 2262-04-11) give kNoUtcTime.
std::vector<int64_t> utc_nanoseconds(const TimeUnits& units, std::span<const double> values);

}  // namespace vardle::backends::cfradial1

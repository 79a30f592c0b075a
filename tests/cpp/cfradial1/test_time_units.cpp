// The time variable's units and calendar to UTC instants.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backends/cfradial1/time_units.hpp"
#include "platform/datetime.hpp"
#include "volume.hpp"

namespace cf = vardle::backends::cfradial1;
using vardle::UtcDateTime;

namespace {

// Nanoseconds per second.
constexpr int64_t kS = 1'000'000'000;

// Nanoseconds since the epoch of an RFC 3339 text.
int64_t ns_of(const char* rfc3339) {
  // Text that does not parse fails the test without stopping it and gives 0.
  const auto t = UtcDateTime::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->unix_seconds() * kS + t->nanosecond() : 0;
}


// Each case is split into a unit length in nanoseconds and a reference held as a day number plus
// nanoseconds into that day. Offsets move the reference across midnight. "-1:00" turns 23:30 into
// 00:30 of the next day, and "+05:30" on a bare date gives 18:30Z of the previous day.
TEST(TimeUnits, AcceptedForms) {
  struct Case {
    const char* units;
    std::optional<const char*> calendar;
    int64_t unit_ns;
    const char* reference;  // RFC 3339, in UTC
    // The reference texts stop at whole seconds, so any fraction of the units text is expected
    // here.
    int64_t extra_ns = 0;   // below the second, added to the reference
  } cases[] = {
      {"seconds since 2011-05-20T10:54:08Z", std::nullopt, kS, "2011-05-20T10:54:08Z"},
      // ARM: a blank and an unsigned offset.
      {"seconds since 2021-09-22 15:00:06 0:00", "gregorian", kS, "2021-09-22T15:00:06Z"},
      {"seconds since 2020-03-12", std::nullopt, kS, "2020-03-12T00:00:00Z"},
      {"days since 1970-1-1 0:00:00 0:00", std::nullopt, 86400 * kS, "1970-01-01T00:00:00Z"},
      {"minutes since 2020-03-12 06:30", std::nullopt, 60 * kS, "2020-03-12T06:30:00Z"},
      {"hours since 2020-03-12T06:30:00.25", std::nullopt, 3600 * kS, "2020-03-12T06:30:00Z",
       250'000'000},
      {"seconds since 2011-05-20T10:54:08.123456789Z", std::nullopt, kS, "2011-05-20T10:54:08Z",
       123'456'789},
      // Digits below the nanosecond are dropped.
      {"seconds since 2011-05-20T10:54:08.1234567899Z", std::nullopt, kS,
       "2011-05-20T10:54:08Z", 123'456'789},
      {"seconds since 2011-05-20T10:54:08+00:00", std::nullopt, kS, "2011-05-20T10:54:08Z"},
      {"seconds since 2011-05-20 10:54:08 UTC", std::nullopt, kS, "2011-05-20T10:54:08Z"},
      {"seconds since 2011-05-20T10:54:08UTC", std::nullopt, kS, "2011-05-20T10:54:08Z"},
      {"seconds since 2011-05-20 10:54:08 Z", std::nullopt, kS, "2011-05-20T10:54:08Z"},
      {"seconds since 2011-05-20t10:54:08z", std::nullopt, kS, "2011-05-20T10:54:08Z"},
      // Offsets east of UTC are subtracted, across a day too.
      {"seconds since 2011-05-20T10:54:08+05:30", std::nullopt, kS, "2011-05-20T05:24:08Z"},
      {"seconds since 2011-05-20T02:00:00-0300", std::nullopt, kS, "2011-05-20T05:00:00Z"},
      {"seconds since 2011-05-20T00:30:00+01", std::nullopt, kS, "2011-05-19T23:30:00Z"},
      {"seconds since 2011-05-20T23:30:00 -1:00", std::nullopt, kS, "2011-05-21T00:30:00Z"},
      {"seconds since 2020-03-12 +05:30", std::nullopt, kS, "2020-03-11T18:30:00Z"},
      {"seconds since 2020-03-12 UTC", std::nullopt, kS, "2020-03-12T00:00:00Z"},
      // A leap second counts as the last second of its minute.
      {"seconds since 2016-12-31T23:59:60Z", std::nullopt, kS, "2016-12-31T23:59:59Z"},
      // Blanks around the words, and letter case, are free.
      {"  Seconds  SINCE\t2011-05-20T10:54:08Z  ", std::nullopt, kS, "2011-05-20T10:54:08Z"},
      {"second since 2020-01-01", std::nullopt, kS, "2020-01-01T00:00:00Z"},
      {"secs since 2020-01-01", std::nullopt, kS, "2020-01-01T00:00:00Z"},
      {"sec since 2020-01-01", std::nullopt, kS, "2020-01-01T00:00:00Z"},
      {"s since 2020-01-01", std::nullopt, kS, "2020-01-01T00:00:00Z"},
      {"minute since 2020-01-01", std::nullopt, 60 * kS, "2020-01-01T00:00:00Z"},
      {"mins since 2020-01-01", std::nullopt, 60 * kS, "2020-01-01T00:00:00Z"},
      {"min since 2020-01-01", std::nullopt, 60 * kS, "2020-01-01T00:00:00Z"},
      {"hour since 2020-01-01", std::nullopt, 3600 * kS, "2020-01-01T00:00:00Z"},
      {"hrs since 2020-01-01", std::nullopt, 3600 * kS, "2020-01-01T00:00:00Z"},
      {"hr since 2020-01-01", std::nullopt, 3600 * kS, "2020-01-01T00:00:00Z"},
      {"h since 2020-01-01", std::nullopt, 3600 * kS, "2020-01-01T00:00:00Z"},
      {"day since 2020-01-01", std::nullopt, 86400 * kS, "2020-01-01T00:00:00Z"},
      {"d since 2020-01-01", std::nullopt, 86400 * kS, "2020-01-01T00:00:00Z"},
      {"seconds since 2020-01-01", "standard", kS, "2020-01-01T00:00:00Z"},
      {"seconds since 2020-01-01", "Gregorian", kS, "2020-01-01T00:00:00Z"},
      {"seconds since 2020-01-01", "proleptic_gregorian", kS, "2020-01-01T00:00:00Z"},
      {"seconds since 1582-10-15", std::nullopt, kS, "1582-10-15T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    // parse_time_units takes the units and the calendar as optionals. An absent calendar is
    // accepted like the standard calendars.
    const auto r = cf::parse_time_units(c.units, c.calendar);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().unit_ns, c.unit_ns);
    // The reference as a day and the nanosecond into it (references before
    // 1677 lie outside the int64 nanosecond range).
    const auto t = *UtcDateTime::parse_rfc3339(c.reference);
    // The reference day must equal the RFC 3339 instant's day number, which keeps dates as early
    // as 1582 in range.
    EXPECT_EQ(r.value().reference_days, t.days());
    // For "hours since 2020-03-12T06:30:00.25", the expectation is 6 × 3600 + 30 × 60 = 23400 s
    // into the day, times kS, plus 250000000.
    EXPECT_EQ(r.value().reference_ns, t.second_of_day() * kS + c.extra_ns);
  }
}

// Only the error kind and the beginning of the detail text are checked. The beginning shows which
// part was refused: the missing units, the units text, or the calendar.
TEST(TimeUnits, RefusedForms) {
  static constexpr const char* kNoUnits = "time has no units attribute as text: expected";
  static constexpr const char* kUnits = "time:units \"";
  static constexpr const char* kCalendar = "time:calendar \"";
  struct Case {
    const char* what;
    std::optional<const char*> units;
    std::optional<const char*> calendar;
    // An empty units text counts as present and fails under time:units. An empty calendar fails
    // under time:calendar. A Julian date fails under time:units even when the calendar is named.
    const char* starts;  // the text's beginning
  } cases[] = {
      {"absent", std::nullopt, std::nullopt, kNoUnits},
      {"empty", "", std::nullopt, kUnits},
      {"no reference", "seconds", std::nullopt, kUnits},
      {"nothing after since", "seconds since", std::nullopt, kUnits},
      {"unknown unit", "fortnights since 2020-01-01", std::nullopt, kUnits},
      {"a length, not a time", "meters since 2020-01-01", std::nullopt, kUnits},
      {"other word than since", "seconds after 2020-01-01", std::nullopt, kUnits},
      {"no blank before since", "secondssince 2020-01-01", std::nullopt, kUnits},
      {"month 13", "seconds since 2020-13-01", std::nullopt, kUnits},
      {"30 February", "seconds since 2020-02-30", std::nullopt, kUnits},
      {"five-digit year", "seconds since 20200-01-01", std::nullopt, kUnits},
      {"three-digit month", "seconds since 2020-001-01", std::nullopt, kUnits},
      {"T without a time", "seconds since 2020-01-01T", std::nullopt, kUnits},
      {"a bare hour", "seconds since 2020-01-01 10", std::nullopt, kUnits},
      {"hour 25", "seconds since 2020-01-01T25:00:00", std::nullopt, kUnits},
      {"minute 60", "seconds since 2020-01-01T10:60:00", std::nullopt, kUnits},
      {"offset of 24 hours", "seconds since 2020-01-01T10:00:00 +24:00", std::nullopt, kUnits},
      {"offset minutes of one digit", "seconds since 2020-01-01T10:00:00+05:3", std::nullopt, kUnits},
      {"unsigned offset without a blank", "seconds since 2020-01-01T10:00:000:00", std::nullopt, kUnits},
      {"unsigned hhmm", "seconds since 2020-01-01T10:00:00 0530", std::nullopt, kUnits},
      {"dot without digits", "seconds since 2020-01-01T10:00:00.Z", std::nullopt, kUnits},
      {"trailing words", "seconds since 2020-01-01T10:00:00Z local", std::nullopt, kUnits},
      {"unknown zone name", "seconds since 2020-01-01T10:00:00 CET", std::nullopt, kUnits},
      {"negative year", "seconds since -100-01-01", std::nullopt, kUnits},
      // Calendars.
      {"noleap", "seconds since 2020-01-01", "noleap", kCalendar},
      {"360_day", "seconds since 2020-01-01", "360_day", kCalendar},
      {"julian", "seconds since 2020-01-01", "julian", kCalendar},
      {"empty calendar", "seconds since 2020-01-01", "", kCalendar},
      // Julian dates of the standard calendar.
      {"before the Gregorian reform", "days since 1582-10-14", std::nullopt, kUnits},
      {"year 1 in the gregorian calendar", "days since 0001-01-01", "gregorian", kUnits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = cf::parse_time_units(c.units, c.calendar);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), vardle::ErrorKind::InvalidFormat);
    // The detail text is what the prefixes are checked against.
    const std::string& text = r.error().detail();
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
  }
}

TEST(TimeUnits, ErrorTexts) {
  // Absent units are reported without any quoted text.
  EXPECT_EQ(cf::parse_time_units(std::nullopt, std::nullopt).error().detail(),
            "time has no units attribute as text: expected \"<unit> since <date>[ <time>][ <zone>]\" with a "
            "unit of seconds, minutes, hours or days, as in \"seconds since 2011-05-20T10:54:08Z\"");
  EXPECT_EQ(cf::parse_time_units("fortnights since 2020-01-01", std::nullopt).error().detail(),
            "time:units \"fortnights since 2020-01-01\" does not parse: expected \"<unit> since "
            "<date>[ <time>][ <zone>]\" with a unit of seconds, minutes, hours or days, as in "
            "\"seconds since 2011-05-20T10:54:08Z\"");
  EXPECT_EQ(cf::parse_time_units("seconds since 2020-01-01", "noleap").error().detail(),
            "time:calendar \"noleap\" is not supported: only times of the standard, gregorian and "
            "proleptic_gregorian calendars are placed in UTC");
  // Only the standard calendar is named here. The proleptic_gregorian calendar instead accepts
  // such early dates.
  EXPECT_EQ(cf::parse_time_units("days since 1000-01-01", "standard").error().detail(),
            "time:units \"days since 1000-01-01\" names a date before 1582-10-15, a Julian date in "
            "the standard calendar, which is not supported (only the proleptic_gregorian calendar "
            "counts such dates as Gregorian)");
  // The quoted text is cut after 200 bytes, back to a character boundary
  // (here the first byte of the two of U+00E9), and its control characters
  // are escaped.
  const std::string long_units = "seconds since \x01" + std::string(184, 'x') + "\xc3\xa9";
  const std::string text = cf::parse_time_units(long_units, std::nullopt).error().detail();
  EXPECT_TRUE(text.starts_with("time:units \"seconds since \\x01" + std::string(184, 'x') +
                               "...\" does not parse"))
      << text;
}

TEST(TimeUnits, ProlepticReferencesBeforeTheReform) {
  // 719162 days from 0001-01-01 (proleptic) is 1970-01-01, although the
  // reference itself lies outside the int64 nanosecond range.
  const auto u = cf::parse_time_units("days since 0001-01-01", "proleptic_gregorian");
  ASSERT_TRUE(u.ok()) << u.error().message();
  const double values[] = {719162, 719162.5};
  // utc_nanoseconds returns one instant per value. Half a day after the epoch is 43200 × kS.
  EXPECT_EQ(cf::utc_nanoseconds(u.value(), values),
            (std::vector<int64_t>{0, 43200 * kS}));
}

// Each value is placed alone. When ns is nullopt, the value must yield kNoUtcTime.
TEST(TimeUnits, Instants) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* units;
    double value;
    std::optional<int64_t> ns;  // nullopt: no time
  } cases[] = {
      {"seconds since 2011-05-20T10:54:08Z", 8, ns_of("2011-05-20T10:54:16Z")},
      {"seconds since 2011-05-20T10:54:08Z", -1.5, ns_of("2011-05-20T10:54:06Z") + kS / 2},
      // The stored double, rounded to the nearest nanosecond.
      {"seconds since 2021-10-11T22:36:02Z", 0.711999893188477,
       ns_of("2021-10-11T22:36:02Z") + 711'999'893},
      {"seconds since 1970-01-01", 0.1, 100'000'000},
      {"seconds since 1970-01-01", 4e-10, 0},
      {"seconds since 1970-01-01", 6e-10, 1},
      {"seconds since 1970-01-01", -6e-10, -1},
      {"minutes since 2020-03-12 06:30", 1.5, ns_of("2020-03-12T06:31:30Z")},
      {"hours since 2020-03-12", -0.25, ns_of("2020-03-11T23:45:00Z")},
      {"days since 2020-03-12", 0.5, ns_of("2020-03-12T12:00:00Z")},
      // The int64 range: 2262-04-11T23:47:16.854775807Z is its last instant.
      {"days since 1970-01-01", 106751, 106751 * (86400 * kS)},
      {"days since 1970-01-01", 106752, std::nullopt},
      {"days since 1970-01-01", -106751, -106751 * (86400 * kS)},
      {"days since 1970-01-01", -106752, std::nullopt},
      {"seconds since 1970-01-01", 9.3e18, std::nullopt},
      {"seconds since 1970-01-01", -1e300, std::nullopt},
      {"seconds since 1970-01-01", nan, std::nullopt},
      {"seconds since 1970-01-01", inf, std::nullopt},
      {"seconds since 1970-01-01", -inf, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.units) + " / " + std::to_string(c.value));
    const auto u = cf::parse_time_units(c.units, std::nullopt);
    ASSERT_TRUE(u.ok()) << u.error().message();
    const double values[] = {c.value};
    const auto got = cf::utc_nanoseconds(u.value(), values);
    // One value in gives exactly one instant out.
    ASSERT_EQ(got.size(), 1u);
    // value_or maps an expected "no time" to kNoUtcTime, the sentinel the function returns.
    EXPECT_EQ(got[0], c.ns.value_or(vardle::kNoUtcTime));
  }
}

}  // namespace

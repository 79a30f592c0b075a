#include "backends/cfradial1/time_units.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/datetime.hpp"
#include "volume.hpp"

namespace vardle::backends::cfradial1 {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerDay = 86'400 * kNsPerSecond;

// Texts are bounded by the attribute limit, but an error quotes at most this
// much of one.
constexpr std::size_t kMaxQuoted = 200;

constexpr std::string_view kExpected =
    "expected \"<unit> since <date>[ <time>][ <zone>]\" with a unit of seconds, minutes, hours "
    "or days, as in \"seconds since 2011-05-20T10:54:08Z\"";

// The text in quotes, control characters escaped, cut at a character
// boundary past kMaxQuoted bytes (the text is UTF-8).
std::string quoted(std::string_view text) {
  std::size_t keep = text.size();
  if (keep > kMaxQuoted) {
    keep = kMaxQuoted;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out = "\"";
  for (char c : text.substr(0, keep)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\')
      out += fmt::format("\\x{:02x}", u);
    else
      out += c;
  }
  if (keep < text.size()) out += "...";
  return out + "\"";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != b[i]) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A cursor over the units text.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return p_ == s_.size(); }
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  std::size_t pos() const { return p_; }
  void reset(std::size_t p) { p_ = p; }
  // Skips blanks; true when there were any.
  bool blanks() {
    const std::size_t start = p_;
    while (p_ < s_.size() && is_blank(s_[p_])) ++p_;
    return p_ > start;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  std::string_view word() {
    const std::size_t start = p_;
    while (p_ < s_.size() && is_letter(s_[p_])) ++p_;
    return s_.substr(start, p_ - start);
  }
  // min_digits to max_digits decimal digits as a number.
  bool number(std::size_t min_digits, std::size_t max_digits, unsigned& out) {
    std::size_t n = 0;
    unsigned v = 0;
    while (n < max_digits && p_ < s_.size() && is_digit(s_[p_])) {
      v = v * 10 + static_cast<unsigned>(s_[p_] - '0');
      ++p_;
      ++n;
    }
    out = v;
    // More digits than allowed run into the next field: not this form.
    return n >= min_digits && !(p_ < s_.size() && is_digit(s_[p_]));
  }
  // The digits of a fraction as nanoseconds; digits past the ninth are
  // below a nanosecond and dropped.
  bool fraction(uint32_t& ns) {
    std::size_t n = 0;
    uint32_t scale = 100'000'000;
    ns = 0;
    while (p_ < s_.size() && is_digit(s_[p_])) {
      if (n < 9) {
        ns += static_cast<uint32_t>(s_[p_] - '0') * scale;
        scale /= 10;
      }
      ++p_;
      ++n;
    }
    return n > 0;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

std::optional<int64_t> unit_nanoseconds(std::string_view word) {
  struct Unit {
    std::array<std::string_view, 5> names;
    int64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {{"seconds", "second", "secs", "sec", "s"}, kNsPerSecond},
      {{"minutes", "minute", "mins", "min", ""}, 60 * kNsPerSecond},
      {{"hours", "hour", "hrs", "hr", "h"}, 3600 * kNsPerSecond},
      {{"days", "day", "d", "", ""}, kNsPerDay},
  };
  if (word.empty()) return std::nullopt;
  for (const Unit& u : kUnits)
    for (std::string_view name : u.names)
      if (!name.empty() && equals_ignoring_case(word, name)) return u.ns;
  return std::nullopt;
}

// An offset east of UTC, in seconds: [+|-]h, [+|-]h:mm or [+|-]hhmm with a
// sign; without one only h:mm (the form ARM writes), so that a bare hour is
// never taken for a zone.
bool zone_offset(Cursor& c, bool unsigned_ok, int64_t& seconds) {
  int sign = 0;
  if (c.take('+')) {
    sign = 1;
  } else if (c.take('-')) {
    sign = -1;
  } else if (!unsigned_ok) {
    return false;
  }
  const std::size_t start = c.pos();
  unsigned h = 0, m = 0;
  if (sign != 0 && c.number(4, 4, h)) {  // hhmm
    m = h % 100;
    h /= 100;
  } else {
    c.reset(start);
    if (!c.number(1, 2, h)) return false;
    if (c.take(':')) {
      if (!c.number(2, 2, m)) return false;
    } else if (sign == 0) {
      return false;
    }
  }
  if (h > 23 || m > 59) return false;
  seconds = (sign < 0 ? -1 : 1) * static_cast<int64_t>(h * 3600 + m * 60);
  return true;
}

// The zone after the reference's date or time, if any, then the end of the
// text. Blanks before the zone are free; an unsigned offset needs them.
bool zone_and_end(Cursor& c, int64_t& offset_seconds) {
  offset_seconds = 0;
  const bool blank = c.blanks();
  if (c.done()) return true;
  if (c.take('Z') || c.take('z')) {
  } else if (lower(c.peek()) == 'u') {
    if (!equals_ignoring_case(c.word(), "utc")) return false;
  } else if (!zone_offset(c, blank, offset_seconds)) {
    return false;
  }
  c.blanks();
  return c.done();
}

struct Reference {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  int64_t offset_seconds = 0;
};

bool reference(Cursor& c, Reference& r) {
  if (!c.number(1, 4, r.year) || !c.take('-') || !c.number(1, 2, r.month) || !c.take('-') ||
      !c.number(1, 2, r.day))
    return false;
  // A time follows "T" or blanks; blanks may also lead to a zone alone.
  const std::size_t after_date = c.pos();
  const bool t = c.take('T') || c.take('t');
  if (t || c.blanks()) {
    if (c.number(1, 2, r.hour) && c.take(':')) {
      if (!c.number(1, 2, r.minute)) return false;
      if (c.take(':')) {
        if (!c.number(1, 2, r.second)) return false;
        if (c.take('.') && !c.fraction(r.nanosecond)) return false;
      }
    } else if (t) {
      return false;
    } else {
      c.reset(after_date);  // no time: the blanks lead to a zone
      r.hour = 0;
    }
  }
  return zone_and_end(c, r.offset_seconds);
}

bool standard_calendar(std::string_view calendar, bool* proleptic) {
  *proleptic = equals_ignoring_case(calendar, "proleptic_gregorian");
  return *proleptic || equals_ignoring_case(calendar, "standard") ||
         equals_ignoring_case(calendar, "gregorian");
}

}  // namespace

Result<TimeUnits> parse_time_units(std::optional<std::string_view> units,
                                   std::optional<std::string_view> calendar) {
  if (!units) return Error::invalid_format(fmt::format("time has no units attribute as text: {}", kExpected));
  const auto unparsed = [&] {
    return Error::invalid_format(
        fmt::format("time:units {} does not parse: {}", quoted(*units), kExpected));
  };
  Cursor c(*units);
  c.blanks();
  const auto unit_ns = unit_nanoseconds(c.word());
  if (!unit_ns || !c.blanks() || !equals_ignoring_case(c.word(), "since") || !c.blanks())
    return unparsed();
  Reference r;
  if (!reference(c, r)) return unparsed();
  // A leap second is counted as the last second of its minute, as the
  // coverage attributes are read.
  const auto local = UtcDateTime::from_civil(r.year, r.month, r.day, r.hour, r.minute, r.second,
                                             r.nanosecond);
  if (!local) return unparsed();

  bool proleptic = false;
  if (calendar && !standard_calendar(*calendar, &proleptic))
    return Error::invalid_format(fmt::format(
        "time:calendar {} is not supported: only times of the standard, gregorian and "
        "proleptic_gregorian calendars are placed in UTC",
        quoted(*calendar)));
  // The standard calendar counts days before 1582-10-15 in the Julian
  // calendar; civil dates here are Gregorian throughout.
  if (!proleptic && local->days() < days_from_civil(1582, 10, 15))
    return Error::invalid_format(fmt::format(
        "time:units {} names a date before 1582-10-15, a Julian date in the {} calendar, which is "
        "not supported (only the proleptic_gregorian calendar counts such dates as Gregorian)",
        quoted(*units), calendar ? std::string(*calendar) : std::string("standard")));

  // Local time minus its offset east of UTC; the offset is below a day.
  int64_t ns = static_cast<int64_t>(local->second_of_day()) * kNsPerSecond + local->nanosecond() -
               r.offset_seconds * kNsPerSecond;
  int64_t days = local->days();
  if (ns < 0) {
    ns += kNsPerDay;
    --days;
  } else if (ns >= kNsPerDay) {
    ns -= kNsPerDay;
    ++days;
  }
  return TimeUnits{*unit_ns, days, ns};
}

std::vector<int64_t> utc_nanoseconds(const TimeUnits& units, std::span<const double> values) {
  using Wide = __int128;
  const Wide reference = static_cast<Wide>(units.reference_days) * kNsPerDay + units.reference_ns;
  constexpr Wide kLowest = std::numeric_limits<int64_t>::min();
  constexpr Wide kHighest = std::numeric_limits<int64_t>::max();
  // Whole units beyond this are far outside the int64 range whatever the
  // unit, and would not convert to int64.
  constexpr double kMostUnits = 4e18;
  std::vector<int64_t> out(values.size(), kNoUtcTime);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (!std::isfinite(v)) continue;
    const double whole = std::floor(v);
    if (std::fabs(whole) > kMostUnits) continue;
    // v - whole is exact and in [0, 1): its share of a unit rounds once.
    const double fraction_ns = (v - whole) * static_cast<double>(units.unit_ns);
    const Wide t = reference + static_cast<Wide>(static_cast<int64_t>(whole)) * units.unit_ns +
                   static_cast<Wide>(std::llround(fraction_ns));
    // The lowest int64 is the marker of a ray without a time.
    if (t <= kLowest || t > kHighest) continue;
    out[i] = static_cast<int64_t>(t);
  }
  return out;
}

}  // namespace vardle::backends::cfradial1

// The parsers a CfRadial1 read runs on file text before and beside
// libnetcdf, on untrusted bytes:
// - the classic netCDF header walk, over the bytes in memory and over the
//   same bytes as a file read through its moving window: neither may fail,
//   hang or read outside the file, and the two must agree;
// - the time variable's units and calendar, and the ray times they place in
//   UTC: the input up to its first NUL is the units text, up to a second NUL
//   the calendar text (absent when empty or without a second NUL), and the
//   bytes after it are f64 ray times. A refusal is one of the parser's texts; an accepted reference
//   lies within its day, and later ray times are never placed earlier.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backends/cfradial1/classic_header.hpp"
#include "backends/cfradial1/time_units.hpp"
#include "fuzz_support.hpp"

using namespace vardle;
namespace cf = backends::cfradial1;

namespace {

constexpr std::string_view kRefusals[] = {
    "time has no units attribute as text: {}",
    "time:units {} does not parse: {}",
    "time:calendar {} is not supported: {}",
    "time:units {} names a date before 1582-10-15, {}",
};

void time_units(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end_units = input.find('\0');
  const std::string_view units = input.substr(0, end_units);
  std::optional<std::string_view> calendar;
  std::string_view rest;
  if (end_units != std::string_view::npos) {
    const std::string_view after = input.substr(end_units + 1);
    const std::size_t end_calendar = after.find('\0');
    if (end_calendar != std::string_view::npos) {
      if (end_calendar > 0) calendar = after.substr(0, end_calendar);
      rest = after.substr(end_calendar + 1);
    }
  }
  const auto parsed = cf::parse_time_units(units, calendar);
  if (!parsed.ok()) {
    fuzz::require(parsed.error().kind() == ErrorKind::InvalidFormat &&
                      fuzz::matches_any(parsed.error().detail(), kRefusals),
                  "undocumented refusal of time units", parsed.error().message());
    return;
  }
  const cf::TimeUnits& u = parsed.value();
  fuzz::require(u.reference_ns >= 0 && u.reference_ns < int64_t{86400} * 1'000'000'000,
                "reference outside its day");
  fuzz::require(u.unit_ns == 1'000'000'000 || u.unit_ns == 60'000'000'000 ||
                    u.unit_ns == 3'600'000'000'000 || u.unit_ns == 86'400'000'000'000,
                "unit of another length");
  std::vector<double> values(std::min<std::size_t>(rest.size() / sizeof(double), 64));
  if (!values.empty()) std::memcpy(values.data(), rest.data(), values.size() * sizeof(double));
  const std::vector<int64_t> ns = cf::utc_nanoseconds(u, values);
  fuzz::require(ns.size() == values.size(), "one instant per value");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) fuzz::require(ns[i] == kNoUtcTime, "a time for a non-finite value");
    for (std::size_t j = 0; j < i; ++j)
      if (ns[i] != kNoUtcTime && ns[j] != kNoUtcTime && values[j] < values[i])
        fuzz::require(ns[j] <= ns[i], "a later ray time placed earlier");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file("vardle-fuzz-cfradial1-header");
  const cf::ClassicHeader in_memory = cf::check_classic_header(std::span<const uint8_t>(data, size));
  if (file.hold(data, size))
    fuzz::require(cf::check_classic_header(file.path) == in_memory,
                  "the header walk over a file and over its bytes differ");
  time_units(data, size);
  return 0;
}

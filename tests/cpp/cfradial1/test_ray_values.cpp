// Per-ray values of CfRadial1 volumes made by ncgen: the Nyquist velocity
// and unambiguous range variables, ray times in UTC through the time
// variable's units, and the coverage of a file that gives none.
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/cfradial1/backend.hpp"
#include "fixture.hpp"
#include "platform/datetime.hpp"

namespace cf = vardle::backends::cfradial1;
using vardle::ErrorKind;
using vardle::kNoUtcTime;
using vardle::UtcDateTime;
using namespace vardle::testing::cfradial;

namespace {

// Every test reads through this one const backend, by calling read, read_sweep or scan with the
// path of a file written for that case.
const cf::CfRadial1Backend kBackend;
// Nanoseconds per second. UTC ray times are compared as int64 nanoseconds since the Unix epoch.
constexpr int64_t kS = 1'000'000'000;
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Whole seconds times kS, plus the nanosecond field. For example, "2020-01-01T00:00:00.5Z" gives
// its Unix seconds times 1e9 plus 500000000. Text that does not parse records a nonfatal failure
// and yields 0, so the comparison that uses it fails too.
int64_t ns_of(const char* rfc3339) {
  const auto t = UtcDateTime::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->unix_seconds() * kS + t->nanosecond() : 0;
}

// Equal bit for bit, so that NaN equals NaN.
::testing::AssertionResult same_floats(const std::vector<float>& got, const std::vector<float>& want) {
  // A length mismatch fails before any element is compared. The loop stops at the first unequal
  // pair because its condition also tests same.
  bool same = got.size() == want.size();
  // Comparing bits keeps 0.0f and -0.0f apart. The isnan test then accepts NaNs whose payloads or
  // signs differ.
  for (std::size_t i = 0; same && i < got.size(); ++i)
    same = std::bit_cast<uint32_t>(got[i]) == std::bit_cast<uint32_t>(want[i]) ||
           (std::isnan(got[i]) && std::isnan(want[i]));
  if (same) return ::testing::AssertionSuccess();
  // The text is built only on failure. std::to_string prints six decimals, so two values that
  // differ beyond that print alike.
  auto text = [](const std::vector<float>& v) {
    std::string s;
    for (float f : v) s += std::to_string(f) + " ";
    return s;
  };
  return ::testing::AssertionFailure() << "got " << text(got) << "want " << text(want);
}

// Each TEST_P runs once per file kind named by the parameter. make passes that kind to make_file
// together with the fixture's scratch directory, and the path it returns is what the backend
// reads.
class RayValues : public ::testing::TestWithParam<const char*> {
 protected:
  // Calls that give no name all use volume.nc. Where a test needs a second file beside the first,
  // it passes another name.
  std::string make(const Cdl& cdl, const std::string& name = "volume.nc") {
    return make_file(dir_, cdl, GetParam(), name);
  }
  ScratchDir dir_;
};

// "classic" and "nc4" are the two kinds, so each case below is read from both formats.
INSTANTIATE_TEST_SUITE_P(Kinds, RayValues, ::testing::Values("classic", "nc4"));

// The two per-ray variables as the base volume's two sweeps see them (rays
// 0-2 and 3-5), with the CF rules of the moments.
TEST_P(RayValues, NyquistAndUnambiguousRange) {
  // sweep0 and sweep1 hold the expected values of rays 0-2 and 3-5. In "packed short", 2345
  // becomes 2345 × 0.01 + 1 ≈ 24.45, computed in double from the float scale factor and then
  // rounded to float. The raw value 0 becomes the offset 1, and -32768 matches the fill value and
  // becomes NaN. In "float with _FillValue", -9998 is not the fill value, so it stays as stored.
  struct Case {
    const char* what;
    const char* decl;  // "" for no variable; NAME stands for the variable's name
    const char* data;
    std::vector<float> sweep0, sweep1;
  } cases[] = {
      {"absent", "", "", {kNan, kNan, kNan}, {kNan, kNan, kNan}},
      {"float", "float NAME(time) ;", "8.25, 8.25, 8.25, 16.5, 16.5, 16.5", {8.25f, 8.25f, 8.25f},
       {16.5f, 16.5f, 16.5f}},
      {"float with _FillValue", "float NAME(time) ;\n  NAME:_FillValue = -9999.f ;",
       "-9999, 1.5, 2.5, 3.5, -9999, -9998", {kNan, 1.5f, 2.5f}, {3.5f, kNan, -9998}},
      {"double with missing_value", "double NAME(time) ;\n  NAME:missing_value = -1. ;",
       "-1, 10.125, 20, 30, 40, -1", {kNan, 10.125f, 20}, {30, 40, kNan}},
      {"packed short", "short NAME(time) ;\n  NAME:scale_factor = 0.01f ;\n  NAME:add_offset = 1.f ;"
                       "\n  NAME:_FillValue = -32768s ;",
       "2345, -32768, 0, 100, 200, 300",
       {static_cast<float>(2345 * static_cast<double>(0.01f) + 1), kNan, 1},
       {static_cast<float>(100 * static_cast<double>(0.01f) + 1),
        static_cast<float>(200 * static_cast<double>(0.01f) + 1),
        static_cast<float>(300 * static_cast<double>(0.01f) + 1)}},
      // Unlike an integer moment, an unpacked per-ray value marked missing
      // has none.
      {"int with _FillValue", "int NAME(time) ;\n  NAME:_FillValue = -9999 ;",
       "1, -9999, 3, 4, 5, 6", {1, kNan, 3}, {4, 5, 6}},
  };
  // Each case runs once for each of the two per-ray variables.
  for (const char* name : {"nyquist_velocity", "unambiguous_range"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      Cdl cdl = base_volume();
      std::string decl = c.decl;
      // Every "NAME" is replaced until find fails. The loop ends because neither variable name
      // contains "NAME".
      for (std::size_t at; (at = decl.find("NAME")) != std::string::npos;) decl.replace(at, 4, name);
      // An empty declaration leaves the variable out of the file, which the "absent" case expects
      // to read as NaN on every ray.
      if (!decl.empty()) cdl.var(name, decl, c.data);
      auto volume = kBackend.read(make(cdl));
      ASSERT_TRUE(volume.ok()) << volume.error().message();
      const auto& s = volume.value().sweeps;
      // mine0 and mine1 are the variable under test, and other0 is the per-ray variable that is
      // not declared, checked on sweep 0.
      const bool nyquist = std::string(name) == "nyquist_velocity";
      const auto& mine0 = nyquist ? s[0].coordinates.nyquist_velocity : s[0].coordinates.unambiguous_range;
      const auto& mine1 = nyquist ? s[1].coordinates.nyquist_velocity : s[1].coordinates.unambiguous_range;
      const auto& other0 = nyquist ? s[0].coordinates.unambiguous_range : s[0].coordinates.nyquist_velocity;
      EXPECT_TRUE(same_floats(mine0, c.sweep0));
      EXPECT_TRUE(same_floats(mine1, c.sweep1));
      // Declaring one per-ray variable must leave the other at NaN on every ray.
      EXPECT_TRUE(same_floats(other0, {kNan, kNan, kNan}));
      // A lone sweep read slices the same values.
      auto alone = kBackend.read_sweep(make(cdl, "again.nc"), 1);
      ASSERT_TRUE(alone.ok()) << alone.error().message();
      EXPECT_TRUE(same_floats(nyquist ? alone.value().coordinates.nyquist_velocity
                                      : alone.value().coordinates.unambiguous_range,
                              c.sweep1));
    }
  }
}

// The rays are the time variable's dimension, whatever its name.
TEST_P(RayValues, RayDimensionOfAnotherName) {
  // nyquist_velocity is declared along time first, so the rename below moves it to record along
  // with the time variable.
  Cdl cdl = base_volume();
  cdl.var("nyquist_velocity", "float nyquist_velocity(time) ;", "1, 2, 3, 4, 5, 6");
  // Only declarations whose first dimension is time are changed, because the pattern includes the
  // opening parenthesis. Its 5 characters are replaced with "(record".
  for (auto& [name, v] : cdl.vars)
    for (std::size_t at; (at = v.decl.find("(time")) != std::string::npos;) v.decl.replace(at, 5, "(record");
  // Six rays now run along record, and no dimension named time is left.
  cdl.dims.erase("time");
  cdl.dims["record"] = "6";
  auto volume = kBackend.read(make(cdl));
  ASSERT_TRUE(volume.ok()) << volume.error().message();
  // Rays 3-5 form sweep 1 and hold 4, 5, 6.
  EXPECT_TRUE(same_floats(volume.value().sweeps[1].coordinates.nyquist_velocity, {4, 5, 6}));
  // A per-ray variable along another dimension is named against it.
  cdl.dims["time"] = "6";
  cdl.var("nyquist_velocity", "float nyquist_velocity(time) ;", "1, 2, 3, 4, 5, 6");
  EXPECT_EQ(kBackend.read(make(cdl, "other.nc")).error().message(),
            "Invalid file format: variable nyquist_velocity has dimensions (time), expected the "
            "dimension (record): one value per ray");
}

// A per-ray variable that is not one number per ray fails the read and the
// sweep read with a text naming it; the scan reads no per-ray values.
TEST_P(RayValues, BadPerRayVariables) {
  // nc4_only marks the string-typed case. The classic netCDF format has no string type, so that
  // case runs only for nc4.
  struct Case {
    const char* var;
    const char* decl;
    const char* data;
    const char* message;
    bool nc4_only = false;
  } cases[] = {
      {"nyquist_velocity", "float nyquist_velocity(sweep) ;", "8, 16",
       "Invalid file format: variable nyquist_velocity has dimensions (sweep), expected the "
       "dimension (time): one value per ray"},
      {"nyquist_velocity", "float nyquist_velocity ;", "8",
       "Invalid file format: variable nyquist_velocity has no dimensions, expected the dimension "
       "(time): one value per ray"},
      {"unambiguous_range", "float unambiguous_range(time, range) ;",
       "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18",
       "Invalid file format: variable unambiguous_range has dimensions (time, range), expected "
       "the dimension (time): one value per ray"},
      {"nyquist_velocity", "char nyquist_velocity(time) ;", "\"abcdef\"",
       "Invalid file format: variable nyquist_velocity is of type char, expected numbers"},
      {"unambiguous_range", "string unambiguous_range(time) ;",
       "\"a\", \"b\", \"c\", \"d\", \"e\", \"f\"",
       "Invalid file format: variable unambiguous_range is of type string, expected numbers", true},
      {"nyquist_velocity", "double nyquist_velocity(time) ;", "1, 2, 3, 1.e300, 5, 6",
       "Invalid file format: variable nyquist_velocity holds 1e+300, beyond the float32 range"},
  };
  // The open descriptor count is compared after the loop, so every failing read, sweep read and
  // scan must leave no file open.
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decl);
    // The string case is skipped for the classic kind.
    if (c.nc4_only && std::string(GetParam()) != "nc4") continue;
    const std::string path = make(base_volume().var(c.var, c.decl, c.data));
    auto read = kBackend.read(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidFormat);
    EXPECT_EQ(read.error().message(), c.message);
    auto sweep = kBackend.read_sweep(path, 0);
    ASSERT_FALSE(sweep.ok());
    EXPECT_EQ(sweep.error().message(), c.message);
    // The scan succeeds on the same file that read and read_sweep reject.
    EXPECT_TRUE(kBackend.scan(path).ok());
  }
  EXPECT_EQ(open_fd_count(), fds);
}

// The base volume's time variable (0, 0.5, ... 2.5 over six rays) under
// each form of units the reader accepts, and under those it does not.
TEST_P(RayValues, RayTimesInUtc) {
  // step_ns is the gap between consecutive rays, whose stored times go up by 0.5 units. In minutes
  // that is 30 s, in hours 1800 s, and in days 43200 s. For "+05:30", 06:30 local minus 5:30 gives
  // 01:00Z. The refused cases have no first time, a step of 0 and a non-empty error text.
  struct Case {
    const char* what;
    const char* attrs;                    // the time variable's attributes
    std::optional<const char*> first;     // ray 0 in UTC; nullopt: no UTC times
    int64_t step_ns = kS / 2;             // between rays
    const char* error = "";               // time_utc_error
  } cases[] = {
      {"T and Z", "time:units = \"seconds since 2011-05-20T10:54:08Z\" ;", "2011-05-20T10:54:08Z"},
      {"blank and ARM's 0:00", "time:units = \"seconds since 2021-09-22 15:00:06 0:00\" ;\n"
                               "  time:calendar = \"gregorian\" ;",
       "2021-09-22T15:00:06Z"},
      {"date alone", "time:units = \"seconds since 2020-03-12\" ;", "2020-03-12T00:00:00Z"},
      {"no zone, fraction", "time:units = \"seconds since 2020-03-12 06:30:00.25\" ;",
       "2020-03-12T06:30:00.25Z"},
      {"UTC", "time:units = \"seconds since 2020-03-12T06:30:00 UTC\" ;", "2020-03-12T06:30:00Z"},
      {"+00:00", "time:units = \"seconds since 2020-03-12T06:30:00+00:00\" ;",
       "2020-03-12T06:30:00Z"},
      {"+05:30", "time:units = \"seconds since 2020-03-12T06:30:00+05:30\" ;",
       "2020-03-12T01:00:00Z"},
      {"minutes", "time:units = \"minutes since 2020-03-12T00:00:00Z\" ;", "2020-03-12T00:00:00Z",
       30 * kS},
      {"hours", "time:units = \"hours since 2020-03-12T00:00:00Z\" ;", "2020-03-12T00:00:00Z",
       1800 * kS},
      {"days", "time:units = \"days since 2020-03-12\" ;\n  time:calendar = \"proleptic_gregorian\" ;",
       "2020-03-12T00:00:00Z", 43200 * kS},
      {"standard calendar", "time:units = \"seconds since 2020-03-12\" ;\n"
                            "  time:calendar = \"standard\" ;",
       "2020-03-12T00:00:00Z"},
      {"no units", "time:long_name = \"time\" ;", std::nullopt, 0,
       "time has no units attribute as text: expected \"<unit> since <date>[ <time>][ <zone>]\" with a "
       "unit of seconds, minutes, hours or days, as in \"seconds since 2011-05-20T10:54:08Z\""},
      {"units that do not parse", "time:units = \"seconds\" ;", std::nullopt, 0,
       "time:units \"seconds\" does not parse: expected \"<unit> since <date>[ <time>][ <zone>]\" "
       "with a unit of seconds, minutes, hours or days, as in \"seconds since "
       "2011-05-20T10:54:08Z\""},
      {"numeric units", "time:units = 1. ;", std::nullopt, 0,
       "time has no units attribute as text: expected \"<unit> since <date>[ <time>][ <zone>]\" with a "
       "unit of seconds, minutes, hours or days, as in \"seconds since 2011-05-20T10:54:08Z\""},
      {"refused calendar", "time:units = \"seconds since 2020-03-12\" ;\n"
                           "  time:calendar = \"noleap\" ;",
       std::nullopt, 0,
       "time:calendar \"noleap\" is not supported: only times of the standard, gregorian and "
       "proleptic_gregorian calendars are placed in UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cdl cdl = base_volume();
    // The time variable is declared again with each case's attributes and the six stored values 0
    // to 2.5.
    cdl.var("time", std::string("double time(time) ;\n  ") + c.attrs, "0, 0.5, 1, 1.5, 2, 2.5");
    auto volume = kBackend.read(make(cdl));
    // Units that do not place the times fail nothing.
    ASSERT_TRUE(volume.ok()) << volume.error().message();
    for (std::size_t k = 0; k < 2; ++k) {
      const auto& co = volume.value().sweeps[k].coordinates;
      // time keeps the stored numbers. Ray r of sweep k holds 0.5 × (3k + r), so sweep 1 holds
      // 1.5, 2 and 2.5.
      EXPECT_EQ(co.time, (std::vector<double>{0.0 + 1.5 * k, 0.5 + 1.5 * k, 1.0 + 1.5 * k}));
      // Each sweep carries the same time_utc_error text, which is empty when the units parse.
      EXPECT_EQ(co.time_utc_error, c.error);
      // Rays without a UTC placement hold kNoUtcTime.
      std::vector<int64_t> want(3, kNoUtcTime);
      // Ray 3k + r lies (3k + r) steps after ray 0. In "minutes", sweep 1 ray 0 is 3 × 30 s = 90 s
      // after midnight, which is 00:01:30Z.
      if (c.first)
        for (std::size_t r = 0; r < 3; ++r)
          want[r] = ns_of(*c.first) + static_cast<int64_t>(3 * k + r) * c.step_ns;
      EXPECT_EQ(co.time_utc, want) << k;
    }
  }
}

// Rays without a time: NaN, or the time variable's fill or missing value;
// packed integer times are unpacked.
TEST_P(RayValues, RaysWithoutTimesAndPackedTimes) {
  // seconds lists all six rays in order. Each is an offset from 2020-01-01T00:00:00Z, or nullopt
  // where the ray should hold kNoUtcTime.
  struct Case {
    const char* what;
    const char* decl;
    const char* data;
    std::vector<std::optional<double>> seconds;  // after 2020-01-01T00:00:00Z; nullopt: NaT
  } cases[] = {
      {"NaN", "double time(time) ;", "0, NaN, 1, 1.5, 2, NaN", {0, {}, 1, 1.5, 2, {}}},
      {"_FillValue", "double time(time) ;\n  time:_FillValue = -9999. ;",
       "0, -9999, 1, 1.5, 2, 2.5", {0, {}, 1, 1.5, 2, 2.5}},
      {"float with missing_value", "float time(time) ;\n  time:missing_value = -1.f ;",
       "-1, 0.25, 1, 1.5, 2, 2.5", {{}, 0.25, 1, 1.5, 2, 2.5}},
      {"packed int", "int time(time) ;\n  time:scale_factor = 0.001 ;\n  time:_FillValue = -1 ;",
       "0, 500, -1, 1500, 2000, 2500", {0, 0.5, {}, 1.5, 2, 2.5}},
  };
  // The packed int case divides its codes by 1000, so 500 becomes 0.5 s. The fill value -1 is
  // matched on the stored code, before unpacking, and gives no time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cdl cdl = base_volume();
    cdl.var("time", std::string(c.decl) + "\n  time:units = \"seconds since 2020-01-01\" ;", c.data);
    auto volume = kBackend.read(make(cdl));
    ASSERT_TRUE(volume.ok()) << volume.error().message();
    std::vector<int64_t> got, want;
    // The sweeps' UTC times are joined in order, giving one value per ray of the file.
    for (const auto& s : volume.value().sweeps)
      got.insert(got.end(), s.coordinates.time_utc.begin(), s.coordinates.time_utc.end());
    for (const auto& v : c.seconds)
      want.push_back(v ? ns_of("2020-01-01T00:00:00Z") + std::llround(*v * 1e9) : kNoUtcTime);
    EXPECT_EQ(got, want);
    // Rays without a time leave the error text empty.
    EXPECT_EQ(volume.value().sweeps[0].coordinates.time_utc_error, "");
  }
  // `time` itself stays as stored: the packed codes.
  Cdl cdl = base_volume();
  // Packed codes with no fill value. The UTC times are unpacked, but time itself must not be.
  cdl.var("time", "int time(time) ;\n  time:scale_factor = 0.001 ;\n  time:units = \"seconds since 2020-01-01\" ;",
          "0, 500, 1000, 1500, 2000, 2500");
  auto volume = kBackend.read(make(cdl, "packed.nc"));
  ASSERT_TRUE(volume.ok()) << volume.error().message();
  // Sweep 1 keeps codes 1500, 2000 and 2500, not the unpacked 1.5, 2 and 2.5.
  EXPECT_EQ(volume.value().sweeps[1].coordinates.time, (std::vector<double>{1500, 2000, 2500}));
}

// Without time_coverage_start and time_coverage_end (as attributes or as
// variables) the coverage is the earliest and latest ray time; without a ray
// time in UTC the file fails as before.
TEST_P(RayValues, CoverageFromRayTimes) {
  // start and end are RFC 3339 texts that both the scan and the read must report. When they are
  // nullopt, both must fail.
  struct Case {
    const char* what;
    const char* time_decl;
    const char* time_data;
    std::optional<const char*> start, end;  // nullopt: the scan fails
  } cases[] = {
      {"in ray order", "double time(time) ;\n  time:units = \"seconds since 2020-01-01T00:00:00Z\" ;",
       "0.5, 1, 1.5, 2, 2.5, 3.75", "2020-01-01T00:00:00.5Z", "2020-01-01T00:00:03.75Z"},
      {"earliest and latest, not first and last",
       "double time(time) ;\n  time:units = \"minutes since 2020-01-01 0:00 0:00\" ;",
       "8, -1, 14, 1, 7, 3", "2019-12-31T23:59:00Z", "2020-01-01T00:14:00Z"},
      {"rays without a time left out",
       "double time(time) ;\n  time:units = \"seconds since 2020-01-01\" ;\n  time:_FillValue = -9999. ;",
       "-9999, NaN, 5, 4, NaN, -9999", "2020-01-01T00:00:04Z", "2020-01-01T00:00:05Z"},
      {"no ray with a time",
       "double time(time) ;\n  time:units = \"seconds since 2020-01-01\" ;",
       "NaN, NaN, NaN, NaN, NaN, NaN", std::nullopt, std::nullopt},
      {"units that do not parse", "double time(time) ;\n  time:units = \"seconds\" ;",
       "0, 1, 2, 3, 4, 5", std::nullopt, std::nullopt},
      {"refused calendar",
       "double time(time) ;\n  time:units = \"days since 2020-01-01\" ;\n  time:calendar = \"360_day\" ;",
       "0, 1, 2, 3, 4, 5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cdl cdl = base_volume();
    // With both coverage globals gone, only the ray times can supply the coverage.
    cdl.drop_global("time_coverage_start").drop_global("time_coverage_end");
    cdl.var("time", c.time_decl, c.time_data);
    const std::string path = make(cdl);
    auto scanned = kBackend.scan(path);
    auto read = kBackend.read(path);
    if (!c.start) {
      // Both calls must fail, because each error is read below.
      ASSERT_FALSE(scanned.ok() || read.ok());
      for (const auto* r : {&scanned.error(), &read.error()}) {
        // Having no placeable ray time fails the same way as a missing coverage attribute: the
        // kind is MissingAttribute and the text names time_coverage_start.
        EXPECT_EQ(r->kind(), ErrorKind::MissingAttribute);
        EXPECT_EQ(r->message(), "Missing required attribute: time_coverage_start");
      }
      continue;
    }
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    ASSERT_TRUE(read.ok()) << read.error().message();
    // The scan metadata and the read metadata must agree on both ends.
    for (const auto& m : {scanned.value(), read.value().metadata}) {
      EXPECT_EQ(m.time_coverage_start, *UtcDateTime::parse_rfc3339(*c.start));
      EXPECT_EQ(m.time_coverage_end, *UtcDateTime::parse_rfc3339(*c.end));
    }
  }
  // A file without a time variable has no ray time either.
  Cdl cdl = base_volume();
  // The time variable itself is dropped.
  cdl.drop_global("time_coverage_start").drop_global("time_coverage_end").drop("time");
  EXPECT_EQ(kBackend.scan(make(cdl, "no_time.nc")).error().message(),
            "Missing required attribute: time_coverage_start");
  // The coverage prints whole seconds, the fraction cut as the coverage
  // attributes of CfRadial writers cut it.
  cdl = base_volume();
  cdl.drop_global("time_coverage_start").drop_global("time_coverage_end");
  // The earliest ray is -0.25 s and the latest is 59.999 s.
  cdl.var("time", "double time(time) ;\n  time:units = \"seconds since 2020-01-01T00:00:00Z\" ;",
          "-0.25, 1, 1.5, 2, 2.5, 59.999");
  auto scanned = kBackend.scan(make(cdl, "fraction.nc"));
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  // -0.25 s is 23:59:59.75 on the previous day and prints as 23:59:59Z. The cut goes to the
  // earlier whole second, even below the reference.
  EXPECT_EQ(scanned.value().time_coverage_start.format(), "2019-12-31T23:59:59Z");
  // 59.999 s prints as 00:00:59Z, not 00:01:00Z.
  EXPECT_EQ(scanned.value().time_coverage_end.format(), "2020-01-01T00:00:59Z");
}

}  // namespace

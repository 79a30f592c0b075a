// CfRadial1 mapping through the backend, on volumes made by ncgen in both
// netCDF classic and netCDF-4 form.
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "backends/cfradial1/backend.hpp"
#include "backends/cfradial1/mapping.hpp"
#include "fixture.hpp"
#include "platform/numfmt.hpp"

namespace cf = vardle::backends::cfradial1;
using vardle::ErrorKind;
using vardle::PlatformType;
using vardle::SweepMode;
using vardle::UtcDateTime;
using vardle::fmt_shortest;
using namespace vardle::testing::cfradial;

namespace {

// Every test calls scan, read and read_sweep on this one const object, giving it the path each
// time, so no test depends on another's call order.
const cf::CfRadial1Backend kBackend;

// Dereferences the parse result without a check, so each text passed here must be valid RFC 3339;
// it only builds the expected side of comparisons.
UtcDateTime utc(const char* text) { return *UtcDateTime::parse_rfc3339(text); }

// Copies the cells in storage order, rows first: for a 3×3 moment, {30, 31, 32, 40, …} means ray
// 0's three gates, then ray 1's.
std::vector<float> row_values(const vardle::Array2D<float>& a) { return {a.values().begin(), a.values().end()}; }

// Every test runs on a classic and on a netCDF-4 file.
class Mapping : public ::testing::TestWithParam<const char*> {
 protected:
  // Writes the CDL as a file of the kind this test instance runs on, so one test body checks both
  // the classic and the netCDF-4 layout. A test that needs two files at once passes a second name.
  std::string make(const Cdl& cdl, const std::string& name = "volume.nc") {
    return make_file(dir_, cdl, GetParam(), name);
  }
  // True only for the "nc4" parameter; lets a test skip features that classic files cannot hold.
  bool nc4() const { return std::string(GetParam()) == "nc4"; }
  // A fresh scratch directory for each test instance, holding every file that make writes.
  ScratchDir dir_;
};

// Each TEST_P below runs twice, once per kind, with GetParam returning "classic" or "nc4".
INSTANTIATE_TEST_SUITE_P(Kinds, Mapping, ::testing::Values("classic", "nc4"));

TEST_P(Mapping, BaseVolume) {
  const std::string path = make(base_volume());
  // The scan yields volume metadata only; sweep data comes from read or read_sweep further down.
  auto scanned = kBackend.scan(path);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  const auto& m = scanned.value();
  EXPECT_EQ(m.instrument_name, "TESTRAD");
  EXPECT_EQ(m.institution, "Test Institute");
  EXPECT_EQ(m.latitude, 35.25);
  EXPECT_EQ(m.longitude, -97.5);
  EXPECT_EQ(m.altitude, 370);
  EXPECT_EQ(m.time_coverage_start, utc("2020-01-01T00:00:00Z"));
  EXPECT_EQ(m.time_coverage_end, utc("2020-01-01T00:00:03Z"));
  EXPECT_EQ(m.sweep_group_names, (std::vector<std::string>{"sweep_0", "sweep_1"}));
  EXPECT_EQ(m.sweep_fixed_angles, (std::vector<double>{0.5, 45}));
  EXPECT_EQ(m.volume_number, 0u);
  // The base volume declares none of the optional fields, so each must stay empty rather than take
  // a default.
  EXPECT_FALSE(m.platform_type);
  EXPECT_FALSE(m.altitude_agl);
  EXPECT_FALSE(m.frequency);
  EXPECT_TRUE(m.incomplete_sweeps.empty());
  EXPECT_TRUE(m.attributes.empty());

  auto read = kBackend.read(path);
  ASSERT_TRUE(read.ok()) << read.error().message();
  const auto& v = read.value();
  EXPECT_EQ(v.metadata.sweep_group_names, m.sweep_group_names);
  ASSERT_EQ(v.sweeps.size(), 2u);
  const auto& s0 = v.sweeps[0];
  const auto& s1 = v.sweeps[1];
  // Sweep numbers follow the position of each sweep in the volume, 0 and 1 for the two sweeps
  // here.
  EXPECT_EQ(s0.sweep_number, 0u);
  EXPECT_EQ(s1.sweep_number, 1u);
  EXPECT_EQ(s1.fixed_angle, 45);
  EXPECT_EQ(s0.sweep_mode, SweepMode::AzimuthSurveillance);
  // Stored as characters, one row per sweep: still an RHI.
  EXPECT_EQ(s1.sweep_mode, SweepMode::ElevationSurveillance);
  EXPECT_TRUE(s0.is_complete);
  EXPECT_FALSE(s0.prt_mode);
  EXPECT_FALSE(s0.follow_mode);
  // The six rays are spaced 0.5 s apart: sweep 0 holds rays 0–2, sweep 1 rays 3–5.
  EXPECT_EQ(s0.coordinates.time, (std::vector<double>{0, 0.5, 1}));
  EXPECT_EQ(s1.coordinates.time, (std::vector<double>{1.5, 2, 2.5}));
  EXPECT_EQ(s1.coordinates.azimuth, (std::vector<float>{45, 45, 45}));
  EXPECT_EQ(s1.coordinates.elevation, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(s1.coordinates.range, (std::vector<float>{100, 200, 300}));
  ASSERT_EQ(s0.moment_map.size(), 1u);
  ASSERT_EQ(s1.moment_map.size(), 1u);
  const auto& dbz = s1.moment_map.at("DBZ");
  EXPECT_EQ(dbz.name, "DBZ");
  EXPECT_EQ(dbz.units, "dBZ");
  EXPECT_EQ(dbz.standard_name, "equivalent_reflectivity_factor");
  EXPECT_EQ(dbz.long_name, "Reflectivity");
  EXPECT_EQ(dbz.cf_fill_value, -9999.f);
  EXPECT_FALSE(dbz.cf_scale_factor);
  EXPECT_FALSE(dbz.cf_add_offset);
  EXPECT_FALSE(dbz.declared_scale);
  EXPECT_FALSE(dbz.raw_codes);
  EXPECT_EQ(dbz.data.rows(), 3u);
  EXPECT_EQ(dbz.data.cols(), 3u);
  // Sweep 1's rows are rays 3–5, each over the three gates at 100, 200 and 300 m.
  EXPECT_EQ(row_values(dbz.data), (std::vector<float>{30, 31, 32, 40, 41, 42, 50, 51, 52}));

  // Reading sweep 1 alone must give the same times and cells as sweep 1 of the whole-volume read.
  auto one = kBackend.read_sweep(path, 1);
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one.value().coordinates.time, s1.coordinates.time);
  EXPECT_EQ(row_values(one.value().moment_map.at("DBZ").data), row_values(dbz.data));
}

TEST_P(Mapping, SitePositionShapes) {
  struct Case {
    const char* what;
    const char* var;
    const char* decl;
    const char* data;
    // Each case swaps in one variable declaration; the expected latitude shows whether the scan
    // succeeds.
    std::optional<double> latitude;  // nullopt: the scan fails
    std::optional<double> altitude_agl;
  } cases[] = {
      {"per-ray latitude gives its first value", "latitude", "double latitude(time) ;",
       "1, 2, 3, 4, 5, 6", 1, std::nullopt},
      {"latitude over two dimensions is refused", "latitude", "double latitude(time, range) ;",
       "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18", std::nullopt,
       std::nullopt},
      {"scalar altitude_agl", "altitude_agl", "float altitude_agl ;", "12.5", 35.25, 12.5},
      {"per-ray altitude_agl", "altitude_agl", "double altitude_agl(time) ;", "3, 4, 5, 6, 7, 8",
       35.25, 3},
      {"altitude_agl over two dimensions is left out", "altitude_agl",
       "double altitude_agl(time, range) ;",
       "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18", 35.25, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the named variable changes, so a failure points at that shape alone.
    const std::string path = make(base_volume().var(c.var, c.decl, c.data));
    auto r = kBackend.scan(path);
    // Latitude over two dimensions makes the scan fail with the library's index message.
    // altitude_agl of that shape is dropped instead, and the scan goes on with the scalar latitude
    // 35.25.
    if (!c.latitude) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "NetCDF error: indices does not match in length with the variable");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // For latitude(time) = 1…6 the first ray's value, 1, is taken; altitude_agl(time) = 3…8
    // likewise gives 3.
    EXPECT_EQ(r.value().latitude, *c.latitude);
    EXPECT_EQ(r.value().altitude_agl, c.altitude_agl);
  }
}

TEST_P(Mapping, VolumeNumberAndFrequency) {
  Cdl cdl = base_volume();
  cdl.dims["frequency"] = "1";
  // Stored as a signed int; the scan keeps its bits as unsigned, so -1 comes out as 0xFFFFFFFF.
  cdl.var("volume_number", "int volume_number ;", "-1");
  cdl.var("frequency", "float frequency(frequency) ;", "9.4e9");
  auto r = kBackend.scan(make(cdl));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().volume_number, 0xFFFFFFFFu);  // same bits
  // The value is the f32 nearest 9.4e9, widened to double, so the test compares it with that cast
  // and not with 9.4e9 itself.
  EXPECT_EQ(r.value().frequency, static_cast<double>(9.4e9f));
}

TEST_P(Mapping, TimeCoverageSources) {
  struct Case {
    const char* what;
    // Quoted CDL text, or an unquoted number as in the last case.
    std::optional<std::string> attribute;  // CDL value of the global attribute
    std::optional<std::string> variable;   // text of a char variable of the same name
    std::optional<const char*> expected;   // nullopt: MissingAttribute
  } cases[] = {
      {"attribute", "\"2011-05-20T10:54:16Z\"", std::nullopt, "2011-05-20T10:54:16Z"},
      {"attribute with an offset", "\"2011-05-20T10:54:16+02:00\"", std::nullopt,
       "2011-05-20T08:54:16Z"},
      {"char variable when there is no attribute", std::nullopt, "2021-09-22T15:00:06Z",
       "2021-09-22T15:00:06Z"},
      {"char variable padded with blanks", std::nullopt, "2021-09-22T15:00:06Z   ",
       "2021-09-22T15:00:06Z"},
      {"the attribute wins over the variable", "\"2011-05-20T10:54:16Z\"", "2021-09-22T15:00:06Z",
       "2011-05-20T10:54:16Z"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"unparsable attribute", "\"yesterday\"", "2021-09-22T15:00:06Z", std::nullopt},
      {"unparsable variable", std::nullopt, "2021-09-22", std::nullopt},
      {"numeric attribute is no text", "1.5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cdl cdl = base_volume();
    // The dimension the char variable case needs; it is added in every case, since an unused
    // dimension changes nothing.
    cdl.dims["string_length_32"] = "32";
    // The base volume has the attribute; it is removed first so each case decides alone whether an
    // attribute exists.
    cdl.drop_global("time_coverage_start");
    if (c.attribute) cdl.global("time_coverage_start", *c.attribute);
    if (c.variable)
      cdl.var("time_coverage_start", "char time_coverage_start(string_length_32) ;",
              "\"" + *c.variable + "\"");
    // The order shown by the cases: a parsable attribute is used, with an offset such as +02:00
    // turned into UTC (10:54:16 becomes 08:54:16). With no attribute, a char variable is read with
    // trailing blanks dropped. An attribute that fails to parse fails the scan even when a valid
    // variable exists.
    auto r = kBackend.scan(make(cdl));
    if (!c.expected) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::MissingAttribute);
      EXPECT_EQ(r.error().message(), "Missing required attribute: time_coverage_start");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().time_coverage_start, utc(*c.expected));
  }
}

TEST_P(Mapping, TimeCoverageEndRequired) {
  // Unlike the start, the end has no other source checked here: dropping the attribute alone fails
  // the scan.
  auto r = kBackend.scan(make(base_volume().drop_global("time_coverage_end")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Missing required attribute: time_coverage_end");
}

TEST_P(Mapping, PlatformTypeSources) {
  struct Case {
    const char* what;
    std::optional<std::string> attribute;
    std::optional<std::string> variable;
    std::optional<PlatformType> expected;
  } cases[] = {
      {"attribute Ship", "\"Ship\"", std::nullopt, PlatformType::Ship},
      {"attribute aircraft_belly is unknown", "\"aircraft_belly\"", std::nullopt, std::nullopt},
      {"char variable", std::nullopt, "fixed ", PlatformType::Fixed},
      {"char variable satellite", std::nullopt, "SATELLITE", PlatformType::Satellite},
      {"absent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cdl cdl = base_volume();
    cdl.dims["string_length_22"] = "22";
    // Matching ignores case, and trailing blanks in the char variable are dropped ("fixed " gives
    // Fixed). Unknown text leaves the platform type empty instead of failing the scan.
    if (c.attribute) cdl.global("platform_type", *c.attribute);
    if (c.variable)
      cdl.var("platform_type", "char platform_type(string_length_22) ;", "\"" + *c.variable + "\"");
    auto r = kBackend.scan(make(cdl));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().platform_type, c.expected);
  }
}

TEST_P(Mapping, MissingNamesDefaultOrFail) {
  // Both names are optional: a missing one becomes "unknown" and the scan succeeds.
  auto r = kBackend.scan(make(base_volume().drop_global("instrument_name").drop_global("institution")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().instrument_name, "unknown");
  EXPECT_EQ(r.value().institution, "unknown");
}

// A missing required variable fails with its name, the scan for the volume
// variables and the read for the per-sweep and per-ray ones, and never leaves
// the file open.
TEST_P(Mapping, MissingRequiredVariables) {
  struct Case {
    const char* var;
    // True for the variables the scan itself needs: the site position, sweep_number and
    // fixed_angle.
    bool scan_fails;
  } cases[] = {
      {"latitude", true},           {"longitude", true},          {"altitude", true},
      {"sweep_number", true},       {"fixed_angle", true},        {"sweep_start_ray_index", false},
      {"sweep_end_ray_index", false}, {"sweep_mode", false},      {"time", false},
      {"range", false},             {"azimuth", false},           {"elevation", false},
  };
  // Taken once before the loop and compared after each case, so a file handle left open on any
  // failure path shows up in the case that leaked it.
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    // Each case writes its own file, named after the dropped variable.
    const std::string path = make(base_volume().drop(c.var), std::string(c.var) + ".nc");
    const std::string expected = std::string("Missing required variable: ") + c.var;
    auto scanned = kBackend.scan(path);
    EXPECT_EQ(scanned.ok(), !c.scan_fails);
    if (!scanned.ok()) {
      EXPECT_EQ(scanned.error().message(), expected);
    }
    // The whole-volume read needs every listed variable and must report the missing one as a
    // MissingVariable error with its name.
    auto read = kBackend.read(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::MissingVariable);
    EXPECT_EQ(read.error().message(), expected);
    // read_sweep is checked only where the scan succeeded, that is for the per-sweep and per-ray
    // variables.
    if (!c.scan_fails) {
      auto sweep = kBackend.read_sweep(path, 0);
      ASSERT_FALSE(sweep.ok());
      EXPECT_EQ(sweep.error().message(), expected);
    }
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST_P(Mapping, RayIndexRanges) {
  struct Case {
    const char* what;
    const char* starts;
    const char* ends;
    // The base volume has six rays; sweep 0 keeps its indices 0 and 2 in every case.
    std::vector<double> times_of_sweep_1;  // empty: the sweep is refused
  } cases[] = {
      {"in range", "0, 3", "2, 5", {1.5, 2, 2.5}},
      {"end past the last ray is clipped", "0, 3", "2, 99", {1.5, 2, 2.5}},
      {"one ray", "0, 5", "2, 5", {2.5}},
      {"negative start", "0, -1", "2, 5", {}},
      {"negative end", "0, 3", "2, -9999", {}},
      {"inverted", "0, 5", "2, 3", {}},
      {"empty (start one past end)", "0, 4", "2, 3", {}},
      {"start past the last ray", "0, 6", "2, 7", {}},
  };
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cdl cdl = base_volume();
    // Only sweep 1's start and end change. An end past ray 5 is cut to ray 5, so "2, 99" still
    // yields rays 3–5; start 5 and end 5 give the single ray at 2.5 s.
    cdl.data("sweep_start_ray_index", c.starts).data("sweep_end_ray_index", c.ends);
    const std::string path = make(cdl);
    auto sweep = kBackend.read_sweep(path, 1);
    auto volume = kBackend.read(path);
    if (c.times_of_sweep_1.empty()) {
      ASSERT_FALSE(sweep.ok());
      EXPECT_EQ(sweep.error().kind(), ErrorKind::InvalidFormat);
      // rfind with position 0 is a starts-with test on the detail text, whose tail carries the
      // indices.
      EXPECT_EQ(sweep.error().detail().rfind("sweep 1 has no rays: sweep_start_ray_index ", 0), 0u)
          << sweep.error().detail();
      // The whole read fails: no partial volume.
      ASSERT_FALSE(volume.ok());
      EXPECT_EQ(volume.error().message(), sweep.error().message());
      // Sweep 0's own indices are valid, so reading it alone still works while the volume read
      // fails.
      EXPECT_TRUE(kBackend.read_sweep(path, 0).ok());
    } else {
      ASSERT_TRUE(sweep.ok()) << sweep.error().message();
      const auto& s = sweep.value();
      EXPECT_EQ(s.coordinates.time, c.times_of_sweep_1);
      EXPECT_EQ(s.coordinates.azimuth.size(), c.times_of_sweep_1.size());
      EXPECT_EQ(s.moment_map.at("DBZ").data.rows(), c.times_of_sweep_1.size());
      ASSERT_TRUE(volume.ok());
    }
    EXPECT_EQ(open_fd_count(), fds);
  }
  // The text names the sweep and both indices.
  Cdl cdl = base_volume();
  cdl.data("sweep_start_ray_index", "0, 5").data("sweep_end_ray_index", "2, 3");
  // Start 5 and end 3 leave no rays; the text reports both indices and the six rays the file
  // holds.
  EXPECT_EQ(kBackend.read_sweep(make(cdl), 1).error().message(),
            "Invalid file format: sweep 1 has no rays: sweep_start_ray_index 5, "
            "sweep_end_ray_index 3, 6 rays in the file");
}

TEST_P(Mapping, ShortCoordinateClipsTheSweep) {
  // Fewer azimuths than times: the sweep ends at the last ray that has all
  // three coordinates.
  Cdl cdl = base_volume();
  // A second time-like dimension of five entries, so azimuth exists only for rays 0–4.
  cdl.dims["short_time"] = "5";
  cdl.var("azimuth", "float azimuth(short_time) ;", "10, 20, 30, 45, 45");
  auto s = kBackend.read_sweep(make(cdl), 1);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Sweep 1 spans rays 3–5; ray 5 has no azimuth, so only rays 3 and 4 remain, at 1.5 and 2 s.
  EXPECT_EQ(s.value().coordinates.time, (std::vector<double>{1.5, 2}));
  EXPECT_EQ(s.value().coordinates.azimuth, (std::vector<float>{45, 45}));
}

TEST_P(Mapping, SweepIndexOutOfRange) {
  const std::string path = make(base_volume());
  // Only two sweeps exist, so index 2 is out of range.
  auto r = kBackend.read_sweep(path, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidSweepIndex);
  EXPECT_EQ(r.error().message(), "Invalid sweep index: 2");
  // A per-sweep variable shorter than the ray-index lists.
  Cdl cdl = base_volume();
  cdl.dims["one"] = "1";
  // fixed_angle holds one entry while the ray-index lists hold two; read_sweep then accepts only
  // index 0.
  cdl.var("fixed_angle", "float fixed_angle(one) ;", "0.5");
  const std::string short_path = make(cdl, "short.nc");
  EXPECT_TRUE(kBackend.read_sweep(short_path, 0).ok());
  EXPECT_EQ(kBackend.read_sweep(short_path, 1).error().message(), "Invalid sweep index: 1");
  // The scan keeps every fixed angle as read, whatever their count.
  EXPECT_EQ(kBackend.scan(short_path).value().sweep_fixed_angles, std::vector<double>{0.5});
}

TEST_P(Mapping, WhichVariablesAreMoments) {
  Cdl cdl = base_volume();
  cdl.dims["wide"] = "5";
  // WIDE has more gates than range (5 against 3), NARROW has fewer (2).
  cdl.dims["narrow"] = "2";
  cdl.var("WIDE", "float WIDE(time, wide) ;",
          "0,1,2,3,4, 10,11,12,13,14, 20,21,22,23,24, 30,31,32,33,34, 40,41,42,43,44, "
          "50,51,52,53,54");
  cdl.var("NARROW", "float NARROW(time, narrow) ;", "0,1, 2,3, 4,5, 6,7, 8,9, 10,11");
  cdl.var("PER_RAY", "float PER_RAY(time) ;", "1, 2, 3, 4, 5, 6");
  cdl.var("NO_UNITS", "float NO_UNITS(time, range) ;",
          "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17");
  // Sweep 1 is rays 3–5, so WIDE's rows start at the values 30, 40 and 50.
  auto s = kBackend.read_sweep(make(cdl), 1);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const auto& moments = s.value().moment_map;
  // The character table sweep_mode, the shorter NARROW and the 1-D PER_RAY
  // are not moments; WIDE is read over the first three gates.
  EXPECT_EQ(moments.size(), 3u);
  ASSERT_TRUE(moments.contains("WIDE"));
  EXPECT_EQ(row_values(moments.at("WIDE").data),
            (std::vector<float>{30, 31, 32, 40, 41, 42, 50, 51, 52}));
  // A moment without a units attribute gets "unknown", and its standard_name stays empty.
  EXPECT_EQ(moments.at("NO_UNITS").units, "unknown");
  EXPECT_FALSE(moments.at("NO_UNITS").standard_name);
  EXPECT_TRUE(moments.contains("DBZ"));
}

// Integer codes with scale_factor / add_offset come out as physical values;
// their fill and missing codes as NaN.
TEST_P(Mapping, PackedMoments) {
  Cdl cdl = base_volume();
  // Sweep 0 reads the first nine codes, rays 0–2 over three gates; the rest belong to sweep 1.
  cdl.var("VEL",
          "short VEL(time, range) ;\n  VEL:units = \"m/s\" ;\n  VEL:scale_factor = 0.01f ;\n"
          "  VEL:add_offset = 5.f ;\n  VEL:_FillValue = -32768s ;\n  VEL:missing_value = -1s ;",
          "0, 1, 2, 3, 4, 5, 2345, -32768, -1, -100, 32767, 7, 0, 0, 0, 0, 0, 0");
  // Byte codes with only a double add_offset: each code plus 100, so -7 becomes 93.
  cdl.var("CLASS", "byte CLASS(time, range) ;\n  CLASS:add_offset = 100.0 ;",
          "0, 1, 2, 3, 4, 5, 6, -7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0");
  // An int moment with a fill but no scale or offset, so nothing is unpacked or masked.
  cdl.var("COUNTS", "int COUNTS(time, range) ;\n  COUNTS:_FillValue = -9999 ;",
          "1, 2, 3, 4, 5, 6, -9999, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0");
  cdl.var("SCALED_FLOAT", "float SCALED_FLOAT(time, range) ;\n  SCALED_FLOAT:scale_factor = 0.5f ;",
          "1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0");
  auto r = kBackend.read_sweep(make(cdl), 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& moments = r.value().moment_map;

  const auto& vel = moments.at("VEL");
  // The nine codes of sweep 0 in storage order; -32768 is the fill and -1 the missing value.
  const std::vector<double> codes = {0, 1, 2, 3, 4, 5, 2345, -32768, -1};
  ASSERT_EQ(vel.data.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const float got = vel.data.values()[i];
    if (codes[i] == -32768 || codes[i] == -1) {
      EXPECT_TRUE(std::isnan(got)) << i;
    } else {
      // The expected value widens the f32 scale to double, multiplies and adds in double, then
      // narrows to float; comparing exactly requires the backend to use the same order.
      EXPECT_EQ(got, static_cast<float>(codes[i] * static_cast<double>(0.01f) + 5.0)) << i;
    }
  }
  EXPECT_FLOAT_EQ(vel.data(2, 0), 28.45f);  // 2345 -> 23.45 + 5
  // Scale and offset are reported as declared, because both are single NC_FLOAT attributes.
  EXPECT_EQ(vel.cf_scale_factor, 0.01f);
  EXPECT_EQ(vel.cf_add_offset, 5.f);
  EXPECT_FALSE(vel.cf_fill_value);  // stored as short

  // An offset alone unpacks too (scale 1); a double offset is still numeric.
  EXPECT_EQ(row_values(moments.at("CLASS").data),
            (std::vector<float>{100, 101, 102, 103, 104, 105, 106, 93, 108}));
  EXPECT_FALSE(moments.at("CLASS").cf_add_offset);  // not a single NC_FLOAT
  // Without scale or offset, integer codes stay as stored, fill included.
  EXPECT_EQ(row_values(moments.at("COUNTS").data),
            (std::vector<float>{1, 2, 3, 4, 5, 6, -9999, 8, 9}));
  // Float moments are never unpacked.
  EXPECT_EQ(row_values(moments.at("SCALED_FLOAT").data),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(moments.at("SCALED_FLOAT").cf_scale_factor, 0.5f);
}

// Floating-point moments: gates equal to a _FillValue or missing_value entry
// are missing data (NaN), compared in the variable's own type; every other
// value passes through as stored.
TEST_P(Mapping, FloatFillValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    const char* decl;
    // The moment cells of sweep 0 are rays 0–2 by three gates.
    const char* data;  // the nine values of sweep 0, then nine zeros
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"F", "float F(time, range) ;\n  F:_FillValue = -9999.f ;\n  F:missing_value = -8888.f ;",
       "-9999, 1.5, -8888, -9998.999, 4, -9999, 0, 7, 8",
       {nan, 1.5f, nan, -9998.999f, 4, nan, 0, 7, 8}},
      {"F_MISSING_ONLY", "float F_MISSING_ONLY(time, range) ;\n  F_MISSING_ONLY:missing_value = -32768. ;",
       "-32768, 1, 2, 3, 4, 5, 6, 7, -32768", {nan, 1, 2, 3, 4, 5, 6, 7, nan}},
      // 0.1 as a double equals no f32 value: it matches nothing.
      {"F_INEXACT", "float F_INEXACT(time, range) ;\n  F_INEXACT:missing_value = 0.1 ;",
       "0.1, 1, 2, 3, 4, 5, 6, 7, 8", {0.1f, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"F_NONE", "float F_NONE(time, range) ;", "-9999, 1, 2, 3, 4, 5, 6, 7, 8",
       {-9999, 1, 2, 3, 4, 5, 6, 7, 8}},
      // Compared in f64: -9999.0001 rounds to -9999 in f32 but is no fill.
      {"D", "double D(time, range) ;\n  D:_FillValue = -9999. ;\n  D:missing_value = 1.e30 ;",
       "-9999, -9999.0001, 1.e30, 3.25, 4, 5, 6, 7, -9999",
       {nan, static_cast<float>(-9999.0001), nan, 3.25f, 4, 5, 6, 7, nan}},
  };
  Cdl cdl = base_volume();
  for (const Case& c : cases)
    cdl.var(c.name, c.decl, std::string(c.data) + ", 0, 0, 0, 0, 0, 0, 0, 0, 0");
  auto r = kBackend.read_sweep(make(cdl), 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& m = r.value().moment_map.at(c.name);
    const std::vector<float> got = row_values(m.data);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i << ": " << got[i];
      } else {
        // Comparing bit patterns rejects any value that differs even in its last bit, and also
        // tells -0 from 0.
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(c.expected[i])) << i << ": " << got[i];
      }
    }
  }
  // The fill value is still reported, and the whole-volume read masks alike.
  EXPECT_EQ(r.value().moment_map.at("F").cf_fill_value, -9999.f);
  // The same CDL in a second file, so the whole-volume read is checked on the same values: D(0,0)
  // is the fill -9999, F(0,2) the missing value -8888.
  auto volume = kBackend.read(make(cdl, "again.nc"));
  ASSERT_TRUE(volume.ok()) << volume.error().message();
  EXPECT_TRUE(std::isnan(volume.value().sweeps[0].moment_map.at("D").data(0, 0)));
  EXPECT_TRUE(std::isnan(volume.value().sweeps[0].moment_map.at("F").data(0, 2)));
}

// A double value beyond the f32 range that is no fill still makes the
// variable unreadable, as the library's own conversion to f32 does without
// fill attributes: the sweep comes without it. A fill that large is missing
// data like any other.
TEST_P(Mapping, DoubleMomentOutOfFloatRange) {
  struct Case {
    const char* attrs;
    bool kept;
  };
  // An empty attribute text keeps the variable without fill attributes.
  const Case cases[] = {
      {"", false},
      {"\n  D:_FillValue = -9999. ;", false},
      {"\n  D:_FillValue = 1.e300 ;", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    Cdl cdl = base_volume();
    // The first cell, 1e300, lies beyond the f32 range; the other cells fit.
    cdl.var("D", std::string("double D(time, range) ;") + c.attrs,
            "1.e300, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0");
    auto r = kBackend.read_sweep(make(cdl), 0);
    // The sweep read succeeds in every case; only the variable D is kept or dropped.
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& moments = r.value().moment_map;
    EXPECT_TRUE(moments.contains("DBZ"));
    // A fill of -9999 does not rescue the variable, because 1e300 is not that fill. A fill of
    // 1e300 masks it, and the variable stays.
    ASSERT_EQ(moments.contains("D"), c.kept);
    if (c.kept) {
      EXPECT_TRUE(std::isnan(moments.at("D").data(0, 0)));
      EXPECT_EQ(moments.at("D").data(0, 1), 1.0f);
    }
  }
}

// Many sweeps of different lengths, rays outside any sweep, and a variable
// that covers only the first sweeps: the whole-volume read must hand each
// sweep exactly what reading that sweep alone gives.
TEST_P(Mapping, VolumeReadMatchesSweepByLoneSweep) {
  Cdl cdl;
  // 100 rays of 4 gates in 7 sweeps, plus a 20-entry dimension for EARLY and a 4-character
  // sweep_mode width.
  constexpr int kRays = 100, kGates = 4, kSweeps = 7;
  cdl.dims = {{"time", std::to_string(kRays)}, {"range", std::to_string(kGates)},
              {"sweep", std::to_string(kSweeps)}, {"short_time", "20"}, {"string_length", "4"}};
  // Joins f(0) … f(n-1) with ", " into one CDL data list.
  auto series = [](int n, auto f) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + f(i);
    return out;
  };
  // Shortest round-trip text, so ncgen reads back the exact double that was formatted.
  auto num = [](double v) { return fmt_shortest(v); };
  cdl.var("time", "double time(time) ;\n  time:units = \"seconds since 2020-01-01\" ;",
          series(kRays, [&](int i) { return num(i * 0.25); }));
  cdl.var("nyquist_velocity", "float nyquist_velocity(time) ;",
          series(kRays, [&](int i) { return num(i * 0.5); }));
  cdl.var("range", "float range(range) ;", "10, 20, 30, 40");
  cdl.var("azimuth", "float azimuth(time) ;", series(kRays, [&](int i) { return num(i * 9); }));
  cdl.var("elevation", "float elevation(time) ;", series(kRays, [&](int i) { return num(i % 5); }));
  cdl.var("sweep_number", "int sweep_number(sweep) ;", "0, 1, 2, 3, 4, 5, 6");
  cdl.var("fixed_angle", "float fixed_angle(sweep) ;", "1, 2, 3, 4, 5, 6, 7");
  // Rays 0-1 belong to no sweep; sweep 6, the one long sweep, overlaps
  // sweep 5 and ends past the last ray.
  cdl.var("sweep_start_ray_index", "int sweep_start_ray_index(sweep) ;", "2, 3, 10, 11, 12, 32, 30");
  // With end 200 cut to ray 99, the sweeps span 1, 7, 1, 1, 18, 3 and 70 rays, as listed in the
  // rays vector below.
  cdl.var("sweep_end_ray_index", "int sweep_end_ray_index(sweep) ;", "2, 9, 10, 11, 29, 34, 200");
  cdl.var("sweep_mode", "char sweep_mode(sweep, string_length) ;",
          "\"ppi\", \"rhi\", \"sec\", \"pnt\", \"cal\", \"vert\", \"ppi\"");
  cdl.var("latitude", "double latitude ;", "1");
  cdl.var("longitude", "double longitude ;", "2");
  cdl.var("altitude", "double altitude ;", "3");
  cdl.var("A", "float A(time, range) ;",
          series(kRays * kGates, [&](int i) { return num(i / kGates * 100 + i % kGates); }));
  cdl.var("P", "short P(time, range) ;\n  P:scale_factor = 0.5f ;\n  P:_FillValue = -1s ;",
          series(kRays * kGates, [&](int i) { return i % 7 == 0 ? std::string("-1") : num(i); }));
  cdl.var("EARLY", "float EARLY(short_time, range) ;",
          series(20 * kGates, [&](int i) { return num(-i); }));
  cdl.global("time_coverage_start", "\"2020-01-01T00:00:00Z\"");
  cdl.global("time_coverage_end", "\"2020-01-01T00:00:10Z\"");
  const std::string path = make(cdl);

  auto volume = kBackend.read(path);
  ASSERT_TRUE(volume.ok()) << volume.error().message();
  ASSERT_EQ(volume.value().sweeps.size(), static_cast<std::size_t>(kSweeps));
  // Expected ray counts per sweep, from the start and end indices after clipping.
  const std::vector<std::size_t> rays = {1, 7, 1, 1, 18, 3, 70};
  for (int i = 0; i < kSweeps; ++i) {
    SCOPED_TRACE(i);
    const auto& s = volume.value().sweeps[i];
    auto alone = kBackend.read_sweep(path, i);
    ASSERT_TRUE(alone.ok()) << alone.error().message();
    EXPECT_EQ(s.coordinates.num_rays(), rays[i]);
    EXPECT_EQ(s.coordinates.time, alone.value().coordinates.time);
    EXPECT_EQ(s.coordinates.azimuth, alone.value().coordinates.azimuth);
    EXPECT_EQ(s.coordinates.nyquist_velocity, alone.value().coordinates.nyquist_velocity);
    EXPECT_EQ(s.coordinates.time_utc, alone.value().coordinates.time_utc);
    EXPECT_EQ(s.coordinates.unambiguous_range.size(), rays[i]);
    // nyquist_velocity(ray) = ray / 2 and time(ray) = ray / 4 s.
    EXPECT_EQ(s.coordinates.nyquist_velocity[0], static_cast<float>(s.coordinates.time[0] * 2));
    // time_utc is nanoseconds since the Unix epoch: the epoch seconds of the time units'
    // reference, plus the ray time rounded to nanoseconds.
    EXPECT_EQ(s.coordinates.time_utc[0],
              1577836800LL * 1'000'000'000 + std::llround(s.coordinates.time[0] * 1e9));
    EXPECT_EQ(s.sweep_mode, alone.value().sweep_mode);
    // EARLY has 20 rays: only the sweeps that end before ray 20 have it.
    const bool early = i <= 3;
    EXPECT_EQ(s.moment_map.contains("EARLY"), early);
    EXPECT_EQ(alone.value().moment_map.size(), s.moment_map.size());
    for (const auto& [name, m] : s.moment_map) {
      const auto& other = alone.value().moment_map.at(name);
      ASSERT_EQ(m.data.rows(), rays[i]) << name;
      for (std::size_t c = 0; c < m.data.size(); ++c) {
        const float a = m.data.values()[c], b = other.data.values()[c];
        // NaN never compares equal, so masked cells count as a match only when both reads give
        // NaN.
        ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << name << " cell " << c;
      }
    }
    // A(ray, gate) = 100 * ray + gate.
    const std::size_t first_ray = static_cast<std::size_t>(s.coordinates.time[0] / 0.25);
    EXPECT_EQ(s.moment_map.at("A").data(0, 3), 100.f * first_ray + 3);
  }
  // The four-character modes "rhi" and "vert" map to their named kinds.
  EXPECT_EQ(volume.value().sweeps[1].sweep_mode, SweepMode::ElevationSurveillance);
  EXPECT_EQ(volume.value().sweeps[5].sweep_mode, SweepMode::VerticalPointing);
  // Flat index = 4 * ray + gate, so ray 3 gate 2 is code 14. That is a multiple of seven, so it
  // holds the fill code -1 and reads as NaN. Gate 3 holds code 15, which unpacks to 7.5.
  const auto& p = volume.value().sweeps[1].moment_map.at("P");  // rays 3-9, codes 12..39
  EXPECT_TRUE(std::isnan(p.data(0, 2)));                        // code 14 is the fill
  EXPECT_EQ(p.data(0, 3), 7.5f);                                // code 15 * 0.5
}

TEST_P(Mapping, StringSweepModes) {
  // The string type exists only in netCDF-4, so the classic instance is skipped.
  if (!nc4()) GTEST_SKIP() << "string variables need netCDF-4";
  Cdl cdl = base_volume();
  cdl.var("sweep_mode", "string sweep_mode(sweep) ;", "\"PPI\", \"RHI\"");
  auto v = kBackend.read(make(cdl));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value().sweeps[0].sweep_mode, SweepMode::AzimuthSurveillance);
  EXPECT_EQ(v.value().sweeps[1].sweep_mode, SweepMode::ElevationSurveillance);
}

TEST_P(Mapping, UnlimitedTimeDimension) {
  Cdl cdl = base_volume();
  // The time dimension becomes unlimited; sweep 1's times must come out as they do with a fixed
  // size.
  cdl.dims["time"] = "UNLIMITED";
  auto v = kBackend.read(make(cdl));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value().sweeps[1].coordinates.time, (std::vector<double>{1.5, 2, 2.5}));
}

TEST(Classify, SweepModes) {
  struct Case {
    const char* text;
    SweepMode mode;
  } cases[] = {
      {"azimuth_surveillance", SweepMode::AzimuthSurveillance},
      {"PPI", SweepMode::AzimuthSurveillance},
      {"sur", SweepMode::AzimuthSurveillance},
      {"elevation_surveillance", SweepMode::ElevationSurveillance},
      {"RHI", SweepMode::ElevationSurveillance},
      {"rhi", SweepMode::ElevationSurveillance},
      {"sector", SweepMode::Sector},
      {"SEC", SweepMode::Sector},
      {"pointing", SweepMode::Pointing},
      {"pnt", SweepMode::Pointing},
      {"calibration", SweepMode::Calibration},
      {"cal", SweepMode::Calibration},
      {"vertical_pointing", SweepMode::VerticalPointing},
      {"Vert", SweepMode::VerticalPointing},
      {"manual_rhi", SweepMode::AzimuthSurveillance},
      {"manual_ppi", SweepMode::AzimuthSurveillance},
      {"coplane", SweepMode::AzimuthSurveillance},
      {"idle", SweepMode::AzimuthSurveillance},
      {"unknown", SweepMode::AzimuthSurveillance},
      {"rhi ", SweepMode::AzimuthSurveillance},  // no trimming here
      {"", SweepMode::AzimuthSurveillance},
  };
  // Full names and short codes match regardless of case. Any other text, including the manual and
  // idle modes and the empty string, falls back to AzimuthSurveillance instead of failing.
  for (const auto& c : cases) EXPECT_EQ(cf::classify_sweep_mode(c.text), c.mode) << c.text;
}

TEST(Classify, PlatformTypes) {
  EXPECT_EQ(cf::classify_platform_type("fixed"), PlatformType::Fixed);
  EXPECT_EQ(cf::classify_platform_type("Vehicle"), PlatformType::Vehicle);
  EXPECT_EQ(cf::classify_platform_type("Ship"), PlatformType::Ship);
  EXPECT_EQ(cf::classify_platform_type("AIRCRAFT"), PlatformType::Aircraft);
  EXPECT_EQ(cf::classify_platform_type("satellite"), PlatformType::Satellite);
  // Only the five names match, in any case; longer names that start with one of them give no
  // platform type.
  EXPECT_EQ(cf::classify_platform_type("aircraft_belly"), std::nullopt);
  EXPECT_EQ(cf::classify_platform_type("satellite_orbit"), std::nullopt);
  EXPECT_EQ(cf::classify_platform_type(""), std::nullopt);
}

}  // namespace

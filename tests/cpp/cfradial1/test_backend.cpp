// CfRadial1Backend: its fixed answers, detection, refusals, and the real
// sample files.
#include <cmath>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "backends/cfradial1/backend.hpp"
#include "fixture.hpp"
#include "platform/file_io.hpp"
#include "test_data.hpp"

namespace cf = vardle::backends::cfradial1;
using vardle::ErrorKind;
using vardle::PlatformType;
using vardle::SweepMode;
using namespace vardle::testing::cfradial;

namespace {

// One backend instance serves every test below, including the concurrent reads, so each call is
// made on a shared const object.
const cf::CfRadial1Backend kBackend;

// extensions() is copied into a vector so that the comparison checks the order and the count as
// well as the contents.
TEST(CfRadial1Backend, Identity) {
  EXPECT_EQ(kBackend.name(), "cfradial1");
  EXPECT_EQ(kBackend.description(), "CF/Radial NetCDF format (version 1)");
  const auto ext = kBackend.extensions();
  EXPECT_EQ(std::vector<std::string_view>(ext.begin(), ext.end()),
            (std::vector<std::string_view>{"nc", "nc4", "netcdf"}));
}

// sniff_path judges only the text of the path: the nonexistent directory and the embedded NUL show
// that nothing is opened. A trailing "/" or "/." still ends in the .nc name while "/.." does not,
// a name that is only ".nc" has no extension, and matching is case-sensitive.
TEST(CfRadial1Backend, SniffPath) {
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {"volume.nc", true},
      {"/no/such/dir/volume.nc4", true},  // never opened
      {"volume.netcdf", true},
      {"a.b.nc", true},
      {"dir/volume.nc/", true},
      {"volume.nc/.", true},
      {"volume.NC", false},  // case-sensitive
      {"volume.Nc4", false},
      {"volume.h5", false},
      {"volume", false},
      {".nc", false},  // a hidden name has no extension
      {"dir.nc/..", false},
      {"volume.nc.gz", false},
      {"", false},
      {std::string("vol\0ume.nc", 10), true},  // judged by the name; reads refuse it
  };
  // Streaming the path into the failure message lets a failing case name itself.
  for (const auto& c : cases) EXPECT_EQ(kBackend.sniff_path(c.path), c.expected) << c.path;
}

// Only the head bytes decide. The HDF5 signature needs all eight of its bytes, and the CDF
// signature needs four bytes with version byte 1 or 2. A shorter head, version 5 and other formats
// are refused.
TEST(CfRadial1Backend, SniffBytes) {
  using B = std::vector<uint8_t>;
  struct Case {
    const char* what;
    B head;
    bool expected;
  } cases[] = {
      {"HDF5", {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}, true},
      {"HDF5 exactly 8 bytes", {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A}, true},
      {"HDF5 cut at 7 bytes", {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A}, false},
      {"classic", {'C', 'D', 'F', 0x01}, true},
      {"64-bit offset", {'C', 'D', 'F', 0x02, 0, 0, 0, 0}, true},
      {"CDF5 is not claimed", {'C', 'D', 'F', 0x05}, false},
      {"CDF cut at 3 bytes", {'C', 'D', 'F'}, false},
      {"empty", {}, false},
      {"Archive II", {'A', 'R', '2', 'V', '0', '0', '0', '6'}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(kBackend.sniff_bytes(c.head), c.expected) << c.what;
}

// Both an empty buffer and one with a classic CDF head are refused, so the refusal does not depend
// on the content. The kind and the whole message text are fixed.
TEST(CfRadial1Backend, ReadBytesAlwaysRefuses) {
  for (vardle::Bytes data : {vardle::Bytes{}, vardle::Bytes{'C', 'D', 'F', 1, 0, 0, 0, 0}}) {
    auto r = kBackend.read_bytes(std::move(data));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(r.error().message(),
              "Unsupported feature: cfradial1: in-memory bytes input not supported");
  }
}

// scan, read and read_sweep must all fail alike for a real path with a NUL appended (an Io error
// with the kNulInPath text) and for a missing file (a Netcdf error checked only by its message
// prefix).
TEST(CfRadial1Backend, PathErrors) {
  ScratchDir dir;
  // A real file is made first, so that the NUL path differs from a valid one only by the appended
  // characters.
  const std::string real = make_file(dir, base_volume(), "nc4");
  const std::string nul = real + std::string("\0x", 2);
  const std::string missing = (dir.path() / "missing.nc").string();
  // Comparing the descriptor count before and after catches a handle left open by any of the six
  // failed calls.
  const int fds = open_fd_count();
  for (const auto& [path, kind] : {std::pair{nul, ErrorKind::Io}, {missing, ErrorKind::Netcdf}}) {
    auto scanned = kBackend.scan(path);
    auto read = kBackend.read(path);
    auto sweep = kBackend.read_sweep(path, 0);
    // Asserting on the disjunction stops the test if any of the three calls succeeded, before
    // error() is read on a success.
    ASSERT_FALSE(scanned.ok() || read.ok() || sweep.ok());
    for (const auto* e : {&scanned.error(), &read.error(), &sweep.error()}) {
      EXPECT_EQ(e->kind(), kind);
      if (kind == ErrorKind::Io) {
        EXPECT_EQ(e->message(), std::string("I/O error: ") + std::string(vardle::kNulInPath));
      } else {
        EXPECT_EQ(e->message().rfind("NetCDF error: netcdf error(", 0), 0u) << e->message();
      }
    }
  }
  EXPECT_EQ(open_fd_count(), fds);
}

// The real sample files: what each must read as.
struct RealFile {
  const char* path;
  const char* instrument;
  double latitude;
  const char* start;
  std::optional<PlatformType> platform;
  std::size_t rays, gates;
  SweepMode mode;
  double fixed_angle;
  std::vector<std::string> moments;
  const char* moment;  // one moment checked in detail
  float first_value;   // its value at ray 0, gate 0 (as read)
  float max_value;     // its largest non-NaN value
  // The first ray's Nyquist velocity and unambiguous range (NaN: no such
  // variable), as ncdump prints them, and the first and last ray's time in
  // UTC: the time variable's value (ncdump -p 9,17) after its units.
  float nyquist_velocity;
  float unambiguous_range;
  const char* first_time_utc;
  const char* last_time_utc;
};

// Each sample holds a single sweep. The houka times begin at ray 2, where its sweep starts, and
// the last file has no unambiguous-range variable, hence the NaN.
const RealFile kRealFiles[] = {
    {"cfradial1/example_cfradial_ppi.nc", "xsapr-sgp", 36.4908333333333, "2011-05-20T10:54:16Z",
     std::nullopt, 40, 42, SweepMode::AzimuthSurveillance, 0.4998779,
     {"reflectivity_horizontal"}, "reflectivity_horizontal", -6.05f, 50.21f, 17.220499f, 67460.17f,
     "2011-05-20T10:54:16Z", "2011-05-20T10:54:15Z"},
    {"cfradial1/example_cfradial_rhi.nc", "xsapr-sgp", 36.4908333333333, "2011-05-20T11:36:06Z",
     std::nullopt, 40, 45, SweepMode::ElevationSurveillance, 37.29858,
     {"reflectivity_horizontal"}, "reflectivity_horizontal", -6.53f, 40.51f, 12.9425f, 89758.38f,
     "2011-05-20T11:36:06Z", "2011-05-20T11:35:38Z"},
    {"cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc", "DOW8",
     40.0148124694824, "2021-10-11T22:36:02Z", PlatformType::Fixed, 148, 950,
     SweepMode::ElevationSurveillance, 184.0002,
     {"DBMHC", "DBZHC", "NCP", "SNRHC", "VEL", "VL1", "VS1", "WIDTH"}, "DBZHC", -2.48f, 49.53f,
     19.827543f, 119916.984f, "2021-10-11T22:36:02.711999893Z", "2021-10-11T22:36:12.091Z"},
    {"cfradial1/houkasacrcfrM1.a1.20210922.150006.nc", "KaSACR-1", 29.67, "2021-09-22T15:00:06Z",
     PlatformType::Fixed, 62, 967, SweepMode::AzimuthSurveillance, 1.016251,
     {"co_to_crosspol_correlation_coeff", "crosspolar_differential_phase",
      "linear_depolarization_ratio_v", "mean_doppler_velocity", "reflectivity",
      "signal_to_noise_ratio_copolar_h", "signal_to_noise_ratio_crosspolar_v", "spectral_width"},
     "reflectivity", 26.6714f, 45.213f, 6.0610094f, 52523.637f,
     // The sweep starts at ray 2; "seconds since 2021-09-22 15:00:06 0:00".
     "2021-09-22T15:00:10.418669Z", "2021-09-22T15:02:10.799223Z"},
    {"cfradial1/MLL2217907250U.003.nc", "L", 46.04076, "2022-06-28T07:21:36Z", std::nullopt, 360,
     492, SweepMode::AzimuthSurveillance, 0.9997711,
     {"differential_reflectivity", "reflectivity", "reflectivity_hh_clut", "reflectivity_vv",
      "signal_to_noise_ratio", "spectrum_width", "uncorrected_cross_correlation_ratio",
      "uncorrected_differential_phase", "velocity"},
     "signal_to_noise_ratio", 93.75f, 95.25f, 8.25f, NAN, "2022-06-28T07:21:36Z",
     "2022-06-28T07:21:36Z"},
};

// Lets gtest name a failing parameter by its path instead of printing the struct's bytes.
void PrintTo(const RealFile& f, std::ostream* os) { *os << f.path; }

class RealFiles : public ::testing::TestWithParam<RealFile> {};

// Reads each sample through both scan and read. It checks the metadata, the one sweep's shape and
// moment names, one moment's first and largest values, and the per-ray coordinate vectors against
// the table.
TEST_P(RealFiles, ReadAsExpected) {
  const RealFile& f = GetParam();
  VARDLE_REQUIRE_DATA(path, f.path);
  auto scanned = kBackend.scan(path.string());
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  auto read = kBackend.read(path.string());
  ASSERT_TRUE(read.ok()) << read.error().message();
  const auto& m = read.value().metadata;
  EXPECT_EQ(m.instrument_name, f.instrument);
  EXPECT_FLOAT_EQ(m.latitude, f.latitude);
  EXPECT_EQ(m.time_coverage_start, *vardle::UtcDateTime::parse_rfc3339(f.start));
  EXPECT_EQ(m.platform_type, f.platform);
  // With one sweep per sample the group names are just "sweep_0", and scan must report the same
  // list as read.
  EXPECT_EQ(m.sweep_group_names, std::vector<std::string>{"sweep_0"});
  EXPECT_EQ(scanned.value().sweep_group_names, m.sweep_group_names);
  ASSERT_EQ(read.value().sweeps.size(), 1u);
  const auto& s = read.value().sweeps[0];
  EXPECT_EQ(s.sweep_mode, f.mode);
  EXPECT_FLOAT_EQ(s.fixed_angle, f.fixed_angle);
  EXPECT_EQ(s.coordinates.num_rays(), f.rays);
  EXPECT_EQ(s.coordinates.azimuth.size(), f.rays);
  EXPECT_EQ(s.coordinates.elevation.size(), f.rays);
  EXPECT_EQ(s.coordinates.num_gates(), f.gates);
  std::vector<std::string> names;
  for (const auto& [name, moment] : s.moment_map) {
    names.push_back(name);
    EXPECT_EQ(moment.data.rows(), f.rays) << name;
    EXPECT_EQ(moment.data.cols(), f.gates) << name;
  }
  // moment_map uses a per-instance seeded hash, so its iteration order differs between maps;
  // sorting makes the list comparable with the table.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, f.moments);
  const auto& moment = s.moment_map.at(f.moment);
  EXPECT_NEAR(moment.data(0, 0), f.first_value, 1e-3);
  // Starting from minus infinity makes an all-NaN moment fail the check rather than pass as some
  // default value.
  float max = -INFINITY;
  for (float v : moment.data.values())
    if (!std::isnan(v)) max = std::max(max, v);
  EXPECT_NEAR(max, f.max_value, 1e-3);

  const auto& c = s.coordinates;
  ASSERT_EQ(c.nyquist_velocity.size(), f.rays);
  ASSERT_EQ(c.unambiguous_range.size(), f.rays);
  ASSERT_EQ(c.time_utc.size(), f.rays);
  EXPECT_EQ(c.time_utc_error, "");
  // Only the first and last rays are checked; for a one-ray sweep both indices are 0.
  for (std::size_t r : {std::size_t{0}, f.rays - 1}) {
    if (std::isnan(f.unambiguous_range)) {
      EXPECT_TRUE(std::isnan(c.unambiguous_range[r])) << r;
    } else {
      EXPECT_NEAR(c.unambiguous_range[r], f.unambiguous_range, 0.01) << r;
    }
    EXPECT_NEAR(c.nyquist_velocity[r], f.nyquist_velocity, 1e-4) << r;
  }
  // Turns an RFC 3339 text into whole seconds times 1e9 plus the nanosecond part, the same form as
  // time_utc.
  auto ns = [](const char* text) {
    const auto t = *vardle::UtcDateTime::parse_rfc3339(text);
    return t.unix_seconds() * 1'000'000'000 + t.nanosecond();
  };
  EXPECT_EQ(c.time_utc.front(), ns(f.first_time_utc));
  EXPECT_EQ(c.time_utc.back(), ns(f.last_time_utc));
}

INSTANTIATE_TEST_SUITE_P(Samples, RealFiles, ::testing::ValuesIn(kRealFiles));

// Sweep 0 of this file begins at ray 2, so the first azimuth read must be that ray's and not the
// file's ray 0.
TEST(RealFiles, HoukaFirstSweepStartsAtRayTwo) {
  VARDLE_REQUIRE_DATA(path, "cfradial1/houkasacrcfrM1.a1.20210922.150006.nc");
  auto s = kBackend.read_sweep(path.string(), 0);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_NEAR(s.value().coordinates.azimuth[0], 100.38, 1e-3);
  // Packed shorts become physical values (dBZ, not raw codes in thousands).
  const auto& dbz = s.value().moment_map.at("reflectivity");
  // The moment is stored packed with a scale factor. Every non-NaN value staying under 100 in
  // magnitude shows that the factor was applied.
  EXPECT_TRUE(dbz.cf_scale_factor.has_value());
  for (float v : dbz.data.values()) {
    if (!std::isnan(v)) {
      ASSERT_LT(std::fabs(v), 100.f);
    }
  }
}

// DOW8 ray times stay relative to the file's own reference. The sweep keeps its stored number 2
// rather than its index 0, and the volume number 255 and the frequency are carried into the
// metadata.
TEST(RealFiles, Dow8KeepsStoredTimesAndSitePerRay) {
  VARDLE_REQUIRE_DATA(path, "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc");
  auto v = kBackend.read(path.string());
  ASSERT_TRUE(v.ok()) << v.error().message();
  // Seconds from the file's own reference, not Unix time.
  EXPECT_NEAR(v.value().sweeps[0].coordinates.time[0], 0.712, 1e-3);
  EXPECT_EQ(v.value().metadata.volume_number, 255u);
  EXPECT_EQ(v.value().metadata.sweep_fixed_angles.size(), 1u);
  EXPECT_EQ(v.value().sweeps[0].sweep_number, 2u);
  EXPECT_TRUE(v.value().metadata.frequency.has_value());
}

// Files that are not readable CfRadial1 volumes fail with the documented
// error and leave nothing open.
TEST(RealFiles, Rejections) {
  // A null message means that only the Netcdf error kind is checked for that file.
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"cfradial1/edge_netcdf.nc", "Missing required variable: latitude"},
      // Not netCDF at all.
      {"nexrad_level2/KLBB20160601_150025_V06", nullptr},
  };
  // Taken once before all cases, so a descriptor leaked by any scan or read shows at the end.
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    VARDLE_REQUIRE_DATA(path, c.path);
    auto scanned = kBackend.scan(path.string());
    auto read = kBackend.read(path.string());
    ASSERT_FALSE(scanned.ok() || read.ok()) << c.path;
    for (const auto* e : {&scanned.error(), &read.error()}) {
      if (c.message) {
        EXPECT_EQ(e->message(), c.message) << c.path;
      } else {
        EXPECT_EQ(e->kind(), ErrorKind::Netcdf) << c.path;
      }
    }
  }
  EXPECT_EQ(open_fd_count(), fds);
}

// ARM's vertically pointing volume has no time coverage, neither attribute
// nor variable: its ray times give it ("seconds since 2020-02-05 10:08:25
// 0:00", the first ray at 2.453999 s, the last at 38.315999 s).
TEST(RealFiles, SgpCoverageFromRayTimes) {
  // scan and read must both derive the same coverage from the ray times, since the file gives
  // neither a coverage attribute nor a coverage variable.
  VARDLE_REQUIRE_DATA(path, "cfradial1/sgpxsaprcfrvptI4.a1.20200205.100827.nc");
  auto scanned = kBackend.scan(path.string());
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  auto read = kBackend.read(path.string());
  ASSERT_TRUE(read.ok()) << read.error().message();
  // The expected values keep their sub-second parts, while format() drops them: 10:08:27.453999
  // prints as 10:08:27Z.
  const auto start = *vardle::UtcDateTime::parse_rfc3339("2020-02-05T10:08:27.453999Z");
  const auto end = *vardle::UtcDateTime::parse_rfc3339("2020-02-05T10:09:03.315999Z");
  for (const auto* m : {&scanned.value(), &read.value().metadata}) {
    EXPECT_EQ(m->time_coverage_start, start);
    EXPECT_EQ(m->time_coverage_end, end);
    EXPECT_EQ(m->time_coverage_start.format(), "2020-02-05T10:08:27Z");
    EXPECT_EQ(m->time_coverage_end.format(), "2020-02-05T10:09:03Z");
    // The volume is 360 sweeps of one ray each, so there is one group name per sweep.
    EXPECT_EQ(m->sweep_group_names.size(), 360u);
  }
  const auto& sweeps = read.value().sweeps;
  ASSERT_EQ(sweeps.size(), 360u);
  for (const auto* s : {&sweeps.front(), &sweeps.back()}) {
    EXPECT_EQ(s->coordinates.num_rays(), 1u);
    // Each single-ray sweep still carries its own Nyquist velocity and unambiguous range, checked
    // at the first and last sweep.
    EXPECT_NEAR(s->coordinates.nyquist_velocity[0], 10.695f, 1e-4);
    EXPECT_NEAR(s->coordinates.unambiguous_range[0], 108620.65f, 0.01);
  }
  EXPECT_EQ(sweeps.front().coordinates.time_utc[0],
            start.unix_seconds() * 1'000'000'000 + start.nanosecond());
  EXPECT_EQ(sweeps.back().coordinates.time_utc[0],
            end.unix_seconds() * 1'000'000'000 + end.nanosecond());
}

// read_sweep reaches the last index, 359, on its own; 360, one past the end, fails with the index
// in the message.
TEST(RealFiles, SgpSweepsStillReadOneByOne) {
  VARDLE_REQUIRE_DATA(path, "cfradial1/sgpxsaprcfrvptI4.a1.20200205.100827.nc");
  auto s = kBackend.read_sweep(path.string(), 359);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s.value().coordinates.num_rays(), 1u);
  EXPECT_EQ(s.value().coordinates.num_gates(), 201u);
  EXPECT_EQ(s.value().moment_map.size(), 17u);
  EXPECT_EQ(kBackend.read_sweep(path.string(), 360).error().message(), "Invalid sweep index: 360");
}

}  // namespace

namespace {

// Every moment of every sweep of a volume, by name, as raw bytes (so that
// NaN cells compare equal).
std::map<std::string, std::string> moment_bytes(const vardle::VolumeData& v) {
  // Keys are "sweep/name", such as "0/DBZ". A std::map keeps them sorted, so two results compare
  // equal whatever the moment maps' hash order.
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < v.sweeps.size(); ++i)
    for (const auto& [name, m] : v.sweeps[i].moment_map)
      out[std::to_string(i) + "/" + name] =
          std::string(reinterpret_cast<const char*>(m.data.data()), m.data.size() * sizeof(float));
  return out;
}

// Reads from several threads at once interleave call by call under the one
// lock and give exactly what a lone read gives (without the lock the HDF5
// layer underneath corrupts its state).
TEST(RealFiles, ConcurrentReadsAgree) {
  // The expected results come from single reads made before any thread starts.
  VARDLE_REQUIRE_DATA(dow8, "cfradial1/cfrad.20211011_223602.712_to_20211011_223612.091_DOW8_RHI.nc");
  VARDLE_REQUIRE_DATA(houka, "cfradial1/houkasacrcfrM1.a1.20210922.150006.nc");
  const std::vector<std::string> paths = {dow8.string(), houka.string()};
  std::vector<std::map<std::string, std::string>> expected;
  for (const auto& p : paths) {
    auto v = kBackend.read(p);
    ASSERT_TRUE(v.ok()) << v.error().message();
    expected.push_back(moment_bytes(v.value()));
  }
  std::vector<std::future<int>> jobs;
  // Four threads run three rounds each, and (t + round) % 2 alternates the file: thread 0 reads 0,
  // 1, 0 and thread 1 reads 1, 0, 1. Both files are therefore read at the same time.
  for (int t = 0; t < 4; ++t) {
    jobs.push_back(std::async(std::launch::async, [&, t] {
      int mismatches = 0;
      for (int round = 0; round < 3; ++round) {
        const std::size_t which = static_cast<std::size_t>(t + round) % paths.size();
        auto v = kBackend.read(paths[which]);
        if (!v.ok() || moment_bytes(v.value()) != expected[which]) ++mismatches;
      }
      return mismatches;
    }));
  }
  // get() waits for each thread and returns its count of failed or differing reads.
  for (auto& j : jobs) EXPECT_EQ(j.get(), 0);
}

}  // namespace

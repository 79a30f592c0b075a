// The real IRIS RAW sample files, and damaged copies of them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "backends/sigmet/backend.hpp"
#include "platform/file_io.hpp"
#include "test_data.hpp"
#include "volume_digest.hpp"

using namespace vardle;
using namespace vardle::backends::sigmet;

namespace {

// Reads the IRIS RAW sample files through one shared SigmetBackend and checks their metadata,
// sweep shapes, moment names and chosen values. Truncated and bit-flipped copies then go through
// read_bytes, where either a volume or a MalformedRecord or InvalidFormat error is accepted. Each
// test gets its path from VARDLE_REQUIRE_DATA. The last group compares volume digests made by
// child processes, because the worker pool is sized once per process.
const SigmetBackend backend;

// Gathers the moment names into a sorted set so sweeps compare regardless of map order.
std::set<std::string> names(const SweepData& s) {
  std::set<std::string> out;
  for (const auto& [k, m] : s.moment_map) out.insert(k);
  return out;
}

// Requires the azimuth and elevation vectors and every moment matrix to agree with rays × gates.
void expect_shapes(const SweepData& s, std::size_t rays, std::size_t gates) {
  EXPECT_EQ(s.coordinates.num_rays(), rays);
  EXPECT_EQ(s.coordinates.num_gates(), gates);
  EXPECT_EQ(s.coordinates.azimuth.size(), rays);
  EXPECT_EQ(s.coordinates.elevation.size(), rays);
  for (const auto& [k, m] : s.moment_map) {
    EXPECT_EQ(m.data.rows(), rays) << k;
    EXPECT_EQ(m.data.cols(), gates) << k;
  }
}

// True when the non-NaN values never decrease. Starting from -INFINITY lets the first value pass,
// and skipping NaN keeps a missing ray from breaking the order.
template <typename V>
bool ascending_ignoring_nan(const V& v) {
  float last = -INFINITY;
  for (float x : v) {
    if (std::isnan(x)) continue;
    if (x < last) return false;
    last = x;
  }
  return true;
}

// All ten PPI sweeps have 360 rays, 664 gates and the same seven moments. Ray times must fall
// before end + 1 because unix_seconds drops the fraction of the end time.
TEST(SigmetRealFiles, TenSweepPpiVolume) {
  VARDLE_REQUIRE_DATA(path, "sigmet/cor-main131125105503.RAW2049");
  auto r = backend.read(path.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const VolumeData& v = r.value();
  const VolumeMetadata& md = v.metadata;
  EXPECT_EQ(md.instrument_name, "Corozal, Radar");
  EXPECT_NEAR(md.latitude, 9.331, 1e-6);
  EXPECT_NEAR(md.longitude, -75.283, 1e-6);
  EXPECT_DOUBLE_EQ(md.altitude, 143.0);
  EXPECT_EQ(md.time_coverage_start.format(), "2013-11-25T10:55:03Z");
  EXPECT_EQ(md.time_coverage_end.format(), "2013-11-25T10:59:24Z");
  EXPECT_EQ(md.attributes.at("scan_name"), "SURV_HV_300");
  EXPECT_EQ(md.attributes.at("scan_mode"), "PPI");
  EXPECT_EQ(md.sigmet_attrs->iris_version, "8.12");
  EXPECT_EQ(md.sigmet_attrs->prf_hz, 500.0f);
  ASSERT_EQ(v.sweeps.size(), 10u);
  ASSERT_EQ(md.sweep_group_names.size(), 10u);
  const double fixed[] = {0.5, 1, 2, 3, 5, 7, 10, 15, 20, 30};
  const std::set<std::string> expected = {"DBZH", "VRADH", "ZDR", "KDP", "PHIDP", "RHOHV", "DB_HCLASS"};
  for (std::size_t i = 0; i < v.sweeps.size(); ++i) {
    const SweepData& s = v.sweeps[i];
    EXPECT_EQ(s.sweep_number, i);
    EXPECT_NEAR(s.fixed_angle, fixed[i], 0.005) << i;
    EXPECT_EQ(md.sweep_fixed_angles[i], s.fixed_angle);
    expect_shapes(s, 360, 664);
    EXPECT_EQ(names(s), expected) << i;
    EXPECT_TRUE(std::is_sorted(s.coordinates.azimuth.begin(), s.coordinates.azimuth.end())) << i;
    EXPECT_TRUE(std::none_of(s.coordinates.azimuth.begin(), s.coordinates.azimuth.end(),
                             [](float a) { return std::isnan(a) || a < 0 || a >= 360; }));
    for (float e : s.coordinates.elevation) EXPECT_NEAR(e, fixed[i], 0.1) << i;
    for (double t : s.coordinates.time) {
      EXPECT_GE(t, static_cast<double>(md.time_coverage_start.unix_seconds()));
      EXPECT_LT(t, static_cast<double>(md.time_coverage_end.unix_seconds() + 1));
    }
  }
  // A first gate at 300 m and a second at 750 m give a 450 m spacing.
  EXPECT_FLOAT_EQ(v.sweeps[0].coordinates.range[0], 300.0f);
  EXPECT_FLOAT_EQ(v.sweeps[0].coordinates.range[1], 750.0f);
  // The low sweeps collect every bin; higher ones fewer, and their uncollected
  // bins read NaN rather than the value of code 0 (-32 dBZ).
  const MomentData& low = v.sweeps[0].moment_map.at("DBZH");
  EXPECT_TRUE(std::none_of(low.data.values().begin(), low.data.values().end(),
                           [](float x) { return std::isnan(x); }));
  const MomentData& high = v.sweeps[9].moment_map.at("DBZH");
  // Gate 663 is the last of 664, and no ray of the top sweep collected it.
  for (std::size_t r = 0; r < 360; ++r) EXPECT_TRUE(std::isnan(high.data(r, 663))) << r;
  const auto finite = std::count_if(high.data.values().begin(), high.data.values().end(),
                                    [](float x) { return !std::isnan(x); });
  EXPECT_GT(finite, 0);
}

TEST(SigmetRealFiles, SixteenBitSingleSweep) {
  VARDLE_REQUIRE_DATA(path, "sigmet/SUR210819000227.RAWKPJV");
  auto r = backend.read(path.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const VolumeData& v = r.value();
  EXPECT_EQ(v.metadata.instrument_name, "Surgavere, Radar");
  EXPECT_DOUBLE_EQ(v.metadata.altitude, 157.0);
  EXPECT_EQ(v.metadata.sigmet_attrs->task_name, "PPI1_H");
  EXPECT_EQ(v.metadata.sigmet_attrs->iris_version, "9.0");
  ASSERT_EQ(v.sweeps.size(), 1u);
  const SweepData& s = v.sweeps[0];
  expect_shapes(s, 360, 833);
  EXPECT_NEAR(s.fixed_angle, 0.5, 0.005);
  // Extended headers have no table row; the eleven others do.
  EXPECT_EQ(names(s), (std::set<std::string>{"DBTH", "DBZH", "VRADH", "WRADH", "ZDR", "KDP", "RHOHV",
                                             "SQIH", "PHIDP", "SNRH", "DB_HCLASS2"}));
  // 359 rays written of 360 expected: the missing ray has no angle, sorts
  // last and holds no values.
  EXPECT_TRUE(std::isnan(s.coordinates.azimuth.back()));
  EXPECT_EQ(std::count_if(s.coordinates.azimuth.begin(), s.coordinates.azimuth.end(),
                          [](float a) { return std::isnan(a); }),
            1);
  EXPECT_TRUE(ascending_ignoring_nan(s.coordinates.azimuth));
  for (const auto& [k, m] : s.moment_map) {
    for (std::size_t g = 0; g < 833; ++g) ASSERT_TRUE(std::isnan(m.data(359, g))) << k;
  }
  // One SNRH value at ray 0, gate 0 pins the 16-bit decoding.
  EXPECT_FLOAT_EQ(s.moment_map.at("SNRH").data(0, 0), 54.14f);
}

// An RHI holds azimuth at the fixed angle 37.3 while elevation rises, which gives the elevation
// surveillance sweep mode.
TEST(SigmetRealFiles, SyntheticRhi) {
  VARDLE_REQUIRE_DATA(path, "sigmet/example_sigmet_rhi.sigmet");
  auto r = backend.read(path.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const VolumeData& v = r.value();
  EXPECT_EQ(v.metadata.attributes.at("scan_mode"), "RHI");
  ASSERT_EQ(v.sweeps.size(), 1u);
  const SweepData& s = v.sweeps[0];
  expect_shapes(s, 20, 25);
  EXPECT_EQ(names(s), (std::set<std::string>{"DBZH"}));
  EXPECT_EQ(s.sweep_mode, SweepMode::ElevationSurveillance);
  EXPECT_EQ(s.sigmet_attrs->sweep_mode, "rhi");
  EXPECT_NEAR(s.fixed_angle, 37.3, 0.005);
  EXPECT_TRUE(std::is_sorted(s.coordinates.elevation.begin(), s.coordinates.elevation.end()));
  for (float a : s.coordinates.azimuth) EXPECT_NEAR(a, 37.3, 0.01);
  // Every value of this reduced file was set to 0 dBZ.
  for (float x : s.moment_map.at("DBZH").data.values()) EXPECT_EQ(x, 0.0f);
}

// scan must match a full read on fixed angles and end time. read_sweep(3) must give bit-identical
// floats to sweep 3 of the volume, compared with memcmp so that NaNs count as equal.
TEST(SigmetRealFiles, ScanAndSweepReadAgreeWithRead) {
  VARDLE_REQUIRE_DATA(path, "sigmet/cor-main131125105503.RAW2049");
  auto md = backend.scan(path.string());
  ASSERT_TRUE(md.ok());
  auto vol = backend.read(path.string());
  ASSERT_TRUE(vol.ok());
  EXPECT_EQ(md.value().sweep_fixed_angles, vol.value().metadata.sweep_fixed_angles);
  EXPECT_EQ(md.value().time_coverage_end, vol.value().metadata.time_coverage_end);
  auto s3 = backend.read_sweep(path.string(), 3);
  ASSERT_TRUE(s3.ok());
  const SweepData& a = s3.value();
  const SweepData& b = vol.value().sweeps[3];
  EXPECT_EQ(a.coordinates.azimuth, b.coordinates.azimuth);
  EXPECT_EQ(a.coordinates.time, b.coordinates.time);
  ASSERT_EQ(names(a), names(b));
  for (const auto& [k, m] : a.moment_map) {
    const auto& x = m.data.values();
    const auto& y = b.moment_map.at(k).data.values();
    ASSERT_EQ(x.size(), y.size());
    EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float))) << k;
  }
  // Bytes and path give the same volume.
  auto bytes = read_whole_file(path.string());
  ASSERT_TRUE(bytes.ok());
  auto fromb = backend.read_bytes(std::move(bytes).value());
  ASSERT_TRUE(fromb.ok());
  EXPECT_EQ(fromb.value().sweeps.size(), 10u);
  EXPECT_EQ(fromb.value().metadata.instrument_name, "Corozal, Radar");
}

// Damaged copies: every outcome is a volume or one of the reader's errors.
void expect_documented(const Result<VolumeData>& r, const std::string& what) {
  // Only the kind of error is checked, so any message passes.
  if (r.ok()) return;
  const ErrorKind k = r.error().kind();
  EXPECT_TRUE(k == ErrorKind::MalformedRecord || k == ErrorKind::InvalidFormat) << what << ": "
                                                                                  << r.error().message();
}

// The fixed cuts hit the structure header edges (11, 12, 13), the record size 6144, the task
// configuration start 6636 and the required end 8527/8528. Small offsets past record boundaries
// are added further on.
TEST(SigmetRealFiles, TruncatedCopies) {
  for (const char* rel : {"sigmet/cor-main131125105503.RAW2049", "sigmet/SUR210819000227.RAWKPJV",
                          "sigmet/example_sigmet_rhi.sigmet"}) {
    VARDLE_REQUIRE_DATA(path, rel);
    auto bytes = read_whole_file(path.string());
    ASSERT_TRUE(bytes.ok());
    const Bytes& full = bytes.value();
    std::set<std::size_t> cuts = {0, 1, 11, 12, 13, 100, 6143, 6144, 6145, 6636, 8527, 8528, 12288};
    // The stride is size / 6144 / 25 records, at least 1, so about 25 records are sampled from
    // record 2 onward.
    for (std::size_t rec = 2; rec * 6144 < full.size(); rec += std::max<std::size_t>(1, full.size() / 6144 / 25))
      for (std::size_t d : {0, 1, 5, 12, 13, 14, 3001}) cuts.insert(rec * 6144 + d);
    for (std::size_t cut : cuts) {
      // A cut at or past the end would leave the whole file.
      if (cut >= full.size()) continue;
      Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
      expect_documented(backend.read_bytes(std::move(part)), std::string(rel) + " cut " + std::to_string(cut));
    }
  }
}

TEST(SigmetRealFiles, BitFlippedCopies) {
  // The fixed seed makes the flips, and the positions printed on failure, repeat from run to run.
  std::mt19937_64 rng(20240601);
  for (const char* rel : {"sigmet/cor-main131125105503.RAW2049", "sigmet/SUR210819000227.RAWKPJV",
                          "sigmet/example_sigmet_rhi.sigmet"}) {
    VARDLE_REQUIRE_DATA(path, rel);
    auto bytes = read_whole_file(path.string());
    ASSERT_TRUE(bytes.ok());
    const Bytes& full = bytes.value();
    for (int i = 0; i < 60; ++i) {
      Bytes copy = full;
      // Half of the damage lands in the headers and the first data record,
      // where single fields steer the whole walk.
      const std::size_t span = i % 2 ? std::min<std::size_t>(full.size(), 3 * 6144) : full.size();
      std::string what = std::string(rel) + " flips";
      // Flips one to four bits per copy, cycling with i.
      for (int k = 0; k < 1 + i % 4; ++k) {
        const std::size_t at = rng() % span;
        const int bit = static_cast<int>(rng() % 8);
        copy[at] ^= static_cast<uint8_t>(1u << bit);
        what += ' ';
        what += std::to_string(at);
        what += ':';
        what += std::to_string(bit);
      }
      expect_documented(backend.read_bytes(std::move(copy)), what);
    }
  }
}

TEST(SigmetRealFiles, NonRawProductIsRefused) {
  // The gzip-wrapped IRIS RHI product, already decompressed by the caller,
  // starts like a RAW file but has no ingest header in its second record.
  VARDLE_REQUIRE_DATA(path, "sigmet/SUR160703221033.RHI71PE.gz");
  std::optional<Bytes> data = vardle::testing::try_gunzip(path);
  // A failed or unavailable gunzip skips the test rather than failing it.
  if (!data || data->empty()) GTEST_SKIP() << "gzip failed or is not available";
  auto r = backend.read_bytes(std::move(*data));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Invalid file format: expected INGEST_HEADER (id=23) at offset 6144, got id=-1");
}

// ---------------------------------------------------------------------------
// The same volume whatever the size of the worker pool. The pool is sized
// once per process, so the volume is digested by child processes.

using vardle::testing::digest;

// Runs only inside child_digest. The DISABLED_ prefix keeps it out of normal runs, and it prints
// one DIGEST line for the file named in the environment.
TEST(SigmetPoolChild, DISABLED_PrintDigest) {
  const char* file = std::getenv("VARDLE_SIGMET_DIGEST_FILE");
  ASSERT_NE(file, nullptr);
  auto r = backend.read(file);
  ASSERT_TRUE(r.ok());
  std::printf("DIGEST %llx\n", static_cast<unsigned long long>(digest(r.value())));
}

// Reruns this test binary via /proc/self/exe with VARDLE_NUM_THREADS and the file set in the
// environment. It returns the hex digest from the last DIGEST line, or an empty string when popen
// fails or no such line appears.
std::string child_digest(const std::filesystem::path& file, int threads) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = "VARDLE_NUM_THREADS=" + std::to_string(threads) + " VARDLE_SIGMET_DIGEST_FILE='" +
                          file.string() + "' '" + exe +
                          "' --gtest_also_run_disabled_tests --gtest_filter=SigmetPoolChild.DISABLED_PrintDigest";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    const std::string line = buf;
    // 7 is the length of "DIGEST ", and the substring stops before the newline.
    if (line.rfind("DIGEST ", 0) == 0) out = line.substr(7, line.find('\n') - 7);
  }
  ::pclose(p);
  return out;
}

TEST(SigmetRealFiles, SameVolumeForPoolSizesOneAndEight) {
  VARDLE_REQUIRE_DATA(path, "sigmet/cor-main131125105503.RAW2049");
  auto r = backend.read(path.string());
  ASSERT_TRUE(r.ok());
  char here[32];
  // The parent's digest, formatted the same way, must also match, which covers the pool size of
  // this process.
  std::snprintf(here, sizeof here, "%llx", static_cast<unsigned long long>(digest(r.value())));
  const std::string one = child_digest(path, 1);
  const std::string eight = child_digest(path, 8);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one, eight);
  EXPECT_EQ(one, here);
}

}  // namespace

// Sweeps, volume metadata and the Backend operations.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backends/sigmet/backend.hpp"
#include "iris_builder.hpp"

using namespace vardle;
using namespace vardle::backends::sigmet;
namespace iris = vardle::testing::iris;
namespace fs = std::filesystem;

namespace {

// One backend object is shared by every test; all calls go through const methods.
const SigmetBackend backend;

// A scratch directory removed at the end of the test.
struct TempDir {
  fs::path path;
  // The pid and object address keep concurrent runs and nested instances apart.
  TempDir() {
    path = fs::temp_directory_path() / ("vardle_sigmet_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // Writes the raw bytes unchanged and returns the path, so tests can pass it to scan, read or
  // read_sweep.
  std::string write(const std::string& name, const iris::Bytes& bytes) const {
    const fs::path p = path / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p.string();
  }
};

// Fills only the fields the tests vary; the start time stays the builder default of 12:00:00 on
// 2020-06-15, and the fixed angle is converted to a 16-bit binary angle.
iris::DataHeader header(uint16_t type, int16_t rays, double fixed_deg = 0.5, int16_t bits = 8) {
  iris::DataHeader h;
  h.type = type;
  h.bits = bits;
  h.rays_expected = rays;
  h.fixed_angle = iris::bin16(fixed_deg);
  return h;
}

// A ray whose bytes all carry one code.
std::vector<uint16_t> ray8(double az, double el, uint16_t time, uint8_t code, uint16_t gates) {
  // The azimuth goes into both az0 and az1, the elevation only into el0, and the gate count into
  // the bins word; the codes are packed two per word.
  return iris::ray({iris::bin16(az), iris::bin16(el), iris::bin16(az), 0, gates, time},
                   iris::pack_bytes(std::vector<uint8_t>(gates, code)));
}

// Returns nullptr for an absent moment, so tests can assert absence as well as presence.
const MomentData* find(const SweepData& s, const std::string& name) {
  auto it = s.moment_map.find(name);
  return it == s.moment_map.end() ? nullptr : &it->second;
}

TEST(SigmetBackend, Constants) {
  EXPECT_EQ(backend.name(), "sigmet");
  EXPECT_EQ(backend.description(), "Vaisala SIGMET / IRIS RAW (ICD 2620002AA)");
  ASSERT_EQ(backend.extensions().size(), 2u);
  EXPECT_EQ(backend.extensions()[0], "raw");
  EXPECT_EQ(backend.extensions()[1], "iris");
}

// A match needs at least two bytes, the first 0x17 or 0x1B and the second zero; one byte, a
// nonzero second byte or a swapped order all fail.
TEST(SigmetBackend, SniffBytes) {
  struct Case {
    std::vector<uint8_t> head;
    bool expected;
  };
  const Case cases[] = {
      {{0x17, 0x00}, true},  {{0x1B, 0x00, 0x05}, true}, {{0x17}, false}, {{}, false},
      {{0x17, 0x01}, false}, {{0x18, 0x00}, false},      {{0x00, 0x17}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(backend.sniff_bytes(c.head), c.expected);
}

// Mirrors SniffBytes for files: an extension alone matches in any case, even when the file is
// missing, and without one the first two bytes decide.
TEST(SigmetBackend, SniffPath) {
  TempDir dir;
  // Extensions match without the file existing, in any case.
  EXPECT_TRUE(backend.sniff_path((dir.path / "missing.RAW").string()));
  EXPECT_TRUE(backend.sniff_path((dir.path / "missing.Iris").string()));
  EXPECT_FALSE(backend.sniff_path((dir.path / "missing").string()));
  // Without an extension the content decides.
  EXPECT_TRUE(backend.sniff_path(dir.write("ingest", {0x17, 0x00, 0x01})));
  EXPECT_TRUE(backend.sniff_path(dir.write("product", {0x1B, 0x00})));
  EXPECT_FALSE(backend.sniff_path(dir.write("other", {0x1C, 0x00})));
  EXPECT_FALSE(backend.sniff_path(dir.write("short", {0x1B})));
}

// Ray i carries code 64 + 2i, and the expectations read it back as the value i, so each output
// row's first gate tells which stream ray landed there. PPI and OTHER rows sort by azimuth (0
// first, hence order 3,0,1,2). RHI rows sort by elevation with 359.96 folded to -0.04, hence
// 1,2,0.
TEST(SigmetBackend, SweepOrderAndAttributes) {
  struct Case {
    const char* what;
    uint16_t scan_mode;
    std::vector<std::pair<double, double>> rays;  // (azimuth, elevation) in stream order
    std::vector<std::size_t> order;               // stream index of each output row
  };
  const Case cases[] = {
      {"PPI recorded from 90 degrees", 4, {{90, 1}, {180, 1}, {270, 1}, {0, 1}}, {3, 0, 1, 2}},
      {"RHI by elevation, below-horizon rays first", 2, {{45, 10}, {45, 359.96}, {45, 0.5}}, {1, 2, 0}},
      {"OTHER sorts like PPI", 3, {{30, 1}, {20, 1}}, {1, 0}},
  };
  for (const auto& c : cases) {
    iris::File f;
    f.scan_mode = c.scan_mode;
    // An RHI's fixed angle is given as 270 degrees of azimuth; the others get 359.5, which should
    // come back folded to -0.5.
    iris::Sweep s{1, {header(2, static_cast<int16_t>(c.rays.size()), c.scan_mode == 2 ? 270.0 : 359.5)}, {}};
    for (std::size_t i = 0; i < c.rays.size(); ++i)
      iris::append(s.words, ray8(c.rays[i].first, c.rays[i].second, static_cast<uint16_t>(i),
                                 static_cast<uint8_t>(64 + 2 * i), f.gates));
    f.sweeps = {s};
    auto r = backend.read_bytes(f.build());
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    const SweepData& sw = r.value().sweeps.at(0);
    const MomentData* m = find(sw, "DBZH");
    ASSERT_NE(m, nullptr);
    for (std::size_t row = 0; row < c.order.size(); ++row) {
      const std::size_t src = c.order[row];
      EXPECT_EQ(m->data(row, 0), static_cast<float>(src)) << c.what << " row " << row;
      EXPECT_NEAR(sw.coordinates.azimuth[row], c.rays[src].first, 0.003) << c.what;
      // Elevations above 180 are expected as negative angles, matching the backend's folding below
      // the horizon.
      const double el = c.rays[src].second > 180 ? c.rays[src].second - 360 : c.rays[src].second;
      EXPECT_NEAR(sw.coordinates.elevation[row], el, 0.003) << c.what;
    }
    const bool rhi = c.scan_mode == 2;
    EXPECT_EQ(sw.sweep_mode, rhi ? SweepMode::ElevationSurveillance : SweepMode::AzimuthSurveillance);
    ASSERT_TRUE(sw.sigmet_attrs.has_value());
    EXPECT_EQ(sw.sigmet_attrs->sweep_mode, rhi ? "rhi" : "azimuth_surveillance");
    // A PPI's fixed angle is an elevation and folds below the horizon; an
    // RHI's is an azimuth and stays.
    const double fixed = rhi ? 270.0 : -0.5;
    EXPECT_NEAR(sw.fixed_angle, fixed, 0.003) << c.what;
    EXPECT_EQ(sw.sigmet_attrs->fixed_angle_deg, static_cast<float>(sw.fixed_angle));
    EXPECT_EQ(r.value().metadata.sweep_fixed_angles.at(0), sw.fixed_angle);
    EXPECT_TRUE(sw.is_complete);
    EXPECT_FALSE(sw.prt_mode.has_value());
    EXPECT_FALSE(sw.follow_mode.has_value());
    EXPECT_EQ(r.value().metadata.attributes.at("scan_mode"),
              rhi ? "RHI" : (c.scan_mode == 4 ? "PPI" : "OTHER"));
  }
}

// Each header expects one ray, and the rays follow in header order for the types that are
// recorded. Sweep 1 has three rays, since KDP has 0 bits there; sweep 2 has four. DBZH reads
// (70-64)/2 = 3 in the first sweep and (72-64)/2 = 4 in the second.
TEST(SigmetBackend, MomentsAcrossSweeps) {
  iris::File f;
  f.gates = 2;
  // Sweep 1 records DB_DBZ, DB_DBZ2 and DB_HCLASS; sweep 2 also DB_KDP.
  const std::vector<iris::DataHeader> first = {header(2, 1), header(9, 1, 0.5, 16), header(55, 1),
                                               header(14, 1, 0.5, 0)};
  std::vector<iris::DataHeader> second = first;
  second[3].bits = 8;
  iris::Sweep s1{1, first, {}};
  iris::append(s1.words, ray8(0, 0.5, 0, 70, 2));
  iris::append(s1.words, iris::ray({0, 0, 0, 0, 2, 0}, {32768 + 500, 32768 + 500}));
  iris::append(s1.words, ray8(0, 0.5, 0, 3, 2));
  iris::Sweep s2{2, second, {}};
  iris::append(s2.words, ray8(0, 1.5, 0, 72, 2));
  iris::append(s2.words, iris::ray({0, 0, 0, 0, 2, 0}, {32768 + 700, 32768 + 700}));
  iris::append(s2.words, ray8(0, 1.5, 0, 0, 2));
  iris::append(s2.words, ray8(0, 1.5, 0, 129, 2));
  f.sweeps = {s1, s2};
  const auto bytes = f.build();

  auto r = backend.read_bytes(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const VolumeData& v = r.value();
  ASSERT_EQ(v.sweeps.size(), 2u);
  for (const SweepData& sw : v.sweeps) {
    // Three entries, not four: DB_DBZ2 maps to the same name DBZH and is dropped in favour of
    // DB_DBZ.
    ASSERT_EQ(sw.moment_map.size(), 3u);
    // DB_DBZ wins the moment name DBZH over DB_DBZ2.
    const MomentData* dbz = find(sw, "DBZH");
    ASSERT_NE(dbz, nullptr);
    // Output sweeps are numbered from 0 although the builder numbered them 1 and 2.
    EXPECT_EQ(dbz->data(0, 0), sw.sweep_number == 0 ? 3.0f : 4.0f);
    EXPECT_EQ(dbz->units, "dBZ");
    EXPECT_EQ(dbz->standard_name, "radar_equivalent_reflectivity_factor_h");
    EXPECT_EQ(dbz->long_name, "Equivalent reflectivity factor H");
    ASSERT_TRUE(dbz->cf_fill_value.has_value());
    EXPECT_TRUE(std::isnan(*dbz->cf_fill_value));
    EXPECT_EQ(dbz->cf_scale_factor, 1.0f);
    EXPECT_EQ(dbz->cf_add_offset, 0.0f);
    EXPECT_FALSE(dbz->declared_scale.has_value());
    EXPECT_FALSE(dbz->raw_codes.has_value());
    EXPECT_FALSE(dbz->raw_codes_u16.has_value());
    const MomentData* hclass = find(sw, "DB_HCLASS");
    ASSERT_NE(hclass, nullptr);
    EXPECT_EQ(hclass->name, "DB_HCLASS");
    EXPECT_EQ(hclass->units, "");
    EXPECT_FALSE(hclass->standard_name.has_value());
    EXPECT_FALSE(hclass->long_name.has_value());
    // KDP is in every sweep of the volume, all NaN where it was not recorded.
    const MomentData* kdp = find(sw, "KDP");
    ASSERT_NE(kdp, nullptr);
    ASSERT_EQ(kdp->data.rows(), 1u);
    ASSERT_EQ(kdp->data.cols(), 2u);
    if (sw.sweep_number == 0) {
      EXPECT_TRUE(std::isnan(kdp->data(0, 0)) && std::isnan(kdp->data(0, 1)));
      // HCLASS code 3 reads back as 3 here, while code 129 in the second sweep reads as NaN.
      EXPECT_EQ(hclass->data(0, 0), 3.0f);
    } else {
      EXPECT_FLOAT_EQ(kdp->data(0, 0), 0.25f / 5.31f);
      EXPECT_TRUE(std::isnan(hclass->data(0, 0)));
    }
  }

  // One sweep alone carries only its own types.
  TempDir dir;
  const std::string path = dir.write("vol.raw", bytes);
  // A one-sweep read has only that sweep's types, so sweep 0 lacks KDP and has two moments where
  // the volume read gave three.
  auto s0 = backend.read_sweep(path, 0);
  ASSERT_TRUE(s0.ok()) << s0.error().message();
  EXPECT_EQ(find(s0.value(), "KDP"), nullptr);
  EXPECT_EQ(s0.value().moment_map.size(), 2u);
  auto s1r = backend.read_sweep(path, 1);
  ASSERT_TRUE(s1r.ok());
  EXPECT_EQ(s1r.value().sweep_number, 1u);
  EXPECT_NE(find(s1r.value(), "KDP"), nullptr);
  // Index 2 is past the two sweeps and reports InvalidSweepIndex rather than an empty sweep.
  auto bad = backend.read_sweep(path, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidSweepIndex);
  EXPECT_EQ(bad.error().message(), "Invalid sweep index: 2");
}

// Latitude 0x20000000 and longitude -0x40000000 decode to 45 and -90 degrees, and 12345 cm gives
// 123.45 m. The coverage start comes from the volume start of 3723 s, which is 01:02:03 with its
// 250 ms dropped in the text.
TEST(SigmetBackend, Metadata) {
  iris::File f;
  f.gates = 2;
  iris::DataHeader h1 = header(2, 2, 0.5);
  h1.start = {43200, 250, 2020, 6, 15};  // 12:00:00.250
  iris::DataHeader h2 = header(2, 2, 1.5);
  h2.start = {43300, 0, 2020, 6, 15};
  iris::Sweep s1{1, {h1}, {}};
  iris::append(s1.words, ray8(0, 0.5, 7, 64, 2));
  iris::append(s1.words, ray8(1, 0.5, 9, 64, 2));
  iris::Sweep s2{2, {h2}, {}};
  iris::append(s2.words, ray8(0, 1.5, 31, 64, 2));
  iris::append(s2.words, ray8(1, 1.5, 12, 64, 2));
  f.sweeps = {s1, s2};
  auto r = backend.read_bytes(f.build());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const VolumeMetadata& md = r.value().metadata;
  EXPECT_EQ(md.instrument_name, "TESTSITE");
  EXPECT_EQ(md.institution, "Vaisala / SIGMET");
  EXPECT_DOUBLE_EQ(md.latitude, 45.0);
  EXPECT_DOUBLE_EQ(md.longitude, -90.0);
  EXPECT_DOUBLE_EQ(md.altitude, 123.45);
  EXPECT_EQ(md.time_coverage_start.format(), "2020-06-15T01:02:03Z");
  // The coverage ends with the latest ray of the last sweep: 43300 s + 31 s.
  EXPECT_EQ(md.time_coverage_end.format(), "2020-06-15T12:02:11Z");
  EXPECT_EQ(md.sweep_group_names, (std::vector<std::string>{"sweep_0", "sweep_1"}));
  ASSERT_EQ(md.sweep_fixed_angles.size(), 2u);
  EXPECT_NEAR(md.sweep_fixed_angles[1], 1.5, 0.003);
  EXPECT_TRUE(md.incomplete_sweeps.empty());
  EXPECT_EQ(md.attributes.size(), 3u);
  EXPECT_EQ(md.attributes.at("scan_name"), "TASKNAME");
  EXPECT_EQ(md.attributes.at("scan_mode"), "PPI");
  EXPECT_EQ(md.attributes.at("iris_version"), "8.12");
  EXPECT_EQ(md.volume_number, 0u);
  EXPECT_EQ(md.platform_type, PlatformType::Fixed);
  EXPECT_FALSE(md.altitude_agl || md.frequency || md.site_id || md.nexrad_attrs);
  ASSERT_TRUE(md.sigmet_attrs.has_value());
  const SigmetVolumeAttrs& a = *md.sigmet_attrs;
  EXPECT_EQ(a.task_name, "TASKNAME");
  EXPECT_EQ(a.iris_version, "8.12");
  EXPECT_EQ(a.scan_mode, "PPI");
  EXPECT_EQ(a.prf_hz, 1000.0f);
  EXPECT_EQ(a.prf_low_hz, 0.0f);
  // With PRF 1000 Hz and wavelength 5.31 cm, the Nyquist velocity is PRF times wavelength over 4 =
  // 1000 × 0.0531 / 4 = 13.275 m/s. The unambiguous range is c / (2 × PRF) = 299792458 / 2000 =
  // 149896.229 m, which the float value 149896.224 stands for.
  EXPECT_EQ(a.nyquist_velocity_ms, 13.275f);
  EXPECT_EQ(a.unambiguous_range_m, 149896.224f);

  // Ray times are whole seconds after a start kept to the microsecond.
  const SweepData& sw = r.value().sweeps[0];
  const double base = static_cast<double>(UtcDateTime::from_civil(2020, 6, 15, 12, 0, 0)->unix_seconds());
  EXPECT_EQ(sw.coordinates.time[0], base + 0.25 + 7);
  EXPECT_EQ(sw.coordinates.time[1], base + 0.25 + 9);
  // Gates start at 100000 cm = 1000 m and step by 25000 cm = 250 m, giving 1000 and 1250 for two
  // gates.
  EXPECT_EQ(sw.coordinates.range, (std::vector<float>{1000.0f, 1250.0f}));
}

// Every ray holds the volume's Nyquist velocity and unambiguous range; its
// UTC time is the sweep start plus its whole seconds, exactly, and a ray
// never written has none. The volume read and the one-sweep read agree.
TEST(SigmetBackend, PerRayValues) {
  iris::File f;
  f.gates = 2;
  iris::DataHeader h = header(2, 3, 0.5);
  h.start = {43200, 250, 2020, 6, 15};  // 12:00:00.250
  iris::Sweep s{1, {h}, {}};
  iris::append(s.words, ray8(200, 0.5, 7, 64, 2));
  iris::append(s.words, ray8(10, 0.5, 9, 64, 2));
  iris::append(s.words, iris::empty_ray());
  f.sweeps = {s};
  const iris::Bytes bytes = f.build();
  TempDir dir;
  const std::string path = dir.write("per_ray.raw", bytes);
  auto volume = backend.read_bytes(bytes);
  ASSERT_TRUE(volume.ok()) << volume.error().message();
  auto one = backend.read_sweep(path, 0);
  ASSERT_TRUE(one.ok()) << one.error().message();
  // The sweep start in nanoseconds, keeping the 250 ms that the whole-second ray offsets are added
  // to.
  const int64_t start_ns =
      (UtcDateTime::from_civil(2020, 6, 15, 12, 0, 0)->unix_seconds()) * 1'000'000'000 + 250'000'000;
  for (const SweepData* sweep : {&volume.value().sweeps.at(0), &one.value()}) {
    const Coordinates& c = sweep->coordinates;
    ASSERT_EQ(c.num_rays(), 3u);
    EXPECT_TRUE(std::isnan(c.azimuth[2]));  // the ray never written sorts last
    // Rays sort by azimuth, so the 10-degree ray with 9 s comes before the 200-degree ray with 7
    // s, and the empty ray gets the kNoUtcTime marker.
    EXPECT_EQ(c.time_utc, (std::vector<int64_t>{start_ns + 9'000'000'000, start_ns + 7'000'000'000, kNoUtcTime}));
    EXPECT_EQ(c.nyquist_velocity, std::vector<float>(3, 13.275f));
    EXPECT_EQ(c.unambiguous_range, std::vector<float>(3, 149896.224f));
    EXPECT_TRUE(c.time_utc_error.empty());
  }
}

// With an empty site name, the instrument name falls back to the label's last path component
// without its final extension. Trailing "/" and "." resolve to the directory, while "..", an empty
// label, the root and invalid UTF-8 give UNKN.
TEST(SigmetBackend, InstrumentNameFromTheLabel) {
  iris::File f;
  f.site_name = "";
  f.sweep_count = 0;
  const auto bytes = f.build();
  auto parsed = parse_sigmet(bytes);
  ASSERT_TRUE(parsed.ok());
  const struct {
    const char* label;
    const char* name;
  } cases[] = {
      {"/data/radar/XYZ240101.RAW", "XYZ240101"},
      {"a.b.raw", "a.b"},
      {"/data/.hidden", ".hidden"},
      {"/data/plain", "plain"},
      {"/data/dir/", "dir"},
      {"/data/dir/.", "dir"},
      {"<bytes>", "<bytes>"},
      {"/data/..", "UNKN"},
      {"", "UNKN"},
      {"/", "UNKN"},
      {"/data/\xFF\xFE.raw", "UNKN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_sigmet_metadata(parsed.value(), c.label).instrument_name, c.name) << c.label;

  TempDir dir;
  // scan labels by the file path, so the name comes from the file's stem; read_bytes uses
  // "<bytes>", which is passed through as it stands.
  auto scanned = backend.scan(dir.write("XYZ240101.RAW", bytes));
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(scanned.value().instrument_name, "XYZ240101");
  auto from_bytes = backend.read_bytes(bytes);
  ASSERT_TRUE(from_bytes.ok());
  EXPECT_EQ(from_bytes.value().metadata.instrument_name, "<bytes>");
}

// A volume whose header declares zero sweeps is valid: the coverage end equals its start and no
// sweeps are produced.
TEST(SigmetBackend, VolumeWithoutSweeps) {
  iris::File f;
  f.sweep_count = 0;
  TempDir dir;
  auto md = backend.scan(dir.write("empty.raw", f.build()));
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md.value().time_coverage_end, md.value().time_coverage_start);
  EXPECT_TRUE(md.value().sweep_group_names.empty());
  EXPECT_TRUE(md.value().sweep_fixed_angles.empty());
  auto v = backend.read_bytes(f.build());
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.value().sweeps.empty());
}

// scan succeeds from the headers alone, while read, read_bytes and read_sweep need rays and fail
// with the same message.
TEST(SigmetBackend, SweepWithoutRays) {
  iris::File f;
  f.sweeps = {{1, {header(2, 0)}, {}}};
  TempDir dir;
  const std::string path = dir.write("norays.raw", f.build());
  auto md = backend.scan(path);
  ASSERT_TRUE(md.ok()) << md.error().message();
  EXPECT_EQ(md.value().sweep_group_names.size(), 1u);
  for (auto r : {backend.read(path), backend.read_bytes(f.build())}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Malformed record at offset 0: sweep 0 has no rays");
  }
  auto s = backend.read_sweep(path, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Malformed record at offset 0: sweep 0 has no rays");
  // A negative ray count holds no rays either.
  f.sweeps = {{1, {header(2, -4)}, {}}};
  auto neg = backend.read_bytes(f.build());
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().message(), "Malformed record at offset 0: sweep 0 has no rays");
}

// A missing file gives the same I/O text from scan, read and read_sweep.
TEST(SigmetBackend, FailuresOfEveryOperation) {
  TempDir dir;
  const std::string missing = (dir.path / "missing.raw").string();
  const char* no_file = "I/O error: No such file or directory (os error 2)";
  auto scan_missing = backend.scan(missing);
  ASSERT_FALSE(scan_missing.ok());
  EXPECT_EQ(scan_missing.error().message(), no_file);
  auto read_missing = backend.read(missing);
  ASSERT_FALSE(read_missing.ok());
  EXPECT_EQ(read_missing.error().message(), no_file);
  auto sweep_missing = backend.read_sweep(missing, 0);
  ASSERT_FALSE(sweep_missing.ok());
  EXPECT_EQ(sweep_missing.error().message(), no_file);
  // Corrupt ray data fails a scan as it fails a read.
  iris::File f;
  // The first data word has no literal-run bit, so run-length decoding overruns the ray buffer;
  // scan also decodes ray data, so it fails with the same text as read.
  f.sweeps = {{1, {header(2, 1)}, {0x0000 + 200, 1}}};
  const std::string corrupt = dir.write("corrupt.raw", f.build());
  const char* text = "Malformed record at offset 12378: RLE decode wrote 190 past end of 10-word ray buffer";
  auto scanned = backend.scan(corrupt);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().message(), text);
  auto read = backend.read(corrupt);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), text);
  // A first word of 0x05 is not a header the backend accepts, and the failure is classed as
  // InvalidFormat rather than a malformed record.
  auto not_iris = backend.read_bytes(iris::Bytes{0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_FALSE(not_iris.ok());
  EXPECT_EQ(not_iris.error().kind(), ErrorKind::InvalidFormat);
}

}  // namespace

namespace {

// The orphan row uses code 200 with no units of its own, so moment_record must find metadata for
// it and fails. Every real table row then produces a record named by its ODIM name, and KDP is
// looked up by type code 14.
TEST(SigmetBackend, MomentRecordNeedsCfMetadata) {
  // Every table row without units of its own has a moment-metadata row; a
  // row that had none would fail its sweep.
  const DataTypeInfo orphan{200, "DB_ORPHAN", "ORPHAN", conv_dbz8, std::nullopt};
  auto r = moment_record(orphan);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::DataConversion);
  EXPECT_EQ(r.error().message(), "Data conversion error: no CF metadata for ODIM moment ORPHAN (IRIS DB_ORPHAN)");
  for (const auto& row : DATA_TYPE_TABLE) {
    auto m = moment_record(row);
    ASSERT_TRUE(m.ok()) << row.iris_name;
    EXPECT_EQ(m.value().name, row.odim_name);
  }
  auto kdp = moment_record(*lookup_data_type(14));
  ASSERT_TRUE(kdp.ok());
  EXPECT_EQ(kdp.value().units, "degrees per kilometer");
  EXPECT_EQ(kdp.value().long_name, "Specific differential phase HV");
}

}  // namespace

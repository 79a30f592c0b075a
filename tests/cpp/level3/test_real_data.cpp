// Real NIDS products: every product of the table decodes with its expected
// geometry and values; every other product is refused with the documented
// text; truncated and bit-flipped copies give errors, never a crash.
#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>

#include "backends/nexrad_level3/backend.hpp"
#include "backends/nexrad_level3/decode.hpp"
#include "fixtures.hpp"
#include "platform/file_io.hpp"
#include "test_data.hpp"

using namespace vardle;
using namespace vardle::level3_test;
namespace l3 = vardle::backends::nexrad_level3;

namespace {

// Detail text the decoder must give for every file in kRefused; it is compared character for
// character, so any change to the decoder's code list or wording must be copied here. The list
// holds code 25, which has no row in kProducts.
constexpr const char* kNoHeader =
    "no digital radial message header found (known message codes [19, 20, 25, 27, 28, 30, 56, 78, "
    "79, 80, 94, 99, 153, 154, 155, 159, 161, 163, 165, 170, 172, 173, 174, 175, 176, 177])";

// Expected decode of one sample file; DecodeWithExpectedGeometry compares every field against the
// single sweep and single moment the backend returns.
struct RealProduct {
  // Name under the nexrad_level3/ data directory; rel() adds the prefix.
  const char* file;
  // Message code expected in level3_attrs->message_code.
  uint16_t code;
  const char* moment;
  std::size_t rays, gates;
  // First gate range and the constant step between gates; the last gate must equal range0 + (gates
  // - 1) * spacing.
  float range0, spacing;
  // Compared exactly with the sweep's fixed_angle and, cast to float, with the first ray's
  // elevation; the accumulation rows use 0.0.
  double elevation;
  // First ray's azimuth, compared with EXPECT_FLOAT_EQ so it tolerates a few ulps.
  float azimuth0;
  const char* category;
  bool awips_known;
  uint8_t tilt;
  uint16_t vcp;
  // Text that time_coverage_start.format() must produce exactly.
  const char* scan_time;
  // True when the codes are stored in raw_codes_u16 and raw_codes stays empty; false for the
  // reverse.
  bool u16;
};

// Code 94 appears twice, from two sites and scan patterns, and code 161 appears twice: N0C at tilt
// 0 with 360 rays, and NAC at tilt 1 with 361 rays and 0.9 degrees.
const RealProduct kProducts[] = {
    {"KOUN_SDUS54_N0RTLX_201305202016", 19, "DBZH", 360, 230, 500, 1000, 0.5, 123.5f, "N0R", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS74_N0ZTLX_201305202016", 20, "DBZH", 360, 230, 1000, 2000, 0.5, 123.5f, "N0Z", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS54_N0VTLX_201305202016", 27, "VRADH", 360, 230, 500, 1000, 0.5, 135.6f, "N0V", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS64_NSPTLX_201305202016", 28, "WRADH", 360, 240, 125, 250, 0.5, 135.6f, "NSP", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS64_NSWTLX_201305202016", 30, "WRADH", 360, 230, 500, 1000, 0.5, 135.6f, "NSW", true, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS54_N0STLX_201305202016", 56, "SRMV", 360, 230, 500, 1000, 0.5, 135.6f, "N0S", true, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS34_N1PTLX_201305202016", 78, "ACCUM", 360, 115, 1000, 2000, 0.0, 360.0f, "N1P", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS64_N3PTLX_201305202012", 79, "ACCUM", 360, 115, 1000, 2000, 0.0, 360.0f, "N3P", false, 0, 12, "2013-05-20T20:12:29Z", false},
    {"KOUN_SDUS54_NTPTLX_201305202016", 80, "ACCUM", 360, 115, 1000, 2000, 0.0, 360.0f, "NTP", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS54_N0QTLX_201305202016", 94, "DBZH", 360, 460, 500, 1000, 0.5, 123.5f, "N0Q", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KDDC_N0Q_20200817_0501.nids", 94, "DBZH", 360, 460, 500, 1000, 0.5, 84.5f, "N0Q", false, 0, 212, "2020-08-17T05:01:11Z", false},
    {"KOUN_SDUS54_N0UTLX_201305202016", 99, "VRADH", 360, 1200, 125, 250, 0.5, 135.6f, "N0U", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KLZK_H0Z_20200812_1318", 153, "DBZH", 720, 1840, 125, 250, 0.5, 195.25f, "H0Z", false, 0, 212, "2020-08-12T13:18:20Z", false},
    {"KLZK_H0V_20200812_1309", 154, "VRADH", 720, 1200, 125, 250, 0.5, 252.15f, "H0V", false, 0, 212, "2020-08-12T13:09:38Z", false},
    {"KLZK_H0W_20200812_1305", 155, "WRADH", 720, 1200, 125, 250, 0.5, 252.15f, "H0W", false, 0, 212, "2020-08-12T13:05:01Z", false},
    {"KOUN_SDUS84_N0XTLX_201305202016", 159, "ZDR", 360, 1200, 125, 250, 0.5, 135.6f, "N0X", true, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS84_N0CTLX_201305202016", 161, "RHOHV", 360, 1200, 125, 250, 0.5, 135.6f, "N0C", true, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS84_NACTLX_201305202016", 161, "RHOHV", 361, 1200, 125, 250, 0.9, 164.5f, "NAC", true, 1, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS84_N0KTLX_201305202016", 163, "KDP", 360, 1200, 125, 250, 0.5, 135.6f, "N0K", true, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS84_N0HTLX_201305202016", 165, "HCLASS", 360, 1200, 125, 250, 0.5, 135.6f, "N0H", true, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS84_DAATLX_201305202016", 170, "ACCUM", 360, 920, 125, 250, 0.0, 0.5f, "DAA", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS84_DTATLX_201305202016", 172, "ACCUM", 360, 920, 125, 250, 0.0, 0.5f, "DTA", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS84_DU3TLX_201305202008", 173, "ACCUM", 360, 920, 125, 250, 0.0, 0.5f, "DU3", false, 0, 12, "2013-05-20T20:08:11Z", false},
    {"KOUN_SDUS84_DODTLX_201305202016", 174, "ACCUM", 360, 920, 125, 250, 0.0, 0.5f, "DOD", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS84_DSDTLX_201305202016", 175, "ACCUM", 360, 920, 125, 250, 0.0, 0.5f, "DSD", false, 0, 12, "2013-05-20T20:16:43Z", false},
    {"KOUN_SDUS84_DPRTLX_201305202016", 176, "RATE", 360, 920, 125, 250, 0.0, 0.5f, "DPR", false, 0, 12, "2013-05-20T20:16:43Z", true},
    {"KOUN_SDUS84_HHCTLX_201305202016", 177, "HCLASS", 360, 920, 125, 250, 0.0, 0.5f, "HHC", false, 0, 12, "2013-05-20T20:16:43Z", false},
};

// Products outside the table: rasters, graphics, text, status, TDWR and
// products whose digital form the reader does not decode.
const char* const kRefused[] = {
    "KOUN_SDUS54_DHRTLX_201305202016",   "KOUN_SDUS54_DVLTLX_201305202016",
    "KGJX_NXF_20200817_0600.nids",       "Level3_DEN_TZ0_20200804_2226.nids",
    "KOUN_SDUS54_NCRTLX_201305202016",   "KOUN_SDUS34_NVWTLX_201305202016",
    "KOUN_SDUS34_NMDTLX_201305202016",   "KOUN_SDUS84_N0MTLX_201305202016",
    "KOUN_NXUS64_GSMTLX_201305202100",   "KABR_NOUS63_FTMABR_201104281331",
    "KOUN_SDUS54_DPATLX_201305202016",   "Level3_MCI_N1P_20160526_2154.nids",
};

// Callers pass the result to data_file and treat an empty path as missing sample data.
std::string rel(const char* file) { return std::string("nexrad_level3/") + file; }

// Takes the first entry of the first sweep's moment map; sweeps.at(0) throws when there are no
// sweeps, and DecodeWithExpectedGeometry checks that the map holds exactly one moment.
const MomentData& only_moment(const VolumeData& v) { return v.sweeps.at(0).moment_map.begin()->second; }

// One expected sample. The gate's indices pick a cell, code is the raw code stored there, and
// value is the decoded number.
struct Gate {
  std::size_t ray, gate;
  uint16_t code;
  float value;  // NaN: no value
};

// Decodes the sample file and checks raw codes and values at a few gates.
void expect_gates(const char* file, const std::vector<Gate>& gates, float tolerance = 1e-5f) {
  // An empty path means the file is absent, and that case is skipped below.
  const auto path = vardle::testing::data_file(rel(file));
  // GTEST_SKIP inside this helper returns only from the helper, so later expect_gates calls in the
  // same test still run.
  if (path.empty()) GTEST_SKIP() << "sample data not found: " << file;
  auto r = l3::NexradLevel3Backend().read(path.string());
  // A failed ASSERT here likewise returns only from the helper, not from the calling test.
  ASSERT_TRUE(r.ok()) << file << ": " << r.error().message();
  const MomentData& m = only_moment(r.value());
  for (const auto& g : gates) {
    // Reads whichever raw-code array the decode filled: the u8 one when present, otherwise the u16
    // one.
    const uint16_t code = m.raw_codes ? (*m.raw_codes)(g.ray, g.gate) : (*m.raw_codes_u16)(g.ray, g.gate);
    EXPECT_EQ(code, g.code) << file << " ray " << g.ray << " gate " << g.gate;
    // NaN never compares near anything, so the no-value case needs its own isnan branch.
    const float v = m.data(g.ray, g.gate);
    if (std::isnan(g.value))
      EXPECT_TRUE(std::isnan(v)) << file << " ray " << g.ray << " gate " << g.gate << " got " << v;
    else
      EXPECT_NEAR(v, g.value, tolerance) << file << " ray " << g.ray << " gate " << g.gate;
  }
}

// Stands in a Gate's value field to mean that the gate must decode to no value.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Knots to metres per second; the schemes test checks that N0V's row carries this same unit
// multiplier.
constexpr float KT = 0.514444f;

}  // namespace

// For every row, decodes through the public backend and checks geometry, product attributes, scan
// time, moment name, code width and radar id.
TEST(RealProducts, DecodeWithExpectedGeometry) {
  // The whole test skips only when the data directory is missing; once it exists, each listed file
  // must be present, or the ASSERT below fails.
  if (vardle::testing::test_data_dir().empty()) GTEST_SKIP() << "sample data not found";
  const l3::NexradLevel3Backend backend;
  for (const auto& e : kProducts) {
    // Tags every failure inside this iteration with the file name, since the loop covers all rows.
    SCOPED_TRACE(e.file);
    const auto path = vardle::testing::data_file(rel(e.file));
    ASSERT_FALSE(path.empty());
    auto r = backend.read(path.string());
    ASSERT_TRUE(r.ok()) << r.error().message();
    const VolumeData& v = r.value();
    ASSERT_EQ(v.sweeps.size(), 1u);
    const SweepData& s = v.sweeps[0];
    const Coordinates& c = s.coordinates;
    EXPECT_EQ(c.num_rays(), e.rays);
    EXPECT_EQ(c.num_gates(), e.gates);
    EXPECT_EQ(c.azimuth.size(), e.rays);
    EXPECT_EQ(c.elevation.size(), e.rays);
    // Exact float equality, so the decoder's first range and spacing must be produced without
    // rounding.
    EXPECT_EQ(c.range[0], e.range0);
    EXPECT_EQ(c.range[1] - c.range[0], e.spacing);
    // Example: N0U gives 125 + 1199 * 250 = 299875 for the last gate.
    EXPECT_EQ(c.range.back(), e.range0 + static_cast<float>(e.gates - 1) * e.spacing);
    EXPECT_FLOAT_EQ(c.azimuth[0], e.azimuth0);
    EXPECT_EQ(s.fixed_angle, e.elevation);
    EXPECT_EQ(c.elevation[0], static_cast<float>(e.elevation));
    // The range is inclusive at 360, which lets the accumulation rows start at exactly 360.0.
    for (float az : c.azimuth) {
      EXPECT_GE(az, 0.0f);
      EXPECT_LE(az, 360.0f);
    }
    ASSERT_TRUE(s.level3_attrs);
    EXPECT_EQ(s.level3_attrs->message_code, e.code);
    EXPECT_EQ(s.level3_attrs->product_category, e.category);
    EXPECT_EQ(s.level3_attrs->awips_known, e.awips_known);
    EXPECT_EQ(s.level3_attrs->tilt_index, e.tilt);
    EXPECT_EQ(s.level3_attrs->volume_coverage_pattern, e.vcp);
    EXPECT_EQ(v.metadata.time_coverage_start.format(), e.scan_time);
    // The per-ray time array starts at the scan start expressed in Unix seconds.
    EXPECT_EQ(c.time[0], static_cast<double>(v.metadata.time_coverage_start.unix_seconds()));
    ASSERT_EQ(s.moment_map.size(), 1u);
    const MomentData& m = only_moment(v);
    EXPECT_EQ(m.name, e.moment);
    // Exactly one of the two raw-code arrays may be filled, and which one is fixed by the row's
    // u16 flag.
    EXPECT_EQ(m.raw_codes_u16.has_value(), e.u16);
    EXPECT_EQ(m.raw_codes.has_value(), !e.u16);
    EXPECT_EQ(m.data.rows(), e.rays);
    EXPECT_EQ(m.data.cols(), e.gates);
    // Some gates carry values in every product.
    std::size_t valid = 0;
    // Counts non-NaN cells, so a decode that maps every gate to no value still fails.
    for (float x : m.data.values()) valid += !std::isnan(x);
    EXPECT_GT(valid, 0u);
    // Radar id from the file prefix: KOUN maps to TLX, KLZK to LZK, and anything else to DDC,
    // which in this table is only the KDDC file.
    const std::string radar = std::string(e.file).substr(0, 4) == "KOUN" ? "TLX"
                              : std::string(e.file).substr(0, 4) == "KLZK" ? "LZK"
                                                                             : "DDC";
    // Both the metadata and the Level 3 attributes must carry the three-letter id, not the file's
    // four-letter prefix.
    EXPECT_EQ(v.metadata.instrument_name, radar);
    EXPECT_EQ(s.level3_attrs->radar_id, radar);
  }
}

// Uses scan(), which returns site metadata, rather than a full read.
TEST(RealProducts, SitePosition) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level3/KOUN_SDUS54_N0QTLX_201305202016");
  auto m = l3::NexradLevel3Backend().scan(path.string());
  ASSERT_TRUE(m.ok());
  // Latitude and longitude are compared as exact doubles.
  EXPECT_EQ(m.value().latitude, 35.333);
  EXPECT_EQ(m.value().longitude, -97.278);
  // Feet to metres: 1277 * 0.3048 = 389.2296; the decoder must compute the same product for exact
  // equality.
  EXPECT_EQ(m.value().altitude, 1277 * 0.3048);
  EXPECT_EQ(m.value().site_id, "TLX");
}

// Values at a few gates of each scheme, worked out by hand from the codes
// and the data-level halfwords of each file.
TEST(RealProducts, SchemeMinIncrement) {
  // N0Q: minimum -32.0 dBZ, increment 0.5 dBZ.
  expect_gates("KOUN_SDUS54_N0QTLX_201305202016",
               {{0, 0, 0, NaN}, {0, 2, 77, 5.5f}, {0, 3, 63, -1.5f}, {0, 4, 65, -0.5f}, {100, 7, 34, -16.0f}});
  // H0V: minimum -63.5 m/s, increment 0.5.
  expect_gates("KLZK_H0V_20200812_1309", {{0, 56, 124, -2.5f}, {0, 57, 136, 3.5f}, {0, 58, 116, -6.5f}});
  // H0W: minimum 0, increment 0.5, 43 levels.
  expect_gates("KLZK_H0W_20200812_1305", {{0, 8, 148, 73.0f}});
}

// Worked codes: N0X 162 gives (162 - 128) / 16 = 2.125; N0C 178 gives 238.5 / 300 = 0.795; N0K 48
// gives 5 / 20 = 0.25.
TEST(RealProducts, SchemeScaleOffset) {
  // N0X: ZDR = (code - 128) / 16.
  expect_gates("KOUN_SDUS84_N0XTLX_201305202016",
               {{0, 8, 162, 2.125f}, {0, 9, 166, 2.375f}, {0, 10, 176, 3.0f}, {200, 8, 6, -7.625f}});
  // N0C: RHOHV = (code + 60.5) / 300.
  expect_gates("KOUN_SDUS84_N0CTLX_201305202016", {{0, 8, 178, 0.795f}, {0, 10, 153, 0.71166667f}});
  // N0K: KDP = (code - 43) / 20.
  expect_gates("KOUN_SDUS84_N0KTLX_201305202016", {{0, 29, 48, 0.25f}, {0, 83, 45, 0.1f}});
}

// Worked codes: DTA code 2 gives 2 * 0.254 / 0.5 = 1.016 mm. DOD code 119 sits 9 below the offset
// of 128, giving about -2.209 mm, which is why the looser tolerance of 1e-4 is used.
TEST(RealProducts, SchemeFlaggedAccumulation) {
  // DTA: scale 0.5, offset 0: value = code x 0.254 / 0.5 mm; code 0 is a flag.
  expect_gates("KOUN_SDUS84_DTATLX_201305202016",
               {{0, 0, 0, NaN}, {0, 12, 2, 1.016f}, {0, 14, 3, 1.524f}, {0, 36, 6, 3.048f}});
  // DOD: scale 1.035045, offset 128: difference accumulations go negative.
  expect_gates("KOUN_SDUS84_DODTLX_201305202016",
               {{0, 0, 128, 0.0f}, {0, 8, 119, -9.0f * 0.254f / 1.0350448f}}, 1e-4f);
}

TEST(RealProducts, SchemeRate) {
  // DPR: scale 1000, offset 0, u16 codes: rate = code x 25.4 / 1000 mm/h.
  const auto path = vardle::testing::data_file(rel("KOUN_SDUS84_DPRTLX_201305202016"));
  // Same skip as in expect_gates, written out here because this test checks the declared scale and
  // every cell rather than a few gates.
  if (path.empty()) GTEST_SKIP() << "sample data not found";
  auto r = l3::NexradLevel3Backend().read(path.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const MomentData& m = only_moment(r.value());
  ASSERT_TRUE(m.raw_codes_u16);
  ASSERT_TRUE(m.declared_scale);
  // The increment must equal the float expression 25.4f / 1000.0f exactly.
  EXPECT_EQ(m.declared_scale->value_increment, 25.4f / 1000.0f);
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < m.data.size(); ++i) {
    const uint16_t code = m.raw_codes_u16->values()[i];
    // Each cell is checked, code 0 included, so no gate of this file may decode to NaN.
    EXPECT_NEAR(m.data.values()[i], code * 0.0254f, 1e-3f);
    // Counts cells with a non-zero code, so an all-zero file cannot pass the loop trivially.
    nonzero += code > 0;
  }
  EXPECT_GT(nonzero, 0u);
}

// Threshold products take their values from a table of levels rather than from a linear formula;
// the comments below give the level for each code checked.
TEST(RealProducts, SchemeThresholds) {
  // N0R: levels ND, 5, 10, 15, ... dBZ.
  expect_gates("KOUN_SDUS54_N0RTLX_201305202016",
               {{0, 0, 0, NaN}, {0, 8, 2, 10.0f}, {3, 6, 3, 15.0f}, {0, 7, 4, 20.0f}});
  // N0V: knots x 0.514444; level 5 is -20 kt, 6 is -10 kt, 7 is -1 kt.
  expect_gates("KOUN_SDUS54_N0VTLX_201305202016",
               {{0, 0, 0, NaN}, {0, 4, 5, -20 * KT}, {0, 2, 6, -10 * KT}, {0, 15, 7, -1 * KT},
                {100, 5, 8, 0.0f}});
  // N1P: inches x 25.4 at a 0.05 step: level 2 is 0.10 in, level 3 0.25 in.
  expect_gates("KOUN_SDUS34_N1PTLX_201305202016", {{0, 9, 1, 0.0f}, {0, 1, 2, 2.54f}, {0, 15, 3, 6.35f}});
  // NTP: a 0.1 step: level 2 is 0.3 in.
  expect_gates("KOUN_SDUS54_NTPTLX_201305202016", {{0, 15, 2, 7.62f}});
  // NSW: level 2 is 4 kt.
  expect_gates("KOUN_SDUS64_NSWTLX_201305202016", {{0, 2, 2, 4 * KT}, {0, 5, 3, 8 * KT}});
}

// The class value is the code itself, and code 0 is no value; N0H stores u8 codes and HHC stores
// u8 codes as well, per the table.
TEST(RealProducts, SchemeClasses) {
  expect_gates("KOUN_SDUS84_N0HTLX_201305202016",
               {{0, 0, 0, NaN}, {0, 8, 10, 10.0f}, {0, 135, 20, 20.0f}, {0, 43, 60, 60.0f}});
  expect_gates("KOUN_SDUS84_HHCTLX_201305202016", {{0, 12, 80, 80.0f}, {0, 30, 10, 10.0f}});
}

// Every file in kRefused must fail with a Decode error and exactly kNoHeader, and sniff_path must
// reject it. Every file in kProducts must be accepted by sniff_path.
TEST(RealProducts, OthersAreRefused) {
  if (vardle::testing::test_data_dir().empty()) GTEST_SKIP() << "sample data not found";
  const l3::NexradLevel3Backend backend;
  for (const char* file : kRefused) {
    const auto path = vardle::testing::data_file(rel(file));
    ASSERT_FALSE(path.empty()) << file;
    auto r = backend.read(path.string());
    ASSERT_FALSE(r.ok()) << file;
    EXPECT_EQ(r.error().kind(), ErrorKind::Decode) << file;
    EXPECT_EQ(r.error().detail(), kNoHeader) << file;
    EXPECT_FALSE(backend.sniff_path(path.string())) << file;
  }
  for (const auto& e : kProducts) {
    // This loop does not check for an empty path, so a missing table file fails the expectation
    // instead of skipping.
    EXPECT_TRUE(backend.sniff_path(vardle::testing::data_file(rel(e.file)).string())) << e.file;
  }
}

// Damaged copies: every cut and every flipped bit gives a value or a
// documented decode error.
TEST(RealProducts, TruncatedAndBitFlippedCopies) {
  // Skips only when the whole data directory is missing.
  if (vardle::testing::test_data_dir().empty()) GTEST_SKIP() << "sample data not found";
  // A fixed seed makes the random cuts and bit flips the same on every run.
  std::mt19937 rng(20130520);
  // Totals across all products, checked at the end.
  std::size_t failures = 0, decoded = 0;
  for (const auto& e : kProducts) {
    SCOPED_TRACE(e.file);
    auto file = read_whole_file(vardle::testing::data_file(rel(e.file)).string());
    ASSERT_TRUE(file.ok());
    const Bytes& full = file.value();
    // Marks a file as compressed when, at some start offset o below 108, there is a 0xFF 0xFF
    // halfword at o + 18 and the bzip2 magic "BZ" at o + 120. The o + 121 < size bound keeps every
    // probe inside the buffer.
    const bool compressed = [&] {
      for (std::size_t o = 0; o + 121 < full.size() && o < 108; ++o)
        if (full[o + 18] == 0xFF && full[o + 19] == 0xFF && full[o + 120] == 'B' && full[o + 121] == 'Z')
          return true;
      return false;
    }();

    // Decodes through the lower-level decode_product. On success it checks that the data shape and
    // every per-ray array match the coordinates; on failure it requires a Decode error. Either
    // way, returning means the input did not crash the decoder.
    auto check = [&](const Bytes& b) {
      auto r = l3::decode::decode_product(b, fixed_now);
      if (r.ok()) {
        ++decoded;
        const SweepData& s = r.value().sweeps.at(0);
        const MomentData& m = s.moment_map.begin()->second;
        EXPECT_EQ(m.data.rows(), s.coordinates.num_rays());
        EXPECT_EQ(m.data.cols(), s.coordinates.num_gates());
        EXPECT_EQ(s.coordinates.nyquist_velocity.size(), s.coordinates.num_rays());
        EXPECT_EQ(s.coordinates.unambiguous_range.size(), s.coordinates.num_rays());
        EXPECT_EQ(s.coordinates.time_utc.size(), s.coordinates.num_rays());
      } else {
        ++failures;
        EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
      }
      return r;
    };

    // Fixed cuts include both sides of the 150-byte boundary, half the file and one byte short of
    // it.
    std::vector<std::size_t> cuts = {0, 1, 20, 100, 149, 150, 151, 152, full.size() / 2, full.size() - 1};
    // Eight more cuts are drawn from [152, size - 1], which needs every sample to be longer than
    // 152 bytes for the distribution to be valid.
    for (int k = 0; k < 8; ++k) cuts.push_back(std::uniform_int_distribution<std::size_t>(152, full.size() - 1)(rng));
    for (std::size_t cut : cuts) {
      // Keeps only the first cut bytes; a cut of 0 gives an empty buffer.
      const Bytes b(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
      auto r = check(b);
      // No product description block is complete below 150 bytes.
      if (cut < 150) {
        EXPECT_FALSE(r.ok()) << cut;
      }
      // A cut inside a compressed payload ends its stream early (the last four
      // bytes may be a bulletin trailer after the stream).
      if (compressed && cut > 200 && cut + 4 < full.size()) {
        ASSERT_FALSE(r.ok()) << cut;
        EXPECT_EQ(r.error().detail(), "bzip2 stream ends mid-payload") << cut;
      }
    }
    // Bit flips in the headers, then anywhere.
    for (int k = 0; k < 48; ++k) {
      Bytes b = full;
      const std::size_t limit = k < 24 ? std::min<std::size_t>(full.size(), 180) : full.size();
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, limit - 1)(rng);
      b[at] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng));
      (void)check(b);
    }
  }
  // Both outcomes must occur somewhere in the run, so the damage reaches both the error path and
  // the success path.
  EXPECT_GT(failures, 0u);
  EXPECT_GT(decoded, 0u);
}

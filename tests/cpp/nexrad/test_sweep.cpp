// The sweep builder: range axis, ray order, physical values, fixed angle and
// cut attributes.
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/common/metadata.hpp"
#include "backends/nexrad/adapter.hpp"
#include "backends/nexrad/mapping.hpp"
#include "backends/nexrad/pipeline.hpp"
#include "test_sweep_support.hpp"
#include "volume_digest.hpp"

namespace vardle::nexrad {
namespace {

using namespace vardle::nexrad::testing;

const MomentData& moment(const SweepData& s, const char* name) {
  auto it = s.moment_map.find(name);
  EXPECT_NE(it, s.moment_map.end()) << name;
  return it->second;
}

// One sweep built on the calling thread by the steps a read takes for each
// sweep it builds (Level2Read::build, then take_volume's apply_cut): planned,
// each grid filled, assembled, given its cut. `index` is the sweep's position
// in the volume, named in the errors. The first test below holds it to what
// a read makes of the same sweep.
Result<SweepData> build_sweep(const Level2Sweep& sweep, std::size_t index, const ElevationCut* cut) {
  const std::span<const Radial> radials(sweep.radials);
  VARDLE_TRY(const SweepPlan plan, plan_sweep(radials, index));
  const std::vector<std::size_t> order = planned_ray_order(radials);
  std::vector<Array2D<float>> grids;
  for (std::size_t g = 0; g < plan.geometries.size(); ++g) grids.push_back(build_planned_grid(radials, order, plan, g));
  SweepData out =
      assemble_planned_sweep(radials, order, sweep.elevation_number, sweep.is_complete, plan, std::move(grids));
  apply_cut(out, cut);
  return out;
}

SweepData build(const Level2Sweep& s, const ElevationCut* cut = nullptr) {
  auto r = build_sweep(s, 0, cut);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

TEST(BuildSweep, TheFixtureBuildsWhatAReadBuilds) {
  // Out of order, two gate layouts, a radial without velocity, and a cut.
  const Level2Sweep sweep =
      sweep_of({with(with(radial(3.0f, 0.5f, 10.0), MomentKind::Reflectivity, filled8(6, 50)), MomentKind::Velocity,
                     moment8({130, 131, 132}, -0.375f, 0.5f, 2.0f, 129.0f)),
                with(radial(1.0f, 0.75f, 11.0), MomentKind::Reflectivity, filled8(4, 60)),
                with(radial(2.0f, 0.25f, 12.5), MomentKind::Reflectivity, filled8(6, 70))},
               false, 2);
  ElevationCut cut = cut_with_code(182);
  cut.waveform_type = 2;
  Level2Volume volume;
  volume.vcp.pattern_number = 212;
  volume.vcp.number_of_elevation_cuts = 2;
  volume.vcp.cuts = {cut_with_code(91), cut};  // elevation number 2 pairs with the second
  volume.sweeps.push_back(sweep);
  auto read = adapt_volume(std::move(volume), kBytesSourceLabel, IncompleteSweepPolicy::Keep);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read.value().sweeps.size(), 1u);
  EXPECT_EQ(vardle::testing::digest(build(sweep, &cut)), vardle::testing::digest(read.value().sweeps[0]));
}

TEST(CutAngle, DecodesBitsThreeToFifteenExactly) {
  struct Case { uint16_t code; double angle; };
  for (const Case c : {Case{91, 0.4833984375}, Case{3550, 19.4677734375}, Case{65535, 359.9560546875},
                       Case{7, 0.0}, Case{32768, 180.0}}) {
    EXPECT_EQ(decode_cut_angle(c.code), c.angle) << c.code;
  }
}

TEST(CutAngle, NearestCodeDecodesToTheNearestRepresentableAngle) {
  // 19.5 degrees: the plain rounded code 3550 reads back 19.4678; 3552 reads
  // back 19.5117, the nearer of the two neighbours.
  EXPECT_EQ(nearest_cut_angle_code(19.5), 3552);
  EXPECT_EQ(nearest_cut_angle_code(0.5), 88);  // 0.4834 vs 0.5273: 0.4834 is nearer
  for (double a = 0.01; a < 359.9; a += 0.37) {
    const double got = decode_cut_angle(nearest_cut_angle_code(a));
    double best = 1e9;
    for (uint32_t code = 0; code <= 0xFFF8; code += 8) best = std::min(best, std::abs(decode_cut_angle(code) - a));
    EXPECT_DOUBLE_EQ(std::abs(got - a), best) << a;
  }
  EXPECT_EQ(nearest_cut_angle_code(std::nan("")), 0);
  EXPECT_EQ(nearest_cut_angle_code(-0.5), 0);
  EXPECT_EQ(nearest_cut_angle_code(1e9), 0xFFF8);
}

TEST(CutAttrs, NamesCodesAndSupplementalBits) {
  ElevationCut c;
  EXPECT_EQ(cut_attrs(c), (NexradSweepAttrs{"not_applicable", "constant_phase", 0, false, 0, false, 0, false, false}));
  c.waveform_type = 7;
  c.channel_configuration = 200;
  EXPECT_EQ(cut_attrs(c).waveform_type, "7");
  EXPECT_EQ(cut_attrs(c).channel_config, "200");
  c.waveform_type = 5;
  c.channel_configuration = 2;
  c.super_resolution_control = 0xF3;
  c.raw_halfwords[15 - 4] = 0x0001 | (5 << 1) | 0x0010 | (6 << 5) | 0x0200 | 0x0400;
  const NexradSweepAttrs a = cut_attrs(c);
  EXPECT_EQ(a.waveform_type, "staggered_pulse_pair");
  EXPECT_EQ(a.channel_config, "sz2_phase_coding");
  EXPECT_EQ(a.super_resolution, 3);
  EXPECT_TRUE(a.sails_cut && a.mrle_cut && a.mpda_cut && a.base_tilt_cut);
  EXPECT_EQ(a.sails_sequence_number, 5);
  EXPECT_EQ(a.mrle_sequence_number, 6);
}

// The waveform codes of the VCP elevation cut, and a code past the table.
TEST(CutAttrs, WaveformLabels) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "not_applicable"},
      {1, "contiguous_surveillance"},
      {2, "contiguous_doppler"},
      {3, "contiguous_doppler_without_ambiguity_resolution"},
      {4, "batch"},
      {5, "staggered_pulse_pair"},
      {6, "6"},
      {255, "255"},
  };
  for (const auto& [code, label] : cases) {
    ElevationCut c;
    c.waveform_type = code;
    EXPECT_EQ(cut_attrs(c).waveform_type, label) << int{code};
  }
}

TEST(BuildSweep, RejectsSweepsWithoutRadialsOrMoments) {
  Level2Sweep empty;
  auto r = build_sweep(empty, 4, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::MalformedRecord);
  EXPECT_EQ(r.error().message(), "Malformed record at offset 0: sweep 4 has no radials");

  auto bare = build_sweep(sweep_of({radial(1.0f), radial(2.0f)}), 7, nullptr);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "Malformed record at offset 0: sweep 7 has no supported moments");
}

TEST(BuildSweep, OneAxisFromTheLongestMomentShorterMomentsPaddedWithNaN) {
  Radial r = with(with(radial(10.0f), MomentKind::Reflectivity, filled8(1832, 100)), MomentKind::Velocity,
                  moment8(std::vector<uint8_t>(1192, 129), 2.125f, 0.25f, 2.0f, 129.0f));
  const SweepData s = build(sweep_of({r}));
  ASSERT_EQ(s.coordinates.range.size(), 1832u);
  EXPECT_EQ(s.coordinates.range[0], 2125.0f);
  EXPECT_EQ(s.coordinates.range[1], 2375.0f);
  EXPECT_EQ(s.coordinates.range[1831], 2125.0f + 1831 * 250.0f);
  const MomentData& vel = moment(s, "VRADH");
  ASSERT_EQ(vel.data.cols(), 1832u);
  EXPECT_EQ(vel.data(0, 1191), 0.0f);
  EXPECT_TRUE(std::isnan(vel.data(0, 1192)));
  EXPECT_TRUE(std::isnan(vel.data(0, 1831)));
  EXPECT_EQ(moment(s, "DBZH").data(0, 1831), (100.0f - 66.0f) / 2.0f);
}

TEST(BuildSweep, LaterLongerRadialKeepsItsExtraGates) {
  const SweepData s = build(sweep_of({with(radial(1.0f), MomentKind::Reflectivity, filled8(1832, 10)),
                                      with(radial(2.0f), MomentKind::Reflectivity, filled8(1840, 20))}));
  ASSERT_EQ(s.coordinates.range.size(), 1840u);
  const MomentData& ref = moment(s, "DBZH");
  EXPECT_TRUE(std::isnan(ref.data(0, 1832)));
  EXPECT_EQ(ref.data(1, 1839), (20.0f - 66.0f) / 2.0f);
}

TEST(BuildSweep, RawCodesBelowTheThresholdCarryNoValue) {
  struct Case { MomentKind kind; const char* name; uint8_t word; bool nan; };
  const Case cases[] = {
      {MomentKind::Reflectivity, "DBZH", 0, true},        {MomentKind::Reflectivity, "DBZH", 1, true},
      {MomentKind::Reflectivity, "DBZH", 2, false},       {MomentKind::CorrelationCoefficient, "RHOHV", 2, false},
      {MomentKind::ClutterFilterPower, "CCORH", 2, true}, {MomentKind::ClutterFilterPower, "CCORH", 3, false},
  };
  for (const Case& c : cases) {
    const SweepData s = build(sweep_of({with(radial(0.0f), c.kind, moment8({c.word}, 2.125f, 0.25f, 2.0f, 66.0f))}));
    const float v = moment(s, c.name).data(0, 0);
    if (c.nan) EXPECT_TRUE(std::isnan(v)) << c.name << " " << int(c.word);
    else EXPECT_EQ(v, (static_cast<float>(c.word) - 66.0f) / 2.0f) << c.name << " " << int(c.word);
  }
  // Reflectivity word 2 with scale 2 and offset 66 is -32 dBZ.
  const SweepData s = build(sweep_of({with(radial(0.0f), MomentKind::Reflectivity, moment8({2}))}));
  EXPECT_EQ(moment(s, "DBZH").data(0, 0), -32.0f);
}

TEST(BuildSweep, SixteenBitWordsAreBigEndian) {
  const SweepData s = build(sweep_of(
      {with(radial(0.0f), MomentKind::DifferentialPhase, moment16({0x0100, 1, 0xFFFF}, 1.0f, 0.0f))}));
  const MomentData& phi = moment(s, "PHIDP");
  EXPECT_EQ(phi.data(0, 0), 256.0f);
  EXPECT_TRUE(std::isnan(phi.data(0, 1)));
  EXPECT_EQ(phi.data(0, 2), 65535.0f);
}

TEST(BuildSweep, RaysInAscendingAzimuthWithEveryArrayFollowing) {
  auto constants = [](Radial r, float nyquist, float range_m) {
    r.nyquist_velocity = nyquist;
    r.unambiguous_range_m = range_m;
    return r;
  };
  const SweepData s = build(sweep_of({
      with(constants(radial(359.5f, 0.51f, 100.0), 20.0f, 150000.0f), MomentKind::Reflectivity, filled8(2, 10)),
      with(constants(radial(0.5f, 0.52f, 101.0), 21.0f, 151000.0f), MomentKind::Reflectivity, filled8(2, 20)),
      with(radial(180.0f, 0.53f, std::nullopt), MomentKind::Reflectivity, filled8(2, 30)),
  }));
  const Coordinates& c = s.coordinates;
  EXPECT_EQ(c.azimuth, (std::vector<float>{0.5f, 180.0f, 359.5f}));
  EXPECT_EQ(c.elevation, (std::vector<float>{0.52f, 0.53f, 0.51f}));
  EXPECT_EQ(c.time[0], 101.0);
  EXPECT_TRUE(std::isnan(c.time[1]));
  EXPECT_EQ(c.time[2], 100.0);
  // The radial without radial constants (as a MSG_31 without its RAD block)
  // gives NaN; the one without a time no UTC time.
  ASSERT_EQ(c.nyquist_velocity.size(), 3u);
  EXPECT_EQ(c.nyquist_velocity[0], 21.0f);
  EXPECT_TRUE(std::isnan(c.nyquist_velocity[1]));
  EXPECT_EQ(c.nyquist_velocity[2], 20.0f);
  ASSERT_EQ(c.unambiguous_range.size(), 3u);
  EXPECT_EQ(c.unambiguous_range[0], 151000.0f);
  EXPECT_TRUE(std::isnan(c.unambiguous_range[1]));
  EXPECT_EQ(c.unambiguous_range[2], 150000.0f);
  EXPECT_EQ(c.time_utc, (std::vector<int64_t>{101'000'000'000, kNoUtcTime, 100'000'000'000}));
  const MomentData& ref = moment(s, "DBZH");
  EXPECT_EQ(ref.data(0, 0), (20.0f - 66.0f) / 2.0f);
  EXPECT_EQ(ref.data(1, 1), (30.0f - 66.0f) / 2.0f);
  EXPECT_EQ(ref.data(2, 0), (10.0f - 66.0f) / 2.0f);
}

TEST(BuildSweep, RayTimesAreWholeMicroseconds) {
  Radial r = with(radial(0.0f), MomentKind::Reflectivity, filled8(1, 10));
  r.time = UtcDateTime::from_unix(1464793225, 232'000'999);
  const SweepData s = build(sweep_of({r}));
  EXPECT_EQ(s.coordinates.time[0], 1464793225232000.0 / 1e6);
  // The UTC time keeps every nanosecond of the radial's.
  EXPECT_EQ(s.coordinates.time_utc, (std::vector<int64_t>{1464793225'232'000'999}));
}

TEST(BuildSweep, MomentFirstCarriedByALaterRadial) {
  const SweepData s = build(sweep_of({
      with(radial(1.0f), MomentKind::Reflectivity, filled8(4, 10)),
      with(with(radial(2.0f), MomentKind::Reflectivity, filled8(4, 10)), MomentKind::DifferentialReflectivity,
           filled8(3, 50)),
  }));
  const MomentData& zdr = moment(s, "ZDR");
  for (std::size_t g = 0; g < 4; ++g) EXPECT_TRUE(std::isnan(zdr.data(0, g)));
  EXPECT_FALSE(std::isnan(zdr.data(1, 2)));
  EXPECT_TRUE(std::isnan(zdr.data(1, 3)));
}

TEST(BuildSweep, MomentRecordsCarryTheirTableTexts) {
  const SweepData s = build(sweep_of({with(radial(1.0f), MomentKind::Velocity, filled8(2, 10))}));
  ASSERT_EQ(s.moment_map.size(), 1u);
  const MomentData& m = moment(s, "VRADH");
  EXPECT_EQ(m.name, "VRADH");
  EXPECT_EQ(m.units, "meters per seconds");
  EXPECT_EQ(m.standard_name, "radial_velocity_of_scatterers_away_from_instrument_h");
  EXPECT_TRUE(m.cf_fill_value && std::isnan(*m.cf_fill_value));
  EXPECT_EQ(m.cf_scale_factor, 1.0f);
  EXPECT_EQ(m.cf_add_offset, 0.0f);
  EXPECT_FALSE(m.declared_scale || m.raw_codes || m.raw_codes_u16);
  EXPECT_EQ(s.sweep_mode, SweepMode::AzimuthSurveillance);
  EXPECT_FALSE(s.prt_mode || s.follow_mode || s.sigmet_attrs || s.level3_attrs);
}

// Every moment of the moment table has a row in the moment-metadata table
// under its ODIM name: the sweep builder names a grid and takes its texts
// from that row, and stops the read with an internal error without one.
TEST(BuildSweep, EveryMomentHasAMetadataRow) {
  namespace md = backends::common::metadata;
  Radial r = radial(1.0f);
  for (const MomentInfo& info : kMoments) {
    EXPECT_NE(md::lookup_moment_metadata(info.odim_name), nullptr) << info.odim_name;
    r = with(r, info.kind, filled8(2, 10));
  }
  const SweepData s = build(sweep_of({r}));
  EXPECT_EQ(s.moment_map.size(), kMoments.size());
  for (const MomentInfo& info : kMoments) {
    const md::MomentMetadata* row = md::lookup_moment_metadata(info.odim_name);
    if (!row) continue;  // reported above
    const auto it = s.moment_map.find(std::string(info.odim_name));
    ASSERT_NE(it, s.moment_map.end()) << info.odim_name;
    const MomentData& m = it->second;
    EXPECT_EQ(m.name, row->name);
    EXPECT_EQ(m.units, row->units);
    EXPECT_EQ(m.standard_name, row->standard_name);
    EXPECT_EQ(m.long_name, row->long_name);
  }
}

TEST(BuildSweep, FixedAngleFromTheCutElseTheMedianElevation) {
  std::vector<Radial> rs;
  for (float e : {0.5f, 1.0f, 0.75f, 0.25f})
    rs.push_back(with(radial(e * 100, e), MomentKind::Reflectivity, filled8(1, 10)));
  Level2Sweep sweep = sweep_of(rs, false, 3);
  const ElevationCut cut = cut_with_code(91);
  const SweepData with_cut = build(sweep, &cut);
  EXPECT_EQ(with_cut.fixed_angle, 0.4833984375);
  EXPECT_EQ(with_cut.nexrad_attrs, cut_attrs(cut));
  EXPECT_EQ(with_cut.sweep_number, 3u);
  EXPECT_FALSE(with_cut.is_complete);
  const SweepData without = build(sweep);
  EXPECT_EQ(without.fixed_angle, 0.625);
  EXPECT_FALSE(without.nexrad_attrs.has_value());
}

// Legacy MSG_1 sweeps: reflectivity on 1 km gates from 0 m, Doppler moments
// on 250 m gates from -375 m. Each moment is laid out by range on the finest
// axis; a coarse gate fills every axis gate whose centre lies inside it.
TEST(BuildSweep, DifferentGateLayoutsArePlacedByRange) {
  const Radial r = with(with(radial(0.0f), MomentKind::Reflectivity, moment8({10, 12, 14, 16}, 0.0f, 1.0f)),
                        MomentKind::Velocity,
                        moment8({130, 131, 132, 133, 134, 135, 136, 137}, -0.375f, 0.25f, 2.0f, 129.0f));
  const SweepData s = build(sweep_of({r}));
  const std::vector<float>& range = s.coordinates.range;
  // Reflectivity reaches 3.5 km: centres -375 + 250 i below 3500 m.
  ASSERT_EQ(range.size(), 16u);
  EXPECT_EQ(range[0], -375.0f);
  EXPECT_EQ(range[15], 3375.0f);
  const MomentData& ref = moment(s, "DBZH");
  for (std::size_t i = 0; i < 16; ++i) {
    const float want = (static_cast<float>(10 + 2 * (i / 4)) - 66.0f) / 2.0f;  // gate j covers [j-0.5, j+0.5) km
    EXPECT_EQ(ref.data(0, i), want) << i;
  }
  const MomentData& vel = moment(s, "VRADH");
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(vel.data(0, i), (130.0f + i - 129.0f) / 2.0f) << i;
  for (std::size_t i = 8; i < 16; ++i) EXPECT_TRUE(std::isnan(vel.data(0, i))) << i;
}

TEST(BuildSweep, LayoutsWithoutPositiveSpacingFallBackToGateIndex) {
  const Radial r = with(with(radial(0.0f), MomentKind::Reflectivity, moment8({10, 12, 14}, 0.0f, 0.0f)),
                        MomentKind::Velocity, moment8({130, 131}, 0.375f, 0.25f, 2.0f, 129.0f));
  const SweepData s = build(sweep_of({r}));
  ASSERT_EQ(s.coordinates.range.size(), 3u);
  EXPECT_EQ(moment(s, "DBZH").data(0, 2), (14.0f - 66.0f) / 2.0f);
  EXPECT_EQ(moment(s, "VRADH").data(0, 1), 1.0f);
}

TEST(BuildSweep, RangePlacementNeverStretchesTheAxisFar) {
  // Hostile layouts: coarse 65 km gates on a 1 m axis. The axis stays within
  // eight times the most gates declared, and within the gate limit.
  struct Case { std::size_t coarse_gates; std::size_t want; };
  for (const Case c : {Case{2, 16}, Case{1000, 8000}, Case{10000, kMaxSweepGates}}) {
    const Radial r =
        with(with(radial(0.0f), MomentKind::Reflectivity, moment8({10}, 0.0f, 0.001f)), MomentKind::Velocity,
             moment8(std::vector<uint8_t>(c.coarse_gates, 130), 60.0f, 65.0f));
    const SweepData s = build(sweep_of({r}));
    EXPECT_EQ(s.coordinates.range.size(), c.want) << c.coarse_gates;
    EXPECT_EQ(moment(s, "VRADH").data.cols(), c.want) << c.coarse_gates;
  }
}

TEST(BuildSweep, OversizedGridIsRefused) {
  // Many short radials beside one of 65535 gates.
  std::vector<Radial> rs(1100, with(radial(1.0f), MomentKind::Reflectivity, filled8(1, 10)));
  rs[0] = with(radial(0.0f), MomentKind::Reflectivity, filled8(65535, 10));
  auto r = build_sweep(sweep_of(std::move(rs)), 3, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::DataConversion);
  EXPECT_EQ(r.error().message(),
            "Data conversion error: array shape 1100 x 65535 exceeds the limit of 67108864 cells per moment");
}

}  // namespace
}  // namespace vardle::nexrad

namespace vardle::nexrad {
namespace {

using namespace vardle::nexrad::testing;

// Decoded radials hold whatever a hostile file declared: the builder must
// keep every array in shape and never read past a radial's words.
TEST(BuildSweep, HostileRadialFieldsStayInBounds) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  RadialMoment short_data = filled8(10, 50);
  short_data.gate_count = 4000;  // declares more gates than it carries
  RadialMoment odd16 = moment16({300, 400}, 1.0f, 0.0f);
  odd16 = with_words(odd16, {0x01, 0x2C, 0x01});  // one and a half 16-bit words
  RadialMoment bad_size = filled8(8, 50);
  bad_size.data_word_size = 32;  // no such word size on the wire
  RadialMoment zero_scale = filled8(8, 50);
  zero_scale.scale = 0.0f;
  RadialMoment nan_layout = filled8(8, 50, kNaN, 0.25f);
  RadialMoment inf_spacing = filled8(8, 50, 1.0f, kInf);
  const std::vector<Level2Sweep> sweeps = {
      sweep_of({with(radial(kNaN), MomentKind::Reflectivity, short_data),
                with(radial(-5.0f), MomentKind::Reflectivity, filled8(3, 40))}),
      sweep_of({with(with(radial(1.0f), MomentKind::DifferentialPhase, odd16), MomentKind::Reflectivity,
                     bad_size)}),
      sweep_of({with(with(radial(1.0f), MomentKind::Reflectivity, zero_scale), MomentKind::Velocity,
                     nan_layout)}),
      sweep_of({with(with(radial(1.0f), MomentKind::Reflectivity, filled8(8, 50)), MomentKind::Velocity,
                     inf_spacing)}),
  };
  for (std::size_t i = 0; i < sweeps.size(); ++i) {
    auto r = build_sweep(sweeps[i], i, nullptr);
    ASSERT_TRUE(r.ok()) << i;
    const SweepData& s = r.value();
    const std::size_t rays = sweeps[i].radials.size();
    EXPECT_EQ(s.coordinates.azimuth.size(), rays);
    EXPECT_EQ(s.coordinates.time.size(), rays);
    for (const auto& [name, m] : s.moment_map) {
      EXPECT_EQ(m.data.rows(), rays) << i << name;
      EXPECT_EQ(m.data.cols(), s.coordinates.range.size()) << i << name;
    }
  }
  // The NaN azimuth sorts last; the radial's ten words are all it gives.
  const SweepData s0 = std::move(build_sweep(sweeps[0], 0, nullptr)).value();
  EXPECT_EQ(s0.coordinates.azimuth[0], -5.0f);
  EXPECT_EQ(s0.coordinates.range.size(), 4000u);
  const Array2D<float>& ref = s0.moment_map.at("DBZH").data;
  EXPECT_FALSE(std::isnan(ref(1, 9)));
  EXPECT_TRUE(std::isnan(ref(1, 10)));
  // Half a 16-bit word is no word.
  const SweepData s1 = std::move(build_sweep(sweeps[1], 1, nullptr)).value();
  EXPECT_EQ(s1.moment_map.at("PHIDP").data(0, 0), 300.0f);
  EXPECT_TRUE(std::isnan(s1.moment_map.at("PHIDP").data(0, 1)));
  EXPECT_TRUE(std::isnan(s1.moment_map.at("DBZH").data(0, 0)));
}

// The builder only reads the sweep: built twice, it gives the same sweep,
// and the radials keep their moments and the words they view (the words
// are their record's, which the read frees once the sweeps that view it
// are built).
TEST(BuildSweep, BuildingLeavesTheSweepAsItWas) {
  Level2Sweep sweep = sweep_of({with(with(radial(3.0f), MomentKind::Reflectivity, filled8(6, 50)),
                                     MomentKind::Velocity, filled8(4, 140)),
                                with(radial(1.0f), MomentKind::Reflectivity, filled8(6, 60))});
  const SweepData kept = std::move(build_sweep(sweep, 0, nullptr)).value();
  const SweepData again = std::move(build_sweep(sweep, 0, nullptr)).value();
  for (const char* name : {"DBZH", "VRADH"}) {
    const Array2D<float>& a = again.moment_map.at(name).data;
    const Array2D<float>& b = kept.moment_map.at(name).data;
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << name;
  }
  EXPECT_EQ(again.coordinates.azimuth, kept.coordinates.azimuth);
  ASSERT_NE(sweep.radials[0].moment(MomentKind::Velocity), nullptr);
  EXPECT_EQ(sweep.radials[0].moment(MomentKind::Velocity)->data.size(), 4u);
  ASSERT_NE(sweep.radials[1].moment(MomentKind::Reflectivity), nullptr);
  EXPECT_EQ(sweep.radials[1].moment(MomentKind::Reflectivity)->data[0], 60);
}

}  // namespace
}  // namespace vardle::nexrad

// The adapter: volume metadata and NEXRAD attributes, sweep/cut pairing, the
// keep/drop/pad policies and the pad regridding.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "backends/nexrad/adapter.hpp"
#include "backends/nexrad/mapping.hpp"
#include "backends/nexrad/pipeline.hpp"
#include "test_sweep_support.hpp"

namespace vardle::nexrad {
namespace {

using namespace vardle::nexrad::testing;

// A sweep of `rays` reflectivity radials 1 degree apart (azimuth-resolution
// code `code`), with elevation `elev`.
Level2Sweep plain_sweep(uint8_t number, bool complete, float elev = 0.5f, std::size_t rays = 4,
                        uint8_t code = 0) {
  // Radial k gets time 1000 + 100·number + k, so sweep 1 with four rays spans 1100 to 1103 and
  // sweep 2 spans 1200 to 1203. The metadata tests read these times back as coverage and per-sweep
  // ranges.
  std::vector<Radial> rs;
  for (std::size_t k = 0; k < rays; ++k) {
    // Each radial sits at azimuth k degrees and carries three reflectivity gates that all hold the
    // raw value 10 + k, so every ray is distinguishable by its data.
    Radial r = with(radial(static_cast<float>(k), elev, 1000.0 + number * 100 + k), MomentKind::Reflectivity,
                    filled8(3, static_cast<uint8_t>(10 + k)));
    // With the default code 0, the pad tests treat a sweep as legacy, and the padded grid comes
    // from the median azimuth step rather than from the code.
    r.azimuth_resolution = code;
    rs.push_back(std::move(r));
  }
  // The sweep number passed on is the elevation number, not the sweep's position in the volume;
  // the pairing tests depend on the two differing.
  return sweep_of(std::move(rs), complete, number);
}

// Builds a VCP 21 header with `ncuts` cuts and takes the sweeps as given, so tests can ask for
// more cuts than sweeps or fewer.
Level2Volume volume_with(std::vector<Level2Sweep> sweeps, std::size_t ncuts) {
  Level2Volume v;
  v.vcp.pattern_number = 21;
  v.vcp.number_of_elevation_cuts = static_cast<uint16_t>(ncuts);
  // Resolution code 2 reads back as 0.5 in the NEXRAD attributes; code 4 reads back as 1.0 and
  // code 3 as NaN (see ScanTypeAndFlagBits).
  v.vcp.doppler_velocity_resolution = 2;
  for (std::size_t i = 0; i < ncuts; ++i) {
    // Cut i gets angle code 88·(i+1), so no two cuts share an angle. Tests compare results through
    // decode_cut_angle rather than literal degrees.
    ElevationCut c = cut_with_code(static_cast<uint16_t>(8 * (i + 1) * 11));
    c.waveform_type = 1;
    v.vcp.cuts.push_back(c);
  }
  v.sweeps = std::move(sweeps);
  return v;
}

// Wraps adapt_volume for tests that expect success and puts the error message into the failure
// output. The default label carries no archive file name.
VolumeData adapt(Level2Volume v, IncompleteSweepPolicy p, std::string_view label = kBytesSourceLabel) {
  auto r = adapt_volume(std::move(v), label, p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

TEST(NexradMetadata, StationFromTheArchiveNameWhenThereIsNoSiteBlock) {
  const Level2Volume v = volume_with({plain_sweep(1, true)}, 1);
  // A full path and a bare file name both yield their first four characters, so the directory part
  // is stripped before the station is taken.
  for (const char* path : {"/data/KLBB20160601_150025_V06", "KTLX20130520_201643"})
    EXPECT_EQ(build_nexrad_metadata(v, path).instrument_name, path[0] == '/' ? "KLBB" : "KTLX");
  // The bytes label names no archive, so the station falls back to "UNKN"; with no site block,
  // every position field is NaN.
  const VolumeMetadata m = build_nexrad_metadata(v, kBytesSourceLabel);
  EXPECT_EQ(m.instrument_name, "UNKN");
  EXPECT_TRUE(std::isnan(m.latitude) && std::isnan(m.longitude) && std::isnan(m.altitude));
  EXPECT_FALSE(m.altitude_agl.has_value());
  EXPECT_EQ(m.institution, "NOAA/NWS");
  EXPECT_EQ(m.platform_type, PlatformType::Fixed);
  EXPECT_EQ(m.volume_number, 0u);
  // None of these optional fields is filled for a NEXRAD volume.
  EXPECT_FALSE(m.frequency || m.site_id || m.sigmet_attrs);
}

// The site block outranks the archive name: the path says KLBB, but the instrument name comes from
// radar_id.
TEST(NexradMetadata, SiteBlockGivesStationPositionAndSignedHeight) {
  Level2Volume v = volume_with({plain_sweep(1, true)}, 1);
  SiteInfo site;
  site.radar_id = {'K', static_cast<char>(0xFF), 'L', 'X'};
  site.latitude = 33.6541f;
  site.longitude = -101.8142f;
  // The stored field is unsigned and holds 65526, but it is read as signed −10. Altitude is site
  // height plus feedhorn: −10 + 20 = 10. The feedhorn height alone is the height above ground.
  site.site_height_m = static_cast<uint16_t>(-10);
  site.feedhorn_height_m = 20;
  v.site = site;
  const VolumeMetadata m = build_nexrad_metadata(v, "/x/KLBB20160601_150025_V06");
  EXPECT_EQ(m.instrument_name, "K\xEF\xBF\xBDLX");  // the invalid byte becomes U+FFFD
  // The float is only widened, so the expected value is the float's exact double, not the decimal
  // literal.
  EXPECT_EQ(m.latitude, static_cast<double>(33.6541f));
  EXPECT_EQ(m.longitude, static_cast<double>(-101.8142f));
  EXPECT_EQ(m.altitude, 10.0);
  EXPECT_EQ(m.altitude_agl, 20.0);
}

TEST(NexradMetadata, TimeCoverageAndPerSweepTimeRanges) {
  Level2Volume v = volume_with({plain_sweep(1, true), plain_sweep(2, true)}, 2);
  // Sweep 2 loses every radial time, so its time range must be absent rather than made up.
  for (auto& r : v.sweeps[1].radials) r.time.reset();
  VolumeMetadata m = build_nexrad_metadata(v, kBytesSourceLabel);
  EXPECT_EQ(m.time_coverage_start, UtcDateTime::from_unix(1100));
  // Coverage comes only from timed radials: 1100 to 1103 from sweep 1, none from sweep 2.
  EXPECT_EQ(m.time_coverage_end, UtcDateTime::from_unix(1103));
  const auto& ranges = m.nexrad_attrs->sweep_time_ranges;
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (std::pair{1100.0, 1103.0}));
  EXPECT_FALSE(ranges[1].has_value());

  // With no timed radial left anywhere, both ends fall back to a default-constructed UtcDateTime.
  for (auto& r : v.sweeps[0].radials) r.time.reset();
  m = build_nexrad_metadata(v, kBytesSourceLabel);
  EXPECT_EQ(m.time_coverage_start, UtcDateTime{});
  EXPECT_EQ(m.time_coverage_end, UtcDateTime{});
}

TEST(NexradMetadata, PatternAttributes) {
  Level2Volume v = volume_with({plain_sweep(1, true)}, 1);
  v.vcp.pattern_number = 215;
  VolumeMetadata m = build_nexrad_metadata(v, kBytesSourceLabel);
  EXPECT_EQ(m.attributes.at("scan_name"), "VCP-215");
  EXPECT_EQ(m.attributes.at("vcp"), "215");
  EXPECT_EQ(m.attributes.at("vcp_description"), "Convective precipitation, dual-pol (high alt)");

  // A zeroed header gives pattern 0, which reads as "Unknown VCP". Pulse width 0 gives an empty
  // string and supplemental 0 gives "standard", while resolution code 2 still decodes to 0.5.
  v.vcp = {};  // the header of a synthetic pattern: everything zero but the resolution
  v.vcp.doppler_velocity_resolution = 2;
  v.vcp.number_of_elevation_cuts = 1;
  v.vcp.cuts = {cut_with_code(88)};
  m = build_nexrad_metadata(v, kBytesSourceLabel);
  EXPECT_EQ(m.attributes.at("scan_name"), "VCP-0");
  EXPECT_EQ(m.attributes.at("vcp"), "0");
  EXPECT_EQ(m.attributes.at("vcp_description"), "Unknown VCP");
  const NexradVolumeAttrs& a = *m.nexrad_attrs;
  EXPECT_EQ(a.doppler_velocity_resolution, 0.5f);
  EXPECT_EQ(a.vcp_pulse_width, "");
  EXPECT_EQ(a.dynamic_scan_type, "standard");
  EXPECT_EQ(a.number_elevation_cuts, 1u);
  EXPECT_EQ(a.actual_elevation_cuts, 1u);
}

TEST(NexradMetadata, ScanTypeAndFlagBits) {
  struct Case { uint16_t supplemental; const char* scan; bool mpda, base_tilt; uint8_t tilts; };
  // Each row gives a supplemental word and the scan name and flags it must yield. 0x0011 sets both
  // the SAILS and MRLE bits used in other rows and reads as "SAILS", so SAILS takes precedence.
  // 0x6800 yields MPDA with three base tilts.
  const Case cases[] = {
      {0x0005, "SAILS x 2", false, false, 0}, {0x0001, "SAILS", false, false, 0},
      {0x0030, "MRLE x 1", false, false, 0},  {0x0010, "MRLE", false, false, 0},
      {0x0011, "SAILS", false, false, 0},     {0x6800, "standard", true, false, 3},
      {0x1000, "standard", false, true, 0},
  };
  // A fresh volume per case, so no bits carry over from one row to the next.
  for (const Case& c : cases) {
    Level2Volume v = volume_with({plain_sweep(1, true)}, 1);
    v.vcp.vcp_supplemental = c.supplemental;
    const NexradVolumeAttrs a = *build_nexrad_metadata(v, kBytesSourceLabel).nexrad_attrs;
    EXPECT_EQ(a.dynamic_scan_type, c.scan) << std::hex << c.supplemental;
    EXPECT_EQ(a.mpda_vcp, c.mpda) << std::hex << c.supplemental;
    EXPECT_EQ(a.base_tilt_vcp, c.base_tilt) << std::hex << c.supplemental;
    EXPECT_EQ(a.num_base_tilts, c.tilts) << std::hex << c.supplemental;
  }
  Level2Volume v = volume_with({plain_sweep(1, true)}, 1);
  // Sequencing bits 14 and 13 together set vcp_truncated and vcp_sequence_active.
  v.vcp.vcp_sequencing = (1u << 14) | (1u << 13);
  v.vcp.pulse_width = 4;
  v.vcp.doppler_velocity_resolution = 4;
  RdaStatus rda;
  // Halfwords are written as n − 1 to keep the one-based halfword numbers visible: 10 is the build
  // number, 11 the operational mode, 12 the super-resolution status.
  rda.halfwords[10 - 1] = 1900;
  rda.halfwords[11 - 1] = 4;
  rda.halfwords[12 - 1] = 7;
  // Halfword 14 set to 0x000A turns on both avset_enabled and ebc_enabled.
  rda.halfwords[14 - 1] = 0x000A;
  v.rda_status = rda;
  NexradVolumeAttrs a = *build_nexrad_metadata(v, kBytesSourceLabel).nexrad_attrs;
  EXPECT_TRUE(a.vcp_truncated && a.vcp_sequence_active && a.avset_enabled && a.ebc_enabled);
  EXPECT_EQ(a.vcp_pulse_width, "long");
  EXPECT_EQ(a.doppler_velocity_resolution, 1.0f);
  EXPECT_EQ(a.rda_build_number, 1900);
  EXPECT_EQ(a.operational_mode, 4);
  EXPECT_EQ(a.super_res_status, 7);
  // Resolution code 3 has no defined value and reads as NaN; pulse width 2 reads as "short", where
  // 4 read as "long".
  v.vcp.doppler_velocity_resolution = 3;
  v.vcp.pulse_width = 2;
  a = *build_nexrad_metadata(v, kBytesSourceLabel).nexrad_attrs;
  EXPECT_TRUE(std::isnan(a.doppler_velocity_resolution));
  EXPECT_EQ(a.vcp_pulse_width, "short");
}

TEST(IncompleteSweepPolicy, EachNameParsesToThePolicyThatPrintsIt) {
  // The string_view with length 4 includes a trailing NUL, so parsing must compare by length
  // rather than as a C string.
  const std::pair<std::string_view, std::optional<IncompleteSweepPolicy>> cases[] = {
      {"keep", IncompleteSweepPolicy::Keep},
      {"drop", IncompleteSweepPolicy::Drop},
      {"pad", IncompleteSweepPolicy::Pad},
      {"KEEP", std::nullopt},   // byte for byte: no case folding
      {"keep ", std::nullopt},  // nor trimming
      {"", std::nullopt},
      {std::string_view("pad\0", 4), std::nullopt},
  };
  for (const auto& [text, policy] : cases) {
    EXPECT_EQ(incomplete_sweep_policy_from_text(text), policy) << text;
    if (policy) {
      // Only names that parse are round-tripped: printing a parsed policy must give back the exact
      // input text.
      EXPECT_EQ(incomplete_sweep_policy_text(*policy), text);
    }
  }
}

TEST(AdaptVolume, KeepAndDropOnFiveSweepsWithTwoIncomplete) {
  auto five = [] {
    std::vector<Level2Sweep> s;
    // Positions 1 and 3 are incomplete; elevations run 0.5, 1.5, … 4.5 so the fixed angles differ.
    for (uint8_t i = 0; i < 5; ++i) s.push_back(plain_sweep(i + 1, i != 1 && i != 3, 0.5f + i));
    return volume_with(std::move(s), 5);
  };
  const VolumeData keep = adapt(five(), IncompleteSweepPolicy::Keep);
  EXPECT_EQ(keep.sweeps.size(), 5u);
  EXPECT_EQ(keep.metadata.sweep_group_names,
            (std::vector<std::string>{"sweep_0", "sweep_1", "sweep_2", "sweep_3", "sweep_4"}));
  // Incomplete sweeps are listed by zero-based volume position.
  EXPECT_EQ(keep.metadata.incomplete_sweeps, (std::vector<uint32_t>{1, 3}));
  EXPECT_FALSE(keep.sweeps[1].is_complete);

  const VolumeData drop = adapt(five(), IncompleteSweepPolicy::Drop);
  ASSERT_EQ(drop.sweeps.size(), 3u);
  // Drop keeps each surviving sweep's original group name, so the names skip the dropped positions
  // instead of being renumbered.
  EXPECT_EQ(drop.metadata.sweep_group_names, (std::vector<std::string>{"sweep_0", "sweep_2", "sweep_4"}));
  EXPECT_EQ(drop.metadata.sweep_fixed_angles,
            (std::vector<double>{keep.metadata.sweep_fixed_angles[0], keep.metadata.sweep_fixed_angles[2],
                                 keep.metadata.sweep_fixed_angles[4]}));
  // Drop still reports the dropped positions, and the per-sweep NEXRAD lists and the cut count
  // keep all five sweeps.
  EXPECT_EQ(drop.metadata.incomplete_sweeps, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(drop.metadata.nexrad_attrs->sweep_attrs.size(), 5u);
  EXPECT_EQ(drop.metadata.nexrad_attrs->sweep_time_ranges.size(), 5u);
  EXPECT_EQ(drop.metadata.nexrad_attrs->actual_elevation_cuts, 5u);
  // The second kept sweep is the one at position 2, whose elevation number is 3.
  EXPECT_EQ(drop.sweeps[1].sweep_number, 3u);
  EXPECT_EQ(drop.sweeps[1].fixed_angle, drop.metadata.sweep_fixed_angles[1]);

  // When every sweep is incomplete, Drop yields an empty volume rather than an error, and still
  // lists positions 0 and 1 as incomplete.
  std::vector<Level2Sweep> none;
  none.push_back(plain_sweep(1, false));
  none.push_back(plain_sweep(2, false));
  const VolumeData empty = adapt(volume_with(std::move(none), 2), IncompleteSweepPolicy::Drop);
  EXPECT_TRUE(empty.sweeps.empty());
  EXPECT_TRUE(empty.metadata.sweep_group_names.empty());
  EXPECT_TRUE(empty.metadata.sweep_fixed_angles.empty());
  EXPECT_EQ(empty.metadata.incomplete_sweeps, (std::vector<uint32_t>{0, 1}));
}

TEST(AdaptVolume, SweepsPairWithTheCutOfTheirElevationNumber) {
  // Elevation 2 is missing from the stream: the sweep of elevation 3 still
  // gets cut 3, and elevation 9 (beyond the four cuts) gets none.
  std::vector<Level2Sweep> s;
  // Elevation number n pairs with cut n − 1, whatever position the sweep holds in the volume.
  s.push_back(plain_sweep(1, true, 0.5f));
  s.push_back(plain_sweep(3, true, 1.5f));
  s.push_back(plain_sweep(9, true, 7.25f));
  Level2Volume v = volume_with(std::move(s), 4);
  const std::vector<ElevationCut> cuts = v.vcp.cuts;
  const VolumeData d = adapt(std::move(v), IncompleteSweepPolicy::Keep);
  const std::vector<double>& angles = d.metadata.sweep_fixed_angles;
  EXPECT_EQ(angles[0], decode_cut_angle(cuts[0].elevation_angle_code));
  EXPECT_EQ(angles[1], decode_cut_angle(cuts[2].elevation_angle_code));
  EXPECT_EQ(d.sweeps[1].fixed_angle, angles[1]);
  EXPECT_EQ(d.sweeps[1].nexrad_attrs, cut_attrs(cuts[2]));
  // No cut: the median elevation, default attributes, no sweep attributes.
  EXPECT_EQ(angles[2], 7.25);
  // All radials of sweep 9 share the elevation 7.25, so their median is exactly 7.25.
  EXPECT_EQ(d.sweeps[2].fixed_angle, 7.25);
  EXPECT_FALSE(d.sweeps[2].nexrad_attrs.has_value());
  EXPECT_EQ(d.metadata.nexrad_attrs->sweep_attrs[2], NexradSweepAttrs{});
  EXPECT_EQ(d.metadata.nexrad_attrs->sweep_attrs[1], cut_attrs(cuts[2]));
}

TEST(AdaptVolume, SyntheticCutsFollowElevationNumbersAndReadBackNearTheMedian) {
  // Synthetic pattern for elevation numbers 2 and 5 (ascending): cut 0
  // belongs to number 2, cut 1 to number 5, whatever the sweep positions.
  std::vector<Level2Sweep> s;
  // The sweeps are stored in descending elevation-number order, to show that pairing follows the
  // numbers and not the positions.
  s.push_back(plain_sweep(5, true, 19.5f));
  s.push_back(plain_sweep(2, true, 0.5f));
  Level2Volume v = volume_with(std::move(s), 2);
  v.vcp.pattern_number = 0;
  v.vcp.cuts = {cut_with_code(91), cut_with_code(3550)};  // plainly rounded codes of 0.5 and 19.5
  v.synthetic_vcp = true;
  // paired_cuts is indexed by sweep position. Position 0 holds number 5, so it gets the cut
  // re-derived for 19.5.
  const auto cuts = paired_cuts(v);
  ASSERT_TRUE(cuts[0] && cuts[1]);
  // In a synthetic pattern the given codes are replaced: 3550 becomes 3552 and 91 becomes 88. Each
  // new code reads back within half a code step, 180/4096/2, of its sweep's median elevation.
  EXPECT_EQ(cuts[0]->elevation_angle_code, 3552);  // reads back 19.5117, not 19.4678
  EXPECT_EQ(cuts[1]->elevation_angle_code, 88);
  const VolumeMetadata m = build_nexrad_metadata(v, kBytesSourceLabel);
  EXPECT_NEAR(m.sweep_fixed_angles[0], 19.5, 180.0 / 4096 / 2);
  EXPECT_NEAR(m.sweep_fixed_angles[1], 0.5, 180.0 / 4096 / 2);
}

TEST(AdaptVolume, FailingSweepFailsTheReadWithItsVolumePosition) {
  std::vector<Level2Sweep> s;
  for (uint8_t i = 0; i < 4; ++i) s.push_back(plain_sweep(i + 1, true));
  // The sweep at position 2 (elevation number 3) loses every moment.
  for (auto& r : s[2].radials) r = without_moments(r);
  auto r = adapt_volume(volume_with(std::move(s), 4), kBytesSourceLabel, IncompleteSweepPolicy::Keep);
  ASSERT_FALSE(r.ok());
  // The error names the volume position 2, not the elevation number 3.
  EXPECT_EQ(r.error().message(), "Malformed record at offset 0: sweep 2 has no supported moments");
}

// --- pad ---------------------------------------------------------------------

TEST(PadSweep, RegridsOntoTheFullGridWithNaNRowsAndExtrapolatedTimes) {
  // The rays are out of azimuth order and at mixed elevations. They are kept incomplete with code
  // 2, which gives a 360-bin grid whose centres fall on half degrees.
  std::vector<Radial> rs;
  const float az[] = {10.2f, 0.5f, 1.5f};
  const double t[] = {110.0, 100.0, 101.0};
  for (int k = 0; k < 3; ++k) {
    Radial r = with(radial(az[k], 0.4f + 0.1f * k, t[k]), MomentKind::Reflectivity,
                    filled8(2, static_cast<uint8_t>(20 + k)));
    r.azimuth_resolution = 2;
    rs.push_back(std::move(r));
  }
  std::vector<Level2Sweep> sweeps;
  sweeps.push_back(sweep_of(std::move(rs), false));
  const VolumeData d = adapt(volume_with(std::move(sweeps), 1), IncompleteSweepPolicy::Pad);
  const SweepData& s = d.sweeps[0];
  const Coordinates& c = s.coordinates;
  ASSERT_EQ(c.azimuth.size(), 360u);
  EXPECT_EQ(c.azimuth[0], 0.5f);
  EXPECT_EQ(c.azimuth[1], 1.5f);
  EXPECT_EQ(c.azimuth[359], 359.5f);
  const Array2D<float>& ref = s.moment_map.at("DBZH").data;
  ASSERT_EQ(ref.rows(), 360u);
  // Azimuth 0.5 lands in bin 0 and takes ray 1's raw 21; 10.2 lands in bin 10 and takes ray 0's
  // raw 20. Reflectivity scales as (raw − 66) / 2.
  EXPECT_EQ(ref(0, 0), (21.0f - 66.0f) / 2.0f);
  EXPECT_EQ(ref(1, 1), (22.0f - 66.0f) / 2.0f);
  EXPECT_EQ(ref(10, 0), (20.0f - 66.0f) / 2.0f);
  EXPECT_TRUE(std::isnan(ref(2, 0)) && std::isnan(ref(359, 1)));
  // Real bins 0, 1 and 10 hold times 100, 101 and 110, so added bins run at 1 s per bin. That
  // gives bin 5 at 105 and bin 359 at 100 + 359 = 459.
  EXPECT_EQ(c.time[0], 100.0);
  EXPECT_EQ(c.time[5], 105.0);
  EXPECT_EQ(c.time[10], 110.0);
  EXPECT_EQ(c.time[359], 459.0);
  EXPECT_EQ(c.elevation[10], 0.4f);
  // Added rays take the median elevation of the real rays; real rays keep their own, so bin 10
  // keeps 0.4.
  EXPECT_EQ(c.elevation[2], 0.5f);  // median of 0.4, 0.5, 0.6
  EXPECT_FALSE(s.is_complete);
  EXPECT_EQ(c.range.size(), 2u);
}

TEST(PadSweep, LegacyGridFromTheMedianAzimuthStep) {
  struct Case { float step; std::size_t rays; std::size_t want; };
  // A 1° step gives 360 bins and a 0.5° step gives 720, while the 5° case keeps its 20 rays as
  // they are.
  for (const Case c : {Case{1.0f, 100, 360}, Case{5.0f, 20, 20}, Case{0.5f, 30, 720}}) {
    std::vector<Level2Sweep> sweeps;
    Level2Sweep s = plain_sweep(1, false, 0.5f, c.rays);
    for (std::size_t k = 0; k < c.rays; ++k) s.radials[k].azimuth = c.step * k;
    sweeps.push_back(std::move(s));
    const VolumeData d = adapt(volume_with(std::move(sweeps), 1), IncompleteSweepPolicy::Pad);
    EXPECT_EQ(d.sweeps[0].coordinates.azimuth.size(), c.want) << c.step;
  }
}

TEST(PadSweep, LeavesCompleteAndFullSweepsAlone) {
  std::vector<Level2Sweep> sweeps;
  sweeps.push_back(plain_sweep(1, true, 0.5f, 10, 2));   // complete: never padded
  sweeps.push_back(plain_sweep(2, false, 0.5f, 10));     // legacy, 1 degree: 360 expected
  // Padding never shrinks a sweep: 365 rays already meet the 360-bin grid and are kept.
  Level2Sweep many = plain_sweep(3, false, 0.5f, 365);   // incomplete but already 365 >= 360
  sweeps.push_back(std::move(many));
  const VolumeData d = adapt(volume_with(std::move(sweeps), 3), IncompleteSweepPolicy::Pad);
  EXPECT_EQ(d.sweeps[0].coordinates.azimuth.size(), 10u);
  EXPECT_EQ(d.sweeps[1].coordinates.azimuth.size(), 360u);
  EXPECT_EQ(d.sweeps[2].coordinates.azimuth.size(), 365u);
}

// The read under "pad": every per-ray list has the padded ray count, and the
// rays it adds have no Nyquist velocity or unambiguous range.
TEST(PadSweep, AddedRaysThroughTheReadHaveNoRadialConstants) {
  // Ten legacy rays at 0–9 degrees, 1° apart, spread over a 360-bin grid; the real rays take bins
  // 0–9.
  Level2Sweep s = plain_sweep(1, false, 0.5f, 10);
  for (Radial& r : s.radials) {
    r.nyquist_velocity = 26.1f;
    r.unambiguous_range_m = 148000.0f;
  }
  std::vector<Level2Sweep> sweeps;
  sweeps.push_back(std::move(s));
  const VolumeData d = adapt(volume_with(std::move(sweeps), 1), IncompleteSweepPolicy::Pad);
  const Coordinates& c = d.sweeps.at(0).coordinates;
  ASSERT_EQ(c.azimuth.size(), 360u);
  ASSERT_EQ(c.nyquist_velocity.size(), 360u);
  ASSERT_EQ(c.unambiguous_range.size(), 360u);
  ASSERT_EQ(c.time_utc.size(), 360u);
  for (std::size_t i = 0; i < 360; ++i) {
    // Rays k sit at k degrees, bin k.
    EXPECT_EQ(std::isnan(c.nyquist_velocity[i]), i >= 10) << i;
    EXPECT_EQ(std::isnan(c.unambiguous_range[i]), i >= 10) << i;
    if (i < 10) {
      EXPECT_EQ(c.time_utc[i], (1100 + static_cast<int64_t>(i)) * 1'000'000'000) << i;
    }
    // Added rays get an extrapolated UTC time, never kNoUtcTime, because real rays have times to
    // extrapolate from.
    EXPECT_NE(c.time_utc[i], kNoUtcTime) << i;
  }
}

TEST(PadSweep, FirstRayInAzimuthOrderWinsABin) {
  SweepData s;
  // The last azimuth is negative and must be folded into 0–360 before binning.
  s.coordinates.azimuth = {3.1f, 3.6f, 350.0f, -10.5f};
  s.coordinates.elevation = {1, 2, 3, 4};
  s.coordinates.time = {1, 2, 3, 4};
  s.coordinates.nyquist_velocity = {21.5f, 22.5f, 23.5f, 24.5f};
  s.coordinates.unambiguous_range = {117000, 118000, 119000, 120000};
  s.coordinates.time_utc = {1'000'000'000, 2'000'000'000, 3'000'000'000, 4'000'000'000};
  s.coordinates.range = {0};
  MomentData m;
  m.data = Array2D<float>(4, 1, CellVector<float>{1, 2, 3, 4});
  insert_moment(s.moment_map, "DBZH", std::move(m));
  pad_sweep(s, 360);
  const Array2D<float>& d = s.moment_map.at("DBZH").data;
  // Rays are taken in azimuth order: 3.1 comes before 3.6, so the ray at 3.1 (data 1) keeps bin 3
  // and the ray at 3.6 is not used.
  EXPECT_EQ(d(3, 0), 1.0f);   // 3.1 and 3.6 share bin 3: the first stays
  EXPECT_EQ(d(349, 0), 4.0f);  // -10.5 folds to 349.5, before 350 in its own bin
  EXPECT_EQ(d(350, 0), 3.0f);
  EXPECT_EQ(s.coordinates.time[350], 3.0);
  // The per-ray values follow their rays; an added ray has none.
  const Coordinates& c = s.coordinates;
  ASSERT_EQ(c.nyquist_velocity.size(), 360u);
  ASSERT_EQ(c.unambiguous_range.size(), 360u);
  ASSERT_EQ(c.time_utc.size(), 360u);
  EXPECT_EQ(c.nyquist_velocity[3], 21.5f);
  EXPECT_EQ(c.unambiguous_range[349], 120000.0f);
  EXPECT_EQ(c.time_utc[350], 3'000'000'000);
  EXPECT_TRUE(std::isnan(c.nyquist_velocity[4]));
  EXPECT_TRUE(std::isnan(c.unambiguous_range[4]));
  // An added ray's UTC time runs around the circle from the earliest ray (bin
  // 3) at the rate to the latest (bin 349, 346 bins on) as `time` does:
  // 3 s over 346 bins, one bin on, and 357 bins on for bin 0.
  EXPECT_EQ(c.time_utc[4], 1'000'000'000 + 8'670'520);
  // 3 s over 346 bins is about 8,670,520.2 ns per bin. Bin 0 lies 357 bins on, which gives 357 ×
  // 3e9 / 346 ≈ 3,095,375,722.5 ns, expected here as 723.
  EXPECT_EQ(c.time_utc[0], 1'000'000'000 + 3'095'375'723);
  // The nanosecond UTC times and the seconds in `time` are extrapolated the same way, so they
  // agree to a microsecond at both added and real bins.
  for (std::size_t i : {std::size_t{0}, std::size_t{4}, std::size_t{200}})
    EXPECT_NEAR(static_cast<double>(c.time_utc[i]) / 1e9, c.time[i], 1e-6) << i;
}

// Neither ray has a time, so there is nothing to extrapolate from.
TEST(PadSweep, AddedRaysHaveNoUtcTimeWhenNoRayHasOne) {
  SweepData s;
  s.coordinates.azimuth = {10.5f, 20.5f};
  s.coordinates.elevation = {1, 1};
  s.coordinates.time = {std::nan(""), std::nan("")};
  s.coordinates.nyquist_velocity = {8.0f, 8.0f};
  s.coordinates.unambiguous_range = {466000, 466000};
  s.coordinates.time_utc = {kNoUtcTime, kNoUtcTime};
  s.coordinates.range = {0};
  MomentData m;
  m.data = Array2D<float>(2, 1, CellVector<float>{1, 2});
  insert_moment(s.moment_map, "DBZH", std::move(m));
  pad_sweep(s, 360);
  EXPECT_TRUE(std::all_of(s.coordinates.time_utc.begin(), s.coordinates.time_utc.end(),
                          [](int64_t t) { return t == kNoUtcTime; }));
  EXPECT_EQ(s.coordinates.nyquist_velocity[10], 8.0f);
  // Of 360 bins, only the two real rays (bins 10 and 20) keep a Nyquist velocity, leaving 358
  // NaNs.
  EXPECT_EQ(std::count_if(s.coordinates.nyquist_velocity.begin(), s.coordinates.nyquist_velocity.end(),
                          [](float v) { return std::isnan(v); }),
            358);
}

// The volume budget is charged on the planned sizes, in volume order, before
// any grid exists: a volume over it allocates nothing and names the sweep
// that crossed it.
TEST(AdaptVolume, BudgetIsCheckedBeforeAnyGridIsAllocated) {
  // Each sweep: 1024 rays, the first declaring 65,534 gates for every
  // moment: within the budget alone, over it with another.
  auto wide_sweep = [](uint8_t number) {
    // 1024 rays at 0.35° steps. Only ray 0 declares 65,534 gates per moment, and that width sets
    // the grid of every moment: 1024 × 65,534 = 67,106,816 cells, times 7 = 469,747,712 per sweep.
    std::vector<Radial> radials;
    for (int i = 0; i < 1024; ++i) {
      Radial r = radial(static_cast<float>(i) * 0.35f);
      if (i == 0)
        for (MomentKind k : kAllMomentKinds) r = with(std::move(r), k, filled8(65534, 10));
      else
        r = with(std::move(r), MomentKind::Reflectivity, filled8(4, 10));
      radials.push_back(std::move(r));
    }
    return sweep_of(std::move(radials), true, number);
  };
  struct Case {
    std::vector<uint8_t> sweeps;  // elevation numbers
    IncompleteSweepPolicy policy;
    std::string error;
  };
  // "sweep 1" is the second sweep's position, since the first fits alone. The totals exceed two
  // sweeps of grids (939,495,424) by 262,144 and 393,216 cells. The gap grows by 131,072 with a
  // third sweep of 1024 radials, because all radials are charged before any grid.
  const std::vector<Case> cases = {
      {{1, 2}, IncompleteSweepPolicy::Keep,
       "Data conversion error: Level II volume over its budget of 536870912 cells: the 1024 x 65534 cells of each "
       "of the 7 moment grids of sweep 1 bring it to 939757568 cells"},
      {{1, 2, 3}, IncompleteSweepPolicy::Keep,
       "Data conversion error: Level II volume over its budget of 536870912 cells: the 1024 x 65534 cells of each "
       "of the 7 moment grids of sweep 1 bring it to 939888640 cells"},
  };
  for (const Case& c : cases) {
    Level2Volume v;
    // No cuts, so every sweep goes unpaired, and the failure can only come from the cell budget.
    v.vcp.number_of_elevation_cuts = 0;
    for (uint8_t e : c.sweeps) v.sweeps.push_back(wide_sweep(e));
    auto r = adapt_volume(std::move(v), "<bytes>", c.policy);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::DataConversion);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Under Drop, incomplete sweeps are neither built nor charged: the same
  // volume that Keep refuses reads as its one small complete sweep.
  for (IncompleteSweepPolicy policy : {IncompleteSweepPolicy::Keep, IncompleteSweepPolicy::Drop}) {
    Level2Volume v;
    // One complete sweep of a single four-gate ray, followed by two wide sweeps marked incomplete.
    v.sweeps.push_back(sweep_of({with(radial(1.0f), MomentKind::Reflectivity, filled8(4, 10))}, true, 1));
    for (uint8_t e : {2, 3}) {
      v.sweeps.push_back(wide_sweep(e));
      v.sweeps.back().is_complete = false;
    }
    auto r = adapt_volume(std::move(v), "<bytes>", policy);
    // Keep charges the two wide incomplete sweeps and fails; Drop never plans them and reads just
    // the small sweep.
    ASSERT_EQ(r.ok(), policy == IncompleteSweepPolicy::Drop);
    if (r.ok()) {
      EXPECT_EQ(r->sweeps.size(), 1u);
    }
  }
}

// Radials alone are charged too: the count of decoded radials times
// kRadialCells, checked first.
TEST(AdaptVolume, RadialChargeSaturates) {
  EXPECT_EQ(radial_charge(10000), 10000 * kRadialCells);
  // One radial past budget / kRadialCells must push the charge over the budget, whatever the
  // division drops.
  EXPECT_GT(radial_charge(ReadLimits{}.budget_cells / kRadialCells + 1), ReadLimits{}.budget_cells);
  // The product saturates at the maximum size_t instead of wrapping around to a small charge.
  EXPECT_EQ(radial_charge(std::numeric_limits<std::size_t>::max()), std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace vardle::nexrad

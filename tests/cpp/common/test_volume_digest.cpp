// The volume digest of the tests and tools: a change in any member of any
// record of the output model changes it, and nothing else does (the order
// in which the seeded maps were filled, copies).
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "volume_digest.hpp"

namespace vardle {
namespace {

using testing::digest;
using testing::VolumeDigest;

// Each cell holds base + r*cols + c, so no two cells share a value. In a 3x4 grid from base 1,
// cell (2,3) is 1 + 11 = 12.
Array2D<float> grid(std::size_t rows, std::size_t cols, float base) {
  Array2D<float> a(rows, cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) a(r, c) = base + static_cast<float>(r * cols + c);
  return a;
}

MomentData moment(const std::string& name, float base) {
  MomentData m;
  m.name = name;
  m.units = "dBZ";
  m.standard_name = "equivalent_reflectivity_factor";
  m.long_name = "reflectivity";
  m.cf_fill_value = -9999.0f;
  m.cf_scale_factor = 0.5f;
  m.cf_add_offset = -32.0f;
  m.declared_scale = DeclaredScale{-32.0f, 0.5f, 254, 2};
  // With bases 1 and 50, DBZH spans 1..12 and VRADH spans 50..61, so the two moments never share
  // data.
  m.data = grid(3, 4, base);
  // The raw code arrays match the 3x4 shape of data, so the table's cell edits at (1,1) stay in
  // range.
  m.raw_codes = Array2D<uint8_t>(3, 4, 7);
  m.raw_codes_u16 = Array2D<uint16_t>(3, 4, 700);
  return m;
}

NexradSweepAttrs nexrad_sweep_attrs() {
  // Positional, so the values follow the member order of NexradSweepAttrs. Each table entry for
  // that record sets its member to a value other than the one given here.
  return {"contiguous_surveillance", "sz2_phase_coding", 1, true, 2, true, 3, true, true};
}

SweepData sweep(uint32_t number) {
  SweepData s;
  s.sweep_number = number;
  // Sweep 1 gets 1.5 and sweep 2 gets 2.5, so the two sweeps differ and swapping them in "sweeps
  // order" is visible to the digest.
  s.fixed_angle = 0.5 + number;
  s.sweep_mode = SweepMode::Sector;
  s.prt_mode = PrtMode::Dual;
  s.follow_mode = FollowMode::Sun;
  s.is_complete = true;
  s.coordinates.time = {100.0, 100.5, 101.0};
  s.coordinates.range = {0.0f, 250.0f, 500.0f, 750.0f};
  s.coordinates.azimuth = {0.5f, 1.5f, 2.5f};
  s.coordinates.elevation = {0.5f, 0.5f, 0.6f};
  // Two moments per sweep, so erasing one or renaming its key still leaves a non-empty map to
  // compare.
  insert_moment(s.moment_map, "DBZH", moment("DBZH", 1.0f));
  insert_moment(s.moment_map, "VRADH", moment("VRADH", 50.0f));
  s.nexrad_attrs = nexrad_sweep_attrs();
  // Both optional attribute records are filled in, so each "absent" change in the table actually
  // removes something.
  s.sigmet_attrs = SigmetSweepAttrs{"rhi", 45.0f};
  s.level3_attrs = NexradLevel3SweepAttrs{"KTLX", "radial", true, 2, 94, 212};
  return s;
}

// Every member set, every optional present, so that each can be changed
// and each can be taken away.
VolumeData full_volume() {
  VolumeData v;
  VolumeMetadata& m = v.metadata;
  m.instrument_name = "KTLX";
  m.institution = "NOAA";
  m.latitude = 35.33;
  m.longitude = -97.27;
  m.altitude = 370.0;
  m.altitude_agl = 20.0;
  m.frequency = 2.8e9;
  // The table changes only the second argument (5 to 4) for the start time, and only the seconds
  // for the end time, so the digest must cover both parts.
  m.time_coverage_start = UtcDateTime::from_unix(1'700'000'000, 5);
  m.time_coverage_end = UtcDateTime::from_unix(1'700'000'300, 6);
  // Must produce at least two names, because the table overwrites sweep_group_names[1].
  m.set_sweep_group_names(2);
  m.sweep_fixed_angles = {0.5, 1.5};
  // Non-empty, so the table's clear() is a real change.
  m.incomplete_sweeps = {1};
  insert_attribute(m.attributes, "vcp", "212");
  insert_attribute(m.attributes, "scan_name", "VCP212");
  m.volume_number = 42;
  m.platform_type = PlatformType::Ship;
  m.site_id = "TLX";
  NexradVolumeAttrs n;
  n.dynamic_scan_type = "SAILS x 1";
  n.vcp_pulse_width = "short";
  n.sweep_attrs = {nexrad_sweep_attrs(), nexrad_sweep_attrs()};
  // One entry present and one empty, so the table can change a present value and can also make an
  // empty entry present.
  n.sweep_time_ranges = {std::pair{100.0, 101.0}, std::nullopt};
  n.number_elevation_cuts = 14;
  n.doppler_velocity_resolution = 0.5f;
  n.actual_elevation_cuts = 13;
  n.super_res_status = 1;
  n.rda_build_number = 2310;
  n.operational_mode = 4;
  n.mpda_vcp = true;
  n.base_tilt_vcp = true;
  n.vcp_truncated = true;
  n.vcp_sequence_active = true;
  n.avset_enabled = true;
  n.ebc_enabled = true;
  n.num_base_tilts = 2;
  m.nexrad_attrs = n;
  // Positional like the sweep attributes: task name, version, the two PRFs, Nyquist velocity,
  // unambiguous range and scan mode, in that order. The table edits each one.
  m.sigmet_attrs = SigmetVolumeAttrs{"VOL_A", "8.12", 1000.0f, 750.0f, 26.6f, 150000.0f, "PPI"};
  v.sweeps.push_back(sweep(1));
  v.sweeps.push_back(sweep(2));
  return v;
}

// at() throws if the key is missing, so every moment change relies on sweep 0 still holding DBZH;
// only VRADH is ever erased or renamed.
MomentData& dbzh(VolumeData& v) { return v.sweeps[0].moment_map.at("DBZH"); }

// A quiet NaN with another payload than the default one.
float other_nan() {
  // The bits are copied with memcpy rather than read through a cast pointer, which keeps the type
  // punning well defined.
  uint32_t bits = 0x7fc00001;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Pairs a label for the failure message with an edit that is applied to a freshly built volume.
struct Change {
  const char* what;
  std::function<void(VolumeData&)> apply;
};

// One change per member of every record (and per presence of every
// optional), in the order of volume.hpp.
const std::vector<Change>& changes() {
  // Built once on first call and returned by reference. The lambdas capture nothing, so the shared
  // table holds no state between tests.
  static const std::vector<Change> table = {
      // VolumeMetadata
      {"metadata.instrument_name", [](VolumeData& v) { v.metadata.instrument_name = "KTLY"; }},
      {"metadata.institution", [](VolumeData& v) { v.metadata.institution = ""; }},
      {"metadata.latitude", [](VolumeData& v) { v.metadata.latitude += 1e-9; }},
      {"metadata.longitude", [](VolumeData& v) { v.metadata.longitude = 97.27; }},
      {"metadata.altitude", [](VolumeData& v) { v.metadata.altitude = 371.0; }},
      {"metadata.altitude_agl value", [](VolumeData& v) { v.metadata.altitude_agl = 21.0; }},
      {"metadata.altitude_agl absent", [](VolumeData& v) { v.metadata.altitude_agl.reset(); }},
      {"metadata.frequency value", [](VolumeData& v) { v.metadata.frequency = 5.6e9; }},
      {"metadata.frequency absent", [](VolumeData& v) { v.metadata.frequency.reset(); }},
      {"metadata.time_coverage_start",
       [](VolumeData& v) { v.metadata.time_coverage_start = UtcDateTime::from_unix(1'700'000'000, 4); }},
      {"metadata.time_coverage_end",
       [](VolumeData& v) { v.metadata.time_coverage_end = UtcDateTime::from_unix(1'700'000'301, 6); }},
      {"metadata.sweep_group_names", [](VolumeData& v) { v.metadata.sweep_group_names[1] = "sweep_9"; }},
      {"metadata.sweep_fixed_angles", [](VolumeData& v) { v.metadata.sweep_fixed_angles.push_back(2.4); }},
      {"metadata.incomplete_sweeps", [](VolumeData& v) { v.metadata.incomplete_sweeps.clear(); }},
      {"metadata.attributes value", [](VolumeData& v) { v.metadata.attributes["vcp"] = "215"; }},
      {"metadata.attributes key", [](VolumeData& v) {
         // Erasing one key and inserting another with the same value keeps both the count and the
         // values, so only the key differs.
         v.metadata.attributes.erase("vcp");
         insert_attribute(v.metadata.attributes, "vcq", "212");
       }},
      {"metadata.volume_number", [](VolumeData& v) { v.metadata.volume_number = 43; }},
      {"metadata.platform_type value", [](VolumeData& v) { v.metadata.platform_type = PlatformType::Fixed; }},
      {"metadata.platform_type absent", [](VolumeData& v) { v.metadata.platform_type.reset(); }},
      {"metadata.site_id value", [](VolumeData& v) { v.metadata.site_id = "TLY"; }},
      {"metadata.site_id absent", [](VolumeData& v) { v.metadata.site_id.reset(); }},
      {"metadata.nexrad_attrs absent", [](VolumeData& v) { v.metadata.nexrad_attrs.reset(); }},
      {"metadata.sigmet_attrs absent", [](VolumeData& v) { v.metadata.sigmet_attrs.reset(); }},
      // NexradVolumeAttrs
      {"nexrad.dynamic_scan_type", [](VolumeData& v) { v.metadata.nexrad_attrs->dynamic_scan_type = "MRLE x 2"; }},
      {"nexrad.vcp_pulse_width", [](VolumeData& v) { v.metadata.nexrad_attrs->vcp_pulse_width = "long"; }},
      {"nexrad.sweep_attrs count", [](VolumeData& v) { v.metadata.nexrad_attrs->sweep_attrs.pop_back(); }},
      {"nexrad.sweep_attrs member", [](VolumeData& v) { v.metadata.nexrad_attrs->sweep_attrs[1].mpda_cut = false; }},
      {"nexrad.sweep_time_ranges value",
       [](VolumeData& v) { v.metadata.nexrad_attrs->sweep_time_ranges[0]->second = 102.0; }},
      {"nexrad.sweep_time_ranges presence",
       [](VolumeData& v) { v.metadata.nexrad_attrs->sweep_time_ranges[1] = std::pair{0.0, 0.0}; }},
      {"nexrad.number_elevation_cuts", [](VolumeData& v) { v.metadata.nexrad_attrs->number_elevation_cuts = 15; }},
      {"nexrad.doppler_velocity_resolution",
       [](VolumeData& v) { v.metadata.nexrad_attrs->doppler_velocity_resolution = 1.0f; }},
      {"nexrad.actual_elevation_cuts", [](VolumeData& v) { v.metadata.nexrad_attrs->actual_elevation_cuts = 14; }},
      {"nexrad.super_res_status", [](VolumeData& v) { v.metadata.nexrad_attrs->super_res_status = 0; }},
      {"nexrad.rda_build_number", [](VolumeData& v) { v.metadata.nexrad_attrs->rda_build_number = 2300; }},
      {"nexrad.operational_mode", [](VolumeData& v) { v.metadata.nexrad_attrs->operational_mode = 2; }},
      {"nexrad.mpda_vcp", [](VolumeData& v) { v.metadata.nexrad_attrs->mpda_vcp = false; }},
      {"nexrad.base_tilt_vcp", [](VolumeData& v) { v.metadata.nexrad_attrs->base_tilt_vcp = false; }},
      {"nexrad.vcp_truncated", [](VolumeData& v) { v.metadata.nexrad_attrs->vcp_truncated = false; }},
      {"nexrad.vcp_sequence_active", [](VolumeData& v) { v.metadata.nexrad_attrs->vcp_sequence_active = false; }},
      {"nexrad.avset_enabled", [](VolumeData& v) { v.metadata.nexrad_attrs->avset_enabled = false; }},
      {"nexrad.ebc_enabled", [](VolumeData& v) { v.metadata.nexrad_attrs->ebc_enabled = false; }},
      {"nexrad.num_base_tilts", [](VolumeData& v) { v.metadata.nexrad_attrs->num_base_tilts = 3; }},
      // SigmetVolumeAttrs
      {"sigmet.task_name", [](VolumeData& v) { v.metadata.sigmet_attrs->task_name = "VOL_B"; }},
      {"sigmet.iris_version", [](VolumeData& v) { v.metadata.sigmet_attrs->iris_version = "8.13"; }},
      {"sigmet.prf_hz", [](VolumeData& v) { v.metadata.sigmet_attrs->prf_hz = 1001.0f; }},
      {"sigmet.prf_low_hz", [](VolumeData& v) { v.metadata.sigmet_attrs->prf_low_hz = 0.0f; }},
      {"sigmet.nyquist_velocity_ms", [](VolumeData& v) { v.metadata.sigmet_attrs->nyquist_velocity_ms = 26.5f; }},
      {"sigmet.unambiguous_range_m", [](VolumeData& v) { v.metadata.sigmet_attrs->unambiguous_range_m = 1.0f; }},
      {"sigmet.scan_mode", [](VolumeData& v) { v.metadata.sigmet_attrs->scan_mode = "RHI"; }},
      // VolumeData
      {"sweeps count", [](VolumeData& v) { v.sweeps.pop_back(); }},
      {"sweeps order", [](VolumeData& v) { std::swap(v.sweeps[0], v.sweeps[1]); }},
      // SweepData
      {"sweep.sweep_number", [](VolumeData& v) { v.sweeps[0].sweep_number = 7; }},
      {"sweep.fixed_angle", [](VolumeData& v) { v.sweeps[0].fixed_angle = 1.25; }},
      {"sweep.sweep_mode", [](VolumeData& v) { v.sweeps[0].sweep_mode = SweepMode::ManualRhi; }},
      {"sweep.prt_mode value", [](VolumeData& v) { v.sweeps[0].prt_mode = PrtMode::Fixed; }},
      {"sweep.prt_mode absent", [](VolumeData& v) { v.sweeps[0].prt_mode.reset(); }},
      {"sweep.follow_mode value", [](VolumeData& v) { v.sweeps[0].follow_mode = FollowMode::None; }},
      {"sweep.follow_mode absent", [](VolumeData& v) { v.sweeps[0].follow_mode.reset(); }},
      {"sweep.is_complete", [](VolumeData& v) { v.sweeps[1].is_complete = false; }},
      {"coordinates.time", [](VolumeData& v) { v.sweeps[0].coordinates.time[2] = 101.25; }},
      {"coordinates.range", [](VolumeData& v) { v.sweeps[0].coordinates.range.pop_back(); }},
      {"coordinates.azimuth", [](VolumeData& v) { v.sweeps[1].coordinates.azimuth[0] = 0.25f; }},
      {"coordinates.elevation", [](VolumeData& v) { v.sweeps[0].coordinates.elevation[1] = 0.4f; }},
      {"sweep.moment_map count", [](VolumeData& v) { v.sweeps[0].moment_map.erase("VRADH"); }},
      {"sweep.moment_map key", [](VolumeData& v) {
         // The moment is moved out before erase() destroys the map's copy. Its own name stays
         // "VRADH", so only the map key differs from the base.
         auto m = std::move(v.sweeps[0].moment_map.at("VRADH"));
         v.sweeps[0].moment_map.erase("VRADH");
         insert_moment(v.sweeps[0].moment_map, "VRADV", std::move(m));
       }},
      {"sweep.nexrad_attrs absent", [](VolumeData& v) { v.sweeps[0].nexrad_attrs.reset(); }},
      {"sweep.sigmet_attrs absent", [](VolumeData& v) { v.sweeps[0].sigmet_attrs.reset(); }},
      {"sweep.level3_attrs absent", [](VolumeData& v) { v.sweeps[0].level3_attrs.reset(); }},
      // NexradSweepAttrs
      {"nexrad_sweep.waveform_type", [](VolumeData& v) { v.sweeps[0].nexrad_attrs->waveform_type = "batch"; }},
      {"nexrad_sweep.channel_config", [](VolumeData& v) { v.sweeps[0].nexrad_attrs->channel_config = ""; }},
      {"nexrad_sweep.super_resolution", [](VolumeData& v) { v.sweeps[0].nexrad_attrs->super_resolution = 0; }},
      {"nexrad_sweep.sails_cut", [](VolumeData& v) { v.sweeps[0].nexrad_attrs->sails_cut = false; }},
      {"nexrad_sweep.sails_sequence_number",
       [](VolumeData& v) { v.sweeps[0].nexrad_attrs->sails_sequence_number = 1; }},
      {"nexrad_sweep.mrle_cut", [](VolumeData& v) { v.sweeps[0].nexrad_attrs->mrle_cut = false; }},
      {"nexrad_sweep.mrle_sequence_number", [](VolumeData& v) { v.sweeps[0].nexrad_attrs->mrle_sequence_number = 1; }},
      {"nexrad_sweep.mpda_cut", [](VolumeData& v) { v.sweeps[0].nexrad_attrs->mpda_cut = false; }},
      {"nexrad_sweep.base_tilt_cut", [](VolumeData& v) { v.sweeps[0].nexrad_attrs->base_tilt_cut = false; }},
      // SigmetSweepAttrs
      {"sigmet_sweep.sweep_mode", [](VolumeData& v) { v.sweeps[0].sigmet_attrs->sweep_mode = "ppi"; }},
      {"sigmet_sweep.fixed_angle_deg", [](VolumeData& v) { v.sweeps[0].sigmet_attrs->fixed_angle_deg = 46.0f; }},
      // NexradLevel3SweepAttrs
      {"level3.radar_id", [](VolumeData& v) { v.sweeps[0].level3_attrs->radar_id = "KTLY"; }},
      {"level3.product_category", [](VolumeData& v) { v.sweeps[0].level3_attrs->product_category = "raster"; }},
      {"level3.awips_known", [](VolumeData& v) { v.sweeps[0].level3_attrs->awips_known = false; }},
      {"level3.tilt_index", [](VolumeData& v) { v.sweeps[0].level3_attrs->tilt_index = 3; }},
      {"level3.message_code", [](VolumeData& v) { v.sweeps[0].level3_attrs->message_code = 99; }},
      {"level3.volume_coverage_pattern",
       [](VolumeData& v) { v.sweeps[0].level3_attrs->volume_coverage_pattern = 215; }},
      // MomentData
      {"moment.name", [](VolumeData& v) { dbzh(v).name = "DBZV"; }},
      {"moment.units", [](VolumeData& v) { dbzh(v).units = "dB"; }},
      {"moment.standard_name value", [](VolumeData& v) { dbzh(v).standard_name = "x"; }},
      {"moment.standard_name absent", [](VolumeData& v) { dbzh(v).standard_name.reset(); }},
      {"moment.long_name value", [](VolumeData& v) { dbzh(v).long_name = "y"; }},
      {"moment.long_name absent", [](VolumeData& v) { dbzh(v).long_name.reset(); }},
      {"moment.cf_fill_value value", [](VolumeData& v) { dbzh(v).cf_fill_value = -9998.0f; }},
      {"moment.cf_fill_value absent", [](VolumeData& v) { dbzh(v).cf_fill_value.reset(); }},
      {"moment.cf_scale_factor value", [](VolumeData& v) { dbzh(v).cf_scale_factor = 0.25f; }},
      {"moment.cf_scale_factor absent", [](VolumeData& v) { dbzh(v).cf_scale_factor.reset(); }},
      {"moment.cf_add_offset value", [](VolumeData& v) { dbzh(v).cf_add_offset = -33.0f; }},
      {"moment.cf_add_offset absent", [](VolumeData& v) { dbzh(v).cf_add_offset.reset(); }},
      {"moment.declared_scale absent", [](VolumeData& v) { dbzh(v).declared_scale.reset(); }},
      {"declared_scale.value_min", [](VolumeData& v) { dbzh(v).declared_scale->value_min = -31.5f; }},
      {"declared_scale.value_increment", [](VolumeData& v) { dbzh(v).declared_scale->value_increment = 1.0f; }},
      {"declared_scale.n_levels", [](VolumeData& v) { dbzh(v).declared_scale->n_levels = 255; }},
      {"declared_scale.data_floor_code", [](VolumeData& v) { dbzh(v).declared_scale->data_floor_code = 1; }},
      {"moment.data cell", [](VolumeData& v) { dbzh(v).data(2, 3) += 1.0f; }},
      {"moment.data NaN", [](VolumeData& v) { dbzh(v).data(0, 0) = std::numeric_limits<float>::quiet_NaN(); }},
      {"moment.data shape", [](VolumeData& v) {
         // The 12 values are taken out and rebuilt as 4x3 instead of 3x4. Contents and length stay
         // the same, so only the shape can tell the two apart.
         dbzh(v).data = Array2D<float>(4, 3, dbzh(v).data.release());
       }},
      {"moment.raw_codes cell", [](VolumeData& v) { (*dbzh(v).raw_codes)(1, 1) = 8; }},
      {"moment.raw_codes absent", [](VolumeData& v) { dbzh(v).raw_codes.reset(); }},
      {"moment.raw_codes_u16 cell", [](VolumeData& v) { (*dbzh(v).raw_codes_u16)(1, 1) = 701; }},
      {"moment.raw_codes_u16 absent", [](VolumeData& v) { dbzh(v).raw_codes_u16.reset(); }},
  };
  return table;
}

// A fresh full_volume() for each change keeps edits from piling up, so each failure names exactly
// one member.
TEST(VolumeDigest, EveryMemberChangesIt) {
  const VolumeData base = full_volume();
  const uint64_t want = digest(base);
  for (const Change& c : changes()) {
    VolumeData changed = full_volume();
    c.apply(changed);
    // Only inequality with the base is checked; two different changes may still produce equal
    // digests.
    EXPECT_NE(digest(changed), want) << c.what;
  }
}

// The digest must hash float bits, not compare values. Two NaNs that differ only in payload must
// give different digests, even though both compare unequal to everything.
TEST(VolumeDigest, TwoNanPayloadsDiffer) {
  VolumeData a = full_volume(), b = full_volume();
  dbzh(a).data(0, 0) = std::numeric_limits<float>::quiet_NaN();
  dbzh(b).data(0, 0) = other_nan();
  EXPECT_NE(digest(a), digest(b));
}

TEST(VolumeDigest, MapFillOrderAndCopiesDoNotChangeIt) {
  const VolumeData a = full_volume();
  // The same moments and attributes inserted in the other order, into maps
  // with other seeds.
  VolumeData b = full_volume();
  // Replaces the map with a new one and inserts the two attributes in the reverse order from
  // full_volume.
  b.metadata.attributes = StringMap<std::string>();
  insert_attribute(b.metadata.attributes, "scan_name", "VCP212");
  insert_attribute(b.metadata.attributes, "vcp", "212");
  for (SweepData& s : b.sweeps) {
    // Each sweep gets its own new map, with the moments inserted in the reverse of the order used
    // in sweep().
    MomentMap reversed;
    insert_moment(reversed, "VRADH", moment("VRADH", 50.0f));
    insert_moment(reversed, "DBZH", moment("DBZH", 1.0f));
    s.moment_map = std::move(reversed);
  }
  // Equal digests mean the digest walks the maps in an order that does not depend on insertion
  // order or seed.
  EXPECT_EQ(digest(a), digest(b));
  const VolumeData copy = a;
  EXPECT_EQ(digest(copy), digest(a));
  // The sweep and metadata overloads of digest must also be stable across a copy, not only the
  // whole volume.
  EXPECT_EQ(digest(copy.sweeps[1]), digest(a.sweeps[1]));
  EXPECT_EQ(digest(copy.metadata), digest(a.metadata));
}

// A string and the start of the next field cannot trade bytes: every field
// is tagged and every string carries its length.
TEST(VolumeDigest, FieldBoundariesCount) {
  // Without length prefixes, "KTLXN" + "OAA" and "KTLX" + "NOAA" would both run together as the
  // same eight bytes "KTLXNOAA".
  VolumeData a = full_volume(), b = full_volume();
  a.metadata.instrument_name = "KTLXN";
  a.metadata.institution = "OAA";
  b.metadata.instrument_name = "KTLX";
  b.metadata.institution = "NOAA";
  EXPECT_NE(digest(a), digest(b));
  // An empty volume, an empty sweep and an empty metadata record differ.
  EXPECT_NE(digest(VolumeData{}), digest(VolumeMetadata{}));
  // The record type must count even when every member is empty, otherwise two default records
  // would collide.
  EXPECT_NE(digest(VolumeData{}), digest(SweepData{}));
}

// The label is applied to strings before they are hashed. The two sources differ only in their
// directory, and both become "$TMP/file".
TEST(VolumeDigest, LabelRewritesEveryStringFirst) {
  VolumeData a = full_volume(), b = full_volume();
  a.metadata.attributes["source"] = "/scratch/one/file";
  b.metadata.attributes["source"] = "/scratch/two/file";
  const auto label = [](std::string_view s) {
    std::string out(s);
    for (const char* dir : {"/scratch/one", "/scratch/two"})
      if (out.starts_with(dir)) out.replace(0, std::strlen(dir), "$TMP");
    return out;
  };
  // Without a label the raw paths differ, which shows the equality below comes from the label
  // alone.
  EXPECT_NE(digest(a), digest(b));
  // Each digest is built from its own VolumeDigest object and read with value(), so neither result
  // carries state from the other.
  EXPECT_EQ(VolumeDigest(label).volume(a).value(), VolumeDigest(label).volume(b).value());
}

// An error's digest covers both its kind and its detail: the same decode message gives equal
// digests, while a different message or a different kind gives a different one.
TEST(VolumeDigest, ErrorsByKindAndMessage) {
  const auto of = [](const Error& e) { return VolumeDigest().error(e).value(); };
  EXPECT_EQ(of(Error::decode("x")), of(Error::decode("x")));
  EXPECT_NE(of(Error::decode("x")), of(Error::decode("y")));
  EXPECT_NE(of(Error::decode("x")), of(Error::unsupported("x")));
}

}  // namespace
}  // namespace vardle

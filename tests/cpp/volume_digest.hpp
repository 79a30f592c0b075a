// The one digest of the output model for C++ tests and tools: a 64-bit
// FNV-1a hash of a volume, a sweep, a metadata record, a moment or an error,
// over every member of every record of volume.hpp, bit for bit (NaN payloads
// and the sign of zero count).
//
//   EXPECT_EQ(testing::digest(a), testing::digest(b));   // every field equal
//   VolumeDigest(label).volume(v).value();               // strings rewritten first
//
// Every field is preceded by its tag and every sequence by its length, so
// that two different records never give the same byte stream. The moment
// and attribute maps iterate in a per-map seeded order; they are digested
// sorted by key.
//
// Each record is taken apart with a structured binding that names all of its
// members, so a member added to (or removed from) a record of volume.hpp
// stops this header from compiling until the digest takes it in. The records
// and their member counts:
//
//   VolumeData 2, VolumeMetadata 18, NexradVolumeAttrs 17, SigmetVolumeAttrs 7,
//   SweepData 11, Coordinates 8, MomentData 11, DeclaredScale 4,
//   NexradSweepAttrs 9, SigmetSweepAttrs 2, NexradLevel3SweepAttrs 6.
//
// The per-ray values that Coordinates gained after its first four members
// (nyquist_velocity, unambiguous_range, time_utc, time_utc_error) go into a
// second hash, `ray_value()`, so that `value()` stays what it was for every
// record that a build without them returns: the digest tool builds older
// revisions with this header (Coordinates of 4 members there), and prints
// the second hash on a line of its own. `digest()` mixes both.
//
// UtcDateTime (days, second of day, nanosecond) and Array2D (rows, cols,
// cells) are read through their accessors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "volume.hpp"

namespace vardle::testing {

class VolumeDigest {
 public:
  // Rewrites each string before it is digested; the digest tool writes the
  // paths of its scratch and data directories as fixed names through it.
  using Label = std::function<std::string(std::string_view)>;

  VolumeDigest() = default;
  explicit VolumeDigest(Label label) : label_(std::move(label)) {}

  [[nodiscard]] uint64_t value() const noexcept { return h_; }
  // The hash of the per-ray values, once a record that has them was digested.
  [[nodiscard]] std::optional<uint64_t> ray_value() const noexcept {
    return has_rays_ ? std::optional<uint64_t>(rays_) : std::nullopt;
  }
  // Both hashes in one, for comparing two records in a test.
  [[nodiscard]] uint64_t combined() const noexcept {
    return has_rays_ ? (h_ ^ (rays_ * 0x9e3779b97f4a7c15ull)) : h_;
  }

  VolumeDigest& volume(const VolumeData& v) {
    const auto& [metadata_, sweeps] = v;
    metadata(metadata_);
    tag("sweeps");
    u64(sweeps.size());
    for (const SweepData& s : sweeps) sweep(s);
    return *this;
  }

  VolumeDigest& metadata(const VolumeMetadata& m) {
    const auto& [instrument_name, institution, latitude, longitude, altitude, altitude_agl, frequency,
                 time_coverage_start, time_coverage_end, sweep_group_names, sweep_fixed_angles,
                 incomplete_sweeps, attributes, volume_number, platform_type, site_id, nexrad_attrs,
                 sigmet_attrs] = m;
    tag("metadata");
    str("instrument_name", instrument_name);
    str("institution", institution);
    num("latitude", latitude);
    num("longitude", longitude);
    num("altitude", altitude);
    opt("altitude_agl", altitude_agl, [&](double x) { pod(x); });
    opt("frequency", frequency, [&](double x) { pod(x); });
    time("time_coverage_start", time_coverage_start);
    time("time_coverage_end", time_coverage_end);
    tag("sweep_group_names");
    u64(sweep_group_names.size());
    for (const auto& n : sweep_group_names) str("name", n);
    vec("sweep_fixed_angles", sweep_fixed_angles);
    vec("incomplete_sweeps", incomplete_sweeps);
    std::vector<std::pair<std::string, std::string>> attrs(attributes.begin(), attributes.end());
    std::sort(attrs.begin(), attrs.end());
    tag("attributes");
    u64(attrs.size());
    for (const auto& [k, x] : attrs) {
      str("key", k);
      str("value", x);
    }
    num("volume_number", volume_number);
    opt("platform_type", platform_type, [&](PlatformType t) { pod(t); });
    opt("site_id", site_id, [&](const std::string& s) { str("id", s); });
    opt("nexrad_attrs", nexrad_attrs, [&](const NexradVolumeAttrs& a) { nexrad_volume_attrs(a); });
    opt("sigmet_attrs", sigmet_attrs, [&](const SigmetVolumeAttrs& a) { sigmet_volume_attrs(a); });
    return *this;
  }

  VolumeDigest& sweep(const SweepData& s) {
    const auto& [sweep_number, fixed_angle, sweep_mode, prt_mode, follow_mode, is_complete, coordinates,
                 moment_map, nexrad_attrs, sigmet_attrs, level3_attrs] = s;
    tag("sweep");
    num("sweep_number", sweep_number);
    num("fixed_angle", fixed_angle);
    num("sweep_mode", sweep_mode);
    opt("prt_mode", prt_mode, [&](PrtMode x) { pod(x); });
    opt("follow_mode", follow_mode, [&](FollowMode x) { pod(x); });
    num("is_complete", is_complete);
    coords(coordinates);
    std::vector<const MomentMap::value_type*> moments;
    for (const auto& entry : moment_map) moments.push_back(&entry);
    std::sort(moments.begin(), moments.end(), [](auto* a, auto* b) { return a->first < b->first; });
    tag("moments");
    u64(moments.size());
    for (const auto* entry : moments) {
      str("key", entry->first);
      moment(entry->second);
    }
    opt("nexrad_attrs", nexrad_attrs, [&](const NexradSweepAttrs& a) { nexrad_sweep_attrs(a); });
    opt("sigmet_attrs", sigmet_attrs, [&](const SigmetSweepAttrs& a) { sigmet_sweep_attrs(a); });
    opt("level3_attrs", level3_attrs, [&](const NexradLevel3SweepAttrs& a) { level3_sweep_attrs(a); });
    return *this;
  }

  VolumeDigest& moment(const MomentData& m) {
    const auto& [name, units, standard_name, long_name, cf_fill_value, cf_scale_factor, cf_add_offset,
                 declared_scale, data, raw_codes, raw_codes_u16] = m;
    str("name", name);
    str("units", units);
    opt("standard_name", standard_name, [&](const std::string& s) { str("s", s); });
    opt("long_name", long_name, [&](const std::string& s) { str("s", s); });
    opt("cf_fill_value", cf_fill_value, [&](float x) { pod(x); });
    opt("cf_scale_factor", cf_scale_factor, [&](float x) { pod(x); });
    opt("cf_add_offset", cf_add_offset, [&](float x) { pod(x); });
    opt("declared_scale", declared_scale, [&](const DeclaredScale& d) {
      const auto& [value_min, value_increment, n_levels, data_floor_code] = d;
      pod(value_min);
      pod(value_increment);
      pod(n_levels);
      pod(data_floor_code);
    });
    array("data", data);
    opt("raw_codes", raw_codes, [&](const Array2D<uint8_t>& a) { array("u8", a); });
    opt("raw_codes_u16", raw_codes_u16, [&](const Array2D<uint16_t>& a) { array("u16", a); });
    return *this;
  }

  VolumeDigest& error(const Error& e) {
    tag("error");
    pod(static_cast<uint8_t>(e.kind()));
    str("message", e.message());
    return *this;
  }

 private:
  // A template, so that the branch for the record this build does not have is
  // never instantiated.
  template <typename C>
  void coords(const C& c) {
    if constexpr (requires { c.time_utc; }) {
      const auto& [time_, range, azimuth, elevation, nyquist_velocity, unambiguous_range, time_utc,
                   time_utc_error] = c;
      vec("time", time_);
      vec("range", range);
      vec("azimuth", azimuth);
      vec("elevation", elevation);
      std::swap(h_, rays_);
      tag("rays");
      vec("nyquist_velocity", nyquist_velocity);
      vec("unambiguous_range", unambiguous_range);
      vec("time_utc", time_utc);
      str("time_utc_error", time_utc_error);
      std::swap(h_, rays_);
      has_rays_ = true;
    } else {
      const auto& [time_, range, azimuth, elevation] = c;
      vec("time", time_);
      vec("range", range);
      vec("azimuth", azimuth);
      vec("elevation", elevation);
    }
  }

  void nexrad_volume_attrs(const NexradVolumeAttrs& a) {
    const auto& [dynamic_scan_type, vcp_pulse_width, sweep_attrs, sweep_time_ranges, number_elevation_cuts,
                 doppler_velocity_resolution, actual_elevation_cuts, super_res_status, rda_build_number,
                 operational_mode, mpda_vcp, base_tilt_vcp, vcp_truncated, vcp_sequence_active, avset_enabled,
                 ebc_enabled, num_base_tilts] = a;
    str("dynamic_scan_type", dynamic_scan_type);
    str("vcp_pulse_width", vcp_pulse_width);
    tag("sweep_attrs");
    u64(sweep_attrs.size());
    for (const auto& s : sweep_attrs) nexrad_sweep_attrs(s);
    tag("sweep_time_ranges");
    u64(sweep_time_ranges.size());
    for (const auto& r : sweep_time_ranges)
      opt("range", r, [&](const std::pair<double, double>& p) {
        pod(p.first);
        pod(p.second);
      });
    num("number_elevation_cuts", number_elevation_cuts);
    num("doppler_velocity_resolution", doppler_velocity_resolution);
    num("actual_elevation_cuts", actual_elevation_cuts);
    num("super_res_status", super_res_status);
    num("rda_build_number", rda_build_number);
    num("operational_mode", operational_mode);
    num("mpda_vcp", mpda_vcp);
    num("base_tilt_vcp", base_tilt_vcp);
    num("vcp_truncated", vcp_truncated);
    num("vcp_sequence_active", vcp_sequence_active);
    num("avset_enabled", avset_enabled);
    num("ebc_enabled", ebc_enabled);
    num("num_base_tilts", num_base_tilts);
  }

  void sigmet_volume_attrs(const SigmetVolumeAttrs& a) {
    const auto& [task_name, iris_version, prf_hz, prf_low_hz, nyquist_velocity_ms, unambiguous_range_m,
                 scan_mode] = a;
    str("task_name", task_name);
    str("iris_version", iris_version);
    num("prf_hz", prf_hz);
    num("prf_low_hz", prf_low_hz);
    num("nyquist_velocity_ms", nyquist_velocity_ms);
    num("unambiguous_range_m", unambiguous_range_m);
    str("scan_mode", scan_mode);
  }

  void nexrad_sweep_attrs(const NexradSweepAttrs& a) {
    const auto& [waveform_type, channel_config, super_resolution, sails_cut, sails_sequence_number, mrle_cut,
                 mrle_sequence_number, mpda_cut, base_tilt_cut] = a;
    str("waveform_type", waveform_type);
    str("channel_config", channel_config);
    num("super_resolution", super_resolution);
    num("sails_cut", sails_cut);
    num("sails_sequence_number", sails_sequence_number);
    num("mrle_cut", mrle_cut);
    num("mrle_sequence_number", mrle_sequence_number);
    num("mpda_cut", mpda_cut);
    num("base_tilt_cut", base_tilt_cut);
  }

  void sigmet_sweep_attrs(const SigmetSweepAttrs& a) {
    const auto& [sweep_mode, fixed_angle_deg] = a;
    str("sweep_mode", sweep_mode);
    num("fixed_angle_deg", fixed_angle_deg);
  }

  void level3_sweep_attrs(const NexradLevel3SweepAttrs& a) {
    const auto& [radar_id, product_category, awips_known, tilt_index, message_code, volume_coverage_pattern] = a;
    str("radar_id", radar_id);
    str("product_category", product_category);
    num("awips_known", awips_known);
    num("tilt_index", tilt_index);
    num("message_code", message_code);
    num("volume_coverage_pattern", volume_coverage_pattern);
  }

  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 1099511628211ull;
  }
  template <typename T>
  void pod(const T& x) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&x, sizeof x);
  }
  void u64(uint64_t x) { pod(x); }
  void tag(std::string_view t) {
    u64(t.size());
    bytes(t.data(), t.size());
  }
  void str(std::string_view t, std::string_view s) {
    tag(t);
    const std::string labelled = label_ ? label_(s) : std::string(s);
    u64(labelled.size());
    bytes(labelled.data(), labelled.size());
  }
  template <typename T>
  void num(std::string_view t, T x) {
    tag(t);
    pod(x);
  }
  template <typename T, typename F>
  void opt(std::string_view t, const std::optional<T>& x, F&& each) {
    tag(t);
    pod(static_cast<uint8_t>(x.has_value()));
    if (x) each(*x);
  }
  template <typename T>
  void vec(std::string_view t, const std::vector<T>& v) {
    tag(t);
    u64(v.size());
    if (!v.empty()) bytes(v.data(), v.size() * sizeof(T));
  }
  template <typename T>
  void array(std::string_view t, const Array2D<T>& a) {
    tag(t);
    u64(a.rows());
    u64(a.cols());
    if (a.size() > 0) bytes(a.data(), a.size() * sizeof(T));
  }
  void time(std::string_view t, const UtcDateTime& x) {
    tag(t);
    pod(x.days());
    pod(x.second_of_day());
    pod(x.nanosecond());
  }

  Label label_;
  uint64_t h_ = 1469598103934665603ull;
  uint64_t rays_ = 1469598103934665603ull;
  bool has_rays_ = false;
};

[[nodiscard]] inline uint64_t digest(const VolumeData& v) { return VolumeDigest().volume(v).combined(); }
[[nodiscard]] inline uint64_t digest(const VolumeMetadata& m) { return VolumeDigest().metadata(m).combined(); }
[[nodiscard]] inline uint64_t digest(const SweepData& s) { return VolumeDigest().sweep(s).combined(); }

}  // namespace vardle::testing

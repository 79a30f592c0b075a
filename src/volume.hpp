// The data model that every format reader produces and the Python layer
// hands out. Records own their contents and are moved, never shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/array2d.hpp"
#include "platform/datetime.hpp"

namespace vardle {

// String hasher with per-instance random keys: every map draws its own, so
// iteration order is never something callers can rely on.
struct SeededStringHash {
  SeededStringHash();
  std::size_t operator()(std::string_view s) const noexcept;
  uint64_t seed;
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, SeededStringHash>;

enum class SweepMode : uint8_t {
  AzimuthSurveillance = 0,
  ElevationSurveillance = 1,
  Sector = 2,
  Coplane = 3,
  Pointing = 4,
  ManualPpi = 5,
  ManualRhi = 6,
  Idle = 7,
  Calibration = 8,
  VerticalPointing = 9,
};
enum class PrtMode : uint8_t { Fixed = 0, Staggered = 1, Staggered2 = 2, Staggered3 = 3, Dual = 4 };
enum class FollowMode : uint8_t { None = 0, Sun = 1, Vehicle = 2, Aircraft = 3, Target = 4, Manual = 5 };
enum class PlatformType : uint8_t { Fixed = 0, Vehicle = 1, Ship = 2, Aircraft = 3, Satellite = 4 };

std::string_view sweep_mode_text(SweepMode m) noexcept;
std::string_view prt_mode_text(std::optional<PrtMode> m) noexcept;        // absent: "not_set"
std::string_view follow_mode_text(std::optional<FollowMode> m) noexcept;  // absent: "not_set"
std::string_view platform_type_text(std::optional<PlatformType> m) noexcept;  // absent: "fixed"

struct DeclaredScale {
  float value_min = 0;
  float value_increment = 0;
  uint16_t n_levels = 0;
  uint8_t data_floor_code = 0;  // at most 8

  // value_min + (code - floor) * increment for codes at or above the floor;
  // codes below it are sentinels and carry no value.
  std::optional<float> decode_code(uint16_t code) const noexcept;
  bool operator==(const DeclaredScale&) const = default;
};

struct NexradSweepAttrs {
  std::string waveform_type;
  std::string channel_config;
  uint8_t super_resolution = 0;
  bool sails_cut = false;
  uint8_t sails_sequence_number = 0;
  bool mrle_cut = false;
  uint8_t mrle_sequence_number = 0;
  bool mpda_cut = false;
  bool base_tilt_cut = false;
  bool operator==(const NexradSweepAttrs&) const = default;
};

struct NexradVolumeAttrs {
  std::string dynamic_scan_type;
  std::string vcp_pulse_width;
  std::vector<NexradSweepAttrs> sweep_attrs;
  std::vector<std::optional<std::pair<double, double>>> sweep_time_ranges;
  uint32_t number_elevation_cuts = 0;
  float doppler_velocity_resolution = 0;
  uint32_t actual_elevation_cuts = 0;
  uint16_t super_res_status = 0;
  uint16_t rda_build_number = 0;
  uint16_t operational_mode = 0;
  bool mpda_vcp = false;
  bool base_tilt_vcp = false;
  bool vcp_truncated = false;
  bool vcp_sequence_active = false;
  bool avset_enabled = false;
  bool ebc_enabled = false;
  uint8_t num_base_tilts = 0;
  bool operator==(const NexradVolumeAttrs&) const = default;
};

struct SigmetVolumeAttrs {
  std::string task_name;
  std::string iris_version;
  float prf_hz = 0;
  float prf_low_hz = 0;
  float nyquist_velocity_ms = 0;
  float unambiguous_range_m = 0;
  std::string scan_mode;
  bool operator==(const SigmetVolumeAttrs&) const = default;
};

struct SigmetSweepAttrs {
  std::string sweep_mode;
  float fixed_angle_deg = 0;
  bool operator==(const SigmetSweepAttrs&) const = default;
};

struct NexradLevel3SweepAttrs {
  std::string radar_id;
  std::string product_category;
  bool awips_known = false;
  uint8_t tilt_index = 0;
  uint16_t message_code = 0;
  uint16_t volume_coverage_pattern = 0;
  bool operator==(const NexradLevel3SweepAttrs&) const = default;
};

// A ray time in `Coordinates::time_utc` that the file does not give: the
// smallest int64, which NumPy reads as NaT in a datetime64[ns] array.
inline constexpr int64_t kNoUtcTime = INT64_MIN;

struct Coordinates {
  std::vector<double> time;      // seconds per ray
  std::vector<float> range;      // metres per gate
  std::vector<float> azimuth;    // degrees per ray
  std::vector<float> elevation;  // degrees per ray
  // Per ray, in the order of `time`; NaN where the file gives no value.
  std::vector<float> nyquist_velocity;   // m/s
  std::vector<float> unambiguous_range;  // metres
  // Per ray, in the order of `time`: the ray's time as nanoseconds since
  // 1970-01-01T00:00:00 UTC, kNoUtcTime for a ray without a time.
  std::vector<int64_t> time_utc;
  // Why the ray times cannot be placed in UTC (a CfRadial1 time variable
  // whose units do not parse, or a calendar other than the standard one);
  // empty when they can. time_utc is all kNoUtcTime when it is not empty.
  std::string time_utc_error;
  std::size_t num_rays() const noexcept { return time.size(); }
  std::size_t num_gates() const noexcept { return range.size(); }
};

struct MomentData {
  std::string name;
  std::string units;
  std::optional<std::string> standard_name;
  std::optional<std::string> long_name;
  std::optional<float> cf_fill_value;
  std::optional<float> cf_scale_factor;
  std::optional<float> cf_add_offset;
  std::optional<DeclaredScale> declared_scale;
  Array2D<float> data;  // rays x gates
  std::optional<Array2D<uint8_t>> raw_codes;
  std::optional<Array2D<uint16_t>> raw_codes_u16;
};

using MomentMap = StringMap<MomentData>;

struct SweepData {
  uint32_t sweep_number = 0;
  double fixed_angle = 0;
  SweepMode sweep_mode = SweepMode::AzimuthSurveillance;
  std::optional<PrtMode> prt_mode;
  std::optional<FollowMode> follow_mode;
  bool is_complete = true;
  Coordinates coordinates;
  MomentMap moment_map;
  std::optional<NexradSweepAttrs> nexrad_attrs;
  std::optional<SigmetSweepAttrs> sigmet_attrs;
  std::optional<NexradLevel3SweepAttrs> level3_attrs;
};

// The source label of a volume read from a buffer rather than a file (a
// file is labelled with its path).
inline constexpr std::string_view kBytesSourceLabel = "<bytes>";
// The instrument name of a volume whose file names no station.
inline constexpr std::string_view kUnknownInstrument = "UNKN";

struct VolumeMetadata {
  std::string instrument_name;
  std::string institution;
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  std::optional<double> altitude_agl;
  std::optional<double> frequency;
  UtcDateTime time_coverage_start;
  UtcDateTime time_coverage_end;
  std::vector<std::string> sweep_group_names;
  std::vector<double> sweep_fixed_angles;
  std::vector<uint32_t> incomplete_sweeps;
  StringMap<std::string> attributes;
  uint32_t volume_number = 0;
  std::optional<PlatformType> platform_type;
  std::optional<std::string> site_id;
  std::optional<NexradVolumeAttrs> nexrad_attrs;
  std::optional<SigmetVolumeAttrs> sigmet_attrs;

  // Everything not named here is empty or absent.
  static VolumeMetadata new_(std::string instrument_name, UtcDateTime time_coverage_start,
                             UtcDateTime time_coverage_end, double latitude, double longitude,
                             double altitude);
  // Replaces sweep_group_names with "sweep_0" .. "sweep_{n-1}".
  void set_sweep_group_names(std::size_t n);
};

struct VolumeData {
  VolumeMetadata metadata;
  std::vector<SweepData> sweeps;
};

// A repeated name replaces the earlier moment.
void insert_moment(MomentMap& moment_map, std::string name, MomentData moment);
// A repeated key keeps the last value.
void insert_attribute(StringMap<std::string>& attributes, std::string key, std::string value);

}  // namespace vardle

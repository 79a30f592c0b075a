#include "backends/cfradial1/mapping.hpp"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vardle::backends::cfradial1 {

namespace {

// Lower-cases ASCII letters only. The classification tables below hold
// nothing but ASCII letters and underscores, and no character outside ASCII
// lower-cases to one of those (U+212A KELVIN SIGN becomes 'k', which no entry
// contains), so this matches exactly what full Unicode lower-casing matches.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A text read either as the global attribute or, when the file has no such
// attribute, as the character variable of the same name: CfRadial1 allows
// both, and files written by common tools keep time coverage and platform
// type only as variables.
std::optional<std::string> attribute_or_variable_text(const NcFile& file, std::string_view name) {
  if (auto text = text_attribute(file, kGlobal, name)) return text;
  return read_text_variable(file, name);
}

Result<UtcDateTime> coverage_time(const NcFile& file, std::string_view name) {
  const auto text = attribute_or_variable_text(file, name);
  if (!text) return Error::missing_attribute(std::string(name));
  const auto t = UtcDateTime::parse_rfc3339(*text);
  if (!t) return Error::missing_attribute(std::string(name));
  return *t;
}

bool is_integer_type(int type) {
  switch (type) {
    case NC_BYTE: case NC_UBYTE: case NC_SHORT: case NC_USHORT: case NC_INT: case NC_UINT:
    case NC_INT64: case NC_UINT64:
      return true;
    default:
      return false;
  }
}

// A packing attribute: a single numeric value, else absent.
std::optional<double> packing_value(const NcFile& file, int var, std::string_view name) {
  auto values = f64_attribute_values(file, var, name);
  if (!values || values->size() != 1) return std::nullopt;
  return (*values)[0];
}

// CF unpacking of integer codes: a code equal to a _FillValue or
// missing_value entry has no value (NaN); every other code is
// code * scale_factor + add_offset, computed in f64 and rounded once.
std::vector<float> unpack_codes(const std::vector<double>& codes, double scale, double offset,
                                const std::vector<double>& no_value_codes) {
  std::vector<float> out(codes.size());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const double c = codes[i];
    bool missing = false;
    for (double m : no_value_codes) missing |= (c == m);
    out[i] = missing ? nan : static_cast<float>(c * scale + offset);
  }
  return out;
}

}  // namespace

SweepMode classify_sweep_mode(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "azimuth_surveillance" || t == "ppi" || t == "sur") return SweepMode::AzimuthSurveillance;
  if (t == "elevation_surveillance" || t == "rhi") return SweepMode::ElevationSurveillance;
  if (t == "sector" || t == "sec") return SweepMode::Sector;
  if (t == "pointing" || t == "pnt") return SweepMode::Pointing;
  if (t == "calibration" || t == "cal") return SweepMode::Calibration;
  if (t == "vertical_pointing" || t == "vert") return SweepMode::VerticalPointing;
  // Everything else, coplane, manual_ppi, manual_rhi and idle included.
  return SweepMode::AzimuthSurveillance;
}

std::optional<PlatformType> classify_platform_type(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "fixed") return PlatformType::Fixed;
  if (t == "vehicle") return PlatformType::Vehicle;
  if (t == "ship") return PlatformType::Ship;
  if (t == "aircraft") return PlatformType::Aircraft;
  if (t == "satellite") return PlatformType::Satellite;
  return std::nullopt;
}

Result<VolumeMetadata> read_cfradial1_metadata(const NcFile& file) {
  std::string instrument_name =
      text_attribute(file, kGlobal, "instrument_name").value_or("unknown");
  std::string institution = text_attribute(file, kGlobal, "institution").value_or("unknown");

  VARDLE_TRY(const double latitude, read_first_f64(file, "latitude"));
  VARDLE_TRY(const double longitude, read_first_f64(file, "longitude"));
  VARDLE_TRY(const double altitude, read_first_f64(file, "altitude"));
  auto altitude_agl = read_first_f64(file, "altitude_agl");

  VARDLE_TRY(const UtcDateTime start, coverage_time(file, "time_coverage_start"));
  VARDLE_TRY(const UtcDateTime end, coverage_time(file, "time_coverage_end"));

  // Only the count of sweep numbers is used here; the values belong to the
  // sweeps.
  VARDLE_TRY(const std::vector<int32_t> sweep_numbers, read_all_i32(file, "sweep_number"));
  if (sweep_numbers.size() > kMaxSweeps)
    return Error::invalid_format(fmt::format("file declares {} sweeps, more than the {} supported",
                                             sweep_numbers.size(), kMaxSweeps));
  VARDLE_TRY(std::vector<double> fixed_angles, read_all_f64(file, "fixed_angle"));

  VolumeMetadata meta = VolumeMetadata::new_(std::move(instrument_name), start, end, latitude,
                                             longitude, altitude);
  meta.institution = std::move(institution);
  if (altitude_agl.ok()) meta.altitude_agl = altitude_agl.value();
  meta.set_sweep_group_names(sweep_numbers.size());
  meta.sweep_fixed_angles = std::move(fixed_angles);

  const auto volume_number = read_first_i32(file, "volume_number");
  meta.volume_number = volume_number.ok() ? static_cast<uint32_t>(volume_number.value()) : 0;
  const auto frequency = read_first_f64(file, "frequency");
  if (frequency.ok()) meta.frequency = frequency.value();
  if (const auto platform = attribute_or_variable_text(file, "platform_type"))
    meta.platform_type = classify_platform_type(*platform);
  return meta;
}

Result<MomentData> read_cfradial1_moment(const NcFile& file, std::string_view name,
                                         std::size_t first, std::size_t last, std::size_t gates) {
  const auto var = find_variable(file, name);
  if (!var) return Error::missing_variable(std::string(name));

  // Integer codes with a scale or an offset are packed physical values.
  std::optional<double> scale, offset;
  if (is_integer_type(var->type)) {
    scale = packing_value(file, var->id, "scale_factor");
    offset = packing_value(file, var->id, "add_offset");
  }
  std::vector<float> values;
  if (scale || offset) {
    VARDLE_TRY(const std::vector<double> codes, read_f64_block(file, *var, first, last, gates));
    std::vector<double> no_value;
    for (const char* attr : {"_FillValue", "missing_value"})
      if (auto v = f64_attribute_values(file, var->id, attr))
        no_value.insert(no_value.end(), v->begin(), v->end());
    values = unpack_codes(codes, scale.value_or(1.0), offset.value_or(0.0), no_value);
  } else {
    VARDLE_TRY(std::vector<float> read, read_f32_block(file, *var, first, last, gates));
    values = std::move(read);
  }
  const std::size_t rays = last - first + 1;
  if (values.size() != rays * gates)
    return Error::data_conversion(fmt::format("variable {}: read {} values, expected {} x {}", name,
                                              values.size(), rays, gates));

  MomentData moment;
  moment.name = std::string(name);
  moment.units = text_attribute(file, var->id, "units").value_or("unknown");
  moment.cf_fill_value = f32_attribute(file, var->id, "_FillValue");
  moment.cf_scale_factor = f32_attribute(file, var->id, "scale_factor");
  moment.cf_add_offset = f32_attribute(file, var->id, "add_offset");
  moment.standard_name = text_attribute(file, var->id, "standard_name");
  moment.long_name = text_attribute(file, var->id, "long_name");
  moment.data = Array2D<float>(rays, gates, std::move(values));
  return moment;
}

Result<SweepData> read_cfradial1_sweep(const NcFile& file, std::size_t index) {
  VARDLE_TRY(const std::vector<int32_t> starts, read_all_i32(file, "sweep_start_ray_index"));
  VARDLE_TRY(const std::vector<int32_t> ends, read_all_i32(file, "sweep_end_ray_index"));
  if (index >= starts.size() || index >= ends.size()) return Error::invalid_sweep_index(index);

  VARDLE_TRY(const std::vector<int32_t> sweep_numbers, read_all_i32(file, "sweep_number"));
  VARDLE_TRY(const std::vector<double> fixed_angles, read_all_f64(file, "fixed_angle"));
  VARDLE_TRY(const std::vector<std::string> modes, read_string_entries(file, "sweep_mode"));
  if (index >= sweep_numbers.size() || index >= fixed_angles.size() || index >= modes.size())
    return Error::invalid_sweep_index(index);

  VARDLE_TRY(std::vector<double> time, read_all_f64(file, "time"));
  VARDLE_TRY(std::vector<float> range, read_all_f32(file, "range"));
  VARDLE_TRY(std::vector<float> azimuth, read_all_f32(file, "azimuth"));
  VARDLE_TRY(std::vector<float> elevation, read_all_f32(file, "elevation"));

  // The ray range must lie inside every per-ray coordinate. An end past the
  // last ray is clipped to it; a range that leaves the sweep without rays
  // (negative, inverted, or starting past the last ray) is refused.
  const int64_t start = starts[index], end = ends[index];
  const std::size_t rays_in_file = std::min({time.size(), azimuth.size(), elevation.size()});
  if (start < 0 || end < start || static_cast<uint64_t>(start) >= rays_in_file)
    return Error::invalid_format(fmt::format(
        "sweep {} has no rays: sweep_start_ray_index {}, sweep_end_ray_index {}, {} rays in the file",
        index, start, end, rays_in_file));
  const std::size_t first = static_cast<std::size_t>(start);
  const std::size_t last = std::min(static_cast<std::size_t>(end), rays_in_file - 1);

  SweepData sweep;
  sweep.sweep_number = static_cast<uint32_t>(sweep_numbers[index]);
  sweep.fixed_angle = fixed_angles[index];
  sweep.sweep_mode = classify_sweep_mode(modes[index]);
  sweep.is_complete = true;
  auto slice = [&](auto& values) {
    using V = std::remove_reference_t<decltype(values)>;
    return V(values.begin() + static_cast<std::ptrdiff_t>(first),
             values.begin() + static_cast<std::ptrdiff_t>(last + 1));
  };
  sweep.coordinates.time = slice(time);
  sweep.coordinates.azimuth = slice(azimuth);
  sweep.coordinates.elevation = slice(elevation);
  const std::size_t gates = range.size();
  sweep.coordinates.range = std::move(range);

  for (const std::string& name : list_variables(file)) {
    if (name == "time" || name == "range" || name == "azimuth" || name == "elevation") continue;
    const auto var = find_variable(file, name);
    if (!var || var->rank() != 2) continue;
    // A variable that does not read as rays x gates is not a moment of this
    // sweep (character tables, calibration arrays, shorter second axes).
    auto moment = read_cfradial1_moment(file, name, first, last, gates);
    if (!moment.ok()) continue;
    insert_moment(sweep.moment_map, name, std::move(moment).value());
  }
  return sweep;
}

}  // namespace vardle::backends::cfradial1

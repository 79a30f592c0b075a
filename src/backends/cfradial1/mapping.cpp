#include "backends/cfradial1/mapping.hpp"

#include <netcdf.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/cfradial1/time_units.hpp"

namespace vardle::backends::cfradial1 {

namespace {

// Lower-cases ASCII letters only. The classification tables below hold
// nothing but ASCII letters and underscores, and no character outside ASCII
// lower-cases to such text alone (U+212A KELVIN SIGN becomes 'k', which no
// entry contains; U+0130 keeps a combining dot), so this matches exactly the
// texts that full Unicode lower-casing would match.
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

// The CF packing of an integer variable: codes to physical values.
struct Packing {
  double scale = 1.0;
  double offset = 0.0;
  std::vector<double> no_value_codes;  // _FillValue and missing_value entries
};

// The _FillValue and missing_value entries of a variable, in that order.
std::vector<double> no_value_entries(const NcFile& file, int var) {
  std::vector<double> out;
  for (const char* attr : {"_FillValue", "missing_value"})
    if (auto v = f64_attribute_values(file, var, attr)) out.insert(out.end(), v->begin(), v->end());
  return out;
}

// Integer codes with a scale or an offset are packed physical values; absent
// for an integer variable with neither.
std::optional<Packing> integer_packing(const NcFile& file, const NcVariable& var) {
  const auto scale = packing_value(file, var.id, "scale_factor");
  const auto offset = packing_value(file, var.id, "add_offset");
  if (!scale && !offset) return std::nullopt;
  Packing p;
  p.scale = scale.value_or(1.0);
  p.offset = offset.value_or(0.0);
  p.no_value_codes = no_value_entries(file, var.id);
  return p;
}

// Integer types whose every value converts to f32 exactly: their codes can
// be read straight into the output as f32 and unpacked in place.
bool codes_exact_in_f32(int type) {
  return type == NC_BYTE || type == NC_UBYTE || type == NC_SHORT || type == NC_USHORT;
}

// CF unpacking of integer codes: a code equal to a _FillValue or
// missing_value entry has no value (NaN); every other code becomes
// code * scale_factor + add_offset, computed in f64 and rounded once to f32.
void unpack_codes(const double* codes, float* out, std::size_t n, double scale, double offset,
                  const std::vector<double>& no_value_codes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < n; ++i) {
    bool missing = false;
    for (double m : no_value_codes) missing |= (codes[i] == m);
    out[i] = missing ? nan : static_cast<float>(codes[i] * scale + offset);
  }
}

// The same for codes held exactly as f32, unpacked in place. Moment grids run
// to millions of cells, so the usual case (at most two no-value codes) is a
// branch-free loop over the codes' bit patterns, which the compiler turns into
// vector code: equal integer codes have equal f32 bits once -0 is made +0.
void unpack_codes_in_place(float* values, std::size_t n, double scale, double offset,
                           const std::vector<double>& no_value_codes) {
  std::vector<uint32_t> no_value_bits;
  for (double m : no_value_codes) {
    const float f = static_cast<float>(m);
    // A no-value code that no f32 code can equal matches nothing.
    if (static_cast<double>(f) == m) no_value_bits.push_back(std::bit_cast<uint32_t>(f + 0.0f));
  }
  if (no_value_bits.size() > 2) {
    for (std::size_t i = 0; i < n; ++i) {
      const double c = values[i];
      unpack_codes(&c, values + i, 1, scale, offset, no_value_codes);
    }
    return;
  }
  const uint32_t nan_bits = std::bit_cast<uint32_t>(std::numeric_limits<float>::quiet_NaN());
  // With fewer than two codes the missing slots repeat one that can never
  // occur: a NaN pattern (integer codes are never NaN).
  const uint32_t b0 = no_value_bits.size() > 0 ? no_value_bits[0] : nan_bits;
  const uint32_t b1 = no_value_bits.size() > 1 ? no_value_bits[1] : b0;
  for (std::size_t i = 0; i < n; ++i) {
    const float code = values[i] + 0.0f;
    const uint32_t bits = std::bit_cast<uint32_t>(code);
    const uint32_t value =
        std::bit_cast<uint32_t>(static_cast<float>(static_cast<double>(code) * scale + offset));
    const uint32_t missing = static_cast<uint32_t>(bits == b0) | static_cast<uint32_t>(bits == b1);
    const uint32_t mask = 0u - missing;  // all ones where the code has no value
    values[i] = std::bit_cast<float>((value & ~mask) | (nan_bits & mask));
  }
}

// Floating-point moments hold physical values; gates equal to a _FillValue or
// missing_value entry have none. The comparison is made in the variable's
// own type: for f32 variables an entry that no f32 value equals matches
// nothing.
void mask_no_values_f32(float* values, std::size_t n, const std::vector<double>& no_values) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (double m : no_values) {
    const float f = static_cast<float>(m);
    if (static_cast<double>(f) != m) continue;  // NaN entries too: NaN gates are NaN already
    for (std::size_t i = 0; i < n; ++i)
      if (values[i] == f) values[i] = nan;
  }
}

// f64 values narrowed to f32 after the no-value gates are masked in f64, so
// that a value that merely rounds to the fill in f32 is kept. Any other value
// beyond the f32 range fails the read as the library's own conversion does.
Status narrow_masked_f64(const double* values, float* out, std::size_t n,
                         const std::vector<double>& no_values) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    if (std::find(no_values.begin(), no_values.end(), v) != no_values.end()) {
      out[i] = nan;
      continue;
    }
    if (std::fabs(v) > std::numeric_limits<float>::max()) return netcdf_error(NC_ERANGE);
    out[i] = static_cast<float>(v);
  }
  return ok_status();
}

// The CDL name of a netCDF type, for error texts.
std::string type_name(int type) {
  switch (type) {
    case NC_BYTE: return "byte";
    case NC_CHAR: return "char";
    case NC_SHORT: return "short";
    case NC_INT: return "int";
    case NC_FLOAT: return "float";
    case NC_DOUBLE: return "double";
    case NC_UBYTE: return "ubyte";
    case NC_USHORT: return "ushort";
    case NC_UINT: return "uint";
    case NC_INT64: return "int64";
    case NC_UINT64: return "uint64";
    case NC_STRING: return "string";
    default: return fmt::format("a user-defined type ({})", type);
  }
}

// A variable's values read as f64, with the CF rules for values that are
// not stored as they are meant: every value equal to a _FillValue or
// missing_value entry has none (NaN), whatever the type; other integer codes
// with a scale_factor or add_offset are unpacked as the moments are.
void apply_cf_rules(const NcFile& file, const NcVariable& var, std::vector<double>& values) {
  const std::vector<double> no_values = no_value_entries(file, var.id);
  const std::optional<Packing> packing =
      is_integer_type(var.type) ? integer_packing(file, var) : std::nullopt;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double& v : values) {
    if (std::find(no_values.begin(), no_values.end(), v) != no_values.end())
      v = nan;
    else if (packing)
      v = v * packing->scale + packing->offset;
  }
}

// The dimension of the rays: that of the time variable, or where the time
// variable has not one dimension, the dimension named time.
std::optional<int> ray_dimension(const NcFile& file, const NcVariable& time) {
  if (time.rank() == 1) return time.dimension_ids[0];
  return find_dimension(file, "time");
}

// A per-ray variable (nyquist_velocity, unambiguous_range): one number per
// entry of the ray dimension, as f32 after the CF rules; empty when the file
// has no such variable. One of any other shape or of a type that holds no
// numbers is refused, and so is a value beyond the f32 range.
Result<std::vector<float>> read_per_ray_f32(const NcFile& file, std::string_view name,
                                            std::optional<int> rays) {
  const auto var = find_variable(file, name);
  if (!var) return std::vector<float>{};
  if (!is_integer_type(var->type) && var->type != NC_FLOAT && var->type != NC_DOUBLE)
    return Error::invalid_format(fmt::format("variable {} is of type {}, expected numbers", name,
                                             type_name(var->type)));
  if (var->rank() != 1 || !rays || var->dimension_ids[0] != *rays) {
    std::string dims;
    for (int id : var->dimension_ids) dims += (dims.empty() ? "" : ", ") + dimension_name(file, id);
    return Error::invalid_format(fmt::format(
        "variable {} has {}, expected the dimension ({}): one value per ray", name,
        var->rank() == 0 ? std::string("no dimensions") : fmt::format("dimensions ({})", dims),
        rays ? dimension_name(file, *rays) : std::string("time")));
  }
  VARDLE_TRY(std::vector<double> values, read_all_f64(file, *var));
  apply_cf_rules(file, *var, values);
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
      return Error::invalid_format(
          fmt::format("variable {} holds {}, beyond the float32 range", name, v));
    out[i] = static_cast<float>(v);
  }
  return out;
}

// The ray times in UTC: the time variable's values through its units and
// calendar, or why they cannot be placed.
struct RayTimesUtc {
  std::vector<int64_t> ns;  // one per value of `time`, kNoUtcTime without a time
  std::string error;        // non-empty: the units do not place them, ns is all kNoUtcTime
};

// `stored` holds the time variable's values as read.
RayTimesUtc ray_times_utc(const NcFile& file, const NcVariable& time,
                          const std::vector<double>& stored) {
  RayTimesUtc out;
  const auto units = parse_time_units(text_attribute(file, time.id, "units"),
                                      text_attribute(file, time.id, "calendar"));
  if (!units.ok()) {
    out.ns.assign(stored.size(), kNoUtcTime);
    out.error = units.error().detail();
    return out;
  }
  std::vector<double> values = stored;
  apply_cf_rules(file, time, values);
  out.ns = utc_nanoseconds(units.value(), values);
  return out;
}

UtcDateTime utc_of_ns(int64_t ns) {
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  int64_t seconds = ns / kNsPerSecond, rest = ns % kNsPerSecond;
  if (rest < 0) {
    rest += kNsPerSecond;
    --seconds;
  }
  return UtcDateTime::from_unix(seconds, static_cast<uint32_t>(rest));
}

// The coverage of a file that gives none: its earliest and latest ray time.
// A file without a ray time that can be placed in UTC has no coverage, and
// fails as a file without the attribute always has.
Result<std::pair<UtcDateTime, UtcDateTime>> coverage_of_ray_times(const NcFile& file) {
  const Error missing = Error::missing_attribute("time_coverage_start");
  const auto time = find_variable(file, "time");
  if (!time) return missing;
  auto stored = read_all_f64(file, *time);
  if (!stored.ok()) return missing;
  const RayTimesUtc utc = ray_times_utc(file, *time, stored.value());
  int64_t first = std::numeric_limits<int64_t>::max(), last = kNoUtcTime;
  for (int64_t t : utc.ns) {
    if (t == kNoUtcTime) continue;
    first = std::min(first, t);
    last = std::max(last, t);
  }
  if (last == kNoUtcTime) return missing;
  return std::pair{utc_of_ns(first), utc_of_ns(last)};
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

  UtcDateTime start, end;
  if (!attribute_or_variable_text(file, "time_coverage_start") &&
      !attribute_or_variable_text(file, "time_coverage_end")) {
    // No coverage at all (ARM's vertically pointing files): the ray times
    // give it, as they give it to other CfRadial readers.
    VARDLE_TRY(std::tie(start, end), coverage_of_ray_times(file));
  } else {
    VARDLE_TRY(start, coverage_time(file, "time_coverage_start"));
    VARDLE_TRY(end, coverage_time(file, "time_coverage_end"));
  }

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

namespace {

// A moment variable with everything its MomentData carries besides the
// values, read once however many sweeps it serves.
struct MomentSource {
  NcVariable var;
  std::optional<Packing> packing;
  std::vector<double> float_no_values;  // _FillValue and missing_value of a float moment
  MomentData header;  // data left empty
};

MomentSource describe_moment(const NcFile& file, NcVariable var) {
  MomentSource src;
  if (is_integer_type(var.type)) {
    src.packing = integer_packing(file, var);
  } else if (var.type == NC_FLOAT || var.type == NC_DOUBLE) {
    src.float_no_values = no_value_entries(file, var.id);
  }
  MomentData& m = src.header;
  m.name = var.name;
  m.units = text_attribute(file, var.id, "units").value_or("unknown");
  m.cf_fill_value = f32_attribute(file, var.id, "_FillValue");
  m.cf_scale_factor = f32_attribute(file, var.id, "scale_factor");
  m.cf_add_offset = f32_attribute(file, var.id, "add_offset");
  m.standard_name = text_attribute(file, var.id, "standard_name");
  m.long_name = text_attribute(file, var.id, "long_name");
  src.var = std::move(var);
  return src;
}

// Rays first..last and gates 0..gates-1 of the variable as f32 values.
Result<CellVector<float>> read_moment_values(const NcFile& file, const MomentSource& src,
                                             std::size_t first, std::size_t last,
                                             std::size_t gates) {
  CellVector<float> values;
  if (src.packing && !codes_exact_in_f32(src.var.type)) {
    // Wider codes (32 and 64 bits) lose digits in f32: go through f64.
    VARDLE_TRY(const std::vector<double> codes, read_f64_block(file, src.var, first, last, gates));
    values.resize(codes.size());
    const Packing& p = *src.packing;
    unpack_codes(codes.data(), values.data(), codes.size(), p.scale, p.offset, p.no_value_codes);
  } else if (src.var.type == NC_DOUBLE && !src.float_no_values.empty()) {
    VARDLE_TRY(const std::vector<double> read, read_f64_block(file, src.var, first, last, gates));
    values.resize(read.size());
    VARDLE_CHECK(narrow_masked_f64(read.data(), values.data(), read.size(), src.float_no_values));
  } else {
    VARDLE_TRY(CellVector<float> read, read_f32_block(file, src.var, first, last, gates));
    values = std::move(read);
    if (src.packing) {
      const Packing& p = *src.packing;
      unpack_codes_in_place(values.data(), values.size(), p.scale, p.offset, p.no_value_codes);
    } else if (!src.float_no_values.empty()) {
      mask_no_values_f32(values.data(), values.size(), src.float_no_values);
    }
  }
  const std::size_t rays = last - first + 1;
  if (values.size() != rays * gates)
    return Error::data_conversion(fmt::format("variable {}: read {} values, expected {} x {}",
                                              src.var.name, values.size(), rays, gates));
  return values;
}

struct RayRange {
  std::size_t first;
  std::size_t last;  // inclusive
  std::size_t rays() const { return last - first + 1; }
};

// The per-sweep tables and per-ray coordinates of a file, each read on first
// need and then kept, so that the checks of every sweep come in the order a
// lone sweep read makes them.
class SweepTables {
 public:
  explicit SweepTables(const NcFile& file) : file_(file) {}

  Result<SweepData> sweep_without_moments(std::size_t index, RayRange* rays);
  std::size_t gates() const { return range_.size(); }

 private:
  Status load_ray_indices() {
    if (have_ray_indices_) return ok_status();
    VARDLE_TRY(starts_, read_all_i32(file_, "sweep_start_ray_index"));
    VARDLE_TRY(ends_, read_all_i32(file_, "sweep_end_ray_index"));
    have_ray_indices_ = true;
    return ok_status();
  }
  Status load_sweep_tables() {
    if (have_sweep_tables_) return ok_status();
    VARDLE_TRY(sweep_numbers_, read_all_i32(file_, "sweep_number"));
    VARDLE_TRY(fixed_angles_, read_all_f64(file_, "fixed_angle"));
    VARDLE_TRY(modes_, read_string_entries(file_, "sweep_mode"));
    have_sweep_tables_ = true;
    return ok_status();
  }
  Status load_coordinates() {
    if (have_coordinates_) return ok_status();
    const auto time = find_variable(file_, "time");
    if (!time) return Error::missing_variable("time");
    VARDLE_TRY(time_, read_all_f64(file_, *time));
    VARDLE_TRY(range_, read_all_f32(file_, "range"));
    VARDLE_TRY(azimuth_, read_all_f32(file_, "azimuth"));
    VARDLE_TRY(elevation_, read_all_f32(file_, "elevation"));
    const std::optional<int> rays = ray_dimension(file_, *time);
    VARDLE_TRY(nyquist_velocity_, read_per_ray_f32(file_, "nyquist_velocity", rays));
    VARDLE_TRY(unambiguous_range_, read_per_ray_f32(file_, "unambiguous_range", rays));
    time_utc_ = ray_times_utc(file_, *time, time_);
    have_coordinates_ = true;
    return ok_status();
  }

  const NcFile& file_;
  bool have_ray_indices_ = false, have_sweep_tables_ = false, have_coordinates_ = false;
  std::vector<int32_t> starts_, ends_, sweep_numbers_;
  std::vector<double> fixed_angles_;
  std::vector<std::string> modes_;
  std::vector<double> time_;
  std::vector<float> range_, azimuth_, elevation_;
  std::vector<float> nyquist_velocity_, unambiguous_range_;  // empty: not in the file
  RayTimesUtc time_utc_;
};

Result<SweepData> SweepTables::sweep_without_moments(std::size_t index, RayRange* rays) {
  VARDLE_CHECK(load_ray_indices());
  if (index >= starts_.size() || index >= ends_.size()) return Error::invalid_sweep_index(index);
  VARDLE_CHECK(load_sweep_tables());
  if (index >= sweep_numbers_.size() || index >= fixed_angles_.size() || index >= modes_.size())
    return Error::invalid_sweep_index(index);
  VARDLE_CHECK(load_coordinates());

  // The ray range must lie inside every per-ray coordinate. An end past the
  // last ray is clipped to it; a range that leaves the sweep without rays
  // (negative, inverted, or starting past the last ray) is refused.
  const int64_t start = starts_[index], end = ends_[index];
  const std::size_t rays_in_file = std::min({time_.size(), azimuth_.size(), elevation_.size()});
  if (start < 0 || end < start || static_cast<uint64_t>(start) >= rays_in_file)
    return Error::invalid_format(fmt::format(
        "sweep {} has no rays: sweep_start_ray_index {}, sweep_end_ray_index {}, {} rays in the file",
        index, start, end, rays_in_file));
  const std::size_t first = static_cast<std::size_t>(start);
  const std::size_t last = std::min(static_cast<std::size_t>(end), rays_in_file - 1);
  *rays = {first, last};

  SweepData sweep;
  sweep.sweep_number = static_cast<uint32_t>(sweep_numbers_[index]);
  sweep.fixed_angle = fixed_angles_[index];
  sweep.sweep_mode = classify_sweep_mode(modes_[index]);
  sweep.is_complete = true;
  auto slice = [&](const auto& values) {
    using V = std::remove_cvref_t<decltype(values)>;
    return V(values.begin() + static_cast<std::ptrdiff_t>(first),
             values.begin() + static_cast<std::ptrdiff_t>(last + 1));
  };
  sweep.coordinates.time = slice(time_);
  sweep.coordinates.azimuth = slice(azimuth_);
  sweep.coordinates.elevation = slice(elevation_);
  sweep.coordinates.range = range_;
  // The per-ray values have one entry per entry of the time dimension, which
  // need not be as long as the coordinates: a ray past their end has none.
  auto per_ray = [&](const auto& values, auto none) {
    std::vector<std::remove_cvref_t<decltype(none)>> out(last - first + 1, none);
    for (std::size_t r = first; r <= last && r < values.size(); ++r) out[r - first] = values[r];
    return out;
  };
  sweep.coordinates.nyquist_velocity =
      per_ray(nyquist_velocity_, std::numeric_limits<float>::quiet_NaN());
  sweep.coordinates.unambiguous_range =
      per_ray(unambiguous_range_, std::numeric_limits<float>::quiet_NaN());
  sweep.coordinates.time_utc = per_ray(time_utc_.ns, kNoUtcTime);
  sweep.coordinates.time_utc_error = time_utc_.error;
  return sweep;
}

// Sweeps with fewer rays than this are read in batches; a batch spans at
// most kMaxBatchRays rays.
constexpr std::size_t kBatchedSweepRays = 64;
constexpr std::size_t kMaxBatchRays = 4096;

Error too_many_moment_values() {
  return Error::invalid_format(fmt::format(
      "the moments of the requested sweeps hold more than {} values, too many to read",
      common::kMaxReadCells));
}

}  // namespace

Result<MomentData> read_cfradial1_moment(const NcFile& file, std::string_view name,
                                         std::size_t first, std::size_t last, std::size_t gates) {
  auto var = find_variable(file, name);
  if (!var) return Error::missing_variable(std::string(name));
  MomentSource src = describe_moment(file, std::move(*var));
  VARDLE_TRY(CellVector<float> values, read_moment_values(file, src, first, last, gates));
  MomentData moment = std::move(src.header);
  moment.data = Array2D<float>(last - first + 1, gates, std::move(values));
  return moment;
}

Result<SweepData> read_cfradial1_sweep(const NcFile& file, std::size_t index) {
  VARDLE_TRY(std::vector<SweepData> sweeps, read_cfradial1_sweeps(file, index, 1));
  return std::move(sweeps.front());
}

Result<std::vector<SweepData>> read_cfradial1_sweeps(const NcFile& file, std::size_t first_index,
                                                     std::size_t count) {
  const kept_memory::ReuseRound round;
  std::vector<SweepData> sweeps;
  std::vector<RayRange> ranges;
  if (count == 0) return sweeps;
  SweepTables tables(file);
  sweeps.reserve(count);
  ranges.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    RayRange rays{};
    VARDLE_TRY(SweepData sweep, tables.sweep_without_moments(first_index + k, &rays));
    sweeps.push_back(std::move(sweep));
    ranges.push_back(rays);
  }
  const std::size_t gates = tables.gates();

  // Read plan: a sweep of many rays reads its own block straight into its
  // moment; runs of short sweeps (one-ray vertical pointing, for instance)
  // share one block read over their rays, so that a volume of thousands of
  // sweeps does not pay one library read per sweep and variable.
  struct Batch {
    std::size_t begin, end;  // sweeps [begin, end)
    std::size_t lo, hi;      // rays lo..hi cover them all
  };
  std::vector<Batch> batches;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const RayRange& r = ranges[k];
    if (!batches.empty() && r.rays() < kBatchedSweepRays) {
      Batch& b = batches.back();
      const std::size_t lo = std::min(b.lo, r.first), hi = std::max(b.hi, r.last);
      const bool short_batch = ranges[b.begin].rays() < kBatchedSweepRays;
      if (short_batch && hi - lo + 1 <= kMaxBatchRays) {
        b = {b.begin, k + 1, lo, hi};
        continue;
      }
    }
    batches.push_back({k, k + 1, r.first, r.last});
  }

  // Moments: every other two-dimensional variable, read as rays x gates. A
  // variable that does not read that way for a sweep is not a moment of that
  // sweep (character tables, calibration arrays, shorter second axes).
  // Each variable read is bounded by common::kMaxArrayCells, but a file may
  // hold any number of variables: all the moments of a read share one budget.
  std::size_t budget = common::kMaxReadCells;
  for (const std::string& name : list_variables(file)) {
    if (name == "time" || name == "range" || name == "azimuth" || name == "elevation") continue;
    auto var = find_variable(file, name);
    if (!var || var->rank() != 2) continue;
    const MomentSource src = describe_moment(file, std::move(*var));
    auto take = [&](std::size_t k, CellVector<float> values) -> Status {
      if (values.size() > budget) return too_many_moment_values();
      budget -= values.size();
      MomentData moment = src.header;
      moment.data = Array2D<float>(ranges[k].rays(), gates, std::move(values));
      insert_moment(sweeps[k].moment_map, name, std::move(moment));
      return ok_status();
    };
    for (const Batch& b : batches) {
      // Where the shared read fails, each sweep reads its own block and
      // keeps or loses the variable on its own.
      std::optional<CellVector<float>> block;
      if (b.end - b.begin > 1) {
        auto shared = read_moment_values(file, src, b.lo, b.hi, gates);
        if (shared.ok()) block = std::move(shared).value();
      }
      for (std::size_t k = b.begin; k < b.end; ++k) {
        const RayRange& r = ranges[k];
        if (block) {
          const float* row0 = block->data() + (r.first - b.lo) * gates;
          VARDLE_CHECK(take(k, CellVector<float>(row0, row0 + r.rays() * gates)));
          continue;
        }
        auto own = read_moment_values(file, src, r.first, r.last, gates);
        if (own.ok()) VARDLE_CHECK(take(k, std::move(own).value()));
      }
    }
  }
  return sweeps;
}

}  // namespace vardle::backends::cfradial1

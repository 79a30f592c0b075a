#include "backends/nexrad/mapping.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "backends/common/buffer.hpp"
#include "backends/common/coords.hpp"
#include "backends/common/metadata.hpp"
#include "backends/common/sort.hpp"
#include "backends/nexrad/decode/volume.hpp"

namespace vardle::nexrad {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ODIM name of each kind, in kind-id order.
constexpr std::array<std::string_view, kMomentKindCount> kOdimNames = {
    "DBZH", "VRADH", "WRADH", "ZDR", "PHIDP", "RHOHV", "CCORH"};

// Raw codes below this carry no value: 0 (below threshold) and 1 (range
// folded) for every moment, and for clutter filter power also 2.
constexpr uint32_t no_value_threshold(MomentKind kind) noexcept {
  return kind == MomentKind::ClutterFilterPower ? 3u : 2u;
}

// Metres in single precision, the way the range axis is computed.
float km_to_m(double km) noexcept { return static_cast<float>(km) * 1000.0f; }

// One (first gate, spacing) pair seen in the sweep with the most gates any
// radial declares for it.
struct GateLayout {
  float first_gate_km;
  float spacing_km;
  uint16_t gate_count;
};

std::vector<GateLayout> distinct_layouts(std::span<const Radial> radials) {
  std::vector<GateLayout> all;
  for (const Radial& r : radials)
    for (const auto& slot : r.moments)
      if (slot) all.push_back({slot->first_gate_km, slot->gate_interval_km, slot->gate_count});
  // Sort by bit pattern so that equal pairs are adjacent whatever their
  // values (NaN included); keep the largest gate count of each pair.
  auto key = [](const GateLayout& g) {
    return std::pair{std::bit_cast<uint32_t>(g.first_gate_km), std::bit_cast<uint32_t>(g.spacing_km)};
  };
  std::sort(all.begin(), all.end(), [&](const GateLayout& a, const GateLayout& b) { return key(a) < key(b); });
  std::vector<GateLayout> out;
  for (const GateLayout& g : all) {
    if (!out.empty() && key(out.back()) == key(g))
      out.back().gate_count = std::max(out.back().gate_count, g.gate_count);
    else
      out.push_back(g);
  }
  return out;
}

// Axis gates whose centre lies before the far edge of the layout's last gate.
std::size_t gates_to_cover(const GateLayout& g, double axis_first_m, double axis_spacing_m) {
  if (g.gate_count == 0) return 0;
  const double first = km_to_m(g.first_gate_km), spacing = km_to_m(g.spacing_km);
  const double far_edge = first + (static_cast<double>(g.gate_count) - 0.5) * spacing;
  const double n = std::ceil((far_edge - axis_first_m) / axis_spacing_m);
  if (!(n > 0)) return 0;
  return n >= static_cast<double>(kMaxSweepGates) ? kMaxSweepGates : static_cast<std::size_t>(n);
}

// For every column of the axis, the gate of a moment with the given layout
// whose extent [centre - spacing/2, centre + spacing/2) holds the column's
// centre, or -1.
void map_columns(const RangeAxis& axis, float first_m, float spacing_m, std::vector<int64_t>& cols) {
  cols.resize(axis.gate_count);
  for (std::size_t i = 0; i < axis.gate_count; ++i) {
    const double centre =
        static_cast<double>(static_cast<float>(i) * axis.gate_spacing_m + axis.first_gate_m);
    const double x = std::floor((centre - first_m) / spacing_m + 0.5);
    cols[i] = (x >= 0 && x < 65536.0) ? static_cast<int64_t>(x) : -1;
  }
}

// Physical values of one radial's moment laid into one row of the grid.
class RowFiller {
 public:
  RowFiller(const RangeAxis& axis, MomentKind kind) : axis_(axis), threshold_(no_value_threshold(kind)) {}

  void fill(const RadialMoment& m, std::size_t gate_limit, float* row) {
    const std::size_t word_bytes = m.data_word_size / 8;
    if (word_bytes != 1 && word_bytes != 2) return;
    const std::size_t words = std::min(m.data.size() / word_bytes, gate_limit);
    const uint8_t* d = m.data.data();
    if (word_bytes == 1) prepare_table(m.scale, m.offset);
    auto value = [&](std::size_t j) -> float {
      if (word_bytes == 1) return table_[d[j]];
      return convert((uint32_t{d[2 * j]} << 8) | d[2 * j + 1], m.scale, m.offset);
    };
    if (!axis_.by_range) {
      const std::size_t n = std::min(words, axis_.gate_count);
      if (word_bytes == 1) {
        for (std::size_t j = 0; j < n; ++j) row[j] = table_[d[j]];
      } else {
        for (std::size_t j = 0; j < n; ++j) row[j] = value(j);
      }
      return;
    }
    const float first_m = km_to_m(m.first_gate_km), spacing_m = km_to_m(m.gate_interval_km);
    if (!(spacing_m > 0) || !std::isfinite(first_m)) return;
    if (!have_cols_ || first_m != cols_first_ || spacing_m != cols_spacing_) {
      map_columns(axis_, first_m, spacing_m, cols_);
      cols_first_ = first_m;
      cols_spacing_ = spacing_m;
      have_cols_ = true;
    }
    for (std::size_t i = 0; i < axis_.gate_count; ++i) {
      const int64_t j = cols_[i];
      if (j >= 0 && static_cast<std::size_t>(j) < words) row[i] = value(static_cast<std::size_t>(j));
    }
  }

 private:
  float convert(uint32_t raw, float scale, float offset) const {
    if (raw < threshold_) return kNaN;
    return (static_cast<float>(raw) - offset) / scale;
  }
  // The 256 values of 8-bit words under one scale and offset; radials of a
  // sweep nearly always share them, so the table is rebuilt only on change.
  void prepare_table(float scale, float offset) {
    if (have_table_ && std::bit_cast<uint32_t>(scale) == table_scale_ &&
        std::bit_cast<uint32_t>(offset) == table_offset_)
      return;
    for (uint32_t raw = 0; raw < 256; ++raw) table_[raw] = convert(raw, scale, offset);
    table_scale_ = std::bit_cast<uint32_t>(scale);
    table_offset_ = std::bit_cast<uint32_t>(offset);
    have_table_ = true;
  }

  const RangeAxis& axis_;
  uint32_t threshold_;
  std::array<float, 256> table_{};
  bool have_table_ = false;
  uint32_t table_scale_ = 0, table_offset_ = 0;
  std::vector<int64_t> cols_;
  bool have_cols_ = false;
  float cols_first_ = 0, cols_spacing_ = 0;
};

}  // namespace

std::vector<MomentGeometry> moment_geometry(std::span<const Radial> radials) {
  std::vector<MomentGeometry> out;
  for (MomentKind kind : kAllMomentKinds) {
    const RadialMoment* first = nullptr;
    uint16_t most = 0;
    for (const Radial& r : radials) {
      const auto& slot = r.moment(kind);
      if (!slot) continue;
      if (!first) first = &*slot;
      most = std::max(most, slot->gate_count);
    }
    if (first)
      out.push_back({kind, static_cast<double>(first->first_gate_km),
                     static_cast<double>(first->gate_interval_km), most});
  }
  return out;
}

RangeAxis plan_range_axis(std::span<const Radial> radials, std::span<const MomentGeometry> geometries) {
  RangeAxis axis;
  if (geometries.empty()) return axis;
  // The geometry with the most gates, ties to the higher kind id.
  const MomentGeometry* widest = &geometries[0];
  for (const MomentGeometry& g : geometries)
    if (g.gate_count >= widest->gate_count) widest = &g;
  axis.first_gate_m = km_to_m(widest->first_gate_km);
  axis.gate_spacing_m = km_to_m(widest->gate_spacing_km);
  axis.gate_count = widest->gate_count;

  // Legacy MSG_1 sweeps put reflectivity on 1 km gates and the Doppler
  // moments on 250 m gates starting elsewhere; laying both on one axis by
  // gate index would squeeze reflectivity fourfold towards the radar. When
  // the layouts differ, the axis takes the finest one and every moment is
  // placed by range. Layouts that cannot be placed (no positive spacing)
  // fall back to placement by index.
  const std::vector<GateLayout> layouts = distinct_layouts(radials);
  if (layouts.size() < 2) return axis;
  for (const GateLayout& g : layouts) {
    const float first_m = km_to_m(g.first_gate_km), spacing_m = km_to_m(g.spacing_km);
    if (!std::isfinite(first_m) || !std::isfinite(spacing_m) || !(spacing_m > 0)) return axis;
  }
  // Finest spacing; among equals the one with more gates, then the nearer.
  const GateLayout* finest = &layouts[0];
  for (const GateLayout& g : layouts) {
    const bool better = g.spacing_km < finest->spacing_km ||
                        (g.spacing_km == finest->spacing_km &&
                         (g.gate_count > finest->gate_count ||
                          (g.gate_count == finest->gate_count && g.first_gate_km < finest->first_gate_km)));
    if (better) finest = &g;
  }
  axis.by_range = true;
  axis.first_gate_m = km_to_m(finest->first_gate_km);
  axis.gate_spacing_m = km_to_m(finest->spacing_km);
  axis.gate_count = 0;
  uint16_t most_gates = 0;
  for (const GateLayout& g : layouts) {
    axis.gate_count = std::max(axis.gate_count, gates_to_cover(g, axis.first_gate_m, axis.gate_spacing_m));
    most_gates = std::max(most_gates, g.gate_count);
  }
  // Real layouts differ by a factor of 4 in spacing; a hostile one could
  // make one declared gate span the whole axis. The axis stays within a
  // small multiple of the most gates any radial declares.
  axis.gate_count = std::min(axis.gate_count, kRangeAxisStretch * std::size_t{most_gates});
  return axis;
}

double decode_cut_angle(uint16_t code) noexcept {
  // At most 13 significant bits times 180: exact in double (and in float).
  return static_cast<double>(code & 0xFFF8u) * 180.0 / 32768.0;
}

uint16_t nearest_cut_angle_code(double angle_deg) noexcept {
  if (!(angle_deg > 0)) return 0;
  // Bits 3..15 count steps of 180 / 4096 degrees.
  const double steps = std::round(angle_deg * 4096.0 / 180.0);
  const double top = 0xFFF8 / 8;
  return static_cast<uint16_t>((steps >= top ? top : steps) * 8);
}

NexradSweepAttrs cut_attrs(const ElevationCut& cut) {
  NexradSweepAttrs a;
  // Waveform codes of the VCP elevation cut: 3 is Doppler without range
  // ambiguity resolution, 4 the batch waveform of the mid-level cuts, 5
  // staggered pulse pair.
  switch (cut.waveform_type) {
    case 0: a.waveform_type = "not_applicable"; break;
    case 1: a.waveform_type = "contiguous_surveillance"; break;
    case 2: a.waveform_type = "contiguous_doppler"; break;
    case 3: a.waveform_type = "contiguous_doppler_without_ambiguity_resolution"; break;
    case 4: a.waveform_type = "batch"; break;
    case 5: a.waveform_type = "staggered_pulse_pair"; break;
    default: a.waveform_type = std::to_string(cut.waveform_type);
  }
  switch (cut.channel_configuration) {
    case 0: a.channel_config = "constant_phase"; break;
    case 1: a.channel_config = "random_phase"; break;
    case 2: a.channel_config = "sz2_phase_coding"; break;
    default: a.channel_config = std::to_string(cut.channel_configuration);
  }
  const uint16_t supplemental = cut.supplemental_data();
  a.sails_cut = supplemental & 0x0001;
  a.sails_sequence_number = static_cast<uint8_t>((supplemental >> 1) & 0x7);
  a.mrle_cut = supplemental & 0x0010;
  a.mrle_sequence_number = static_cast<uint8_t>((supplemental >> 5) & 0x7);
  a.mpda_cut = supplemental & 0x0200;
  a.base_tilt_cut = supplemental & 0x0400;
  a.super_resolution = cut.super_resolution_control & 0x0F;
  return a;
}

double ray_time_seconds(const UtcDateTime& t) noexcept {
  const int64_t micros =
      t.unix_seconds() * 1'000'000 + static_cast<int64_t>(t.nanosecond() / 1000);
  return static_cast<double>(micros) / 1'000'000.0;
}

namespace {

// The builder behind both entries. With `release` (the same sweep, owned by
// the caller) each moment's words are freed as soon as its grid is filled.
Result<SweepData> build_sweep_impl(const Level2Sweep& sweep, std::size_t index, const ElevationCut* cut,
                                   Level2Sweep* release) {
  namespace md = backends::common::metadata;
  const std::span<const Radial> radials(sweep.radials);
  if (radials.empty()) return Error::malformed_record(0, fmt::format("sweep {} has no radials", index));
  const std::vector<MomentGeometry> geometries = moment_geometry(radials);
  if (geometries.empty())
    return Error::malformed_record(0, fmt::format("sweep {} has no supported moments", index));

  const RangeAxis axis = plan_range_axis(radials, geometries);
  const std::size_t rays = radials.size();
  if (axis.gate_count != 0 &&
      rays > static_cast<std::size_t>(std::numeric_limits<int64_t>::max()) / axis.gate_count)
    return Error::data_conversion(
        fmt::format("arithmetic overflow in array shape {} x {}", rays, axis.gate_count));
  // Every moment grid is rays x gates; a file of many tiny radials beside one
  // long one would otherwise ask for gigabytes.
  if (axis.gate_count != 0 && rays > kMaxGridCells / axis.gate_count)
    return Error::data_conversion(fmt::format("array shape {} x {} exceeds the limit of {} cells per moment",
                                              rays, axis.gate_count, kMaxGridCells));

  const std::vector<std::size_t> order =
      backends::common::sort::argsort_by_key(radials, [](const Radial& r) { return r.azimuth; });

  SweepData out;
  out.sweep_number = sweep.elevation_number;
  out.fixed_angle = cut ? decode_cut_angle(cut->elevation_angle_code)
                        : median_elevation(radials).value_or(std::nan(""));
  out.sweep_mode = SweepMode::AzimuthSurveillance;
  out.is_complete = sweep.is_complete;
  if (cut) out.nexrad_attrs = cut_attrs(*cut);

  Coordinates& c = out.coordinates;
  c.range = backends::common::coords::range_axis(axis.first_gate_m, axis.gate_spacing_m, axis.gate_count);
  c.azimuth.reserve(rays);
  c.elevation.reserve(rays);
  c.time.reserve(rays);
  for (std::size_t k : order) {
    const Radial& r = radials[k];
    c.azimuth.push_back(r.azimuth);
    c.elevation.push_back(r.elevation);
    c.time.push_back(r.time ? ray_time_seconds(*r.time) : std::nan(""));
  }

  out.moment_map.reserve(geometries.size());
  for (const MomentGeometry& g : geometries) {
    const std::string_view odim = kOdimNames[moment_index(g.kind)];
    const md::MomentMetadata* row = md::lookup_moment_metadata(odim);
    if (!row) throw std::logic_error(fmt::format("moment {} has no metadata row", odim));
    // Each row is assembled in a small buffer and appended, so that the
    // grid's memory is written once.
    std::vector<float> values;
    backends::common::buffer::reserve_for_fill(values, rays * axis.gate_count);
    std::vector<float> line(axis.gate_count);
    RowFiller filler(axis, g.kind);
    for (std::size_t r = 0; r < rays; ++r) {
      const auto& slot = radials[order[r]].moment(g.kind);
      if (!slot) {
        values.insert(values.end(), axis.gate_count, kNaN);
        continue;
      }
      std::fill(line.begin(), line.end(), kNaN);
      filler.fill(*slot, g.gate_count, line.data());
      values.insert(values.end(), line.begin(), line.end());
    }
    Array2D<float> grid(rays, axis.gate_count, std::move(values));
    if (release)
      for (Radial& r : release->radials) r.moments[moment_index(g.kind)].reset();
    MomentData m;
    m.name = std::string(row->name);
    m.units = std::string(row->units);
    m.standard_name = std::string(row->standard_name);
    m.long_name = std::string(row->long_name);
    m.cf_fill_value = kNaN;
    m.cf_scale_factor = 1.0f;
    m.cf_add_offset = 0.0f;
    m.data = std::move(grid);
    insert_moment(out.moment_map, std::string(odim), std::move(m));
  }
  return out;
}

}  // namespace

Result<SweepData> build_sweep(const Level2Sweep& sweep, std::size_t index, const ElevationCut* cut) {
  return build_sweep_impl(sweep, index, cut, nullptr);
}

Result<SweepData> build_sweep_releasing(Level2Sweep& sweep, std::size_t index, const ElevationCut* cut) {
  return build_sweep_impl(sweep, index, cut, &sweep);
}

}  // namespace vardle::nexrad

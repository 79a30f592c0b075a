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
#include "platform/bytes.hpp"

namespace vardle::nexrad {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Asks for the first `limit` bytes of a moment's words to be brought into
// the cache.
void prefetch_words(const RadialMoment& m, std::size_t limit) noexcept {
  const ByteView d = m.data;
  const std::size_t n = std::min(d.size(), limit);
  for (std::size_t off = 0; off < n; off += 64) __builtin_prefetch(d.data() + off);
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
    for (MomentKind kind : kAllMomentKinds)
      if (const RadialMoment* slot = r.moment(kind))
        all.push_back({slot->first_gate_km, slot->gate_interval_km, slot->gate_count});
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

// Writes the rows of one moment grid: each radial's words converted through
// a lookup table (256 entries for 8-bit words, 65,536 for 16-bit words)
// straight into the grid, NaN only in the cells no word reaches. Every cell
// of a row is written exactly once.
class RowFiller {
 public:
  RowFiller(const RangeAxis& axis, MomentKind kind) : axis_(axis), threshold_(moment_info(kind).no_value_below) {}

  void fill(float* row, const RadialMoment* m, std::size_t gate_limit) {
    using backends::common::buffer::write_cells;
    const std::size_t G = axis_.gate_count;
    const std::size_t word_bytes = m ? m->data_word_size / 8 : 0;
    const auto nan = [](std::size_t) { return kNaN; };
    if (word_bytes != 1 && word_bytes != 2) {
      write_cells(row, G, nan);
      return;
    }
    const ByteView data = m->data;
    const std::size_t words = std::min(data.size() / word_bytes, gate_limit);
    const uint8_t* d = data.data();
    const float* table = prepare_table(word_bytes, m->scale, m->offset);
    if (!axis_.by_range) {
      const std::size_t n = std::min(words, G);
      if (word_bytes == 1) {
        write_cells(row, n, [&](std::size_t j) { return table[d[j]]; });
      } else {
        write_cells(row, n, [&](std::size_t j) { return table[load<uint16_t, std::endian::big>(d + 2 * j)]; });
      }
      write_cells(row + n, G - n, nan);
      return;
    }
    const float first_m = km_to_m(m->first_gate_km), spacing_m = km_to_m(m->gate_interval_km);
    if (!(spacing_m > 0) || !std::isfinite(first_m)) {
      write_cells(row, G, nan);
      return;
    }
    if (!have_cols_ || first_m != cols_first_ || spacing_m != cols_spacing_) {
      map_columns(axis_, first_m, spacing_m, cols_);
      cols_first_ = first_m;
      cols_spacing_ = spacing_m;
      have_cols_ = true;
    }
    const int64_t* cols = cols_.data();
    write_cells(row, G, [&](std::size_t i) {
      const int64_t j = cols[i];
      if (j < 0 || static_cast<std::size_t>(j) >= words) return kNaN;
      const std::size_t k = static_cast<std::size_t>(j);
      return word_bytes == 1 ? table[d[k]] : table[load<uint16_t, std::endian::big>(d + 2 * k)];
    });
  }

 private:
  float convert(uint32_t raw, float scale, float offset) const {
    if (raw < threshold_) return kNaN;
    return (static_cast<float>(raw) - offset) / scale;
  }
  // The values of every word under one scale and offset; radials of a sweep
  // nearly always share them, so a table is rebuilt only on change.
  const float* prepare_table(std::size_t word_bytes, float scale, float offset) {
    Table& t = word_bytes == 1 ? table8_ : table16_;
    const uint32_t s = std::bit_cast<uint32_t>(scale), o = std::bit_cast<uint32_t>(offset);
    if (t.values.empty() || t.scale != s || t.offset != o) {
      const uint32_t count = word_bytes == 1 ? 256u : 65536u;
      t.values.resize(count);
      for (uint32_t raw = 0; raw < count; ++raw) t.values[raw] = convert(raw, scale, offset);
      t.scale = s;
      t.offset = o;
    }
    return t.values.data();
  }

  struct Table {
    // Kept memory, not the heap: a table of 16-bit words is 256 KiB, made
    // by every grid task, which every worker's own C heap would keep.
    CellVector<float> values;
    uint32_t scale = 0, offset = 0;
  };
  const RangeAxis& axis_;
  uint32_t threshold_;
  Table table8_, table16_;
  std::vector<int64_t> cols_;
  bool have_cols_ = false;
  float cols_first_ = 0, cols_spacing_ = 0;
};

// One geometry per kind that at least one radial carries, in kind-id order.
std::vector<MomentGeometry> geometry_of(std::span<const Radial> radials) {
  std::vector<MomentGeometry> out;
  for (MomentKind kind : kAllMomentKinds) {
    const RadialMoment* first = nullptr;
    uint16_t most = 0;
    for (const Radial& r : radials) {
      const RadialMoment* slot = r.moment(kind);
      if (!slot) continue;
      if (!first) first = slot;
      most = std::max(most, slot->gate_count);
    }
    if (first)
      out.push_back({kind, static_cast<double>(first->first_gate_km),
                     static_cast<double>(first->gate_interval_km), most});
  }
  return out;
}

// How the moments of a sweep are laid on its range axis.
RangeAxis range_axis_of(std::span<const Radial> radials, std::span<const MomentGeometry> geometries) {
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

}  // namespace

Status check_grid_shape(std::size_t rays, std::size_t gates) {
  if (gates != 0 && rays > static_cast<std::size_t>(std::numeric_limits<int64_t>::max()) / gates)
    return Error::data_conversion(fmt::format("arithmetic overflow in array shape {} x {}", rays, gates));
  // Every moment grid is rays x gates; a file of many tiny radials beside one
  // long one would otherwise ask for gigabytes.
  if (gates != 0 && rays > backends::common::kMaxArrayCells / gates)
    return Error::data_conversion(fmt::format("array shape {} x {} exceeds the limit of {} cells per moment", rays,
                                              gates, backends::common::kMaxArrayCells));
  return Unit{};
}

double ray_time_seconds(const UtcDateTime& t) noexcept {
  const int64_t micros =
      t.unix_seconds() * 1'000'000 + static_cast<int64_t>(t.nanosecond() / 1000);
  return static_cast<double>(micros) / 1'000'000.0;
}

namespace {

// Fixed angle of a sweep without a cut: the median elevation of its radials.
double plan_median(std::span<const Radial> radials) {
  return median_elevation(radials).value_or(std::nan(""));
}

}  // namespace

Result<SweepPlan> plan_sweep(std::span<const Radial> radials, std::size_t index) {
  if (radials.empty()) return Error::malformed_record(0, fmt::format("sweep {} has no radials", index));
  SweepPlan plan;
  plan.geometries = geometry_of(radials);
  if (plan.geometries.empty())
    return Error::malformed_record(0, fmt::format("sweep {} has no supported moments", index));
  plan.axis = range_axis_of(radials, std::span<const MomentGeometry>(plan.geometries));
  plan.rays = radials.size();
  VARDLE_CHECK(check_grid_shape(plan.rays, plan.axis.gate_count));
  return plan;
}

std::vector<std::size_t> planned_ray_order(std::span<const Radial> radials) {
  return backends::common::sort::argsort_by_key(radials, [](const Radial& r) { return r.azimuth; });
}

Array2D<float> build_planned_grid(std::span<const Radial> radials, std::span<const std::size_t> order,
                                  const SweepPlan& plan, std::size_t geometry) {
  const RangeAxis& axis = plan.axis;
  const MomentKind kind = plan.geometries[geometry].kind;
  const std::size_t rays = radials.size(), gates = axis.gate_count;
  // Cells left unwritten by the allocation; the filler writes each once.
  CellVector<float> values(rays * gates);
  RowFiller moment_filler(axis, kind);
  for (std::size_t r = 0; r < rays; ++r) {
    // The words of the next row are asked for ahead: rows come from
    // radials all over the decompressed records, which left the cache
    // long ago.
    if (r + 1 < rays)
      if (const RadialMoment* next = radials[order[r + 1]].moment(kind)) prefetch_words(*next, 2 * gates);
    moment_filler.fill(values.data() + r * gates, radials[order[r]].moment(kind),
                       plan.geometries[geometry].gate_count);
  }
  backends::common::buffer::publish_cells();
  return Array2D<float>(rays, gates, std::move(values));
}

SweepData assemble_planned_sweep(std::span<const Radial> radials, std::span<const std::size_t> order,
                                 uint8_t elevation_number, bool is_complete, const SweepPlan& plan,
                                 std::vector<Array2D<float>> grids) {
  namespace md = backends::common::metadata;
  const RangeAxis& axis = plan.axis;
  const std::size_t rays = radials.size();

  SweepData out;
  out.sweep_number = elevation_number;
  out.fixed_angle = plan_median(radials);
  out.sweep_mode = SweepMode::AzimuthSurveillance;
  out.is_complete = is_complete;

  Coordinates& c = out.coordinates;
  c.range = backends::common::coords::range_axis(axis.first_gate_m, axis.gate_spacing_m, axis.gate_count);
  c.azimuth.reserve(rays);
  c.elevation.reserve(rays);
  c.time.reserve(rays);
  c.nyquist_velocity.reserve(rays);
  c.unambiguous_range.reserve(rays);
  c.time_utc.reserve(rays);
  for (std::size_t k : order) {
    const Radial& r = radials[k];
    c.azimuth.push_back(r.azimuth);
    c.elevation.push_back(r.elevation);
    c.time.push_back(r.time ? ray_time_seconds(*r.time) : std::nan(""));
    c.nyquist_velocity.push_back(r.nyquist_velocity);
    c.unambiguous_range.push_back(r.unambiguous_range_m);
    c.time_utc.push_back(backends::common::coords::utc_nanoseconds(r.time));
  }

  out.moment_map.reserve(plan.geometries.size());
  for (std::size_t g = 0; g < plan.geometries.size(); ++g) {
    const std::string_view odim = moment_odim_name(plan.geometries[g].kind);
    const md::MomentMetadata* row = md::lookup_moment_metadata(odim);
    if (!row) throw std::logic_error(fmt::format("moment {} has no metadata row", odim));
    MomentData m;
    m.name = std::string(row->name);
    m.units = std::string(row->units);
    m.standard_name = std::string(row->standard_name);
    m.long_name = std::string(row->long_name);
    m.cf_fill_value = kNaN;
    m.cf_scale_factor = 1.0f;
    m.cf_add_offset = 0.0f;
    m.data = std::move(grids[g]);
    insert_moment(out.moment_map, std::string(odim), std::move(m));
  }
  return out;
}

}  // namespace vardle::nexrad

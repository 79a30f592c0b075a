// The sweep builder: the radials of one split sweep of a Level II volume
// become a SweepData with per-ray coordinates in azimuth order, one range
// axis and every moment in physical units, planned first (its grids'
// shapes, which the read's budget charges before they are allocated) and
// built in parts that run on different workers. The paired elevation cut is
// applied above it (adapter.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "backends/common/limits.hpp"
#include "backends/nexrad/decode/model.hpp"
#include "error.hpp"
#include "volume.hpp"

namespace vardle::nexrad {

// The largest range axis a sweep may get: the most gates one radial can
// declare. Moments laid out by range never stretch the axis beyond it.
inline constexpr std::size_t kMaxSweepGates = 65535;
// A range axis laid out by range has at most this many times the most gates
// any radial of the sweep declares.
inline constexpr std::size_t kRangeAxisStretch = 8;

// Where one moment kind of a sweep lies along the beam: first-gate range and
// gate spacing of the first radial that carries the kind, and the most gates
// any radial of the sweep carries for it (a later, longer radial keeps its
// extra gates).
struct MomentGeometry {
  MomentKind kind = MomentKind::Reflectivity;
  double first_gate_km = 0;
  double gate_spacing_km = 0;
  uint16_t gate_count = 0;
};

// How the moments of a sweep are laid on its range axis.
struct RangeAxis {
  float first_gate_m = 0;
  float gate_spacing_m = 0;
  std::size_t gate_count = 0;
  // True when the moments differ in first gate or spacing and are placed by
  // range; false when every gate j goes to column j.
  bool by_range = false;
};

// Unix seconds of a collection time at whole-microsecond resolution.
double ray_time_seconds(const UtcDateTime& t) noexcept;

// What a sweep's grids will be: its moment geometries and range axis, and
// the ray count. Every grid is built rays x axis.gate_count; a sweep that is
// padded (see plan_padding in adapter.hpp) is returned with pad_to rays.
struct SweepPlan {
  std::vector<MomentGeometry> geometries;
  RangeAxis axis;
  std::size_t rays = 0;
  std::size_t pad_to = 0;  // 0: returned as built
  // The rays of each grid as the sweep is returned.
  std::size_t returned_rays() const noexcept { return pad_to > rays ? pad_to : rays; }
  // Cells over all moment grids of the sweep as it is returned.
  std::size_t cells() const noexcept { return returned_rays() * axis.gate_count * geometries.size(); }
};
// Error::DataConversion when a moment grid of `rays` x `gates` cells
// overflows or exceeds common::kMaxArrayCells.
Status check_grid_shape(std::size_t rays, std::size_t gates);
// Plans a sweep from its radials: one geometry per kind that a radial
// carries (kind-id order), the range axis, the rays. Errors:
// MalformedRecord "sweep {} has no radials" / "sweep {} has no supported
// moments", and those of check_grid_shape. `index` is used in error texts
// only.
Result<SweepPlan> plan_sweep(std::span<const Radial> radials, std::size_t index);
// A planned sweep is built in parts, so that its grids can be filled on
// different workers: the ray order (by azimuth); each geometry's grid (rays
// x axis gates, row r from radial order[r]); then the sweep around the
// grids, one per geometry in the plan's order, without a cut: the fixed
// angle is the median elevation and no NEXRAD sweep attributes are set
// (apply_cut adds them).
std::vector<std::size_t> planned_ray_order(std::span<const Radial> radials);
Array2D<float> build_planned_grid(std::span<const Radial> radials, std::span<const std::size_t> order,
                                  const SweepPlan& plan, std::size_t geometry);
SweepData assemble_planned_sweep(std::span<const Radial> radials, std::span<const std::size_t> order,
                                 uint8_t elevation_number, bool is_complete, const SweepPlan& plan,
                                 std::vector<Array2D<float>> grids);

}  // namespace vardle::nexrad

// Region labelling: within each Nyquist interval, the 4-connected groups of
// valid gates whose velocities fall into that interval, numbered uniquely over
// the whole sweep.
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "platform/array2d.hpp"
#include "transforms/dealias/mod.hpp"

namespace vardle::transforms {

// The labelled gates as runs: per ray r, the runs ray_first[r] up to
// ray_first[r + 1] cover gates [start, end) with one label each, in gate
// order; every other gate has label 0. Kept when the grid holds fewer than
// 2^32 gates, empty otherwise.
struct RegionRuns {
  std::vector<std::size_t> ray_first;
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> end;
  std::vector<std::uint32_t> label;
  bool empty() const { return ray_first.empty(); }
};

struct RegionLabels {
  // rays x gates; 0 = no region (masked, or the velocity lies in no interval).
  Array2D<std::int32_t> labels;
  // Number of regions n; labels run 1 ... n.
  std::int32_t count = 0;
  // n + 1 entries: sizes[0] = 0, sizes[l] = number of gates labelled l.
  std::vector<std::int64_t> sizes;
  RegionRuns runs;
};

// Regions are numbered interval by interval in ascending order; within an
// interval in the order in which each region's first gate comes, walking the
// grid ray by ray and each ray from gate 0 upward. The first and the last ray
// never touch here, whatever the sweep's wrap-around. `limits` holds at least
// two entries. Fails only when the sweep holds more regions than a signed
// 32-bit label can number.
//
// `storage`, when it is an all-zero grid of the sweep's shape, becomes the
// label grid instead of a new allocation (the entry lends its output grid).
[[nodiscard]] Result<RegionLabels> label_regions(const VelocityView& velocity,
                                                 const MaskView& valid_mask,
                                                 const std::vector<double>& limits,
                                                 Array2D<std::int32_t> storage = {});

}  // namespace vardle::transforms

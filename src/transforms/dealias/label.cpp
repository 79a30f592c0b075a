#include "transforms/dealias/label.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "transforms/dealias/sweep.hpp"

namespace vardle::transforms {

namespace {

// Interval index per gate. The cap on the number of limits keeps every index
// below this marker.
using IntervalIndex = std::uint16_t;
constexpr IntervalIndex NO_INTERVAL = std::numeric_limits<IntervalIndex>::max();

// Interval k is [limit[k], limit[k+1]), compared in f64. The limits come from
// an evenly spaced sequence and are non-decreasing except where rounding of a
// degenerate table says otherwise; either way the non-empty intervals are
// disjoint, so each gate belongs to one interval at most.
std::vector<IntervalIndex> classify_gates(const VelocityView& velocity, const MaskView& valid_mask,
                                          const std::vector<double>& limits) {
  const std::size_t rays = velocity.rows;
  const std::size_t gates = velocity.cols;
  std::vector<IntervalIndex> interval(rays * gates, NO_INTERVAL);
  const bool sorted = std::is_sorted(limits.begin(), limits.end());
  const std::size_t count = limits.size();
  for (std::size_t r = 0; r < rays; ++r) {
    IntervalIndex* out = interval.data() + r * gates;
    for (std::size_t g = 0; g < gates; ++g) {
      if (!valid_mask(r, g)) continue;
      const double v = static_cast<double>(velocity(r, g));
      if (sorted) {
        // First limit above v; v lies in the interval that ends there.
        const auto j = static_cast<std::size_t>(
            std::upper_bound(limits.begin(), limits.end(), v) - limits.begin());
        if (j > 0 && j < count) out[g] = static_cast<IntervalIndex>(j - 1);
      } else {
        for (std::size_t k = 0; k + 1 < count; ++k) {
          if (limits[k] <= v && v < limits[k + 1]) {
            out[g] = static_cast<IntervalIndex>(k);
            break;
          }
        }
      }
    }
  }
  return interval;
}

// Union-find over gate indices. Every union keeps the smaller index as the
// root and every gate starts out pointing at a neighbour before it, so a
// root is always the first gate of its region in ray-major order.
template <typename Index>
Status label_components(const std::vector<IntervalIndex>& interval, std::size_t rays,
                        std::size_t gates, std::size_t interval_count, RegionLabels& out) {
  const std::size_t total = rays * gates;
  std::vector<Index> parent(total);
  auto find = [&parent](Index x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];  // path halving
      x = parent[x];
    }
    return x;
  };

  for (std::size_t r = 0; r < rays; ++r) {
    for (std::size_t g = 0; g < gates; ++g) {
      const std::size_t i = r * gates + g;
      const IntervalIndex k = interval[i];
      if (k == NO_INTERVAL) continue;
      const bool up = r > 0 && interval[i - gates] == k;
      const bool left = g > 0 && interval[i - 1] == k;
      if (up && left) {
        const Index ru = find(static_cast<Index>(i - gates));
        const Index rl = find(static_cast<Index>(i - 1));
        const Index root = std::min(ru, rl);
        parent[std::max(ru, rl)] = root;
        parent[i] = root;
      } else if (up) {
        parent[i] = static_cast<Index>(i - gates);
      } else if (left) {
        parent[i] = static_cast<Index>(i - 1);
      } else {
        parent[i] = static_cast<Index>(i);
      }
    }
  }

  // Local numbers per interval, in order of each region's first gate. Every
  // gate before i already points straight at its root, so one step from i's
  // parent reaches the root.
  std::vector<std::int64_t> per_interval(interval_count, 0);
  std::int64_t regions = 0;
  std::int32_t* labels = out.labels.data();
  for (std::size_t i = 0; i < total; ++i) {
    const IntervalIndex k = interval[i];
    if (k == NO_INTERVAL) continue;
    if (parent[i] == static_cast<Index>(i)) {
      if (regions == std::numeric_limits<std::int32_t>::max()) {
        return Error::dealias(fmt::format(
            "sweep holds more than {} velocity regions, the most a 32-bit label can number",
            std::numeric_limits<std::int32_t>::max()));
      }
      ++regions;
      labels[i] = static_cast<std::int32_t>(++per_interval[k]);
    } else {
      const Index root = parent[parent[i]];
      parent[i] = root;
      labels[i] = labels[root];
    }
  }
  parent.clear();
  parent.shrink_to_fit();

  // Regions of later intervals come after all regions of earlier ones.
  std::vector<std::int32_t> offset(interval_count, 0);
  std::int64_t running = 0;
  for (std::size_t k = 0; k < interval_count; ++k) {
    offset[k] = static_cast<std::int32_t>(running);
    running += per_interval[k];
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (interval[i] != NO_INTERVAL) labels[i] += offset[interval[i]];
  }
  out.count = static_cast<std::int32_t>(regions);
  return ok_status();
}

}  // namespace

Result<RegionLabels> label_regions(const VelocityView& velocity, const MaskView& valid_mask,
                                   const std::vector<double>& limits) {
  RegionLabels out;
  const std::size_t rays = velocity.rows;
  const std::size_t gates = velocity.cols;
  out.labels = Array2D<std::int32_t>(rays, gates, 0);
  if (rays > 0 && gates > 0 && limits.size() >= 2) {
    const std::vector<IntervalIndex> interval = classify_gates(velocity, valid_mask, limits);
    const std::size_t total = rays * gates;
    if (total <= std::numeric_limits<std::uint32_t>::max()) {
      VARDLE_CHECK(label_components<std::uint32_t>(interval, rays, gates, limits.size() - 1, out));
    } else {
      VARDLE_CHECK(label_components<std::uint64_t>(interval, rays, gates, limits.size() - 1, out));
    }
  }
  out.sizes = count_region_sizes(out.labels, out.count);
  return out;
}

}  // namespace vardle::transforms

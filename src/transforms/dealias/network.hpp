// The region network: which labelled regions touch (also across gaps of
// unlabelled gates), along how many gate pairs, and how far apart their
// velocities are in Nyquist intervals; and the greedy merge along the heaviest
// edge that turns the network into per-region fold counts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/array2d.hpp"
#include "transforms/dealias/label.hpp"
#include "transforms/dealias/mod.hpp"

namespace vardle::transforms {

// One discovery of the neighbour search.
struct RegionEdge {
  double own_velocity = 0;    // velocity of the searching gate
  double other_velocity = 0;  // velocity of the gate where another region was found
  std::int32_t own_label = 0;
  std::int32_t other_label = 0;  // never 0, never own_label

  bool operator==(const RegionEdge&) const = default;
};

// The network as laid out for merging. Regions are indexed 0 ... n (region 0
// stands for label 0 and takes part in no edge); edges 0 ... E - 1 run in
// ascending order of (second, first), which fixes the tie-break of the merge.
struct RegionNetwork {
  std::vector<std::int64_t> size;  // per region, gates (a copy of the labelled sizes)
  std::vector<std::int32_t> first;   // per edge: the larger region id
  std::vector<std::int32_t> second;  // per edge: the smaller region id
  // Sum over the joined gate pairs of (velocity in first - velocity in second)
  // / (2 * nyquist): divided by the weight, the mean fold difference.
  std::vector<float> diff_sum;
  std::vector<std::int32_t> weight;  // number of joined gate pairs

  std::size_t region_count() const { return size.size(); }
  std::size_t edge_count() const { return first.size(); }
};

// Every labelled gate searches, in the order previous ray, next ray, previous
// gate, next gate, for the first labelled cell at most skip cells beyond its
// immediate neighbour; a find of another region is one record. Records come
// in discovery order (gates ray by ray, then direction order). Ray steps wrap
// around only when the rays do; gate steps never wrap. The skips were
// validated by check_dealias_inputs.
std::vector<RegionEdge> find_region_edges(const Array2D<std::int32_t>& labels,
                                          const VelocityView& velocity, bool rays_wrap_around,
                                          std::int32_t skip_between_rays,
                                          std::int32_t skip_along_ray);

// Sums the records per ordered region pair (in discovery order, which fixes
// the f64 rounding) and keeps each touching pair once, from the side of the
// larger label. Nothing when there are no records.
std::optional<RegionNetwork> build_region_network(const std::vector<RegionEdge>& edges,
                                                  const std::vector<std::int64_t>& region_sizes,
                                                  std::int32_t region_count, float nyquist);

// The same network straight from the label grid, without keeping the records
// that build_region_network would drop (the half discovered from the smaller
// label's side). With the labelling's runs, interior gates are skipped run by
// run instead of gate by gate; the records are the same.
std::optional<RegionNetwork> search_region_network(const Array2D<std::int32_t>& labels,
                                                   const VelocityView& velocity,
                                                   bool rays_wrap_around,
                                                   std::int32_t skip_between_rays,
                                                   std::int32_t skip_along_ray,
                                                   const std::vector<std::int64_t>& region_sizes,
                                                   std::int32_t region_count, float nyquist,
                                                   const RegionRuns* runs = nullptr);

// Runs the merge loop to its end and returns the fold count of every region
// (n + 1 entries, folds[0] = 0). Each step takes the heaviest live edge (the
// lowest index among equal weights), shifts the smaller side by the rounded
// mean fold difference and absorbs it into the larger side.
std::vector<std::int32_t> merge_regions(RegionNetwork network);

}  // namespace vardle::transforms

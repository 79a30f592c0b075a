// The sweep-wide steps around the network: counting region sizes, centring
// the folds, and writing each gate's fold count.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/array2d.hpp"
#include "transforms/dealias/mod.hpp"

namespace vardle::transforms {

// n + 1 counts: entry 0 is 0, entry l the number of gates labelled l.
std::vector<std::int64_t> count_region_sizes(const Array2D<std::int32_t>& labels,
                                             std::int32_t region_count);

// Subtracts from every fold, folds[0] included, the gate-weighted mean fold
// of regions 1 ... n rounded half to even. `region_sizes` are the sizes
// before any merging.
void center_folds(std::vector<std::int32_t>& folds, const std::vector<std::int64_t>& region_sizes);

}  // namespace vardle::transforms

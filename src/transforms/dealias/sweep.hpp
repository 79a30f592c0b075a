// The steps after the merge: centring the folds and writing them per gate.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/array2d.hpp"
#include "transforms/dealias/label.hpp"
#include "transforms/dealias/mod.hpp"

namespace vardle::transforms {

// Subtracts from every fold, folds[0] included, the gate-weighted mean fold
// of regions 1 ... n rounded half to even. `region_sizes` are the sizes
// before any merging.
void center_folds(std::vector<std::int32_t>& folds, const std::vector<std::int64_t>& region_sizes);

// Replaces every label of `grid` by its region's fold and clears masked
// gates. With the labelling's runs only the runs are rewritten (and the gaps
// between them when folds[0] is not 0); without them, every gate.
void write_folds(Array2D<std::int32_t>& grid, const MaskView& valid_mask,
                 const std::vector<std::int32_t>& folds, const RegionRuns& runs);

}  // namespace vardle::transforms

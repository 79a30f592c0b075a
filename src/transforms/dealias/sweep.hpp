// Centring the folds once the network is merged.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/array2d.hpp"
#include "transforms/dealias/mod.hpp"

namespace vardle::transforms {

// Subtracts from every fold, folds[0] included, the gate-weighted mean fold
// of regions 1 ... n rounded half to even. `region_sizes` are the sizes
// before any merging.
void center_folds(std::vector<std::int32_t>& folds, const std::vector<std::int64_t>& region_sizes);

}  // namespace vardle::transforms

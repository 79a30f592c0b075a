// Moment-grid helpers shared by the sweep builders.
#pragma once

#include <cstddef>
#include <limits>

#include "platform/array2d.hpp"

namespace vardle::backends::common::buffer {

// A rays x gates grid with every cell NaN ("no value").
inline Array2D<float> nan_grid(std::size_t rays, std::size_t gates) {
  return Array2D<float>(rays, gates, std::numeric_limits<float>::quiet_NaN());
}

}  // namespace vardle::backends::common::buffer

// Moment-grid helpers shared by the sweep builders.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/array2d.hpp"

namespace vardle::backends::common::buffer {

// A rays x gates grid with every cell NaN ("no value").
inline Array2D<float> nan_grid(std::size_t rays, std::size_t gates) {
  return Array2D<float>(rays, gates, std::numeric_limits<float>::quiet_NaN());
}

// Reserves room for `n` values that are about to be written once, front to
// back. A large buffer is marked for transparent huge pages first, so that
// its first touch takes one page fault per 2 MiB instead of one per 4 KiB;
// only whole pages inside the buffer are marked.
template <typename T>
void reserve_for_fill(std::vector<T>& values, std::size_t n) {
  values.reserve(n);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t bytes = values.capacity() * sizeof(T);
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace vardle::backends::common::buffer

// Moment-grid helpers shared by the sweep builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/array2d.hpp"

namespace vardle::backends::common::buffer {

// A rays x gates grid with every cell NaN ("no value").
inline Array2D<float> nan_grid(std::size_t rays, std::size_t gates) {
  return Array2D<float>(rays, gates, std::numeric_limits<float>::quiet_NaN());
}

// Writes cells out[0..n) as value(0), value(1), ... front to back. A sweep
// builder writes each cell of a grid once and does not read it back, so on
// x86 whole aligned groups of four go out with streaming stores, which skip
// reading the cache lines they fill. publish_cells() must follow before the
// grid is handed to another thread.
template <typename F>
inline void write_cells(float* out, std::size_t n, const F& value) {
  std::size_t j = 0;
#if defined(__SSE2__)
  for (; j < n && (reinterpret_cast<std::uintptr_t>(out + j) & 15) != 0; ++j) out[j] = value(j);
  for (; j + 4 <= n; j += 4)
    _mm_stream_ps(out + j, _mm_setr_ps(value(j), value(j + 1), value(j + 2), value(j + 3)));
#endif
  for (; j < n; ++j) out[j] = value(j);
}

// Orders the streaming stores of write_cells before any later store (the
// release of the lock that hands the grid over).
inline void publish_cells() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace vardle::backends::common::buffer

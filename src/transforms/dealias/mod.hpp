// Region-based Doppler velocity dealiasing: the options, the input views, the
// call's input checks and the table of Nyquist interval limits, and the entry
// `dealias_region_based` that runs the whole pipeline.
//
// Pipeline: the velocity axis is cut into intervals (nyquist_interval_limits),
// the gates of each interval are grouped into 4-connected regions
// (label_regions, label.hpp), touching regions are linked into a weighted
// network (network.hpp) and merged greedily along the heaviest edge while fold
// counts accumulate; the folds are then optionally centred and written per gate
// (sweep.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "error.hpp"
#include "platform/array2d.hpp"

namespace vardle::transforms {

struct DealiasOptions {
  // Number of equal intervals into which [-nyquist, nyquist] is cut.
  std::uint64_t interval_splits = 3;
  // How many further rays (gates) the neighbour search may step over
  // unlabelled cells.
  std::int32_t skip_between_rays = 100;
  std::int32_t skip_along_ray = 100;
  // Shift the folds so that their gate-weighted mean is as close to 0 as
  // possible.
  bool centered = true;
};

// A read-only rays x gates grid in any memory layout: every access goes
// through the two strides (counted in elements, either may be negative).
template <typename T>
struct GridView {
  const T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  static GridView row_major(const T* data, std::size_t rows, std::size_t cols) {
    return GridView{data, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
  const T& operator()(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride +
                static_cast<std::ptrdiff_t>(c) * col_stride];
  }
  bool contiguous() const {
    return col_stride == 1 && (rows <= 1 || row_stride == static_cast<std::ptrdiff_t>(cols));
  }
};

using VelocityView = GridView<float>;
using MaskView = GridView<bool>;

// The refusal texts live here, next to the checks that raise them.
[[nodiscard]] Status check_dealias_inputs(const VelocityView& velocity, const MaskView& valid_mask,
                                          const DealiasOptions& options, float nyquist);

// The interval limits: interval k is [limit[k], limit[k+1]) compared in f64.
// Call only after check_dealias_inputs succeeded.
[[nodiscard]] Result<std::vector<double>> nyquist_interval_limits(const VelocityView& velocity,
                                                                  const MaskView& valid_mask,
                                                                  float nyquist,
                                                                  std::uint64_t interval_splits);

// The two functions above in pieces, so that the entry reads the grid once.
struct ValidScan {
  bool finite = true;  // every valid gate holds a finite velocity
  bool any = false;    // some gate is valid (range below only when finite)
  float min = 0.0f;
  float max = 0.0f;
};
// The checks of check_dealias_inputs that need no pass over the gates:
// shapes, nyquist, splits and skips.
[[nodiscard]] Status check_grid_and_options(const VelocityView& velocity,
                                            const MaskView& valid_mask,
                                            const DealiasOptions& options, float nyquist);
// The widest loop the processor runs (AVX2 where present), the SSE2 loop
// every x86-64 has, or plain scalar code; all give the same scan.
enum class ScanKernel { Best, Vector, Scalar };
ValidScan scan_valid_gates(const VelocityView& velocity, const MaskView& valid_mask,
                           ScanKernel kernel = ScanKernel::Best);
[[nodiscard]] Status check_valid_gates_finite(const ValidScan& scan);
[[nodiscard]] Result<std::vector<double>> interval_limits_for_range(const ValidScan& range,
                                                                    float nyquist,
                                                                    std::uint64_t interval_splits);

// Per-gate fold counts (rays x gates): the number of Nyquist intervals
// (2 * nyquist each) to add to each gate's velocity. Masked gates read 0.
// Runs wholly on the calling thread and keeps no state between calls.
[[nodiscard]] Result<Array2D<std::int32_t>> dealias_region_based(const VelocityView& velocity,
                                                                 const MaskView& valid_mask,
                                                                 bool rays_wrap_around,
                                                                 const DealiasOptions& options,
                                                                 float nyquist);

}  // namespace vardle::transforms

/*
 * Turns a velocity grid into one fold count per gate. It checks the inputs and splits the velocity
 * range into intervals. label_regions then writes region labels into the output grid itself, and
 * the network built from those labels is merged into per-region folds, which may be centred and
 * are then written back over the labels. The label grid and the runs from label_regions are shared
 * by search_region_network and write_folds, so the labels must stay untouched until write_folds
 * replaces them. Fewer than two limits or regions, or no network, give an all-zero grid.
 */
#include "transforms/dealias/sweep.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "transforms/dealias/label.hpp"
#include "transforms/dealias/network.hpp"
#include "transforms/dealias/numeric.hpp"

namespace vardle::transforms {

// Index 0 is skipped in the sums. With no labelled gates, total is 0, the mean is NaN and the
// offset stays 0. Example: sizes {_, 3, 1} and folds {0, 2, 2} give 8 / 4 = 2, so the folds become
// {-2, 0, 0}. Folds {0, 1, -1} give 2 / 4 = 0.5, which rounds to 0 and leaves the folds unchanged.
void center_folds(std::vector<std::int32_t>& folds, const std::vector<std::int64_t>& region_sizes) {
  std::int64_t total = 0;
  std::int64_t weighted = 0;
  for (std::size_t i = 1; i < folds.size() && i < region_sizes.size(); ++i) {
    total = wrapping_add_i64(total, region_sizes[i]);
    weighted = wrapping_add_i64(weighted, wrapping_mul_i64(folds[i], region_sizes[i]));
  }
  const double mean = static_cast<double>(weighted) / static_cast<double>(total);
  const double rounded = round_half_even(mean);
  std::int32_t offset = 0;
  if (!std::isnan(rounded)) {
    // Means at or beyond the i32 range saturate rather than overflow the cast.
    if (rounded <= -2147483648.0) {
      offset = std::numeric_limits<std::int32_t>::min();
    } else if (rounded >= 2147483647.0) {
      offset = std::numeric_limits<std::int32_t>::max();
    } else {
      offset = static_cast<std::int32_t>(rounded);
    }
  }
  if (offset == 0) return;
  for (std::int32_t& f : folds) f = wrapping_sub_i32(f, offset);
}

void write_folds(Array2D<std::int32_t>& grid, const MaskView& valid_mask,
                 const std::vector<std::int32_t>& folds, const RegionRuns& runs) {
  const std::size_t gates = grid.cols();
  // A valid gate in no interval has label 0 and reads folds[0], which the
  // centring may have moved off zero; a masked gate always reads 0.
  auto fill_unlabelled = [&](std::size_t r, std::size_t from, std::size_t to) {
    std::int32_t* row = grid.row(r);
    for (std::size_t g = from; g < to; ++g) row[g] = valid_mask(r, g) ? folds[0] : 0;
  };
  if (!runs.empty()) {
    for (std::size_t r = 0; r < grid.rows(); ++r) {
      std::int32_t* row = grid.row(r);
      std::size_t g = 0;
      // The runs of ray r are indices ray_first[r] to ray_first[r + 1], and g trails the end of
      // the previous run, so [g, start) is the gap before each run.
      for (std::size_t i = runs.ray_first[r]; i < runs.ray_first[r + 1]; ++i) {
        // Between runs every cell holds label 0 already; it needs writing
        // only when folds[0] is not 0.
        if (folds[0] != 0) fill_unlabelled(r, g, runs.start[i]);
        std::fill(row + runs.start[i], row + runs.end[i], folds[runs.label[i]]);
        g = runs.end[i];
      }
      if (folds[0] != 0) fill_unlabelled(r, g, gates);
    }
    return;
  }
  for (std::size_t r = 0; r < grid.rows(); ++r) {
    std::int32_t* row = grid.row(r);
    if (valid_mask.col_stride == 1) {
      // With a unit column stride the mask bytes of a row are contiguous and can be read as a
      // plain byte array.
      const auto* m = reinterpret_cast<const unsigned char*>(&valid_mask(r, 0));
      // Branch-free: a masked gate carries label 0 and its fold is cleared.
      for (std::size_t g = 0; g < gates; ++g)
        row[g] = folds[static_cast<std::size_t>(row[g])] & -static_cast<std::int32_t>(m[g] != 0);
    } else {
      for (std::size_t g = 0; g < gates; ++g)
        row[g] = valid_mask(r, g) ? folds[static_cast<std::size_t>(row[g])] : 0;
    }
  }
}

Result<Array2D<std::int32_t>> dealias_region_based(const VelocityView& velocity,
                                                   const MaskView& valid_mask,
                                                   bool rays_wrap_around,
                                                   const DealiasOptions& options, float nyquist) {
  // The finite check and the velocity range come from one pass over the grid.
  VARDLE_CHECK(check_grid_and_options(velocity, valid_mask, options, nyquist));
  const ValidScan scan = scan_valid_gates(velocity, valid_mask);
  VARDLE_CHECK(check_valid_gates_finite(scan));
  // Zero-filled, so the early return below gives zero folds, and the buffer is then lent to
  // label_regions as label storage.
  Array2D<std::int32_t> out(velocity.rows, velocity.cols, 0);
  VARDLE_TRY(const std::vector<double> limits,
             interval_limits_for_range(scan, nyquist, options.interval_splits));
  if (limits.size() < 2) return out;

  // The output grid holds the labels until each is replaced by its fold.
  VARDLE_TRY(RegionLabels regions, label_regions(velocity, valid_mask, limits, std::move(out)));
  out = std::move(regions.labels);
  // Once out holds labels, an early exit must clear them, or labels would be returned as folds.
  auto all_zero = [&out]() {
    std::fill(out.data(), out.data() + out.size(), 0);
    return std::move(out);
  };
  // With fewer than two regions there is nothing to merge.
  if (regions.count < 2) return all_zero();

  std::optional<RegionNetwork> network = search_region_network(
      out, velocity, rays_wrap_around, options.skip_between_rays, options.skip_along_ray,
      regions.sizes, regions.count, nyquist, &regions.runs);
  if (!network) return all_zero();

  std::vector<std::int32_t> folds = merge_regions(std::move(*network));
  network.reset();
  // Centring weights by the sizes from labelling, not by merged sizes.
  if (options.centered) center_folds(folds, regions.sizes);

  write_folds(out, valid_mask, folds, regions.runs);
  return out;
}

}  // namespace vardle::transforms

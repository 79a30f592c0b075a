// Small owned sweeps for the dealiaser tests: a velocity grid and a mask grid
// in row-major order, with views over them.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "transforms/dealias/mod.hpp"

namespace vardle::testing {

// Owns a small sweep for the tests: velocities in a vector and a bool mask array, both rays ×
// gates in row-major order. at and valid give writable access, and the view methods wrap the same
// buffers. from_rows builds a sweep from nested rows, turning NaN into a masked zero gate, while
// options and flat shorten option setup and grid comparison.
struct TestSweep {
  std::size_t rays = 0;
  std::size_t gates = 0;
  std::vector<float> velocity;
  std::unique_ptr<bool[]> mask;

  TestSweep(std::size_t r, std::size_t g, float fill = 0.0f)
      : rays(r), gates(g), velocity(r * g, fill), mask(new bool[r * g == 0 ? 1 : r * g]) {
    for (std::size_t i = 0; i < r * g; ++i) mask[i] = true;
  }
  // Row-major values; NaN marks a masked gate (its velocity is set to 0).
  static TestSweep from_rows(const std::vector<std::vector<float>>& rows) {
    // Width comes from the first row, so every row must be at least that long.
    TestSweep s(rows.size(), rows.empty() ? 0 : rows[0].size());
    for (std::size_t r = 0; r < s.rays; ++r) {
      for (std::size_t g = 0; g < s.gates; ++g) {
        const float v = rows[r][g];
        s.at(r, g) = std::isnan(v) ? 0.0f : v;
        s.valid(r, g) = !std::isnan(v);
      }
    }
    return s;
  }

  // No bounds check; the index is r * gates + g.
  float& at(std::size_t r, std::size_t g) { return velocity[r * gates + g]; }
  bool& valid(std::size_t r, std::size_t g) { return mask[r * gates + g]; }

  transforms::VelocityView velocity_view() const {
    return transforms::VelocityView::row_major(velocity.data(), rays, gates);
  }
  transforms::MaskView mask_view() const {
    return transforms::MaskView::row_major(mask.get(), rays, gates);
  }
};

inline transforms::DealiasOptions options(std::uint64_t splits, std::int32_t skip_rays,
                                          std::int32_t skip_gates, bool centered = true) {
  transforms::DealiasOptions o;
  o.interval_splits = splits;
  o.skip_between_rays = skip_rays;
  o.skip_along_ray = skip_gates;
  o.centered = centered;
  return o;
}

inline std::vector<std::int32_t> flat(const Array2D<std::int32_t>& a) {
  return {a.values().begin(), a.values().end()};
}

}  // namespace vardle::testing

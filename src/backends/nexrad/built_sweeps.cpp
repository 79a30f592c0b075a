#include "backends/nexrad/built_sweeps.hpp"

#include <type_traits>
#include <utility>

#include "platform/kept_memory.hpp"

namespace vardle::nexrad {

namespace {

// A grid dropped: its pages go back to the system now; the block is kept.
void release_grid_pages(Array2D<float>& grid) noexcept {
  if (!grid.empty()) kept_memory::release_pages(grid.data(), grid.values().capacity() * sizeof(float));
}

}  // namespace

// The sweeps are moved, not copied, as the vector grows (a growth that
// fails leaves them as they were).
static_assert(std::is_nothrow_move_constructible_v<std::optional<SweepData>>);

BuiltSweeps::Sweep& BuiltSweeps::sweep(std::size_t k) {
  if (sweeps_.size() <= k) sweeps_.resize(k + 1);
  return sweeps_[k];
}

// A grid or sweep left once dropping is not kept: the parameter is freed
// when the call returns, outside the lock.
void BuiltSweeps::leave_grid(std::size_t k, std::size_t g, Array2D<float> grid) {
  std::lock_guard<std::mutex> lock(m_);
  if (dropping_) return;
  std::vector<Array2D<float>>& grids = sweep(k).grids;
  if (grids.size() <= g) grids.resize(g + 1);
  grids[g] = std::move(grid);
}

std::optional<std::vector<Array2D<float>>> BuiltSweeps::take_grids(std::size_t k) {
  std::lock_guard<std::mutex> lock(m_);
  if (dropping_) return std::nullopt;
  return std::exchange(sweep(k).grids, {});
}

void BuiltSweeps::leave_sweep(std::size_t k, SweepData built) {
  std::lock_guard<std::mutex> lock(m_);
  if (dropping_) return;
  sweep(k).built = std::move(built);
}

void BuiltSweeps::drop() noexcept {
  std::vector<Sweep> dropped;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (std::exchange(dropping_, true)) return;
    dropped.swap(sweeps_);
  }
  for (Sweep& s : dropped) {
    for (Array2D<float>& grid : s.grids) release_grid_pages(grid);
    if (s.built)
      for (auto& [name, moment] : s.built->moment_map) release_grid_pages(moment.data);
  }
}

SweepData BuiltSweeps::take_sweep(std::size_t k) {
  std::lock_guard<std::mutex> lock(m_);
  return std::move(*sweep(k).built);
}

BuiltSweeps::Held BuiltSweeps::held() const {
  std::lock_guard<std::mutex> lock(m_);
  Held held;
  for (const Sweep& s : sweeps_) {
    for (const Array2D<float>& grid : s.grids) held.grids += grid.empty() ? 0 : 1;
    held.sweeps += s.built ? 1 : 0;
  }
  return held;
}

}  // namespace vardle::nexrad

// What the grid tasks of one Level II read leave, the grids filled and the
// sweeps built, until the read hands its sweeps out; and the one drop of all
// of it when the read fails on a record. The ledger (ledger.hpp) decides
// what the read holds of its input and records and what it may build; this
// decides what becomes of what it has built once it is sure to fail.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/array2d.hpp"
#include "volume.hpp"

namespace vardle::nexrad {

// The grids and sweeps a read's grid tasks leave, by sweep index. Each grid
// task leaves its own grid; the task that fills a sweep's last grid takes
// the sweep's grids, assembles the sweep and leaves it. Once the read drops
// (its first failure on a record), everything left is freed and every later
// leave or take is a no-op: a grid or sweep left then is freed as its
// caller's, and a take finds nothing, so that nothing is assembled.
//
// Locks: one mutex of its own guards the sweeps and the flag. It is taken
// under no other lock and takes none: a grid task leaves and takes holding
// nothing else, and the read drops from a record task holding nothing else.
// Nothing is freed under it: the drop takes the sweeps out under it and
// frees them after.
class BuiltSweeps {
 public:
  // Grid g of sweep k is filled.
  void leave_grid(std::size_t k, std::size_t g, Array2D<float> grid);
  // Sweep k's grids, in grid order, once every one of them was left; none
  // once the read dropped.
  std::optional<std::vector<Array2D<float>>> take_grids(std::size_t k);
  // Sweep k is built.
  void leave_sweep(std::size_t k, SweepData sweep);
  // The read fails on a record: what was left goes, the first time. The
  // grids' pages go back to the system now, by the page rule, as a stream
  // let go does; their blocks are kept (kept_memory::release_pages).
  void drop() noexcept;

  // After the read, which built sweep k.
  SweepData take_sweep(std::size_t k);
  // The grids and sweeps held now.
  struct Held {
    std::size_t grids = 0;
    std::size_t sweeps = 0;
  };
  Held held() const;

 private:
  struct Sweep {
    std::vector<Array2D<float>> grids;
    std::optional<SweepData> built;
  };
  // Sweep k, added if it is new; under the lock.
  Sweep& sweep(std::size_t k);

  mutable std::mutex m_;
  bool dropping_ = false;
  std::vector<Sweep> sweeps_;
};

}  // namespace vardle::nexrad

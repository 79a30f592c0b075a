// The cell limits the format readers share. Sizes come from the file, and a
// few bytes can declare a sweep of any size (a run-length code, a netCDF
// dimension with no data stored, one long radial beside many short ones), so
// each reader checks the cells a read will hold against these: they keep a
// hostile file from making a process allocate gigabytes. Real sweeps hold
// about 1.3 million cells a moment (720 x 1840), far below both.
#pragma once

#include <cstddef>

namespace vardle::backends::common {

// Cells of one array a reader allocates: one moment grid (rays x gates), or
// one netCDF variable read (CfRadial1 reads coordinates and string tables
// through the same check). 256 MiB of f32.
inline constexpr std::size_t kMaxArrayCells = std::size_t{1} << 26;

// Cells of all the moment grids of one read: 2 GiB of f32. Where the readers
// differ, it is in what they can count before allocating:
// - NEXRAD Level II charges each decoded radial its bookkeeping too, and a
//   C++ caller may set another budget (ReadLimits::budget_cells defaults to
//   this);
// - SIGMET charges the sizes the data headers declare, then the volume as
//   returned (every sweep carries every moment of the volume);
// - CfRadial1 charges each moment read as it is taken; each read is within
//   kMaxArrayCells, so a read over the limit holds at most that much more.
inline constexpr std::size_t kMaxReadCells = std::size_t{1} << 29;

}  // namespace vardle::backends::common

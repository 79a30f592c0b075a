// A size check of netCDF classic-format headers (CDF-1, CDF-2 and CDF-5)
// made before libnetcdf opens the file, since libnetcdf trusts a header's
// counts (what a damaged one makes it do: docs/DEVELOPING.md, "libnetcdf and
// libhdf5"). A real header lies within its file, so every count is checked
// against the bytes the file has left after the count: a list of n elements
// needs at least n times the smallest element, a name or value of n bytes
// needs n bytes. The walk reads only the counts, tags and types; it skips
// names and values by their lengths.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vardle::backends::cfradial1 {

enum class ClassicHeader {
  NotClassic,  // no "CDF" signature with version 1, 2 or 5: not ours to walk
  WithinFile,  // every count walked fits the file (an unknown tag or type
               // ends the walk: libnetcdf refuses those itself)
  PastEnd,     // a count or a field reaches past the end of the file
};

// The header of the bytes, which are the whole file.
ClassicHeader check_classic_header(std::span<const uint8_t> file);
// The header of the file at `path`, read in small windows at the offsets
// the walk needs. A file that cannot be opened or read is NotClassic: the
// open that follows reports the failure.
ClassicHeader check_classic_header(std::string_view path);

}  // namespace vardle::backends::cfradial1

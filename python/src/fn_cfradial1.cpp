// The two CfRadial1 functions: a netCDF file path to a VolumeData, or to its
// VolumeMetadata for the scan. libnetcdf opens files by path only, so there
// is no bytes form.
#include "backends/cfradial1/backend.hpp"
#include "entry.hpp"

namespace vardle::py {

using backends::cfradial1::CfRadial1Backend;

VARDLE_MODULE_FUNCTION(read_cfradial1) {
  static constexpr ArgSpec<1> kSpec{"read_cfradial1", {"path"}, 1};
  return path_entry(kSpec, args, nargs, kwnames, "Failed to read file: {}",
                    [](const std::string& path) { return CfRadial1Backend().read(path); });
}

VARDLE_MODULE_FUNCTION(scan_cfradial1) {
  static constexpr ArgSpec<1> kSpec{"scan_cfradial1", {"path"}, 1};
  return path_entry(kSpec, args, nargs, kwnames, "Failed to scan file: {}",
                    [](const std::string& path) { return CfRadial1Backend().scan(path); });
}

}  // namespace vardle::py

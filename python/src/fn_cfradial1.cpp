// The two CfRadial1 functions: a netCDF file path to a VolumeData, or to its
// VolumeMetadata for the scan. libnetcdf opens files by path only, so there
// is no bytes form.
#include "backends/cfradial1/backend.hpp"
#include "host.hpp"

namespace vardle::py {

VARDLE_MODULE_FUNCTION(read_cfradial1) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<1> kSpec{"read_cfradial1", {"path"}, 1};
    ArgValues<1> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto path = arg_path(argv[0], "path");
    if (!path) return Outcome::raised();
    auto volume = backends::cfradial1::CfRadial1Backend().read(*path);
    if (!volume.ok()) return reader_error("Failed to read file: {}", volume.error());
    return wrap_volume_data(std::move(volume).value());
  });
}

VARDLE_MODULE_FUNCTION(scan_cfradial1) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<1> kSpec{"scan_cfradial1", {"path"}, 1};
    ArgValues<1> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto path = arg_path(argv[0], "path");
    if (!path) return Outcome::raised();
    auto metadata = backends::cfradial1::CfRadial1Backend().scan(*path);
    if (!metadata.ok()) return reader_error("Failed to scan file: {}", metadata.error());
    return wrap_volume_metadata(std::move(metadata).value());
  });
}

}  // namespace vardle::py

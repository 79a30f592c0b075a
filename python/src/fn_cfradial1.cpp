// The CfRadial1 functions: a netCDF file path to a VolumeData, or to its
// VolumeMetadata for the scan. libnetcdf opens files by path only, so there
// is no bytes form.
#include "backends/cfradial1/backend.hpp"
#include "entry.hpp"

namespace vardle::py {

namespace {

using backends::cfradial1::CfRadial1Backend;

// The spec holds the Python name, the single "path" parameter and the docstring; path_entry and
// method_def both take it as a template argument.
constexpr FunctionSpec kReadCfradial1{
    "read_cfradial1",
    params("path"),
    "Read a CfRadial1 (netCDF) file, the legacy netCDF-based weather-radar format, into a "
    "fully\ndecoded VolumeData.\n\n"
    "The file is read through libnetcdf, so the path must be on a local file system and "
    "there\nis no in-memory form (libnetcdf offers no in-memory open). The package's "
    "open_datatree is\nthe format-agnostic entry that detects this format from .nc and .nc4 "
    "extensions and the\nHDF5 signature. RuntimeError is raised for a missing, corrupt or "
    "invalid file."};

VARDLE_MODULE_FUNCTION(read_cfradial1) {
  // A new CfRadial1Backend is built on every call and used once; the message template has one {}
  // slot, which path_entry fills on failure.
  return path_entry<kReadCfradial1>(args, nargs, kwnames, "Failed to read file: {}",
                                    [](const std::string& path) { return CfRadial1Backend().read(path); });
}

// Same wiring as read_cfradial1, but the lambda calls scan instead of read, so no moment data is
// decoded.
constexpr FunctionSpec kScanCfradial1{
    "scan_cfradial1",
    params("path"),
    "Read only the metadata of a CfRadial1 file, without decoding any moment data: site\n"
    "coordinates, time coverage and sweep inventory, within milliseconds."};

VARDLE_MODULE_FUNCTION(scan_cfradial1) {
  return path_entry<kScanCfradial1>(args, nargs, kwnames, "Failed to scan file: {}",
                                    [](const std::string& path) { return CfRadial1Backend().scan(path); });
}

// The entries appear in this array's order: read_cfradial1 first, then scan_cfradial1.
PyMethodDef kCfradial1Functions[] = {
    method_def<kReadCfradial1, fn_read_cfradial1>(),
    method_def<kScanCfradial1, fn_scan_cfradial1>(),
};

}  // namespace

// The array has static storage, so the returned span stays valid for the life of the program.
std::span<PyMethodDef> cfradial1_functions() { return kCfradial1Functions; }

}  // namespace vardle::py

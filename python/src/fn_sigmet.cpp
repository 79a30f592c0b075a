// The three SIGMET/IRIS RAW reader functions: a path or one buffer to a
// VolumeData, or a path to a VolumeMetadata.
#include "backends/sigmet/backend.hpp"
#include "entry.hpp"

namespace vardle::py {

using backends::sigmet::SigmetBackend;

VARDLE_MODULE_FUNCTION(read_sigmet) {
  static constexpr ArgSpec<1> kSpec{"read_sigmet", {"path"}, 1};
  return path_entry(kSpec, args, nargs, kwnames, "Failed to read Sigmet file: {}",
                    [](const std::string& path) { return SigmetBackend().read(path); });
}

VARDLE_MODULE_FUNCTION(scan_sigmet) {
  static constexpr ArgSpec<1> kSpec{"scan_sigmet", {"path"}, 1};
  return path_entry(kSpec, args, nargs, kwnames, "Failed to scan Sigmet file: {}",
                    [](const std::string& path) { return SigmetBackend().scan(path); });
}

VARDLE_MODULE_FUNCTION(read_sigmet_bytes) {
  static constexpr ArgSpec<1> kSpec{"read_sigmet_bytes", {"data"}, 1};
  return bytes_entry(kSpec, args, nargs, kwnames, "Failed to read Sigmet bytes: {}",
                     [](Bytes data) { return SigmetBackend().read_bytes(std::move(data)); });
}

}  // namespace vardle::py

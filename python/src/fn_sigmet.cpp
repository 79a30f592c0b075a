// The three SIGMET/IRIS RAW reader functions: a path or one buffer to a
// VolumeData, or a path to a VolumeMetadata.
#include <utility>

#include "backends/sigmet/backend.hpp"
#include "host.hpp"

namespace vardle::py {

namespace {
const backends::sigmet::SigmetBackend& sigmet_backend() {
  static const backends::sigmet::SigmetBackend backend;
  return backend;
}
}  // namespace

VARDLE_MODULE_FUNCTION(read_sigmet) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<1> kSpec{"read_sigmet", {"path"}, 1};
    ArgValues<1> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto path = arg_path(argv[0], "path");
    if (!path) return Outcome::raised();
    auto volume = sigmet_backend().read(*path);
    if (!volume.ok()) return reader_error("Failed to read Sigmet file: {}", volume.error());
    return wrap_volume_data(std::move(volume).value());
  });
}

VARDLE_MODULE_FUNCTION(scan_sigmet) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<1> kSpec{"scan_sigmet", {"path"}, 1};
    ArgValues<1> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto path = arg_path(argv[0], "path");
    if (!path) return Outcome::raised();
    auto metadata = sigmet_backend().scan(*path);
    if (!metadata.ok()) return reader_error("Failed to scan Sigmet file: {}", metadata.error());
    return wrap_volume_metadata(std::move(metadata).value());
  });
}

VARDLE_MODULE_FUNCTION(read_sigmet_bytes) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<1> kSpec{"read_sigmet_bytes", {"data"}, 1};
    ArgValues<1> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    // A private copy: the caller's buffer may change afterwards.
    auto data = arg_bytes(argv[0], "data");
    if (!data) return Outcome::raised();
    auto volume = sigmet_backend().read_bytes(std::move(*data));
    if (!volume.ok()) return reader_error("Failed to read Sigmet bytes: {}", volume.error());
    return wrap_volume_data(std::move(volume).value());
  });
}

}  // namespace vardle::py

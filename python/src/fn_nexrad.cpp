// The six Level II reader functions: a path, one buffer or a chunk list to a
// VolumeData, or to a VolumeMetadata for the scans.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "backends/nexrad/backend.hpp"
#include "entry.hpp"
#include "host.hpp"
#include "platform/utf8.hpp"

namespace vardle::py {

namespace {

using nexrad::IncompleteSweepPolicy;

// The incomplete_sweep argument (null when omitted, meaning "keep"), compared
// byte for byte; an unknown text raises ValueError.
std::optional<IncompleteSweepPolicy> parse_incomplete_sweep(PyObject* arg) {
  if (arg == nullptr) return IncompleteSweepPolicy::Keep;
  auto text = arg_str(arg, "incomplete_sweep");
  if (!text) return std::nullopt;
  if (*text == "keep") return IncompleteSweepPolicy::Keep;
  if (*text == "drop") return IncompleteSweepPolicy::Drop;
  if (*text == "pad") return IncompleteSweepPolicy::Pad;
  const std::string msg = fmt::format(
      "invalid incomplete_sweep={}: expected 'keep', 'drop', or 'pad'", quote_text(*text));
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  return std::nullopt;
}

}  // namespace

VARDLE_MODULE_FUNCTION(read_nexrad) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<2> kSpec{"read_nexrad", {"path", "incomplete_sweep"}, 1};
    ArgValues<2> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto path = arg_path(argv[0], "path");
    if (!path) return Outcome::raised();
    auto policy = parse_incomplete_sweep(argv[1]);
    if (!policy) return Outcome::raised();
    auto volume = nexrad::read_nexrad_file(*path, *policy);
    if (!volume.ok()) return reader_error("Failed to read NEXRAD file: {}", volume.error());
    return wrap_volume_data(std::move(volume).value());
  });
}

VARDLE_MODULE_FUNCTION(scan_nexrad) {
  static constexpr ArgSpec<1> kSpec{"scan_nexrad", {"path"}, 1};
  return path_entry(kSpec, args, nargs, kwnames, "Failed to scan NEXRAD file: {}",
                    [](const std::string& path) { return nexrad::NexradLevel2Backend().scan(path); });
}

VARDLE_MODULE_FUNCTION(scan_nexrad_bytes) {
  static constexpr ArgSpec<1> kSpec{"scan_nexrad_bytes", {"data"}, 1};
  return bytes_entry(kSpec, args, nargs, kwnames, "Failed to scan NEXRAD bytes: {}",
                     [](Bytes data) { return nexrad::scan_nexrad_buffer(std::move(data)); });
}

VARDLE_MODULE_FUNCTION(scan_nexrad_chunks) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<1> kSpec{"scan_nexrad_chunks", {"chunks"}, 1};
    ArgValues<1> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto chunks = arg_chunks(argv[0], "chunks");
    if (!chunks) return Outcome::raised();
    auto metadata = nexrad::scan_nexrad_chunks(std::move(*chunks));
    if (!metadata.ok()) return map_chunk_error(std::move(metadata).error());
    return wrap_volume_metadata(std::move(metadata).value());
  });
}

VARDLE_MODULE_FUNCTION(read_nexrad_chunks) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<2> kSpec{"read_nexrad_chunks", {"chunks", "incomplete_sweep"}, 1};
    ArgValues<2> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto chunks = arg_chunks(argv[0], "chunks");
    if (!chunks) return Outcome::raised();
    auto policy = parse_incomplete_sweep(argv[1]);
    if (!policy) return Outcome::raised();
    auto volume = nexrad::read_nexrad_chunks(std::move(*chunks), *policy);
    if (!volume.ok()) return map_chunk_error(std::move(volume).error());
    return wrap_volume_data(std::move(volume).value());
  });
}

VARDLE_MODULE_FUNCTION(read_nexrad_bytes) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<2> kSpec{"read_nexrad_bytes", {"data", "incomplete_sweep"}, 1};
    ArgValues<2> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto data = arg_bytes(argv[0], "data");
    if (!data) return Outcome::raised();
    auto policy = parse_incomplete_sweep(argv[1]);
    if (!policy) return Outcome::raised();
    auto volume = nexrad::read_nexrad_buffer(std::move(*data), *policy);
    if (!volume.ok()) return reader_error("Failed to read NEXRAD bytes: {}", volume.error());
    return wrap_volume_data(std::move(volume).value());
  });
}

}  // namespace vardle::py

// The Level II reader functions: a path, one buffer or a chunk list to a
// VolumeData, or to a VolumeMetadata for the scans.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backends/nexrad/backend.hpp"
#include "entry.hpp"
#include "host.hpp"
#include "input_notes.hpp"
#include "platform/utf8.hpp"

namespace vardle::py {

namespace {

using nexrad::IncompleteSweepPolicy;

// 'keep', 'drop', or 'pad': the names an unknown incomplete_sweep is told to
// expect.
std::string expected_policy_names() {
  std::string out;
  const auto& names = nexrad::kIncompleteSweepPolicyNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is preceded by ", or " and every earlier one after the first by ", ". For
    // three names this gives "'keep', 'drop', or 'pad'"; for two it gives "'a', or 'b'".
    if (i > 0) out += (i + 1 == names.size()) ? ", or " : ", ";
    out += fmt::format("'{}'", names[i].second);
  }
  return out;
}

// The incomplete_sweep argument, compared byte for byte; an unknown text
// raises ValueError.
std::optional<IncompleteSweepPolicy> arg_incomplete_sweep(PyObject* arg, const char* param) {
  // A nullopt from arg_str is passed straight on, with whatever error arg_str left. The caller
  // treats any nullopt as an already raised exception.
  auto text = arg_str(arg, param);
  if (!text) return std::nullopt;
  // A known text returns its policy with no Python error set. Only an unknown text falls through
  // to the ValueError below.
  if (auto policy = nexrad::incomplete_sweep_policy_from_text(*text)) return policy;
  // The user's text is quoted through quote_text and followed by the full list of accepted names.
  const std::string msg = fmt::format("invalid incomplete_sweep={}: expected {}", quote_text(*text),
                                      expected_policy_names());
  // This nullopt means failure, just like the one above. Both carry a pending Python exception.
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  return std::nullopt;
}

// The parameter the three Level II reads share, after their input.
constexpr Param kIncompleteSweep{"incomplete_sweep", IncompleteSweepPolicy::Keep,
                                 nexrad::kIncompleteSweepPolicyNames};

// The body of the three Level II reads: the input (the first parameter,
// converted by `convert`) and the policy, then `read(input, policy)`, whose
// error `fail` converts and raise_noting_input raises with its note.
template <const auto& Spec, typename Convert, typename Read, typename Fail>
PyObject* read_level2(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Convert&& convert,
                      Read&& read, Fail&& fail) {
  // guarded runs the body and turns its Outcome into the returned PyObject*. An Outcome::raised()
  // yields the pending exception.
  return guarded([&]() -> Outcome {
    Args<Spec> argv;
    if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
    // This fails to compile for a Spec that is not exactly one required input followed by the
    // optional incomplete_sweep. argv.first() and Spec.params[0] both rely on that shape.
    static_assert(Spec.required() == 1 && Spec.params.size() == 2, "an input, then incomplete_sweep");
    // The name is the Spec's first parameter, for example "path" for read_nexrad and "chunks" for
    // read_nexrad_chunks. A failed conversion has already raised.
    auto input = convert(argv.first(), Spec.params[0].name);
    if (!input) return Outcome::raised();
    IncompleteSweepPolicy policy{};
    if (!optional_arg<"incomplete_sweep">(argv, arg_incomplete_sweep, policy)) return Outcome::raised();
    // The converted input is moved into read. Its type follows convert: a path string, a Bytes
    // buffer or a vector of chunk buffers.
    Result<VolumeData> volume = read(std::move(*input), policy);
    // raise_noting_input raises the PendingError that fail built from the core error. It may
    // attach a note about the raw input, but only when Spec.name appears in its entry table.
    if (!volume.ok())
      return raise_noting_input(Spec.name, argv.first(), volume.error(), fail(volume.error()));
    return wrap_volume_data(std::move(volume).value());
  });
}

// read_nexrad takes a required path and the shared incomplete_sweep. The docstring and text
// signature shown to Python come from this spec.
constexpr FunctionSpec kReadNexrad{
    "read_nexrad",
    params("path", kIncompleteSweep),
    "Read a NEXRAD Level 2 (Archive II / AR2V) file, for example one named like\n"
    "KXXX########_######_V06 or ending in .ar2v, into a fully decoded VolumeData.\n\n"
    "LDM bzip2 records are decompressed in parallel. metadata.nexrad_attrs is populated from "
    "the\nMSG_2 (RDA Status) and MSG_5 (Volume Coverage Pattern) messages. incomplete_sweep "
    "says\nwhat happens to provably partial sweeps: \"keep\" them, \"drop\" them, or \"pad\" "
    "them to a\nfull rotation."};

// arg_path converts the path. Core failures are raised through reader_error with the "Failed to
// read NEXRAD file" prefix.
VARDLE_MODULE_FUNCTION(read_nexrad) {
  return read_level2<kReadNexrad>(
      args, nargs, kwnames, arg_path,
      [](const std::string& path, IncompleteSweepPolicy policy) { return nexrad::read_nexrad_file(path, policy); },
      [](const Error& error) { return reader_error("Failed to read NEXRAD file: {}", error); });
}

// The scan has no incomplete_sweep parameter, so it goes through path_entry rather than
// read_level2.
constexpr FunctionSpec kScanNexrad{
    "scan_nexrad",
    params("path"),
    "Read only the metadata of a NEXRAD Level 2 file: the whole file is still walked, but "
    "the\nper-ray moment decode is skipped."};

// path_entry does the parsing, the conversion and the error raising. A fresh backend object is
// built on each call.
VARDLE_MODULE_FUNCTION(scan_nexrad) {
  return path_entry<kScanNexrad>(args, nargs, kwnames, "Failed to scan NEXRAD file: {}",
                                 [](const std::string& path) { return nexrad::NexradLevel2Backend().scan(path); });
}

// This scan has no read_level2 counterpart because it takes no policy.
constexpr FunctionSpec kScanNexradBytes{
    "scan_nexrad_bytes",
    params("data"),
    "The bytes-input twin of scan_nexrad: an internal building block of the package's\n"
    "vardle.scan(data) (in python/vardle/_open), kept reachable as\n"
    "vardle._vardle.scan_nexrad_bytes; pairs with read_nexrad_bytes.\n\n"
    "The caller passes already-decompressed AR2V bytes: vardle does not handle gzip, so .gz\n"
    "archives are to be decompressed first (gzip.decompress)."};

// The converted buffer is moved into the core scan.
VARDLE_MODULE_FUNCTION(scan_nexrad_bytes) {
  return bytes_entry<kScanNexradBytes>(args, nargs, kwnames, "Failed to scan NEXRAD bytes: {}",
                                       [](Bytes data) { return nexrad::scan_nexrad_buffer(std::move(data)); });
}

// The chunk scan returns a VolumeMetadata and takes no policy. That fits neither read_level2 nor
// path_entry, so its body is written out.
constexpr FunctionSpec kScanNexradChunks{
    "scan_nexrad_chunks",
    params("chunks"),
    "Mirror of read_nexrad_chunks without the per-ray decode, with the same chunk-order\n"
    "contract (S first, then I00..In, then E). Meant for the real-time chunk stream when "
    "only\nVCP, instrument and time-coverage metadata are needed."};

VARDLE_MODULE_FUNCTION(scan_nexrad_chunks) {
  return guarded([&]() -> Outcome {
    Args<kScanNexradChunks> argv;
    if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
    // arg_chunks converts the sequence into a vector of buffers. A failed conversion has already
    // raised.
    auto chunks = required_arg<"chunks">(argv, arg_chunks);
    if (!chunks) return Outcome::raised();
    auto metadata = nexrad::scan_nexrad_chunks(std::move(*chunks));
    // raw_arg hands over the unconverted Python object, so the note can read the head of the
    // joined chunks. A ValueError from map_chunk_error gets no note.
    if (!metadata.ok())
      return raise_noting_input(kScanNexradChunks.name, raw_arg<"chunks">(argv), metadata.error(),
                                map_chunk_error(metadata.error()));
    return wrap_volume_metadata(std::move(metadata).value());
  });
}

constexpr FunctionSpec kReadNexradChunks{
    "read_nexrad_chunks",
    params("chunks", kIncompleteSweep),
    "Read a volume from a sequence of real-time chunk buffers in scan order (S first, then\n"
    "I00..In, then E). Their concatenation is a complete Archive II buffer, decoded like\n"
    "read_nexrad.\n\n"
    "Truncated volumes (no E, or only the first I chunks) decode the rays present, and\n"
    "incomplete trailing sweeps come through with fewer rays than the VCP produces. Chunks "
    "are\ntypically read from files or fetched from the real-time chunk stream by the caller."};

// Failures here go through map_chunk_error, like the chunk scan, rather than reader_error.
VARDLE_MODULE_FUNCTION(read_nexrad_chunks) {
  return read_level2<kReadNexradChunks>(
      args, nargs, kwnames, arg_chunks,
      [](std::vector<Bytes> chunks, IncompleteSweepPolicy policy) {
        // The chunk vector is moved into the core read.
        return nexrad::read_nexrad_chunks(std::move(chunks), policy);
      },
      [](const Error& error) { return map_chunk_error(error); });
}

constexpr FunctionSpec kReadNexradBytes{
    "read_nexrad_bytes",
    params("data", kIncompleteSweep),
    "Read a NEXRAD Level 2 volume from one in-memory buffer: an internal building block of "
    "the\npackage's vardle.open_datatree(data), kept reachable as "
    "vardle._vardle.read_nexrad_bytes."};

// arg_bytes converts the data. Failures carry the "Failed to read NEXRAD bytes" prefix.
VARDLE_MODULE_FUNCTION(read_nexrad_bytes) {
  return read_level2<kReadNexradBytes>(
      args, nargs, kwnames, arg_bytes,
      [](Bytes data, IncompleteSweepPolicy policy) { return nexrad::read_nexrad_buffer(std::move(data), policy); },
      [](const Error& error) { return reader_error("Failed to read NEXRAD bytes: {}", error); });
}

// The row order here is the order in which the module adds these functions.
PyMethodDef kNexradFunctions[] = {
    method_def<kReadNexrad, fn_read_nexrad>(),
    method_def<kScanNexrad, fn_scan_nexrad>(),
    method_def<kScanNexradBytes, fn_scan_nexrad_bytes>(),
    method_def<kScanNexradChunks, fn_scan_nexrad_chunks>(),
    method_def<kReadNexradChunks, fn_read_nexrad_chunks>(),
    method_def<kReadNexradBytes, fn_read_nexrad_bytes>(),
};

}  // namespace

// The span points at the static table, so it stays valid for the life of the program.
std::span<PyMethodDef> nexrad_functions() { return kNexradFunctions; }

}  // namespace vardle::py

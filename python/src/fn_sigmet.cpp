// The SIGMET/IRIS RAW reader functions: a path or one buffer to a
// VolumeData, or a path to a VolumeMetadata.
#include "backends/sigmet/backend.hpp"
#include "entry.hpp"

namespace vardle::py {

namespace {

using backends::sigmet::SigmetBackend;

// read_sigmet takes only a path and has no incomplete_sweep, so it uses path_entry directly.
constexpr FunctionSpec kReadSigmet{
    "read_sigmet",
    params("path"),
    "Read a SIGMET/IRIS RAW file (the native format of Vaisala SIGMET/IRIS systems) into a\n"
    "fully decoded VolumeData.\n\n"
    "Files are recognised by a leading INGEST_HEADER (id=23) or PRODUCT_HDR (id=27)\n"
    "STRUCTURE_HEADER. Sweeps are converted in parallel. The volume carries\n"
    "metadata.sigmet_attrs (PRF, Nyquist velocity, task name, IRIS firmware version, scan "
    "mode)."};

// A SigmetBackend is built on each call. Its read errors are raised through path_entry with the
// "Failed to read Sigmet file" prefix.
VARDLE_MODULE_FUNCTION(read_sigmet) {
  return path_entry<kReadSigmet>(args, nargs, kwnames, "Failed to read Sigmet file: {}",
                                 [](const std::string& path) { return SigmetBackend().read(path); });
}

// Sigmet has only a path scan. For bytes, the input note points callers at read_sigmet_bytes
// instead.
constexpr FunctionSpec kScanSigmet{
    "scan_sigmet",
    params("path"),
    "Read only the metadata of a SIGMET/IRIS RAW file: the INGEST_HEADER and "
    "TASK_CONFIGURATION\nblocks give site coordinates, sweep count and the SIGMET volume "
    "attributes."};

// The call is shaped like read_sigmet, but it calls scan and uses its own error prefix.
VARDLE_MODULE_FUNCTION(scan_sigmet) {
  return path_entry<kScanSigmet>(args, nargs, kwnames, "Failed to scan Sigmet file: {}",
                                 [](const std::string& path) { return SigmetBackend().scan(path); });
}

// This spec's name matches the input-note table entry for Sigmet data reads.
constexpr FunctionSpec kReadSigmetBytes{
    "read_sigmet_bytes",
    params("data"),
    "The same decoder as read_sigmet on one in-memory buffer, skipping the disk read, for "
    "data\nfetched from object storage, a web server or a stream. The package dispatcher "
    "uses it\nwhen vardle.open_datatree is given bytes that carry the IRIS prefix."};

// bytes_entry converts the data, and the buffer is then moved into read_bytes.
VARDLE_MODULE_FUNCTION(read_sigmet_bytes) {
  return bytes_entry<kReadSigmetBytes>(args, nargs, kwnames, "Failed to read Sigmet bytes: {}",
                                       [](Bytes data) { return SigmetBackend().read_bytes(std::move(data)); });
}

// The rows appear in the order the module adds them.
PyMethodDef kSigmetFunctions[] = {
    method_def<kReadSigmet, fn_read_sigmet>(),
    method_def<kScanSigmet, fn_scan_sigmet>(),
    method_def<kReadSigmetBytes, fn_read_sigmet_bytes>(),
};

}  // namespace

// The span refers to the static table and stays valid for the life of the program.
std::span<PyMethodDef> sigmet_functions() { return kSigmetFunctions; }

}  // namespace vardle::py

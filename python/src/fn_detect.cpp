// The detection functions: which reader owns a path or a byte prefix.
#include "backends/registry.hpp"
#include "entry.hpp"

namespace vardle::py {

namespace {

// The detected backend's name; the registry's names are string literals.
Result<std::string_view> backend_name(Result<std::unique_ptr<backends::Backend>> backend) {
  // A failed detection passes its error straight back, and backend is never dereferenced on that
  // path.
  if (!backend.ok()) return std::move(backend).error();
  // The Backend object is destroyed when this function returns; only the view of its name outlives
  // it.
  return backend.value()->name();
}

constexpr FunctionSpec kAutoBackendName{
    "auto_backend_name",
    params("path"),
    "Name the backend (\"nexrad_level2\", \"cfradial1\", ...) that owns a file path, as\n"
    "auto_backend(path).name(). The package's _open dispatcher maps the name to a reader. "
    "No\nmatch raises RuntimeError."};

VARDLE_MODULE_FUNCTION(auto_backend_name) {
  // Python receives the backend's name as a plain string, never the backend object itself.
  return path_entry<kAutoBackendName>(args, nargs, kwnames, "No backend matched: {}", [](const std::string& path) {
    return backend_name(backends::auto_backend(path));
  });
}

// Detection runs on bytes the caller already holds instead of opening a file; the same message
// template is used when nothing matches.
constexpr FunctionSpec kAutoBackendNameForBytes{
    "auto_backend_name_for_bytes",
    params("head"),
    "The byte-prefix twin of auto_backend_name. The signature checks need at most 8 bytes\n"
    "(HDF5 8, AR2V 4, gzip 2); a shorter prefix risks no match when a signature is cut."};

VARDLE_MODULE_FUNCTION(auto_backend_name_for_bytes) {
  return bytes_entry<kAutoBackendNameForBytes>(args, nargs, kwnames, "No backend matched: {}", [](Bytes head) {
    return backend_name(backends::auto_backend_for_bytes(head));
  });
}

// The two detection entries, path form first, then the byte-prefix form.
PyMethodDef kDetectFunctions[] = {
    method_def<kAutoBackendName, fn_auto_backend_name>(),
    method_def<kAutoBackendNameForBytes, fn_auto_backend_name_for_bytes>(),
};

}  // namespace

// The array has static storage, so the span never dangles.
std::span<PyMethodDef> detect_functions() { return kDetectFunctions; }

}  // namespace vardle::py

// The two detection functions: which reader owns a path or a byte prefix.
#include "backends/registry.hpp"
#include "entry.hpp"

namespace vardle::py {

namespace {

// The detected backend's name; the registry's names are string literals.
Result<std::string_view> backend_name(Result<std::unique_ptr<backends::Backend>> backend) {
  if (!backend.ok()) return std::move(backend).error();
  return backend.value()->name();
}

}  // namespace

VARDLE_MODULE_FUNCTION(auto_backend_name) {
  static constexpr ArgSpec<1> kSpec{"auto_backend_name", {"path"}, 1};
  return path_entry(kSpec, args, nargs, kwnames, "No backend matched: {}", [](const std::string& path) {
    return backend_name(backends::auto_backend(path));
  });
}

VARDLE_MODULE_FUNCTION(auto_backend_name_for_bytes) {
  static constexpr ArgSpec<1> kSpec{"auto_backend_name_for_bytes", {"head"}, 1};
  return bytes_entry(kSpec, args, nargs, kwnames, "No backend matched: {}", [](Bytes head) {
    return backend_name(backends::auto_backend_for_bytes(head));
  });
}

}  // namespace vardle::py

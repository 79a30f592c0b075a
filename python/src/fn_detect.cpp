// The two detection functions: which reader owns a path or a byte prefix.
#include "backends/registry.hpp"
#include "class_base.hpp"
#include "host.hpp"

namespace vardle::py {

VARDLE_MODULE_FUNCTION(auto_backend_name) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<1> kSpec{"auto_backend_name", {"path"}, 1};
    ArgValues<1> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto path = arg_path(argv[0], "path");
    if (!path) return Outcome::raised();
    auto backend = backends::auto_backend(*path);
    if (!backend.ok()) return reader_error("No backend matched: {}", backend.error());
    return to_py(backend.value()->name());
  });
}

VARDLE_MODULE_FUNCTION(auto_backend_name_for_bytes) {
  return guarded([&]() -> Outcome {
    static constexpr ArgSpec<1> kSpec{"auto_backend_name_for_bytes", {"head"}, 1};
    ArgValues<1> argv;
    if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto head = arg_bytes(argv[0], "head");
    if (!head) return Outcome::raised();
    auto backend = backends::auto_backend_for_bytes(std::span<const uint8_t>(head->data(), head->size()));
    if (!backend.ok()) return reader_error("No backend matched: {}", backend.error());
    return to_py(backend.value()->name());
  });
}

}  // namespace vardle::py

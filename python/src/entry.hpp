// The module functions of one argument, a path or a buffer, share one shape:
// parse the argument, convert it, call one backend entry point, turn its
// Error into the function's RuntimeError text, convert the result.
//
//   VARDLE_MODULE_FUNCTION(scan_sigmet) {
//     static constexpr ArgSpec<1> kSpec{"scan_sigmet", {"path"}, 1};
//     return path_entry(kSpec, args, nargs, kwnames, "Failed to scan Sigmet file: {}",
//                       [](const std::string& path) { return SigmetBackend().scan(path); });
//   }
//
// The call returns a Result of VolumeData, VolumeMetadata or a name.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "class_base.hpp"
#include "host.hpp"

namespace vardle::py {

inline PyRef to_python(VolumeData&& volume) { return wrap_volume_data(std::move(volume)); }
inline PyRef to_python(VolumeMetadata&& metadata) { return wrap_volume_metadata(std::move(metadata)); }
inline PyRef to_python(std::string_view name) { return to_py(name); }

namespace detail {

template <typename Convert, typename Call>
PyObject* one_argument_entry(const ArgSpec<1>& spec, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, Convert&& convert, std::string_view failure,
                             Call&& call) {
  return guarded([&]() -> Outcome {
    ArgValues<1> argv;
    if (!parse_args(spec, args, nargs, kwnames, argv)) return Outcome::raised();
    auto input = convert(argv[0], spec.names[0]);
    if (!input) return Outcome::raised();
    auto result = call(std::move(*input));
    if (!result.ok()) return reader_error(failure, result.error());
    return to_python(std::move(result).value());
  });
}

}  // namespace detail

// `call(std::string path)`: the argument must be a str.
template <typename Call>
PyObject* path_entry(const ArgSpec<1>& spec, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::string_view failure, Call&& call) {
  return detail::one_argument_entry(spec, args, nargs, kwnames, arg_path, failure,
                                    std::forward<Call>(call));
}

// `call(Bytes data)`: a private copy of a bytes-like argument, which the
// caller may change afterwards.
template <typename Call>
PyObject* bytes_entry(const ArgSpec<1>& spec, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, std::string_view failure, Call&& call) {
  return detail::one_argument_entry(spec, args, nargs, kwnames, arg_bytes, failure,
                                    std::forward<Call>(call));
}

}  // namespace vardle::py

// The module functions of one argument, a path or a buffer, share one shape:
// parse the argument, convert it, call one backend entry point, turn its
// Error into the function's RuntimeError text (with the note on a wrong
// input, input_notes.hpp), convert the result.
//
//   VARDLE_MODULE_FUNCTION(scan_sigmet) {
//     return path_entry<kScanSigmet>(args, nargs, kwnames, "Failed to scan Sigmet file: {}",
//                                    [](const std::string& path) { return SigmetBackend().scan(path); });
//   }
//
// The call returns a Result of VolumeData, VolumeMetadata or a name.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "class_base.hpp"
#include "host.hpp"
#include "input_notes.hpp"

namespace vardle::py {

inline PyRef to_python(VolumeData&& volume) { return wrap_volume_data(std::move(volume)); }
inline PyRef to_python(VolumeMetadata&& metadata) { return wrap_volume_metadata(std::move(metadata)); }
inline PyRef to_python(std::string_view name) { return to_py(name); }

namespace detail {

template <const auto& Spec, typename Convert, typename Call>
PyObject* one_argument_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             Convert&& convert, std::string_view failure, Call&& call) {
  return guarded([&]() -> Outcome {
    Args<Spec> argv;
    if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
    auto input = convert(argv.sole(), Spec.params[0].name);
    if (!input) return Outcome::raised();
    auto result = call(std::move(*input));
    if (!result.ok())
      return raise_noting_input(Spec.name, argv.sole(), result.error(),
                                reader_error(failure, result.error()));
    return to_python(std::move(result).value());
  });
}

}  // namespace detail

// `call(std::string path)`: the argument must be a str.
template <const auto& Spec, typename Call>
PyObject* path_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::string_view failure, Call&& call) {
  return detail::one_argument_entry<Spec>(args, nargs, kwnames, arg_path, failure,
                                          std::forward<Call>(call));
}

// `call(Bytes data)`: a private copy of a bytes-like argument, which the
// caller may change afterwards.
template <const auto& Spec, typename Call>
PyObject* bytes_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      std::string_view failure, Call&& call) {
  return detail::one_argument_entry<Spec>(args, nargs, kwnames, arg_bytes, failure,
                                          std::forward<Call>(call));
}

}  // namespace vardle::py

// Argument parsing for METH_FASTCALL | METH_KEYWORDS entries.
//
// Every parameter is positional-or-keyword; the first `required` ones must be
// given, the rest are optional and stay null when omitted:
//
//   static constexpr ArgSpec<2> kSpec{"read_nexrad", {"path", "incomplete_sweep"}, 1};
//   ArgValues<2> argv;
//   if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
//   PyObject* path = argv[0];                 // borrowed, never null
//   PyObject* policy = argv[1];               // borrowed, null when omitted
//
// Surplus positional arguments, unknown keywords, an argument given twice and
// missing required ones raise TypeError naming the function and parameters.
// The values are then converted with the helpers of convert.hpp.
#pragma once

#include "compat.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace vardle::py {

template <std::size_t N>
struct ArgSpec {
  const char* function;  // name used in the error messages
  std::array<const char*, N> names;
  std::size_t required;
};

template <std::size_t N>
using ArgValues = std::array<PyObject*, N>;

// Untyped core of parse_args.
bool parse_fastcall(const char* function, std::span<const char* const> names,
                    std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out);

template <std::size_t N>
bool parse_args(const ArgSpec<N>& spec, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, ArgValues<N>& out) {
  return parse_fastcall(spec.function, std::span<const char* const>(spec.names), spec.required,
                        args, nargs, kwnames, std::span<PyObject*>(out));
}

}  // namespace vardle::py

// The one description of a Python function or method, and the argument
// parsing made from it.
//
// A FunctionSpec names the function, its parameters in order (with the text
// of each default, as the text signature shows it) and its docstring. From it
// come the argument parsing (Args), the text signature that the interpreter
// shows as __text_signature__, and the method-table row (method_def):
//
//   constexpr FunctionSpec kReadNexrad{
//       "read_nexrad", params("path", Param{"incomplete_sweep", "\"keep\""}),
//       "Read a NEXRAD Level 2 file ..."};
//
//   Args<kReadNexrad> argv;
//   if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
//   auto path = required_arg<"path">(argv, arg_path);        // nullopt: raised
//   auto policy = IncompleteSweepPolicy::Keep;                // the default
//   if (!optional_arg<"incomplete_sweep">(argv, arg_incomplete_sweep, policy)) ...
//
//   PyMethodDef row = method_def<kReadNexrad, fn_read_nexrad>();
//
// Every parameter is positional-or-keyword. The ones without a default are
// the required ones and come first. An argument is reached by its name, which
// the compiler checks against the description. Surplus positional
// arguments, unknown keywords, an argument given twice and missing required
// ones raise TypeError naming the function and parameters. The values are
// converted with the helpers of convert.hpp, whose (object, parameter name)
// form is the `convert` of required_arg and optional_arg.
#pragma once

#include "compat.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

namespace vardle::py {

// One parameter: its name and, for an optional one, the text of its default
// in the text signature ("3", "None", "\"keep\""). The default's value is
// the one the function's own code starts from.
struct Param {
  // Implicit, so that a required one is written as its name alone.
  constexpr Param(const char* param_name) : name(param_name) {}
  constexpr Param(const char* param_name, const char* default_in_signature)
      : name(param_name), default_text(default_in_signature) {}

  const char* name;
  const char* default_text = nullptr;  // null: required
};

template <typename... P>
constexpr std::array<Param, sizeof...(P)> params(P... p) {
  return {Param(p)...};
}

// A module function, or a method whose text signature starts with $self.
enum class Kind { Function, Method };

template <std::size_t N>
struct FunctionSpec {
  const char* name;  // __name__, and the name the argument errors give
  std::array<Param, N> params;
  const char* doc;  // __doc__: the docstring after its text signature
  Kind kind = Kind::Function;

  constexpr std::size_t required() const {
    std::size_t n = 0;
    while (n < N && params[n].default_text == nullptr) ++n;
    return n;
  }

  // Required parameters first, every name given once.
  constexpr bool well_formed() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (params[i].name == nullptr || params[i].name[0] == '\0') return false;
      if (i >= required() && params[i].default_text == nullptr) return false;
      for (std::size_t j = 0; j < i; ++j)
        if (same_text(params[i].name, params[j].name)) return false;
    }
    return true;
  }

  static constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
  }
};

template <std::size_t N>
FunctionSpec(const char*, std::array<Param, N>, const char*) -> FunctionSpec<N>;
template <std::size_t N>
FunctionSpec(const char*, std::array<Param, N>, const char*, Kind) -> FunctionSpec<N>;

// A parameter's name as a template argument: required_arg<"nyquist">(...).
template <std::size_t N>
struct FixedString {
  constexpr FixedString(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  char text[N];
};

// Untyped core of Args::parse.
bool parse_fastcall(const char* function, std::span<const Param> params, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out);

// The arguments of one call of the function that Spec describes: borrowed,
// null for an optional one that was omitted.
template <const auto& Spec>
class Args {
 public:
  static_assert(Spec.well_formed(), "required parameters first, each name once");

  [[nodiscard]] bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return parse_fastcall(Spec.name, std::span<const Param>(Spec.params), Spec.required(), args,
                          nargs, kwnames, std::span<PyObject*>(values_));
  }

  // The position of the parameter called Name; a name the description does
  // not have fails the build.
  template <FixedString Name>
  static consteval std::size_t index_of() {
    for (std::size_t i = 0; i < Spec.params.size(); ++i)
      if (Spec.same_text(Spec.params[i].name, Name.text)) return i;
    throw "no parameter of this name in the function's description";
  }

  template <FixedString Name>
  PyObject* get() const {
    return values_[index_of<Name>()];
  }

  // The argument of a function of one parameter.
  PyObject* sole() const
    requires(Spec.params.size() == 1)
  {
    return values_[0];
  }

 private:
  std::array<PyObject*, Spec.params.size()> values_{};
};

// The argument as given: borrowed, null for an optional one omitted.
template <FixedString Name, const auto& Spec>
PyObject* raw_arg(const Args<Spec>& argv) {
  return argv.template get<Name>();
}

// A required argument converted: `convert(object, name)` gives an
// std::optional, nullopt with the exception raised.
template <FixedString Name, const auto& Spec, typename Convert>
auto required_arg(const Args<Spec>& argv, Convert&& convert) {
  constexpr std::size_t i = Args<Spec>::template index_of<Name>();
  static_assert(i < Spec.required(), "an optional parameter: use optional_arg");
  return convert(argv.template get<Name>(), Spec.params[i].name);
}

// An optional argument converted into `out` when given; when omitted `out`
// keeps the default it holds. For a parameter whose default is None, None
// given is the same as omitted, as in a Python function. False with the
// exception raised.
template <FixedString Name, const auto& Spec, typename Convert, typename T>
[[nodiscard]] bool optional_arg(const Args<Spec>& argv, Convert&& convert, T& out) {
  constexpr std::size_t i = Args<Spec>::template index_of<Name>();
  static_assert(i >= Spec.required(), "a required parameter: use required_arg");
  constexpr bool none_is_default = Spec.same_text(Spec.params[i].default_text, "None");
  PyObject* obj = argv.template get<Name>();
  if (obj == nullptr || (none_is_default && obj == Py_None)) return true;
  auto value = convert(obj, Spec.params[i].name);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

namespace detail {

// Writes "name(p1, p2=default)\n--\n\n" and the doc to `out` (when not
// null) and returns the length. The interpreter takes the part up to "--" as
// __text_signature__ and the rest as __doc__.
template <std::size_t N>
constexpr std::size_t write_signed_doc(const FunctionSpec<N>& spec, char* out) {
  std::size_t n = 0;
  auto put = [&](const char* text) {
    for (; *text != '\0'; ++text, ++n)
      if (out != nullptr) out[n] = *text;
  };
  put(spec.name);
  put("(");
  const char* separator = "";
  if (spec.kind == Kind::Method) {
    put("$self");
    separator = ", ";
  }
  for (const Param& p : spec.params) {
    put(separator);
    put(p.name);
    if (p.default_text != nullptr) {
      put("=");
      put(p.default_text);
    }
    separator = ", ";
  }
  put(")\n--\n\n");
  put(spec.doc);
  return n;
}

template <const auto& Spec>
inline constexpr auto kSignedDoc = [] {
  std::array<char, write_signed_doc(Spec, nullptr) + 1> text{};
  write_signed_doc(Spec, text.data());
  return text;
}();

using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoArgsFunction = PyObject* (*)(PyObject*, PyObject*);

}  // namespace detail

// The method-table row of Fn, which Spec describes: METH_NOARGS for a
// function without parameters, METH_FASTCALL | METH_KEYWORDS (parsed with
// Args<Spec>) for the others.
template <const auto& Spec, auto Fn>
PyMethodDef method_def() {
  static_assert(Spec.well_formed(), "required parameters first, each name once");
  constexpr bool no_args = Spec.params.size() == 0;
  using Expected = std::conditional_t<no_args, detail::NoArgsFunction, detail::FastcallFunction>;
  static_assert(std::is_same_v<decltype(Fn), Expected>, "the entry point's type fits its flags");
  return PyMethodDef{Spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Fn)),
                     no_args ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS,
                     detail::kSignedDoc<Spec>.data()};
}

}  // namespace vardle::py

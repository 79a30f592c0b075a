// The one description of a Python function or method, and the argument
// parsing made from it.
//
// A FunctionSpec names the function, its parameters in order (with the C++
// value of each default) and its docstring. From it come the argument
// parsing (Args), the text signature that the interpreter shows as
// __text_signature__, and the method-table row (method_def):
//
//   constexpr FunctionSpec kReadNexrad{
//       "read_nexrad",
//       params("path", Param{"incomplete_sweep", IncompleteSweepPolicy::Keep, kIncompleteSweepPolicyNames}),
//       "Read a NEXRAD Level 2 file ..."};
//
//   Args<kReadNexrad> argv;
//   if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
//   auto path = required_arg<"path">(argv, arg_path);        // nullopt: raised
//   IncompleteSweepPolicy policy{};                           // the default when omitted
//   if (!optional_arg<"incomplete_sweep">(argv, arg_incomplete_sweep, policy)) ...
//
//   PyMethodDef row = method_def<kReadNexrad, fn_read_nexrad>();
//
// A default is an integer, a bool, None (std::nullopt) or an enumerator with
// its table of names; the text signature shows it as Python writes it (3,
// True, None, "keep"), rendered at compile time from the same value that
// optional_arg gives an omitted argument, so the two cannot differ.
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
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vardle::py {

// What an optional parameter's default is; Required for a parameter
// without one.
enum class DefaultKind : uint8_t { Required, Integer, Bool, None, Enumerator };

// Identifies an enumeration type in a Param, so that optional_arg can check
// that the default's type is the one it fills.
template <typename E>
inline constexpr char kEnumTag = 0;

// One parameter: its name and, for an optional one, its default's value.
struct Param {
  // Implicit, so that a required one is written as its name alone.
  constexpr Param(const char* param_name) : name(param_name) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  constexpr Param(const char* param_name, I value) : name(param_name), kind(DefaultKind::Integer) {
    if (!std::in_range<std::int64_t>(value)) throw "an integer default past the signed 64-bit range";
    integer = static_cast<std::int64_t>(value);
  }
  constexpr Param(const char* param_name, bool value)
      : name(param_name), kind(DefaultKind::Bool), integer(value ? 1 : 0) {}
  constexpr Param(const char* param_name, std::nullopt_t) : name(param_name), kind(DefaultKind::None) {}
  // An enumerator and the table of its type's names (the names the argument
  // takes); the default is shown as its name in double quotes.
  template <typename E, std::size_t N>
    requires std::is_enum_v<E>
  constexpr Param(const char* param_name, E value, const std::array<std::pair<E, std::string_view>, N>& names)
      : name(param_name),
        kind(DefaultKind::Enumerator),
        integer(static_cast<std::int64_t>(value)),
        enum_type(&kEnumTag<E>) {
    for (const auto& [v, text] : names)
      if (v == value) enumerator_name = text;
    if (enumerator_name.empty()) throw "the default has no name in its table";
    for (char c : enumerator_name)
      if (c == '"' || c == '\\' || c < ' ') throw "a name the text signature cannot quote as it is";
  }
  // A default written as text: not a value that optional_arg could give.
  Param(const char*, const char*) = delete;

  constexpr bool required() const noexcept { return kind == DefaultKind::Required; }

  const char* name;
  DefaultKind kind = DefaultKind::Required;
  std::int64_t integer = 0;            // Integer; Bool as 0 or 1; Enumerator as its value
  std::string_view enumerator_name;    // Enumerator
  const void* enum_type = nullptr;     // Enumerator: &kEnumTag<E>
};

template <typename... P>
constexpr std::array<Param, sizeof...(P)> params(P... p) {
  return {Param(p)...};
}

// Texts made at compile time: a writer that measures (given no buffer) or
// fills one, and kText<Write>, the NUL-terminated text that `Write` writes.
class TextWriter {
 public:
  constexpr explicit TextWriter(char* out) noexcept : out_(out) {}

  constexpr void put(std::string_view text) noexcept {
    for (char c : text) {
      if (out_ != nullptr) out_[size_] = c;
      ++size_;
    }
  }
  constexpr void put_integer(std::int64_t v) noexcept {
    if (v < 0) put("-");
    // In unsigned arithmetic, so that the most negative value has a magnitude.
    std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    char digits[20] = {};
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  constexpr std::size_t size() const noexcept { return size_; }

 private:
  char* out_;
  std::size_t size_ = 0;
};

template <auto Write>
consteval std::size_t text_size() {
  TextWriter w(nullptr);
  Write(w);
  return w.size();
}

template <auto Write>
inline constexpr auto kText = [] {
  std::array<char, text_size<Write>() + 1> text{};
  TextWriter w(text.data());
  Write(w);
  return text;
}();

// A default as Python writes it: 3, True, None, "keep".
constexpr void write_default(TextWriter& w, const Param& p) {
  switch (p.kind) {
    case DefaultKind::Integer: w.put_integer(p.integer); break;
    case DefaultKind::Bool: w.put(p.integer != 0 ? "True" : "False"); break;
    case DefaultKind::None: w.put("None"); break;
    case DefaultKind::Enumerator:
      w.put("\"");
      w.put(p.enumerator_name);
      w.put("\"");
      break;
    case DefaultKind::Required: break;
  }
}

// The defaults of the optional parameters in order, as a docstring lists
// them: "3, 100, 100, True".
template <std::size_t N>
constexpr void write_defaults(TextWriter& w, const std::array<Param, N>& params) {
  std::string_view separator;
  for (const Param& p : params) {
    if (p.required()) continue;
    w.put(separator);
    write_default(w, p);
    separator = ", ";
  }
}

// How many of the parameters are optional.
template <std::size_t N>
constexpr std::size_t optional_count(const std::array<Param, N>& params) {
  std::size_t n = 0;
  for (const Param& p : params) n += p.required() ? 0 : 1;
  return n;
}

// A count from zero to twelve in words, as prose gives it.
constexpr std::string_view count_in_words(std::size_t n) {
  constexpr std::string_view kWords[] = {"zero", "one", "two",   "three", "four",   "five", "six",
                                         "seven", "eight", "nine", "ten",  "eleven", "twelve"};
  if (n >= std::size(kWords)) throw "a count past twelve has no word here";
  return kWords[n];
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
    while (n < N && params[n].required()) ++n;
    return n;
  }

  // Required parameters first, every name given once.
  constexpr bool well_formed() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (params[i].name == nullptr || params[i].name[0] == '\0') return false;
      if (i >= required() && params[i].required()) return false;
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

  // The argument of the first parameter, a required one.
  PyObject* first() const
    requires(Spec.required() >= 1)
  {
    return values_[0];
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

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// An optional argument converted into `out` when given; when omitted `out`
// is set to the parameter's default, whose type must fit `out` (checked at
// compile time). For a parameter whose default is None, None given is the
// same as omitted, as in a Python function, and `out` is an std::optional.
// False with the exception raised.
template <FixedString Name, const auto& Spec, typename Convert, typename T>
[[nodiscard]] bool optional_arg(const Args<Spec>& argv, Convert&& convert, T& out) {
  constexpr std::size_t i = Args<Spec>::template index_of<Name>();
  static_assert(i >= Spec.required(), "a required parameter: use required_arg");
  constexpr Param param = Spec.params[i];
  PyObject* obj = argv.template get<Name>();
  if (obj == nullptr || (param.kind == DefaultKind::None && obj == Py_None)) {
    if constexpr (param.kind == DefaultKind::Integer) {
      static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer default fills an integer");
      static_assert(std::in_range<T>(param.integer), "the default fits the argument's type");
      out = static_cast<T>(param.integer);
    } else if constexpr (param.kind == DefaultKind::Bool) {
      static_assert(std::is_same_v<T, bool>, "a bool default fills a bool");
      out = param.integer != 0;
    } else if constexpr (param.kind == DefaultKind::None) {
      static_assert(kIsOptional<T>, "a None default fills an std::optional");
      out = std::nullopt;
    } else {
      static_assert(std::is_enum_v<T> && param.enum_type == &kEnumTag<T>,
                    "an enumerator default fills its own enumeration");
      out = static_cast<T>(param.integer);
    }
    return true;
  }
  auto value = convert(obj, param.name);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

namespace detail {

// Writes "name(p1, p2=default)\n--\n\n" and the doc. The interpreter takes
// the part up to "--" as __text_signature__ and the rest as __doc__.
template <std::size_t N>
constexpr void write_signed_doc(const FunctionSpec<N>& spec, TextWriter& w) {
  w.put(spec.name);
  w.put("(");
  std::string_view separator;
  if (spec.kind == Kind::Method) {
    w.put("$self");
    separator = ", ";
  }
  for (const Param& p : spec.params) {
    w.put(separator);
    w.put(p.name);
    if (!p.required()) {
      w.put("=");
      write_default(w, p);
    }
    separator = ", ";
  }
  w.put(")\n--\n\n");
  w.put(spec.doc);
}

template <const auto& Spec>
constexpr void write_signed_doc_of(TextWriter& w) {
  write_signed_doc(Spec, w);
}

template <const auto& Spec>
inline constexpr auto kSignedDoc = kText<&write_signed_doc_of<Spec>>;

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

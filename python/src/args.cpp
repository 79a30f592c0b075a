/*
 * Parses one fast call against an ordered list of parameters. Positional arguments fill the first
 * slots in order, and keyword arguments are matched by name into the remaining slots. The first
 * `required` slots must end up filled. Any breach sets a Python TypeError and returns false. The
 * slots receive borrowed references, with null meaning omitted, which the caller then converts.
 */
#include "args.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace vardle::py {

namespace {

// Names are joined as prose. {"a"} gives 'a', {"a","b"} gives 'a' and 'b', and three names give
// 'a', 'b' and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  // 'a', 'b' and 'c'
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

bool parse_fastcall(const char* function, std::span<const Param> params, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) {
  const std::size_t max = params.size();
  // Every slot starts as null, which is what the duplicate check and the missing check below rely
  // on.
  for (auto& slot : out) slot = nullptr;
  const std::size_t npos = static_cast<std::size_t>(nargs);
  if (npos > max) {
    // For example, with one parameter, both required, and two given, the message reads "f() takes
    // 1 positional argument but 2 were given".
    std::string msg =
        required == max
            ? fmt::format("{}() takes {} positional argument{} but {} were given", function, max,
                          max == 1 ? "" : "s", npos)
            : fmt::format("{}() takes from {} to {} positional arguments but {} were given",
                          function, required, max, npos);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  for (std::size_t i = 0; i < npos; ++i) out[i] = args[i];

  // Under the fast-call convention, keyword values follow the positional values in args, so the
  // value of keyword k is args[nargs + k].
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t found = max;
    for (std::size_t i = 0; i < max; ++i) {
      // A key that is not a string never matches, so it is reported as an unexpected keyword.
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
        found = i;
        break;
      }
    }
    if (found == max) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function,
                   key);
      return false;
    }
    // This rejects a keyword whose slot was already filled, either by a positional argument or by
    // an earlier keyword.
    if (out[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   params[found].name);
      return false;
    }
    out[found] = args[nargs + k];
  }

  std::vector<const char*> missing;
  // Only the leading required slots are checked, because a parameter list puts its required
  // parameters first.
  for (std::size_t i = 0; i < required; ++i)
    if (out[i] == nullptr) missing.push_back(params[i].name);
  if (!missing.empty()) {
    std::string msg = fmt::format("{}() missing {} required argument{}: {}", function,
                                  missing.size(), missing.size() == 1 ? "" : "s",
                                  quoted_list(missing));
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

}  // namespace vardle::py

// Errors on their way to Python, and the guard every entry runs inside.
//
// A function body returns an Outcome: a new object, a PendingError (an
// exception class and its message, raised only when the entry returns), or
// Outcome::raised() when a Python error is already set:
//
//   PyObject* fn_read_nexrad(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
//     return guarded([&]() -> Outcome {
//       ...
//       auto volume = read_nexrad_file(path, policy);
//       if (!volume.ok()) return reader_error("Failed to read NEXRAD file: {}", volume.error());
//       return wrap_volume_data(std::move(volume).value());
//     });
//   }
//
// Converting a core Error:
//   reader_error(template, error)   RuntimeError, template filled with error.message()
//   map_chunk_error(error)          the chunk-list rule (ValueError for InvalidFormat)
//   error_to_pyerr(error)           the moment-function rule (MomentEncodingError,
//                                   ValueError for Unsupported, else RuntimeError)
//   PendingError{ExcClass::TypeError, "text"} for an argument problem of our own.
// Each of the three raises MemoryError, with the text it would have used,
// for an Error marked as an allocation failure (Error::is_out_of_memory).
//
// guarded() raises MemoryError for a std::bad_alloc that the body lets
// escape, from whichever thread of the worker pool it came. Every other C++
// exception is raised as the module's internal-error exception (derived from
// BaseException, so an ordinary `except Exception` does not swallow a broken
// invariant). The internal error is also what a body reaches with
// `throw InternalError("text")`. Raising it allocates nothing on the C++
// side and finds its class made at import, so the guard itself cannot fail:
// when the interpreter has no memory even for the message, MemoryError is
// what stays raised.
#pragma once

#include "compat.hpp"
#include "pyref.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error.hpp"
#include "platform/thread_start.hpp"

namespace vardle::py {

enum class ExcClass : uint8_t {
  TypeError,
  ValueError,
  OverflowError,
  RuntimeError,
  MomentEncodingError,
  MemoryError,
};

// An exception not yet raised: its class and its message text.
struct PendingError {
  ExcClass cls;
  std::string message;
};

// Thrown for a state the code treats as impossible; the guard raises it as
// the internal-error exception with this text.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Outcome {
 public:
  // A result object; a null PyRef means "a Python error is set".
  Outcome(PyRef obj) noexcept : v_(std::move(obj)) {}  // NOLINT
  Outcome(PendingError e) : v_(std::move(e)) {}       // NOLINT
  static Outcome raised() noexcept { return Outcome(PyRef()); }

  // Hands the object to the interpreter, or raises the pending error and
  // returns null. Null without any error set becomes a SystemError.
  PyObject* finish() &&;

 private:
  std::variant<PyRef, PendingError> v_;
};

// Sets the Python exception of a pending error.
void raise_pending(const PendingError& e);

// Raises the internal-error exception with `text`, or MemoryError when the
// interpreter cannot make the message (or the class).
void raise_internal(std::string_view text) noexcept;

// The module's internal-error exception class (borrowed). The execution step
// creates it, where a failure fails the import; later calls find it made.
// Null with the interpreter's error set when it cannot be created.
PyObject* internal_error_type() noexcept;

// The MomentEncodingError class (borrowed), created once per process. A
// failure to create it throws: std::bad_alloc when the interpreter ran out of
// memory, InternalError "Failed to initialize new exception type." otherwise.
PyObject* moment_encoding_error_type();

// Conversions of a core Error (each consumes the error).
PendingError reader_error(std::string_view tmpl, const Error& error);
PendingError map_chunk_error(Error error);
PendingError error_to_pyerr(Error error);

// Runs a body inside the entry guard; see the top of this file.
template <typename F>
PyObject* guarded(F&& body) noexcept {
  // So that a std::bad_alloc thrown later on this thread needs no memory for
  // the runtime's exception state (see prepare_exception_state): a thread
  // whose state cannot be made now gets MemoryError before any C++ runs,
  // where the C library would end the process at the first throw.
  if (!prepare_exception_state()) return PyErr_NoMemory();
  try {
    return Outcome(std::forward<F>(body)()).finish();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal("unknown internal failure");
  }
  return nullptr;
}

}  // namespace vardle::py

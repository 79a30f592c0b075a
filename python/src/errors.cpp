#include "errors.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace vardle::py {

namespace {

constexpr const char kMomentEncodingErrorDoc[] =
    "The requested output encoding cannot represent the source data exactly.\n"
    "\n"
    "Raised by `decode_record_moment` / `decode_sweep_moment` when a moment's\n"
    "on-wire `word_size`, `scale` or `offset` cannot be remapped losslessly to\n"
    "the requested `dtype` and grid, or when the requested `out_shape` is too\n"
    "small to hold the data. vardle refuses rather than silently returning\n"
    "data on the wrong grid. Subclasses ValueError.";

constexpr const char kInternalErrorDoc[] =
    "An internal invariant of _vardle failed. This is a bug in _vardle, not a\n"
    "problem of the input; it derives from BaseException so that it is not\n"
    "mistaken for an ordinary failure.";

PyObject* builtin_class(ExcClass cls) {
  switch (cls) {
    case ExcClass::TypeError: return PyExc_TypeError;
    case ExcClass::ValueError: return PyExc_ValueError;
    case ExcClass::OverflowError: return PyExc_OverflowError;
    case ExcClass::RuntimeError: return PyExc_RuntimeError;
    case ExcClass::MomentEncodingError: return moment_encoding_error_type();
    case ExcClass::MemoryError: return PyExc_MemoryError;
  }
  return PyExc_RuntimeError;
}

// Messages quote bytes from files; undecodable sequences must not turn the
// intended exception into a UnicodeDecodeError.
PyObject* message_object(std::string_view text) noexcept {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

PyObject* Outcome::finish() && {
  if (auto* obj = std::get_if<PyRef>(&v_)) {
    if (*obj) return obj->release();
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "_vardle: a call failed without setting an error");
    return nullptr;
  }
  raise_pending(std::get<PendingError>(v_));
  return nullptr;
}

void raise_pending(const PendingError& e) {
  PyObject* cls = builtin_class(e.cls);
  if (cls == nullptr) return;  // creating the class failed; its error is set
  PyRef msg = PyRef::steal(message_object(e.message));
  if (!msg) return;
  PyErr_SetObject(cls, msg.get());
}

PyObject* internal_error_type() noexcept {
  // Created under the interpreter lock, which serialises first uses; a
  // failed creation is tried again by the next use.
  constinit static PyObject* type = nullptr;
  if (type == nullptr)
    type = PyErr_NewExceptionWithDoc("_vardle.InternalError", kInternalErrorDoc,
                                     PyExc_BaseException, nullptr);
  return type;
}

void raise_internal(std::string_view text) noexcept {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // the creation's own error (MemoryError) stays raised
  PyRef msg = PyRef::steal(message_object(text));
  if (!msg) return;
  PyErr_SetObject(type, msg.get());
}

PyObject* moment_encoding_error_type() {
  // Constant-initialised (constinit), so no guard of the runtime's sits
  // before the one-time step.
  constinit static std::atomic<PyObject*> cached{nullptr};
  constinit static std::once_flag once;
  if (PyObject* t = cached.load(std::memory_order_acquire)) return t;
  // The one-time step may be running on another thread that needs the
  // interpreter lock to finish, so wait for it (or run it) with the lock
  // released; the creator takes the lock back for the interpreter calls.
  PyThreadState* state = PyEval_SaveThread();
  try {
    std::call_once(once, [&] {
      PyEval_RestoreThread(state);
      PyObject* cls = PyErr_NewExceptionWithDoc("_vardle.MomentEncodingError",
                                                kMomentEncodingErrorDoc, PyExc_ValueError,
                                                nullptr);
      if (cls == nullptr) {
        // Out of memory is MemoryError, as everywhere; any other refusal of
        // the interpreter is an internal failure. Either way the one-time
        // step stays undone, so a later use tries again.
        const bool out_of_memory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
        PyErr_Clear();
        state = PyEval_SaveThread();
        if (out_of_memory) throw std::bad_alloc();
        throw InternalError("Failed to initialize new exception type.");
      }
      cached.store(cls, std::memory_order_release);
      state = PyEval_SaveThread();
    });
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
  PyEval_RestoreThread(state);
  return cached.load(std::memory_order_acquire);
}

namespace {
// An allocation failure is MemoryError whatever rule would apply otherwise;
// the text stays the one the rule builds.
PendingError unless_out_of_memory(const Error& error, PendingError pending) {
  if (error.is_out_of_memory()) pending.cls = ExcClass::MemoryError;
  return pending;
}
}  // namespace

PendingError reader_error(std::string_view tmpl, const Error& error) {
  return unless_out_of_memory(
      error, {ExcClass::RuntimeError, fmt::format(fmt::runtime(tmpl), error.message())});
}

PendingError map_chunk_error(Error error) {
  if (error.kind() == ErrorKind::InvalidFormat)
    return unless_out_of_memory(
        error, {ExcClass::ValueError, "Invalid NEXRAD chunk list: " + error.detail()});
  return unless_out_of_memory(
      error, {ExcClass::RuntimeError, "Failed to read NEXRAD chunks: " + error.message()});
}

PendingError error_to_pyerr(Error error) {
  switch (error.kind()) {
    case ErrorKind::MomentEncoding:
      return unless_out_of_memory(error, {ExcClass::MomentEncodingError, error.detail()});
    case ErrorKind::Unsupported:
      return unless_out_of_memory(error, {ExcClass::ValueError, error.detail()});
    default: return unless_out_of_memory(error, {ExcClass::RuntimeError, error.message()});
  }
}

}  // namespace vardle::py

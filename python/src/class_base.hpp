// What the result classes share: the instance layout (object header,
// native payload, borrow flag), lazy creation of the type objects, instance
// creation and deallocation, and getter/method adapters that run inside the
// entry guard with the right borrow taken.
//
// A class is declared with a ResultClass<Payload> holding its type spec:
//
//   ResultClass<VolumeMetadata> kVolumeMetadata{"VolumeMetadata", doc, slots};
//   PyRef obj = kVolumeMetadata.make(std::move(record));   // new instance
//   const VolumeMetadata& m = kVolumeMetadata.payload(self);
//
// Getters are `PyRef fn(const Payload&)`, wrapped by `getter<Payload, fn>`,
// which takes a shared borrow for the call. Take-once methods run inside
// guarded() and take the exclusive borrow (ExclusiveBorrow) themselves.
//
// A getter's docstring says what the value is in the same words for every
// format. Where a format decides it (its names, its counting, its time
// reference), the convention is told once, in the README's "What each
// format gives", and the docstring ends with `Per format: see "What each
// format gives" in the README.` Only the getters of one format's own
// attributes (nexrad_attrs, sigmet_attrs and their classes) name a format.
#pragma once

#include "borrow.hpp"
#include "compat.hpp"
#include "errors.hpp"
#include "pyref.hpp"

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vardle::py {

template <typename Payload>
struct Instance {
  PyObject ob_base;
  Payload payload;
  BorrowFlag borrow;
};

template <typename Payload>
Instance<Payload>* as_instance(PyObject* self) noexcept {
  return reinterpret_cast<Instance<Payload>*>(self);
}

template <typename Payload>
void dealloc_instance(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* inst = as_instance<Payload>(self);
  std::destroy_at(&inst->payload);
  std::destroy_at(&inst->borrow);
  tp->tp_free(self);
  Py_DECREF(tp);  // instances of heap types hold a reference to their type
}

// One class: its type spec and the type object made from it on first use.
// Type objects live for the whole process.
class ClassType {
 public:
  ClassType(const char* name, PyType_Spec spec) : name_(name), spec_(spec) {}

  const char* name() const noexcept { return name_; }

  // For the module's execution step: the type, or null with RuntimeError
  // "An error occurred while initializing class <name>" raised, whose cause
  // is the interpreter's own error (MemoryError when the interpreter cannot
  // make even that exception).
  PyTypeObject* get_for_import() noexcept {
    if (type_ != nullptr) return type_;
    if (!create()) {
      PyObject* cause = compat::take_raised_exception();
      // The text is formatted by the interpreter: when it has no memory for
      // it, its MemoryError is raised instead of anything being thrown here.
      PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", name_);
      PyObject* exc = compat::take_raised_exception();
      if (exc != nullptr && cause != nullptr && cause != exc) {
        PyException_SetCause(exc, cause);  // steals cause
      } else {
        Py_XDECREF(cause);
      }
      if (exc != nullptr) compat::restore_raised_exception(exc);
      return nullptr;
    }
    return type_;
  }

  // For every later use: the type. A type that still cannot be created for
  // want of memory is MemoryError; for any other reason an internal failure
  // (the interpreter's error is reported as unraisable).
  PyTypeObject* get() {
    if (type_ != nullptr) return type_;
    if (!create()) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        throw std::bad_alloc();
      }
      PyErr_WriteUnraisable(nullptr);
      throw InternalError(fmt::format("failed to create type object for `{}`", name_));
    }
    return type_;
  }

 private:
  bool create() noexcept {
    PyObject* t = PyType_FromSpec(&spec_);
    if (t == nullptr) return false;
    type_ = reinterpret_cast<PyTypeObject*>(t);  // kept for the process's life
    return true;
  }

  const char* name_;
  PyType_Spec spec_;
  PyTypeObject* type_ = nullptr;
};

// Allocates an instance of `type` and moves the payload in with the borrow
// flag free; on allocation failure the payload is released and the
// interpreter's error stays set.
template <typename Payload>
PyRef make_instance(PyTypeObject* type, Payload&& payload) {
  // Nothing may throw once the object is allocated: it would be left with no
  // payload for its dealloc to destroy.
  static_assert(std::is_nothrow_move_constructible_v<Payload>);
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return PyRef();
  auto* inst = as_instance<Payload>(obj);
  new (&inst->payload) Payload(std::move(payload));
  new (&inst->borrow) BorrowFlag(0);
  return PyRef::steal(obj);
}

template <typename Payload>
PyType_Spec result_spec(const char* qualified_name, PyType_Slot* slots) {
  return PyType_Spec{qualified_name, static_cast<int>(sizeof(Instance<Payload>)), 0,
                     static_cast<unsigned int>(compat::kResultTypeFlags), slots};
}

// Getter adapter: shared borrow around `Fn(payload)`.
template <typename Payload, PyRef (*Fn)(const Payload&)>
PyObject* getter(PyObject* self, void*) {
  return guarded([&]() -> Outcome {
    auto* inst = as_instance<Payload>(self);
    SharedBorrow b(inst->borrow);
    if (!b) return Outcome::raised();
    return Fn(inst->payload);
  });
}

// __repr__ adapter: shared borrow around `Fn(payload)` returning the text.
template <typename Payload, std::string (*Fn)(const Payload&)>
PyObject* repr_slot(PyObject* self) {
  return guarded([&]() -> Outcome {
    auto* inst = as_instance<Payload>(self);
    SharedBorrow b(inst->borrow);
    if (!b) return Outcome::raised();
    const std::string text = Fn(inst->payload);
    return PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  });
}

// Python values of native fields.
inline PyRef to_py(std::string_view s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
inline PyRef to_py_bool(bool b) { return PyRef::borrow(b ? Py_True : Py_False); }
inline PyRef to_py_float(double v) { return PyRef::steal(PyFloat_FromDouble(v)); }
inline PyRef to_py_uint(unsigned long long v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }
inline PyRef py_none() { return PyRef::borrow(Py_None); }

}  // namespace vardle::py

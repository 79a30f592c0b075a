// Owned and borrowed references to Python objects.
//
//   PyRef r = PyRef::steal(PyLong_FromLong(5));   // takes a new reference
//   if (!r) return Outcome::raised();             // the call failed, error set
//   PyRef b = PyRef::borrow(some_borrowed_ptr);   // adds a reference
//   PyObject* handed_out = r.release();           // gives the reference away
//
// A PyRef releases its reference when it goes out of scope; it is move-only.
// Raw `PyObject*` values passed around without a PyRef are borrowed.
#pragma once

#include "compat.hpp"

#include <utility>

namespace vardle::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes ownership of a new reference (null stays null).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept {
    PyObject* old = std::exchange(obj_, nullptr);
    Py_XDECREF(old);
  }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace vardle::py

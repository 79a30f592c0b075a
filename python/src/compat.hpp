// Every interpreter call whose form depends on the CPython version lives
// here, keyed on PY_VERSION_HEX, so the rest of the module is written once
// against these helpers. The oldest interpreter supported is 3.11.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#error "_vardle needs CPython 3.11 or later"
#endif

namespace vardle::py::compat {

// Takes the raised exception out of the thread state as one object (a new
// reference), or null when none is set. 3.12 keeps the exception as a single
// object; 3.11 still stores the (type, value, traceback) triple.
inline PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// Raises `exc` again; steals the reference.
inline void restore_raised_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyObject* tb = PyException_GetTraceback(exc);
  PyErr_Restore(type, exc, tb);
#endif
}

// Exception notes (BaseException.add_note) exist from 3.11 on; there is no
// public C function for them in any version, so the method is called with
// the note (a str). Returns false with the new error set if the call itself
// failed.
inline bool add_note(PyObject* exc, PyObject* note) noexcept {
  PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
  if (r == nullptr) return false;
  Py_DECREF(r);
  return true;
}

// The type's __name__ as a new str.
inline PyObject* type_name(PyTypeObject* tp) noexcept { return PyType_GetName(tp); }

// Type flags: no instantiation from Python and no attribute assignment on
// the type object itself.
inline constexpr unsigned long kResultTypeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

// Module-level function objects: bound to the module so that __self__ is the
// module and __module__ its name.
inline PyObject* new_module_function(PyMethodDef* def, PyObject* module,
                                     PyObject* module_name) noexcept {
  return PyCMethod_New(def, module, module_name, nullptr);
}

}  // namespace vardle::py::compat

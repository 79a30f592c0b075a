// Module definition and execution step: the result classes, the module
// functions and MomentEncodingError are added in this order, each name
// appended to __all__; the private functions (_restore) are set as
// attributes only, after the public ones.
#include "classes.hpp"
#include "compat.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "pyref.hpp"

namespace vardle::py {

namespace {

// The groups of module functions in the order they are added after the
// classes, and so listed in __all__; each group's file orders its own.
std::span<PyMethodDef> (*const kFunctionGroups[])() = {
    cfradial1_functions, nexrad_functions, sigmet_functions,
    detect_functions,    moment_functions, dealias_functions,
};

// Appends `name` to the module's __all__ (created on first use) and sets the
// attribute. Steals `obj`.
bool add_member(PyObject* module, const char* name, PyRef obj) {
  if (!obj) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  PyRef name_obj = PyRef::steal(PyUnicode_FromString(name));
  if (!name_obj) return false;
  if (PyList_Append(all.get(), name_obj.get()) < 0) {
    // The list was checked above, so only memory can run out here: that is
    // the import's MemoryError. Anything else is a broken state.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    throw InternalError("could not append __name__ to __all__");
  }
  return PyObject_SetAttr(module, name_obj.get(), obj.get()) == 0;
}

bool add_class(PyObject* module, PyTypeObject* (*get)()) {
  PyTypeObject* type = get();
  if (type == nullptr) return false;
  PyRef name = PyRef::steal(compat::type_name(type));
  if (!name) return false;
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) return false;
  return add_member(module, text, PyRef::borrow(reinterpret_cast<PyObject*>(type)));
}

int exec_module(PyObject* module) {
  PyObject* result = guarded([&]() -> Outcome {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "_vardle: execution step called on a non-module");
      return Outcome::raised();
    }
    // Made here, where a failure fails the import, so that raising an
    // internal error later never has to create anything.
    if (internal_error_type() == nullptr) return Outcome::raised();
    PyTypeObject* (*const classes[])() = {
        volume_data_type_for_import,         volume_metadata_type_for_import,
        sweep_data_type_for_import,          moment_data_type_for_import,
        nexrad_volume_attrs_type_for_import, nexrad_sweep_attrs_type_for_import,
        sigmet_volume_attrs_type_for_import, sigmet_sweep_attrs_type_for_import,
    };
    for (auto get : classes)
      if (!add_class(module, get)) return Outcome::raised();

    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return Outcome::raised();
    for (auto group : kFunctionGroups) {
      for (PyMethodDef& def : group()) {
        PyRef fn = PyRef::steal(compat::new_module_function(&def, module, module_name.get()));
        if (!fn) return Outcome::raised();
        if (!add_member(module, def.ml_name, std::move(fn))) return Outcome::raised();
      }
    }

    for (PyMethodDef& def : private_functions()) {
      PyRef fn = PyRef::steal(compat::new_module_function(&def, module, module_name.get()));
      if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return Outcome::raised();
    }

    PyObject* exc = moment_encoding_error_type();
    if (exc == nullptr) return Outcome::raised();
    PyRef public_module = PyRef::steal(PyUnicode_FromString("vardle"));
    if (!public_module || PyObject_SetAttrString(exc, "__module__", public_module.get()) < 0)
      return Outcome::raised();
    if (!add_member(module, "MomentEncodingError", PyRef::borrow(exc))) return Outcome::raised();
    return PyRef::borrow(Py_None);
  });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vardle",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vardle::py

PyMODINIT_FUNC PyInit__vardle(void) { return PyModuleDef_Init(&vardle::py::kModule); }

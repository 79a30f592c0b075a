// Module entry point. The classes and functions are registered by the
// execution step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {
int vardle_exec(PyObject*) { return 0; }
PyModuleDef_Slot vardle_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(vardle_exec)}, {0, nullptr}};
PyModuleDef vardle_module = {PyModuleDef_HEAD_INIT, "_vardle", "", 0, nullptr, vardle_slots,
                             nullptr, nullptr, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit__vardle(void) { return PyModuleDef_Init(&vardle_module); }

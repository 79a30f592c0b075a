// The module functions, one file per group:
//   fn_cfradial1.cpp  CfRadial1 reads and scans
//   fn_nexrad.cpp     Level II reads and scans of a path, a buffer or chunks
//   fn_sigmet.cpp     SIGMET/IRIS RAW reads and scans
//   fn_detect.cpp     which backend owns a path or a byte prefix
//   fn_moment.cpp     the low-level Level II moment decoders and encoding reports
//   fn_dealias.cpp    dealias_region_based
//
// Each function is a METH_FASTCALL | METH_KEYWORDS entry point with one
// FunctionSpec beside it (args.hpp): its name, parameters, defaults and
// docstring, from which its argument parsing, text signature and row in its
// file's table are made. A function of one path or one buffer is a call of
// path_entry or bytes_entry (entry.hpp):
//
//   constexpr FunctionSpec kScanSigmet{"scan_sigmet", params("path"), "Read only ..."};
//
//   VARDLE_MODULE_FUNCTION(scan_sigmet) {
//     return path_entry<kScanSigmet>(args, nargs, kwnames, "Failed to scan Sigmet file: {}",
//                                    [](const std::string& path) { return SigmetBackend().scan(path); });
//   }
//
//   PyMethodDef kSigmetFunctions[] = {method_def<kScanSigmet, fn_scan_sigmet>(), ...};
//
// the others convert their arguments, call the core and convert its result
// inside guarded() (see args.hpp, convert.hpp, errors.hpp, classes.hpp).
#pragma once

#include <span>

#include "compat.hpp"

namespace vardle::py {

#define VARDLE_MODULE_FUNCTION(name)                                                            \
  PyObject* fn_##name([[maybe_unused]] PyObject* module, PyObject* const* args, Py_ssize_t nargs, \
                      PyObject* kwnames)

// Each group's method-table rows, in the order the module adds them. The
// order of the groups is the table of module.cpp.
std::span<PyMethodDef> cfradial1_functions();
std::span<PyMethodDef> nexrad_functions();
std::span<PyMethodDef> sigmet_functions();
std::span<PyMethodDef> detect_functions();
std::span<PyMethodDef> moment_functions();
std::span<PyMethodDef> dealias_functions();

// Functions the module has as attributes but does not list in __all__:
// _restore, which pickle calls (pickle_state.cpp).
std::span<PyMethodDef> private_functions();

}  // namespace vardle::py

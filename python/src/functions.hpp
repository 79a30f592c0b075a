// Entry points of the eighteen module functions, one file per group:
//   fn_cfradial1.cpp  read_cfradial1, scan_cfradial1
//   fn_nexrad.cpp     read_nexrad, scan_nexrad, scan_nexrad_bytes, scan_nexrad_chunks,
//                     read_nexrad_chunks, read_nexrad_bytes
//   fn_sigmet.cpp     read_sigmet, scan_sigmet, read_sigmet_bytes
//   fn_detect.cpp     auto_backend_name, auto_backend_name_for_bytes
//   fn_moment.cpp     decode_nexrad_record_moment, decode_nexrad_sweep_moment,
//                     nexrad_record_moment_encoding, nexrad_sweep_moment_encoding
//   fn_dealias.cpp    dealias_region_based
//
// Each is a METH_FASTCALL | METH_KEYWORDS function bound to the module; its
// name, text signature and docstring live in the table of module.cpp. A
// function of one path or one buffer is a call of path_entry or bytes_entry
// (entry.hpp):
//
//   VARDLE_MODULE_FUNCTION(scan_sigmet) {
//     static constexpr ArgSpec<1> kSpec{"scan_sigmet", {"path"}, 1};
//     return path_entry(kSpec, args, nargs, kwnames, "Failed to scan Sigmet file: {}",
//                       [](const std::string& path) { return SigmetBackend().scan(path); });
//   }
//
// the others convert their arguments, call the core and convert its result
// inside guarded() (see args.hpp, convert.hpp, errors.hpp, classes.hpp).
#pragma once

#include "compat.hpp"

namespace vardle::py {

#define VARDLE_MODULE_FUNCTION(name)                                                            \
  PyObject* fn_##name([[maybe_unused]] PyObject* module, PyObject* const* args, Py_ssize_t nargs, \
                      PyObject* kwnames)

VARDLE_MODULE_FUNCTION(read_cfradial1);
VARDLE_MODULE_FUNCTION(scan_cfradial1);
VARDLE_MODULE_FUNCTION(read_nexrad);
VARDLE_MODULE_FUNCTION(scan_nexrad);
VARDLE_MODULE_FUNCTION(scan_nexrad_bytes);
VARDLE_MODULE_FUNCTION(scan_nexrad_chunks);
VARDLE_MODULE_FUNCTION(read_nexrad_chunks);
VARDLE_MODULE_FUNCTION(read_nexrad_bytes);
VARDLE_MODULE_FUNCTION(read_sigmet);
VARDLE_MODULE_FUNCTION(scan_sigmet);
VARDLE_MODULE_FUNCTION(read_sigmet_bytes);
VARDLE_MODULE_FUNCTION(auto_backend_name);
VARDLE_MODULE_FUNCTION(auto_backend_name_for_bytes);
VARDLE_MODULE_FUNCTION(decode_nexrad_record_moment);
VARDLE_MODULE_FUNCTION(decode_nexrad_sweep_moment);
VARDLE_MODULE_FUNCTION(nexrad_record_moment_encoding);
VARDLE_MODULE_FUNCTION(nexrad_sweep_moment_encoding);
VARDLE_MODULE_FUNCTION(dealias_region_based);

}  // namespace vardle::py

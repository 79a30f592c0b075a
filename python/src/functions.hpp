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
// name, text signature and docstring live in the table of module.cpp. A body
// follows this shape (see args.hpp, convert.hpp, errors.hpp, classes.hpp):
//
//   PyObject* fn_scan_sigmet(PyObject*, PyObject* const* args, Py_ssize_t nargs,
//                            PyObject* kwnames) {
//     return guarded([&]() -> Outcome {
//       static constexpr ArgSpec<1> kSpec{"scan_sigmet", {"path"}, 1};
//       ArgValues<1> argv;
//       if (!parse_args(kSpec, args, nargs, kwnames, argv)) return Outcome::raised();
//       auto path = arg_path(argv[0], "path");
//       if (!path) return Outcome::raised();
//       auto r = backend.scan(*path);
//       if (!r.ok()) return reader_error("Failed to scan Sigmet file: {}", r.error());
//       return wrap_volume_metadata(std::move(r).value());
//     });
//   }
#pragma once

#include "compat.hpp"

namespace vardle::py {

#define VARDLE_MODULE_FUNCTION(name) \
  PyObject* fn_##name(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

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

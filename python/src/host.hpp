// The host layer in one include, for the files that implement module
// functions. What each part offers is told at the top of its header:
//   pyref.hpp     PyRef, owned/borrowed references
//   args.hpp      FunctionSpec, Args and method_def: a function described once
//   convert.hpp   arg_path, arg_bytes, arg_chunks, arg_bytes_in_place, integers, floats
//   errors.hpp    Outcome, PendingError, guarded(), reader_error, map_chunk_error,
//                 error_to_pyerr, InternalError
//   gil.hpp       GilRelease / without_gil
//   borrow.hpp    the borrow flag guards of the result classes
//   ndarray.hpp   ensure_numpy, zero-copy arrays over std::vector, arg_bool
//   classes.hpp   wrap_volume_data, wrap_volume_metadata
//   compat.hpp    every interpreter-version-dependent call
#pragma once

#include "args.hpp"
#include "borrow.hpp"
#include "classes.hpp"
#include "compat.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "gil.hpp"
#include "ndarray.hpp"
#include "pyref.hpp"

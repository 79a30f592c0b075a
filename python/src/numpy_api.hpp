// The NumPy C API for every file of the module. Include this header (never
// numpy/arrayobject.h directly): it shares the one API table that
// ndarray.cpp imports on first use, so importing _vardle does not import
// NumPy. Call ensure_numpy() (ndarray.hpp) before any PyArray_* call.
#pragma once

#include "compat.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vardle_numpy_api
#ifndef VARDLE_NUMPY_IMPORT_HERE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

// NumPy arrays: zero-copy hand-over of owned buffers, fresh copies of small
// lists, and NumPy-dependent argument conversions.
//
//   if (!ensure_numpy()) return Outcome::raised();      // lazy one-time import
//   PyRef arr = array_from_vector(std::move(values), rows, cols);   // 2-D, no copy
//   PyRef arr = array_from_vector(std::move(values));               // 1-D, no copy
//   PyRef copy = array_copy(coords.azimuth);                        // 1-D, one memcpy
//
// A zero-copy array is C-contiguous and writeable; its base object owns the
// std::vector and frees it when NumPy releases the array. Element types:
// float, double, int32_t, uint8_t, uint16_t, uint32_t. Each helper imports
// NumPy itself if needed, and returns a null PyRef with the error set on
// failure (the vector is then freed).
#pragma once

#include "numpy_api.hpp"
#include "pyref.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/array2d.hpp"

namespace vardle::py {

// Imports NumPy's C API on first use; false with the import error set.
bool ensure_numpy();

template <typename T>
struct NpyType;
template <> struct NpyType<float> { static constexpr int value = NPY_FLOAT32; };
template <> struct NpyType<double> { static constexpr int value = NPY_FLOAT64; };
template <> struct NpyType<int32_t> { static constexpr int value = NPY_INT32; };
template <> struct NpyType<uint8_t> { static constexpr int value = NPY_UINT8; };
template <> struct NpyType<uint16_t> { static constexpr int value = NPY_UINT16; };
template <> struct NpyType<uint32_t> { static constexpr int value = NPY_UINT32; };

// Moves `values` into a base object and makes an array of the given shape
// over its buffer. values.size() must equal the product of the dimensions
// (checked: a mismatch raises RuntimeError and frees the buffer).
template <typename T>
PyRef array_from_vector(std::vector<T>&& values, std::size_t rows, std::size_t cols);
template <typename T>
PyRef array_from_vector(CellVector<T>&& values, std::size_t rows, std::size_t cols);
template <typename T>
PyRef array_from_vector(std::vector<T>&& values);

// A new one-dimensional array holding a copy of `values`.
template <typename T>
PyRef array_copy(const std::vector<T>& values);

// A new one-dimensional datetime64[ns] array holding a copy of `ns`
// (nanoseconds since 1970-01-01T00:00:00Z; INT64_MIN reads as NaT).
PyRef datetime64_ns_copy(const std::vector<int64_t>& ns);

// A Python bool or a NumPy bool scalar; anything else raises TypeError
// "'<type>' object is not an instance of 'bool'" with the parameter note.
std::optional<bool> arg_bool(PyObject* obj, const char* param);

}  // namespace vardle::py

/*
 * Turns the module's C++ result buffers into NumPy arrays. make_array moves a vector into a
 * PyCapsule and builds an array over that vector's data, so the cells are not copied; the
 * capsule's destructor frees them when NumPy drops the array. array_copy and datetime64_ns_copy
 * instead allocate a fresh array and copy once. Defining VARDLE_NUMPY_IMPORT_HERE before the
 * header makes this file hold the shared API table, which ensure_numpy fills on first use. The
 * templates are instantiated at the end for the six element types that NpyType maps.
 */
#define VARDLE_NUMPY_IMPORT_HERE
#include "ndarray.hpp"

#include <cstring>
#include <memory>

#include "convert.hpp"

namespace vardle::py {

namespace {

// The capsule's name; PyCapsule_GetPointer in free_owned_vector must be given this same text, or
// it returns null.
constexpr const char kOwnerCapsule[] = "_vardle.buffer";

// The base object owns the moved-in vector (a std::vector or a grid's
// CellVector) and frees it with the array.
template <typename V>
void free_owned_vector(PyObject* capsule) {
  delete static_cast<V*>(PyCapsule_GetPointer(capsule, kOwnerCapsule));
}

template <typename V>
PyRef make_array(V&& values, int nd, npy_intp* dims) {
  using T = typename V::value_type;
  if (!ensure_numpy()) return PyRef();
  npy_intp count = 1;
  bool overflow = false;
  // The element count is the product of the dimensions, with overflow caught: dims {360, 1000}
  // give 360000, which must equal values.size().
  for (int i = 0; i < nd; ++i) overflow |= __builtin_mul_overflow(count, dims[i], &count);
  if (overflow || dims[0] < 0 || static_cast<std::size_t>(count) != values.size()) {
    // Swapping with an empty vector frees the buffer now, as the header promises, rather than
    // leaving it to the caller.
    V().swap(values);
    PyErr_SetString(PyExc_RuntimeError, "ShapeError/IncompatibleShape: incompatible shapes");
    return PyRef();
  }
  PyArray_Descr* descr = PyArray_DescrFromType(NpyType<T>::value);
  if (descr == nullptr) return PyRef();
  if (values.empty()) {
    // Nothing to hand over: an ordinary empty array of the right shape.
    V().swap(values);
    return PyRef::steal(PyArray_Empty(nd, dims, descr, 0));
  }
  // From here until release(), the unique_ptr frees the vector if the capsule cannot be made.
  auto owned = std::make_unique<V>(std::move(values));
  npy_intp strides[2];
  // The strides are C-contiguous and in bytes: a 360 x 1000 float grid gets {4000, 4}, and a 1-D
  // array gets only the element size.
  strides[nd - 1] = static_cast<npy_intp>(sizeof(T));
  if (nd == 2) strides[0] = dims[1] * static_cast<npy_intp>(sizeof(T));
  PyRef base = PyRef::steal(PyCapsule_New(owned.get(), kOwnerCapsule, &free_owned_vector<V>));
  if (!base) {
    Py_DECREF(descr);
    return PyRef();
  }
  // From here the capsule's destructor frees the vector, also when a later step fails and the
  // capsule is released.
  T* data = owned.release()->data();  // now owned by the capsule
  PyRef arr = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims, strides, data,
                                                NPY_ARRAY_CARRAY, nullptr));
  if (!arr) return PyRef();
  // Steals the reference to the base, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), base.release()) < 0)
    return PyRef();
  return arr;
}

}  // namespace

bool ensure_numpy() {
  // Once _import_array has filled the shared table, later calls return at once.
  if (PyArray_API != nullptr) return true;
  return _import_array() >= 0;
}

template <typename T>
PyRef array_from_vector(std::vector<T>&& values, std::size_t rows, std::size_t cols) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return make_array(std::move(values), 2, dims);
}

template <typename T>
PyRef array_from_vector(CellVector<T>&& values, std::size_t rows, std::size_t cols) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return make_array(std::move(values), 2, dims);
}

template <typename T>
PyRef array_from_vector(std::vector<T>&& values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return make_array(std::move(values), 1, dims);
}

template <typename T>
PyRef array_copy(const std::vector<T>& values) {
  if (!ensure_numpy()) return PyRef();
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  PyRef arr = PyRef::steal(PyArray_SimpleNew(1, dims, NpyType<T>::value));
  if (!arr) return PyRef();
  if (!values.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), values.data(),
                values.size() * sizeof(T));
  return arr;
}

PyRef datetime64_ns_copy(const std::vector<int64_t>& ns) {
  if (!ensure_numpy()) return PyRef();
  // NumPy has no type number for a datetime unit: the descriptor comes from
  // its text form.
  PyRef unit = PyRef::steal(PyUnicode_FromString("M8[ns]"));
  if (!unit) return PyRef();
  PyArray_Descr* descr = nullptr;
  if (PyArray_DescrConverter(unit.get(), &descr) != NPY_SUCCEED) return PyRef();
  npy_intp dims[1] = {static_cast<npy_intp>(ns.size())};
  // Steals the reference to the descriptor, also on failure.
  PyRef arr = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr));
  if (!arr) return PyRef();
  if (!ns.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), ns.data(), ns.size() * sizeof(int64_t));
  return arr;
}

std::optional<bool> arg_bool(PyObject* obj, const char* param) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (ensure_numpy()) {
    // With NumPy loaded, a numpy.bool_ is accepted by its truth value; any other object raises
    // TypeError, and the parameter note is then added.
    if (PyArray_IsScalar(obj, Bool)) return PyObject_IsTrue(obj) == 1;
    raise_not_instance(obj, "bool");
  }
  note_parameter(param);
  return std::nullopt;
}

// These are the six types that NpyType maps. Each gets the four array templates instantiated here,
// since their definitions live only in this file.
#define VARDLE_ARRAY_TYPES(X) X(float) X(double) X(int32_t) X(uint8_t) X(uint16_t) X(uint32_t)
#define VARDLE_INSTANTIATE(T)                                                   \
  template PyRef array_from_vector<T>(std::vector<T>&&, std::size_t, std::size_t); \
  template PyRef array_from_vector<T>(CellVector<T>&&, std::size_t, std::size_t); \
  template PyRef array_from_vector<T>(std::vector<T>&&);                        \
  template PyRef array_copy<T>(const std::vector<T>&);
VARDLE_ARRAY_TYPES(VARDLE_INSTANTIATE)
#undef VARDLE_INSTANTIATE
#undef VARDLE_ARRAY_TYPES

}  // namespace vardle::py

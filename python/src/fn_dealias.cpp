// dealias_region_based: the Python face of the region-based velocity
// dealiaser. The two arrays are copied into owned grids with the interpreter
// lock held; the dealiaser then runs on the copies with the lock released, so
// another thread changing the caller's arrays meanwhile changes nothing.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "host.hpp"
#include "transforms/dealias/mod.hpp"

namespace vardle::py {

namespace {

// The caller's array as a 2-D NumPy array of the wanted dtype, or null with a
// TypeError naming the expected dtype and dimension count and what was given.
PyArrayObject* grid_argument(PyObject* obj, int typenum, const char* dtype_name,
                             const char* param) {
  auto refuse = [&](const std::string& given) -> PyArrayObject* {
    const std::string text =
        fmt::format("{} must be a 2-dimensional numpy array of dtype {}, got {}", param,
                    dtype_name, given);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    note_parameter(param);
    return nullptr;
  };
  if (!PyArray_Check(obj)) return refuse(fmt::format("'{}' object", Py_TYPE(obj)->tp_name));
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  PyRef wanted = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  if (!wanted) return nullptr;
  const bool dtype_ok =
      PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(wanted.get()));
  if (PyArray_NDIM(arr) == 2 && dtype_ok) return arr;
  PyRef got = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
  const char* got_text = got ? PyUnicode_AsUTF8(got.get()) : nullptr;
  if (got_text == nullptr) PyErr_Clear();
  return refuse(fmt::format("a {}-dimensional array of dtype {}", PyArray_NDIM(arr),
                            got_text != nullptr ? got_text : "?"));
}

PyArrayObject* arg_float32_grid(PyObject* obj, const char* param) {
  return grid_argument(obj, NPY_FLOAT32, "float32", param);
}
PyArrayObject* arg_bool_grid(PyObject* obj, const char* param) {
  return grid_argument(obj, NPY_BOOL, "bool", param);
}

// Copies in logical order, whatever the strides (transposed, negative,
// unaligned); a ray whose gates are adjacent is copied in one piece.
std::unique_ptr<float[]> copy_velocity(PyArrayObject* arr, std::size_t rays, std::size_t gates) {
  std::unique_ptr<float[]> out(new float[rays * gates == 0 ? 1 : rays * gates]);
  const npy_intp s0 = PyArray_STRIDE(arr, 0);
  const npy_intp s1 = PyArray_STRIDE(arr, 1);
  const char* base = PyArray_BYTES(arr);
  for (std::size_t r = 0; r < rays; ++r) {
    const char* src = base + static_cast<npy_intp>(r) * s0;
    float* dst = out.get() + r * gates;
    if (s1 == static_cast<npy_intp>(sizeof(float))) {
      std::memcpy(dst, src, gates * sizeof(float));
    } else {
      for (std::size_t g = 0; g < gates; ++g)
        std::memcpy(dst + g, src + static_cast<npy_intp>(g) * s1, sizeof(float));
    }
  }
  return out;
}

// NumPy bools are bytes; any non-zero byte (a view over other data may hold
// more than 1) reads as true.
std::unique_ptr<bool[]> copy_mask(PyArrayObject* arr, std::size_t rays, std::size_t gates) {
  std::unique_ptr<bool[]> out(new bool[rays * gates == 0 ? 1 : rays * gates]);
  const npy_intp s0 = PyArray_STRIDE(arr, 0);
  const npy_intp s1 = PyArray_STRIDE(arr, 1);
  const auto* base = reinterpret_cast<const unsigned char*>(PyArray_BYTES(arr));
  for (std::size_t r = 0; r < rays; ++r) {
    const unsigned char* src = base + static_cast<npy_intp>(r) * s0;
    bool* dst = out.get() + r * gates;
    if (s1 == 1) {
      for (std::size_t g = 0; g < gates; ++g) dst[g] = src[g] != 0;
    } else {
      for (std::size_t g = 0; g < gates; ++g) dst[g] = src[static_cast<npy_intp>(g) * s1] != 0;
    }
  }
  return out;
}

// f64 to the nearest f32, infinities beyond the f32 range (the rounding an
// IEEE conversion does, spelled out because the C++ cast leaves it undefined).
float nearest_f32(double v) {
  constexpr double max = std::numeric_limits<float>::max();
  // Halfway between the largest f32 and the next power of two: from here on
  // the nearest f32 is infinite.
  constexpr double overflow = 3.4028235677973366e38;
  if (std::isfinite(v) && std::fabs(v) > max) {
    const float big = std::fabs(v) >= overflow ? std::numeric_limits<float>::infinity()
                                               : std::numeric_limits<float>::max();
    return v < 0 ? -big : big;
  }
  return static_cast<float>(v);
}

// The optional parameters default to DealiasOptions' own values, and the
// docstring's count and list of them are written from the same table.
constexpr transforms::DealiasOptions kDefaultOptions{};

constexpr auto kDealiasParams =
    params("velocity", "valid_mask", "nyquist", "rays_wrap_around",
           Param{"interval_splits", kDefaultOptions.interval_splits},
           Param{"skip_between_rays", kDefaultOptions.skip_between_rays},
           Param{"skip_along_ray", kDefaultOptions.skip_along_ray}, Param{"centered", kDefaultOptions.centered});

constexpr void write_dealias_doc(TextWriter& w) {
  w.put("Region-based Doppler velocity dealiasing, the algorithm of Py-ART with results identical to\n"
        "Py-ART's on every unmasked gate.\n\n"
        "velocity and valid_mask are two-dimensional arrays of the same shape, rays by gates.\n"
        "valid_mask True marks a valid gate to be dealiased: the opposite polarity of Py-ART's own\n"
        "gate filter, which excludes on True. The result holds per-gate fold counts (int32), not\n"
        "corrected velocities; the corrected velocity is velocity + folds * 2 * nyquist, computed\n"
        "by the caller. A masked-out gate always reads fold 0. The ");
  w.put(count_in_words(optional_count(kDealiasParams)));
  w.put(" optional parameters default\nto Py-ART's own defaults (");
  write_defaults(w, kDealiasParams);
  w.put(").");
}

constexpr FunctionSpec kDealiasRegionBased{"dealias_region_based", kDealiasParams,
                                           kText<&write_dealias_doc>.data()};

VARDLE_MODULE_FUNCTION(dealias_region_based) {
  return guarded([&]() -> Outcome {
    Args<kDealiasRegionBased> argv;
    if (!argv.parse(args, nargs, kwnames)) return Outcome::raised();
    if (!ensure_numpy()) return Outcome::raised();

    PyArrayObject* velocity_arr = required_arg<"velocity">(argv, arg_float32_grid);
    if (velocity_arr == nullptr) return Outcome::raised();
    PyArrayObject* mask_arr = required_arg<"valid_mask">(argv, arg_bool_grid);
    if (mask_arr == nullptr) return Outcome::raised();
    const auto nyquist64 = required_arg<"nyquist">(argv, arg_f64);
    if (!nyquist64) return Outcome::raised();
    const auto wrap = required_arg<"rays_wrap_around">(argv, arg_bool);
    if (!wrap) return Outcome::raised();
    transforms::DealiasOptions options;  // each field given, or its default from kDealiasParams
    if (!optional_arg<"interval_splits">(argv, arg_u64, options.interval_splits) ||
        !optional_arg<"skip_between_rays">(argv, arg_i32, options.skip_between_rays) ||
        !optional_arg<"skip_along_ray">(argv, arg_i32, options.skip_along_ray) ||
        !optional_arg<"centered">(argv, arg_bool, options.centered))
      return Outcome::raised();
    const float nyquist = nearest_f32(*nyquist64);

    const auto v_rays = static_cast<std::size_t>(PyArray_DIM(velocity_arr, 0));
    const auto v_gates = static_cast<std::size_t>(PyArray_DIM(velocity_arr, 1));
    const auto m_rays = static_cast<std::size_t>(PyArray_DIM(mask_arr, 0));
    const auto m_gates = static_cast<std::size_t>(PyArray_DIM(mask_arr, 1));
    const std::unique_ptr<float[]> velocity = copy_velocity(velocity_arr, v_rays, v_gates);
    const std::unique_ptr<bool[]> mask = copy_mask(mask_arr, m_rays, m_gates);
    const auto velocity_view = transforms::VelocityView::row_major(velocity.get(), v_rays, v_gates);
    const auto mask_view = transforms::MaskView::row_major(mask.get(), m_rays, m_gates);

    Result<Array2D<std::int32_t>> folds = without_gil([&] {
      return transforms::dealias_region_based(velocity_view, mask_view, *wrap, options, nyquist);
    });
    if (!folds.ok()) {
      if (folds.error().kind() == ErrorKind::Dealias)
        return PendingError{ExcClass::ValueError, folds.error().detail()};
      return PendingError{ExcClass::RuntimeError, folds.error().message()};
    }
    Array2D<std::int32_t> grid = std::move(folds).value();
    const std::size_t rows = grid.rows();
    const std::size_t cols = grid.cols();
    return array_from_vector(grid.release(), rows, cols);
  });
}

PyMethodDef kDealiasFunctions[] = {
    method_def<kDealiasRegionBased, fn_dealias_region_based>(),
};

}  // namespace

std::span<PyMethodDef> dealias_functions() { return kDealiasFunctions; }

}  // namespace vardle::py

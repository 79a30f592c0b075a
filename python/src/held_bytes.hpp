// __sizeof__ of the three classes that hold bulk data: the object's own size
// plus the heap bytes of what it still holds (the arrays not yet taken, the
// coordinates, the copies kept for live pickle buffers), so that
// sys.getsizeof, and the memory accounting of Dask that rests on it, see
// what a result costs. The sizes are those of the elements held, not of
// the blocks' capacity.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "class_base.hpp"
#include "payloads.hpp"
#include "volume.hpp"

namespace vardle::py {

namespace held {

template <typename T>
std::size_t bytes(const std::vector<T>& v) noexcept {
  return v.size() * sizeof(T);
}
template <typename T>
std::size_t bytes(const Array2D<T>& a) noexcept {
  return a.size() * sizeof(T);
}
inline std::size_t bytes(const MomentData& m) noexcept;
inline std::size_t bytes(const SweepData& s) noexcept;
template <typename T>
std::size_t bytes(const std::optional<T>& x) noexcept {
  return x ? bytes(*x) : 0;
}
inline std::size_t bytes(const std::string& s) noexcept { return s.size(); }

inline std::size_t bytes(const Coordinates& c) noexcept {
  return bytes(c.time) + bytes(c.range) + bytes(c.azimuth) + bytes(c.elevation) +
         bytes(c.nyquist_velocity) + bytes(c.unambiguous_range) + bytes(c.time_utc) +
         bytes(c.time_utc_error);
}
inline std::size_t bytes(const MomentData& m) noexcept {
  return bytes(m.name) + bytes(m.units) + bytes(m.data) + bytes(m.raw_codes) + bytes(m.raw_codes_u16);
}
inline std::size_t bytes(const SweepData& s) noexcept {
  std::size_t n = bytes(s.coordinates);
  for (const auto& [name, moment] : s.moment_map) n += bytes(name) + bytes(moment);
  return n;
}

}  // namespace held

inline std::size_t held_bytes(const MomentPayload& m) noexcept {
  return held::bytes(m.name) + held::bytes(m.units) + held::bytes(m.data) + held::bytes(m.raw_codes) +
         held::bytes(m.raw_codes_u16) + held::bytes(m.kept_for_exports.data) +
         held::bytes(m.kept_for_exports.raw_codes) + held::bytes(m.kept_for_exports.raw_codes_u16);
}
inline std::size_t held_bytes(const SweepPayload& s) noexcept {
  std::size_t n = held::bytes(s.sweep);
  for (const auto& [name, moment] : s.moments) n += held::bytes(name) + held::bytes(moment);
  for (const MomentData& kept : s.kept_for_exports) n += held::bytes(kept);
  return n;
}
inline std::size_t held_bytes(const VolumePayload& v) noexcept {
  std::size_t n = 0;
  for (const auto& sweep : v.sweeps) n += held::bytes(sweep);
  for (const SweepData& kept : v.kept_for_exports) n += held::bytes(kept);
  return n;
}

inline constexpr FunctionSpec kSizeOf{
    "__sizeof__", params(),
    "Size of the object in memory, in bytes: the object itself and the arrays it still "
    "holds\n(those not taken yet), as sys.getsizeof and Dask's memory accounting count it.",
    Kind::Method};

template <typename Payload>
PyObject* size_of(PyObject* self, PyObject*) {
  return guarded([&]() -> Outcome {
    auto* inst = as_instance<Payload>(self);
    SharedBorrow borrow(inst->borrow);
    if (!borrow) return Outcome::raised();
    const std::size_t n = static_cast<std::size_t>(Py_TYPE(self)->tp_basicsize) + held_bytes(inst->payload);
    return PyRef::steal(PyLong_FromSize_t(n));
  });
}

template <typename Payload>
PyMethodDef size_of_def() {
  return method_def<kSizeOf, size_of<Payload>>();
}

}  // namespace vardle::py

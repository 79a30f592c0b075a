// Coordinate helpers shared by the sweep builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/datetime.hpp"
#include "volume.hpp"

namespace vardle::backends::common::coords {

// values[order[k]] for every k: per-ray coordinates laid out in ray order.
template <typename T>
std::vector<T> gather(const std::vector<T>& values, const std::vector<std::size_t>& order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(values[i]);
  return out;
}

// range[i] = i * spacing + first, computed in single precision, in metres.
inline std::vector<float> range_axis(float first_m, float spacing_m, std::size_t gates) {
  std::vector<float> out(gates);
  for (std::size_t i = 0; i < gates; ++i) out[i] = static_cast<float>(i) * spacing_m + first_m;
  return out;
}

// A ray time as nanoseconds since 1970-01-01T00:00:00Z, for
// Coordinates::time_utc, in exact integer arithmetic: kNoUtcTime for a ray
// without a time, and for an instant that int64 nanoseconds cannot hold
// (before 1677 or after 2262, which only a corrupt date gives).
inline int64_t utc_nanoseconds(const std::optional<UtcDateTime>& t) noexcept {
  if (!t) return kNoUtcTime;
  int64_t seconds = 0, ns = 0;
  if (__builtin_mul_overflow(t->days(), int64_t{86400}, &seconds) ||
      __builtin_add_overflow(seconds, int64_t{t->second_of_day()}, &seconds) ||
      __builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{t->nanosecond()}, &ns) || ns == kNoUtcTime)
    return kNoUtcTime;
  return ns;
}

}  // namespace vardle::backends::common::coords

// Coordinate helpers shared by the sweep builders.
#pragma once

#include <cstddef>
#include <vector>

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

}  // namespace vardle::backends::common::coords

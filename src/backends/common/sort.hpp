// Stable index sort by an f32 key: the ray order of a sweep.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace vardle::backends::common::sort {

// Indices 0..n-1 ordered by ascending key, equal keys in input order.
// NaN keys are placed last (in input order): std::stable_sort needs a strict
// weak order, which IEEE '<' is not once a NaN is present. For keys without
// NaN this is exactly the order that '<' alone gives (-0.0 == +0.0).
template <typename Items, typename Key>
std::vector<std::size_t> argsort_by_key(const Items& items, Key&& key) {
  const std::size_t n = std::size(items);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (n < 2) return order;
  std::vector<float> keys(n);
  std::size_t i = 0;
  for (const auto& item : items) keys[i++] = static_cast<float>(key(item));
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const float ka = keys[a], kb = keys[b];
    const bool na = std::isnan(ka), nb = std::isnan(kb);
    if (na || nb) return !na && nb;
    return ka < kb;
  });
  return order;
}

}  // namespace vardle::backends::common::sort

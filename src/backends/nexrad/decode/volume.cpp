#include "backends/nexrad/decode/volume.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>


namespace vardle::nexrad {

namespace {

// Key whose signed order is the IEEE 754 total order of the float:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int32_t total_order_key(float f) noexcept {
  const auto bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Stable merge sort using only the IEEE single-precision less-than. Unlike
// the standard algorithms it stays well defined when NaN breaks the strict
// weak order.
void stable_sort_by_less(std::vector<float>& v) {
  std::vector<float> tmp(v.size());
  for (std::size_t width = 1; width < v.size(); width *= 2) {
    for (std::size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, v.size());
      const std::size_t hi = std::min(lo + 2 * width, v.size());
      std::size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) tmp[o++] = (v[b] < v[a]) ? v[b++] : v[a++];
      while (a < mid) tmp[o++] = v[a++];
      while (b < hi) tmp[o++] = v[b++];
    }
    v.swap(tmp);
  }
}

}  // namespace

uint16_t synthetic_angle_code(float angle_deg) noexcept {
  if (std::isnan(angle_deg) || angle_deg < 0.0f) return 0;
  const float scaled = angle_deg * 32768.0f / 180.0f;
  const float rounded = std::round(scaled);  // half away from zero
  if (!(rounded < 65535.0f)) return 65535;
  return static_cast<uint16_t>(rounded);
}

void sort_elevation_groups(ElevationGroups& groups) {
  for (auto& g : groups)
    std::sort(g.begin(), g.end(), [](float a, float b) { return total_order_key(a) < total_order_key(b); });
}

VolumeCoveragePattern synthetic_vcp_from_groups(ElevationGroups& groups) {
  VolumeCoveragePattern v;
  v.doppler_velocity_resolution = 2;
  sort_elevation_groups(groups);
  for (auto& g : groups) {
    if (g.empty()) continue;
    ElevationCut cut;
    cut.elevation_angle_code = synthetic_angle_code(group_median(g));
    v.cuts.push_back(cut);
  }
  v.number_of_elevation_cuts = static_cast<uint16_t>(v.cuts.size());
  return v;
}

float group_median(const std::vector<float>& sorted_group) noexcept {
  return sorted_group.empty() ? std::numeric_limits<float>::quiet_NaN() : sorted_group[sorted_group.size() / 2];
}

VolumeCoveragePattern synthetic_vcp(std::span<const Radial> radials) {
  // Elevation numbers are 8-bit, so one list per possible number, visited
  // in ascending order, groups them.
  ElevationGroups groups;
  for (const auto& r : radials) groups[r.elevation_number].push_back(r.elevation);
  return synthetic_vcp_from_groups(groups);
}

std::vector<Level2Sweep> split_sweeps(std::span<const Radial> radials) {
  std::vector<Level2Sweep> sweeps;
  SweepSplitter splitter;
  for (const Radial& r : radials) {
    auto step = splitter.push(r);
    if (step.closed) sweeps.push_back(std::move(*step.closed));
  }
  if (auto last = splitter.finish()) sweeps.push_back(std::move(*last));
  return sweeps;
}

std::optional<double> median_elevation(std::span<const Radial> radials) {
  std::vector<float> v;
  v.reserve(radials.size());
  for (const auto& r : radials) v.push_back(r.elevation);
  return median_of_elevations(std::move(v));
}

std::optional<double> median_of_elevations(std::vector<float> v) {
  if (v.empty()) return std::nullopt;
  stable_sort_by_less(v);
  const std::size_t n = v.size();
  if (n % 2 == 1) return static_cast<double>(v[n / 2]);
  const float mean = (v[n / 2 - 1] + v[n / 2]) * 0.5f;
  return static_cast<double>(mean);
}

double select_median(std::span<const float> values) {
  if (values.empty()) return std::nan("");
  std::vector<float> v(values.begin(), values.end());
  const std::size_t k = v.size() / 2;
  // Three-way quickselect: below the pivot, neither below nor above (equal,
  // or unordered like NaN), above. Every step is bounded by the range, so an
  // inconsistent order cannot run it out of bounds, and runs of equal
  // values do not make it quadratic.
  std::size_t lo = 0, hi = v.size();
  for (;;) {
    if (hi - lo <= 1) return static_cast<double>(v[lo]);
    const float pivot = v[lo + (hi - lo) / 2];
    std::size_t lt = lo, i = lo, gt = hi;
    while (i < gt) {
      if (v[i] < pivot) {
        std::swap(v[lt++], v[i++]);
      } else if (pivot < v[i]) {
        std::swap(v[i], v[--gt]);
      } else {
        ++i;
      }
    }
    if (k < lt) hi = lt;
    else if (k >= gt) lo = gt;
    else return static_cast<double>(v[k]);
  }
}

}  // namespace vardle::nexrad

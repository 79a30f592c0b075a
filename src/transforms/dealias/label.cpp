#include "transforms/dealias/label.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vardle::transforms {

namespace {

// Interval index per gate. The cap on the number of limits keeps every index
// below this marker.
using IntervalIndex = std::uint16_t;
constexpr IntervalIndex kNoInterval = std::numeric_limits<IntervalIndex>::max();

// Largest table classified by counting limits instead of a binary search.
constexpr std::size_t kCountedLimits = 16;

// The smallest f32 at or above an f64 limit. For an f32 velocity v,
// f64(v) >= limit holds exactly when v >= that f32, so the comparisons can
// run in f32 without changing a single outcome.
float f32_at_or_above(double limit) {
  float f = static_cast<float>(limit);
  if (static_cast<double>(f) < limit) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// The number of limits at or below v, minus one, is v's interval; a count of
// 0 (below the first limit) or of every limit (at or above the last) means no
// interval. Written for a fixed table length so that the loop vectorises.
// Cloned for AVX2 where the processor has it (chosen once at load time): the
// comparisons then run eight gates wide.
// Clang (the fuzz builds) cannot clone function templates; it builds the
// default version only. So does a ThreadSanitizer build: the clone resolver
// runs while the program is relocated, before the sanitizer's runtime has
// started, and its instrumented entry crashes there.
#if defined(__clang__) || defined(__SANITIZE_THREAD__)
#define VARDLE_CLONED_FOR_AVX2
#else
#define VARDLE_CLONED_FOR_AVX2 __attribute__((target_clones("avx2", "default")))
#endif
template <std::size_t C>
VARDLE_CLONED_FOR_AVX2 void classify_counted(
    const float* v, const bool* m, const float* thresholds, std::size_t gates,
    std::uint16_t* out) {
  const auto* valid = reinterpret_cast<const unsigned char*>(m);
  for (std::size_t g = 0; g < gates; ++g) {
    std::uint32_t c = 0;
    for (std::size_t j = 0; j < C; ++j) c += v[g] >= thresholds[j] ? 1u : 0u;
    // Branch-free: inside is 1 or 0; (inside - 1) is then 0 or all ones.
    const std::uint32_t inside = static_cast<std::uint32_t>(valid[g] != 0) &
                                 static_cast<std::uint32_t>(c != 0) &
                                 static_cast<std::uint32_t>(c != C);
    out[g] = static_cast<std::uint16_t>((c - 1) | (inside - 1));
  }
}

using CountedClassifier = void (*)(const float*, const bool*, const float*, std::size_t,
                                   std::uint16_t*);

template <std::size_t... C>
constexpr CountedClassifier counted_classifier(std::size_t count, std::index_sequence<C...>) {
  CountedClassifier table[] = {classify_counted<C>...};
  return table[count];
}

// Interval k is [limit[k], limit[k+1]), compared in f64. The limits come from
// an evenly spaced sequence and are non-decreasing except where rounding of a
// degenerate table says otherwise; either way the non-empty intervals are
// disjoint, so each gate belongs to one interval at most.
class GateClassifier {
 public:
  GateClassifier(const VelocityView& velocity, const MaskView& valid_mask,
                 const std::vector<double>& limits)
      : velocity_(velocity),
        mask_(valid_mask),
        limits_(limits),
        sorted_(std::is_sorted(limits.begin(), limits.end())),
        values_(velocity.cols),
        valid_(new bool[velocity.cols == 0 ? 1 : velocity.cols]) {
    if (sorted_ && limits.size() <= kCountedLimits) {
      for (double l : limits) thresholds_.push_back(f32_at_or_above(l));
      counted_ = counted_classifier(limits.size(), std::make_index_sequence<kCountedLimits + 1>{});
    }
  }

  // Interval of every gate of ray r; kNoInterval for masked gates and gates
  // in no interval.
  void classify_ray(std::size_t r, IntervalIndex* out) {
    const std::size_t gates = velocity_.cols;
    const float* v = ray_values(r);
    const bool* m = ray_mask(r);
    const std::size_t count = limits_.size();
    if (counted_ != nullptr) {
      counted_(v, m, thresholds_.data(), gates, out);
    } else if (sorted_) {
      for (std::size_t g = 0; g < gates; ++g) {
        out[g] = kNoInterval;
        if (!m[g]) continue;
        const auto j = static_cast<std::size_t>(
            std::upper_bound(limits_.begin(), limits_.end(), static_cast<double>(v[g])) -
            limits_.begin());
        if (j > 0 && j < count) out[g] = static_cast<IntervalIndex>(j - 1);
      }
    } else {
      for (std::size_t g = 0; g < gates; ++g) {
        out[g] = kNoInterval;
        if (!m[g]) continue;
        const double x = static_cast<double>(v[g]);
        for (std::size_t k = 0; k + 1 < count; ++k) {
          if (limits_[k] <= x && x < limits_[k + 1]) {
            out[g] = static_cast<IntervalIndex>(k);
            break;
          }
        }
      }
    }
  }

 private:
  const float* ray_values(std::size_t r) {
    if (velocity_.col_stride == 1) return &velocity_(r, 0);
    for (std::size_t g = 0; g < velocity_.cols; ++g) values_[g] = velocity_(r, g);
    return values_.data();
  }
  const bool* ray_mask(std::size_t r) {
    if (mask_.col_stride == 1) return &mask_(r, 0);
    for (std::size_t g = 0; g < mask_.cols; ++g) valid_[g] = mask_(r, g);
    return valid_.get();
  }

  const VelocityView& velocity_;
  const MaskView& mask_;
  const std::vector<double>& limits_;
  bool sorted_;
  std::vector<float> thresholds_;
  CountedClassifier counted_ = nullptr;
  std::vector<float> values_;
  std::unique_ptr<bool[]> valid_;
};

// The first gate at or after `from` whose interval is not k (or `gates`).
std::size_t run_end_from(const IntervalIndex* cls, std::size_t from, std::size_t gates,
                         IntervalIndex k) {
  std::size_t g = from;
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi16(static_cast<short>(k));
  for (; g + 8 <= gates; g += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cls + g));
    const int same = _mm_movemask_epi8(_mm_cmpeq_epi16(v, key));
    if (same != 0xFFFF) return g + static_cast<std::size_t>(__builtin_ctz(~same & 0xFFFF)) / 2;
  }
#endif
  while (g < gates && cls[g] == k) ++g;
  return g;
}

// Connected components over runs: a run is a maximal stretch of one ray whose
// gates share an interval. Runs of neighbouring rays in the same interval that
// share a gate position belong to one region. Runs are created ray by ray and
// within a ray by gate, and every union keeps the smaller run id as root, so
// a root is always the run that holds its region's first gate.
template <typename Idx>
Status label_by_runs(const VelocityView& velocity, const MaskView& valid_mask,
                     const std::vector<double>& limits, RegionLabels& out) {
  const std::size_t rays = velocity.rows;
  const std::size_t gates = velocity.cols;
  const std::size_t interval_count = limits.size() - 1;
  GateClassifier classifier(velocity, valid_mask, limits);
  std::vector<IntervalIndex> ray_class(gates);

  std::vector<Idx> run_start;
  std::vector<Idx> run_end;
  std::vector<IntervalIndex> run_class;
  std::vector<Idx> parent;  // union-find parent; later the run's local region number
  std::vector<Idx> ray_first(rays + 1, 0);

  auto find = [&parent](Idx x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];  // path halving
      x = parent[x];
    }
    return x;
  };

  for (std::size_t r = 0; r < rays; ++r) {
    classifier.classify_ray(r, ray_class.data());
    ray_first[r] = static_cast<Idx>(run_start.size());
    for (std::size_t g = 0; g < gates;) {
      const IntervalIndex k = ray_class[g];
      if (k == kNoInterval) {
        ++g;
        continue;
      }
      const std::size_t end = run_end_from(ray_class.data(), g + 1, gates, k);
      const auto id = static_cast<Idx>(run_start.size());
      run_start.push_back(static_cast<Idx>(g));
      run_end.push_back(static_cast<Idx>(end));
      run_class.push_back(k);
      parent.push_back(id);
      g = end;
    }
    if (r == 0) continue;
    // Join runs of the previous ray that share a gate position and an
    // interval with a run of this ray.
    Idx i = ray_first[r - 1];
    const Idx i_end = ray_first[r];
    Idx j = ray_first[r];
    const auto j_end = static_cast<Idx>(run_start.size());
    while (i < i_end && j < j_end) {
      if (run_end[i] <= run_start[j]) {
        ++i;
        continue;
      }
      if (run_end[j] <= run_start[i]) {
        ++j;
        continue;
      }
      if (run_class[i] == run_class[j]) {
        const Idx a = find(i);
        const Idx b = find(j);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
      if (run_end[i] < run_end[j]) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  ray_first[rays] = static_cast<Idx>(run_start.size());
  run_class.shrink_to_fit();

  // Local numbers per interval in run order. A parent always comes before its
  // child, so when run i is reached its parent already holds the local number
  // of their common root; a root (its own parent) takes the next number.
  std::vector<std::int64_t> per_interval(interval_count, 0);
  std::int64_t regions = 0;
  const std::size_t runs = run_start.size();
  for (std::size_t i = 0; i < runs; ++i) {
    const Idx p = parent[i];
    if (p == static_cast<Idx>(i)) {
      if (regions == std::numeric_limits<std::int32_t>::max()) {
        return Error::dealias(fmt::format(
            "sweep holds more than {} velocity regions, the most a 32-bit label can number",
            std::numeric_limits<std::int32_t>::max()));
      }
      ++regions;
      parent[i] = static_cast<Idx>(++per_interval[run_class[i]]);
    } else {
      parent[i] = parent[p];
    }
  }

  // Regions of later intervals come after all regions of earlier ones.
  std::vector<std::int64_t> offset(interval_count, 0);
  for (std::size_t k = 1; k < interval_count; ++k) offset[k] = offset[k - 1] + per_interval[k - 1];
  out.count = static_cast<std::int32_t>(regions);
  out.sizes.assign(static_cast<std::size_t>(regions) + 1, 0);
  for (std::size_t r = 0; r < rays; ++r) {
    std::int32_t* row = out.labels.row(r);
    for (Idx i = ray_first[r]; i < ray_first[r + 1]; ++i) {
      const auto label = static_cast<std::int32_t>(static_cast<std::int64_t>(parent[i]) +
                                                   offset[run_class[i]]);
      parent[i] = static_cast<Idx>(label);
      std::fill(row + run_start[i], row + run_end[i], label);
      out.sizes[static_cast<std::size_t>(label)] +=
          static_cast<std::int64_t>(run_end[i] - run_start[i]);
    }
  }
  if constexpr (std::is_same_v<Idx, std::uint32_t>) {
    // The runs go on to the neighbour search and the output step.
    out.runs.ray_first.assign(ray_first.begin(), ray_first.end());
    out.runs.start = std::move(run_start);
    out.runs.end = std::move(run_end);
    out.runs.label = std::move(parent);
  }
  return ok_status();
}

}  // namespace

Result<RegionLabels> label_regions(const VelocityView& velocity, const MaskView& valid_mask,
                                   const std::vector<double>& limits,
                                   Array2D<std::int32_t> storage) {
  RegionLabels out;
  const std::size_t rays = velocity.rows;
  const std::size_t gates = velocity.cols;
  if (storage.rows() == rays && storage.cols() == gates) {
    out.labels = std::move(storage);
  } else {
    out.labels = Array2D<std::int32_t>(rays, gates, 0);
  }
  out.sizes.assign(1, 0);
  if (rays == 0 || gates == 0 || limits.size() < 2) return out;
  if (rays * gates < std::numeric_limits<std::uint32_t>::max()) {
    VARDLE_CHECK(label_by_runs<std::uint32_t>(velocity, valid_mask, limits, out));
  } else {
    VARDLE_CHECK(label_by_runs<std::uint64_t>(velocity, valid_mask, limits, out));
  }
  return out;
}

}  // namespace vardle::transforms

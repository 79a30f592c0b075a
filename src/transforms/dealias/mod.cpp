#include "transforms/dealias/mod.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/numfmt.hpp"
#include "transforms/dealias/numeric.hpp"

namespace vardle::transforms {

namespace {

// The most limits a call may ask for. Labelling makes one sweep over the grid
// per interval, so this bounds the work a hostile nyquist/interval_splits pair
// can demand.
constexpr std::int64_t kLimitCap = 10000;

std::string shape_text(std::size_t rows, std::size_t cols) {
  return fmt::format("({}, {})", rows, cols);
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Work on the magnitude as unsigned so that the most negative value is safe.
  unsigned __int128 m = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (m != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// Finite check and extremes over one ray's gates, adjacent in memory. The
// state carries the running minimum, maximum and flags across rays.
struct RayScanState {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  bool any = false;
  bool bad = false;
};

void scan_ray_scalar(const float* v, const unsigned char* m, std::size_t n, RayScanState& st) {
  for (std::size_t g = 0; g < n; ++g) {
    if (m[g] == 0) continue;
    st.any = true;
    st.bad |= !std::isfinite(v[g]);
    st.min = v[g] < st.min ? v[g] : st.min;
    st.max = v[g] > st.max ? v[g] : st.max;
  }
}

#if defined(__SSE2__)
// Sixteen gates per step: the mask bytes widen to all-ones or zero lanes,
// masked gates read +inf for the minimum and -inf for the maximum.
void scan_ray(const float* v, const unsigned char* m, std::size_t n, RayScanState& st) {
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 ninf = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  const __m128i zero = _mm_setzero_si128();
  __m128 lo = inf;
  __m128 hi = ninf;
  __m128i any = zero;
  __m128i bad = zero;
  std::size_t g = 0;
  for (; g + 16 <= n; g += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + g));
    const __m128i valid8 = _mm_xor_si128(_mm_cmpeq_epi8(bytes, zero), _mm_set1_epi8(-1));
    const __m128i lo16 = _mm_unpacklo_epi8(valid8, valid8);
    const __m128i hi16 = _mm_unpackhi_epi8(valid8, valid8);
    const __m128i lanes[4] = {_mm_unpacklo_epi16(lo16, lo16), _mm_unpackhi_epi16(lo16, lo16),
                              _mm_unpacklo_epi16(hi16, hi16), _mm_unpackhi_epi16(hi16, hi16)};
    for (int q = 0; q < 4; ++q) {
      const __m128 x = _mm_loadu_ps(v + g + 4 * q);
      const __m128i ok = lanes[q];
      const __m128 okf = _mm_castsi128_ps(ok);
      // All exponent bits set: an infinity or a NaN.
      const __m128i nonfinite =
          _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(x), exponent), exponent);
      bad = _mm_or_si128(bad, _mm_and_si128(ok, nonfinite));
      any = _mm_or_si128(any, ok);
      lo = _mm_min_ps(_mm_or_ps(_mm_and_ps(okf, x), _mm_andnot_ps(okf, inf)), lo);
      hi = _mm_max_ps(_mm_or_ps(_mm_and_ps(okf, x), _mm_andnot_ps(okf, ninf)), hi);
    }
  }
  alignas(16) float lo4[4];
  alignas(16) float hi4[4];
  _mm_store_ps(lo4, lo);
  _mm_store_ps(hi4, hi);
  for (int l = 0; l < 4; ++l) {
    st.min = lo4[l] < st.min ? lo4[l] : st.min;
    st.max = hi4[l] > st.max ? hi4[l] : st.max;
  }
  st.any |= _mm_movemask_epi8(any) != 0;
  st.bad |= _mm_movemask_epi8(bad) != 0;
  scan_ray_scalar(v + g, m + g, n - g, st);
}
#else
void scan_ray(const float* v, const unsigned char* m, std::size_t n, RayScanState& st) {
  scan_ray_scalar(v, m, n, st);
}
#endif

#if defined(__x86_64__)
// The same eight gates wide, for processors with AVX2 (chosen at run time).
__attribute__((target("avx2"))) void scan_ray_avx2(const float* v, const unsigned char* m,
                                                   std::size_t n, RayScanState& st) {
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256 ninf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  const __m256i zero = _mm256_setzero_si256();
  __m256 lo = inf;
  __m256 hi = ninf;
  __m256i any = zero;
  __m256i bad = zero;
  std::size_t g = 0;
  for (; g + 8 <= n; g += 8) {
    std::int64_t bytes;
    std::memcpy(&bytes, m + g, sizeof bytes);
    const __m256i wide = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(bytes));
    const __m256i ok = _mm256_xor_si256(_mm256_cmpeq_epi32(wide, zero), _mm256_set1_epi32(-1));
    const __m256 okf = _mm256_castsi256_ps(ok);
    const __m256 x = _mm256_loadu_ps(v + g);
    const __m256i nonfinite =
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(x), exponent), exponent);
    bad = _mm256_or_si256(bad, _mm256_and_si256(ok, nonfinite));
    any = _mm256_or_si256(any, ok);
    lo = _mm256_min_ps(_mm256_blendv_ps(inf, x, okf), lo);
    hi = _mm256_max_ps(_mm256_blendv_ps(ninf, x, okf), hi);
  }
  alignas(32) float lo8[8];
  alignas(32) float hi8[8];
  _mm256_store_ps(lo8, lo);
  _mm256_store_ps(hi8, hi);
  for (int l = 0; l < 8; ++l) {
    st.min = lo8[l] < st.min ? lo8[l] : st.min;
    st.max = hi8[l] > st.max ? hi8[l] : st.max;
  }
  st.any |= _mm256_movemask_epi8(any) != 0;
  st.bad |= _mm256_movemask_epi8(bad) != 0;
  scan_ray_scalar(v + g, m + g, n - g, st);
}

using RayScanner = void (*)(const float*, const unsigned char*, std::size_t, RayScanState&);
RayScanner pick_ray_scanner() {
  return __builtin_cpu_supports("avx2") ? scan_ray_avx2 : scan_ray;
}
#else
using RayScanner = void (*)(const float*, const unsigned char*, std::size_t, RayScanState&);
RayScanner pick_ray_scanner() { return scan_ray; }
#endif

}  // namespace

// One pass over the valid gates: whether all are finite, and the smallest and
// largest value. Of equal extreme values the first in ray-major order is
// reported, which only tells -0 from 0.
ValidScan scan_valid_gates(const VelocityView& velocity, const MaskView& valid_mask,
                           ScanKernel kernel) {
  // Picked per call (one load of the CPU's feature bits), not kept in a
  // function-local static: this runs with the interpreter lock released, and
  // a fork while another thread held that static's guard would leave it held
  // in the child (docs/DEVELOPING.md, "Fork").
  const RayScanner scan = kernel == ScanKernel::Best     ? pick_ray_scanner()
                          : kernel == ScanKernel::Vector ? scan_ray
                                                         : scan_ray_scalar;
  RayScanState st;
  std::vector<float> vbuf;
  std::vector<unsigned char> mbuf;
  const std::size_t gates = velocity.cols;
  for (std::size_t r = 0; r < velocity.rows && gates > 0; ++r) {
    if (velocity.col_stride == 1 && valid_mask.col_stride == 1) {
      scan(&velocity(r, 0), reinterpret_cast<const unsigned char*>(&valid_mask(r, 0)), gates, st);
    } else {
      vbuf.resize(gates);
      mbuf.resize(gates);
      for (std::size_t g = 0; g < gates; ++g) {
        vbuf[g] = velocity(r, g);
        mbuf[g] = valid_mask(r, g) ? 1 : 0;
      }
      scan(vbuf.data(), mbuf.data(), gates, st);
    }
  }
  ValidScan out;
  out.finite = !st.bad;
  if (!st.any || st.bad) return out;
  out.any = true;
  out.min = st.min;
  out.max = st.max;
  // Zero compares equal to minus zero: take the sign of the first such gate.
  if (out.min == 0.0f || out.max == 0.0f) {
    bool found = false;
    for (std::size_t r = 0; r < velocity.rows && !found; ++r) {
      for (std::size_t g = 0; g < gates && !found; ++g) {
        if (!valid_mask(r, g) || velocity(r, g) != 0.0f) continue;
        if (out.min == 0.0f) out.min = velocity(r, g);
        if (out.max == 0.0f) out.max = velocity(r, g);
        found = true;
      }
    }
  }
  return out;
}

Status check_grid_and_options(const VelocityView& velocity, const MaskView& valid_mask,
                              const DealiasOptions& options, float nyquist) {
  if (velocity.rows != valid_mask.rows || velocity.cols != valid_mask.cols) {
    return Error::dealias(fmt::format("velocity shape {} does not match mask shape {}",
                                      shape_text(velocity.rows, velocity.cols),
                                      shape_text(valid_mask.rows, valid_mask.cols)));
  }
  if (!(nyquist > 0.0f) || !std::isfinite(nyquist)) {
    return Error::dealias(
        fmt::format("nyquist must be finite and positive, got {}", fmt_shortest(nyquist)));
  }
  if (options.interval_splits == 0) return Error::dealias("interval_splits must be at least 1");
  if (options.skip_between_rays < 0 || options.skip_along_ray < 0) {
    return Error::dealias(
        fmt::format("skip_between_rays and skip_along_ray must be non-negative, got {} and {}",
                    options.skip_between_rays, options.skip_along_ray));
  }
  const std::size_t rays = velocity.rows;
  const std::size_t gates = velocity.cols;
  if (rays > 0 && gates > 0) {
    if (static_cast<std::size_t>(options.skip_between_rays) > rays) {
      return Error::dealias(fmt::format(
          "skip_between_rays ({}) must not exceed this sweep's own ray count ({}) \u2014 a gap "
          "search wider than the grid itself is never meaningful",
          options.skip_between_rays, rays));
    }
    if (static_cast<std::size_t>(options.skip_along_ray) > gates) {
      return Error::dealias(fmt::format(
          "skip_along_ray ({}) must not exceed this sweep's own gate count ({}) \u2014 a gap "
          "search wider than the grid itself is never meaningful",
          options.skip_along_ray, gates));
    }
  }
  return ok_status();
}

Status check_valid_gates_finite(const ValidScan& scan) {
  if (!scan.finite) {
    return Error::dealias(
        "velocity contains a NaN or infinite value at a valid (unmasked) gate \u2014 mask it "
        "out instead of leaving it valid");
  }
  return ok_status();
}

Status check_dealias_inputs(const VelocityView& velocity, const MaskView& valid_mask,
                            const DealiasOptions& options, float nyquist) {
  VARDLE_CHECK(check_grid_and_options(velocity, valid_mask, options, nyquist));
  return check_valid_gates_finite(scan_valid_gates(velocity, valid_mask));
}

Result<std::vector<double>> nyquist_interval_limits(const VelocityView& velocity,
                                                    const MaskView& valid_mask, float nyquist,
                                                    std::uint64_t interval_splits) {
  return interval_limits_for_range(scan_valid_gates(velocity, valid_mask), nyquist,
                                   interval_splits);
}

Result<std::vector<double>> interval_limits_for_range(const ValidScan& range, float nyquist,
                                                      std::uint64_t interval_splits) {
  const double n = static_cast<double>(nyquist);
  const double width = (n + n) / static_cast<double>(interval_splits);
  const bool any_valid = range.any;
  const float vmin = range.min;
  const float vmax = range.max;

  // The extensions beyond [-N, N] are crossed on purpose: the count taken from
  // the largest velocity lowers the start of the range and the count taken
  // from the smallest raises its end. This mirrors the reference dealiaser
  // whose folds we reproduce, so velocities beyond a bound may fall into no
  // interval at all.
  std::int64_t above = 0;
  std::int64_t below = 0;
  if (any_valid) {
    const double lo = static_cast<double>(vmin);
    const double hi = static_cast<double>(vmax);
    if (hi > n || lo < -n) {
      above = saturating_i64(std::ceil((hi - n) / width));
      below = saturating_i64(std::ceil(-(lo + n) / width));
    }
  }

  // Formed in 128 bits: interval_splits may be as large as 2^64 - 1 and the
  // extensions reach the whole signed 64-bit range.
  const __int128 count = static_cast<__int128>(interval_splits) + 1 + static_cast<__int128>(above) +
                         static_cast<__int128>(below);
  if (count > kLimitCap) {
    const std::string range_text =
        any_valid ? fmt::format("{}, {}", fmt_shortest(static_cast<double>(vmin)),
                                fmt_shortest(static_cast<double>(vmax)))
                  : std::string("no valid gates");
    return Error::dealias(fmt::format(
        "requested {} Nyquist interval limits (interval_splits={}, velocity range [{}]), "
        "exceeding the {} cap \u2014 check nyquist and interval_splits are physically sane for "
        "this velocity data",
        int128_text(count), interval_splits, range_text, kLimitCap));
  }

  const double start = -n - static_cast<double>(above) * width;
  const double end = static_cast<double>(below) * width + n;
  std::vector<double> limits;
  if (count <= 0) return limits;
  const auto total = static_cast<std::size_t>(count);
  if (total == 1) {
    limits.push_back(start);
    return limits;
  }
  // An evenly spaced sequence that includes its end point: every limit but the
  // last is i * step + start, the last is the end itself.
  const double step = (end - start) / static_cast<double>(total - 1);
  limits.resize(total);
  for (std::size_t i = 0; i + 1 < total; ++i) limits[i] = static_cast<double>(i) * step + start;
  limits[total - 1] = end;
  return limits;
}

}  // namespace vardle::transforms

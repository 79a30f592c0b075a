// Exact integer conversions and wrapping arithmetic shared by the dealiaser's
// stages. The results must be reproducible to the bit, so every conversion
// states its rounding and its behaviour out of range.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vardle::transforms {

// f64 to i64 with saturation: above the range gives the largest value, below
// it the smallest, NaN gives 0. The argument is expected to be integral.
inline std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it fits.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Nearest integer with halves to even (std::round sends halves away from
// zero). Written out rather than left to nearbyint so that a caller who changed
// the floating-point rounding mode cannot change the folds.
inline double round_half_even(double v) {
  double r = std::round(v);
  // r - v is exact: below 2^52 both lie within one unit of each other, above
  // it v is already integral.
  if (std::fabs(r - v) == 0.5) r = 2.0 * std::round(v * 0.5);
  return r;
}

inline std::int32_t wrapping_add_i32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapping_sub_i32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int64_t wrapping_add_i64(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_mul_i64(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_neg_i64(std::int64_t a) {
  return static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(a));
}

}  // namespace vardle::transforms

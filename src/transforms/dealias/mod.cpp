#include "transforms/dealias/mod.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/numfmt.hpp"
#include "transforms/dealias/numeric.hpp"

namespace vardle::transforms {

namespace {

// The most limits a call may ask for. Labelling makes one sweep over the grid
// per interval, so this bounds the work a hostile nyquist/interval_splits pair
// can demand.
constexpr std::int64_t LIMIT_CAP = 10000;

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

}  // namespace

Status check_dealias_inputs(const VelocityView& velocity, const MaskView& valid_mask,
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
  for (std::size_t r = 0; r < rays; ++r) {
    for (std::size_t g = 0; g < gates; ++g) {
      if (valid_mask(r, g) && !std::isfinite(velocity(r, g))) {
        return Error::dealias(
            "velocity contains a NaN or infinite value at a valid (unmasked) gate \u2014 mask it "
            "out instead of leaving it valid");
      }
    }
  }
  return ok_status();
}

Result<std::vector<double>> nyquist_interval_limits(const VelocityView& velocity,
                                                    const MaskView& valid_mask, float nyquist,
                                                    std::uint64_t interval_splits) {
  const double n = static_cast<double>(nyquist);
  const double width = (n + n) / static_cast<double>(interval_splits);

  bool any_valid = false;
  float vmin = 0.0f;
  float vmax = 0.0f;
  for (std::size_t r = 0; r < velocity.rows; ++r) {
    for (std::size_t g = 0; g < velocity.cols; ++g) {
      if (!valid_mask(r, g)) continue;
      const float v = velocity(r, g);
      if (!any_valid) {
        vmin = vmax = v;
        any_valid = true;
      } else {
        if (v < vmin) vmin = v;
        if (v > vmax) vmax = v;
      }
    }
  }

  // The extensions beyond [-N, N] are crossed on purpose: the count taken from
  // the largest velocity lowers the start of the range and the count taken
  // from the smallest raises its end. This mirrors the reference dealiaser
  // whose folds we reproduce, so velocities beyond a bound may fall into no
  // interval at all.
  std::int64_t above = 0;
  std::int64_t below = 0;
  std::string range_text = "no valid gates";
  if (any_valid) {
    const double lo = static_cast<double>(vmin);
    const double hi = static_cast<double>(vmax);
    if (hi > n || lo < -n) {
      above = saturating_i64(std::ceil((hi - n) / width));
      below = saturating_i64(std::ceil(-(lo + n) / width));
    }
    range_text = fmt::format("{}, {}", fmt_shortest(lo), fmt_shortest(hi));
  }

  // Formed in 128 bits: interval_splits may be as large as 2^64 - 1 and the
  // extensions reach the whole signed 64-bit range.
  const __int128 count = static_cast<__int128>(interval_splits) + 1 + static_cast<__int128>(above) +
                         static_cast<__int128>(below);
  if (count > LIMIT_CAP) {
    return Error::dealias(fmt::format(
        "requested {} Nyquist interval limits (interval_splits={}, velocity range [{}]), "
        "exceeding the {} cap \u2014 check nyquist and interval_splits are physically sane for "
        "this velocity data",
        int128_text(count), interval_splits, range_text, LIMIT_CAP));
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

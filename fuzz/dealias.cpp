// The region-based dealiaser on small grids built from the fuzz bytes:
// shape, Nyquist velocity, options, wrap-around, velocities (including NaN
// and infinities) and a random validity mask.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "transforms/dealias/mod.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardle;
  FuzzedDataProvider in(data, size);
  // Either dimension can be zero, so empty grids reach the dealiaser too.
  const std::size_t rays = in.ConsumeIntegralInRange<std::size_t>(0, 48);
  const std::size_t gates = in.ConsumeIntegralInRange<std::size_t>(0, 48);
  // Mostly sane Nyquist velocities, sometimes anything at all.
  float nyquist = in.ConsumeBool() ? in.ConsumeFloatingPoint<float>()
                                   : in.ConsumeFloatingPointInRange<float>(0.5f, 40.0f);
  transforms::DealiasOptions options;
  // Usually 0 to 12 splits; about one input in sixteen overrides this with any 64-bit count.
  options.interval_splits = in.ConsumeIntegralInRange<uint64_t>(0, 12);
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) options.interval_splits = in.ConsumeIntegral<uint64_t>();
  // The range starts at -2 so negative skip distances are tried as well.
  options.skip_between_rays = in.ConsumeIntegralInRange<int32_t>(-2, 60);
  options.skip_along_ray = in.ConsumeIntegralInRange<int32_t>(-2, 60);
  options.centered = in.ConsumeBool();
  const bool wrap = in.ConsumeBool();
  // True for about one input in thirty-two; it then shortens the mask view by one row.
  const bool mismatched_mask = in.ConsumeIntegralInRange<int>(0, 31) == 0;

  std::vector<float> velocity(rays * gates);
  std::vector<uint8_t> mask_bytes(rays * gates);
  for (std::size_t i = 0; i < velocity.size(); ++i) {
    // One byte per gate picks its kind: values 0 to 7 give NaN, 8 gives +inf, 9 gives -inf, and
    // only values from 10 up consume a further finite velocity within ±120.
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind < 8) velocity[i] = std::numeric_limits<float>::quiet_NaN();
    else if (kind < 10) velocity[i] = kind == 8 ? INFINITY : -INFINITY;
    else velocity[i] = in.ConsumeFloatingPointInRange<float>(-3.0f * 40, 3.0f * 40);
    mask_bytes[i] = (kind & 0x30) != 0x30;  // about three gates in four valid
  }
  // bool storage of the mask as one contiguous array.
  std::unique_ptr<bool[]> mask(new bool[mask_bytes.size() + 1]);
  for (std::size_t i = 0; i < mask_bytes.size(); ++i) mask[i] = mask_bytes[i] != 0;

  const auto v = transforms::VelocityView::row_major(velocity.data(), rays, gates);
  auto m = transforms::MaskView::row_major(mask.get(), rays, gates);
  // The velocity view keeps all rows, so the two views disagree in shape.
  if (mismatched_mask && rays > 0) m.rows = rays - 1;

  // Any failure must carry the Dealias error kind; other kinds are reported as findings.
  auto folds = transforms::dealias_region_based(v, m, wrap, options, nyquist);
  if (!folds.ok()) {
    fuzz::require_error(folds.error(), {ErrorKind::Dealias}, {});
    return 0;
  }
  const Array2D<int32_t>& f = folds.value();
  fuzz::require(f.rows() == rays && f.cols() == gates, "fold grid shape differs from the input");
  for (std::size_t r = 0; r < rays; ++r)
    for (std::size_t c = 0; c < gates; ++c)
      if (!mask[r * gates + c]) fuzz::require(f(r, c) == 0, "a masked gate was folded");
  return 0;
}

// Input checks and the Nyquist interval limits.
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <ostream>

#include <gtest/gtest.h>

#include "sweep_fixture.hpp"
#include "transforms/dealias/mod.hpp"

namespace vardle::transforms {
namespace {

using testing::options;
using testing::TestSweep;

// Checks the dealiaser's input validation and its Nyquist interval limits. check_message and
// limits_error assert the error kind, then reduce a result to its detail text or "ok", so each
// case compares a single string. The InputChecks table walks the checks in the order they are
// reported: shape, nyquist, splits, skip signs, then skips against the grid. Further tests cover
// non-finite velocities, the entry point, default options, agreement of the valid-gate scan
// kernels, and the limit tables, including the cap and saturated extensions.
const std::string WIDER = " \u2014 a gap search wider than the grid itself is never meaningful";

// Velocity and mask come from separate sweeps, so their shapes can differ and reach the shape
// check.
std::string check_message(const TestSweep& v, const TestSweep& m, const DealiasOptions& o,
                          float nyquist) {
  const Status s = check_dealias_inputs(v.velocity_view(), m.mask_view(), o, nyquist);
  if (s.ok()) return "ok";
  // Every refusal must be a Dealias error.
  EXPECT_EQ(s.error().kind(), ErrorKind::Dealias);
  return s.error().detail();
}

struct CheckCase {
  const char* why;
  std::size_t vel_rays, vel_gates, mask_rays, mask_gates;
  float nyquist;
  DealiasOptions opts;
  std::string expected;
  // Lets gtest name each parameterised case by its why text.
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.why; }
};

class InputChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(InputChecks, ReportsTheFirstFailingCheck) {
  const CheckCase& c = GetParam();
  // Velocities are a finite 1.0 everywhere, so only the shapes, nyquist and options can fail.
  const TestSweep v(c.vel_rays, c.vel_gates, 1.0f);
  const TestSweep m(c.mask_rays, c.mask_gates);
  EXPECT_EQ(check_message(v, m, c.opts, c.nyquist), c.expected) << c.why;
}

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();
const float SUBNORMAL = std::numeric_limits<float>::denorm_min();

// Only the first failing check is reported, so cases with two bad inputs show which one wins, e.g.
// shape before a zero nyquist. -0 fails as not positive, a subnormal passes, and an empty grid
// skips the skip-against-count checks even at 100.
INSTANTIATE_TEST_SUITE_P(
    Table, InputChecks,
    ::testing::Values(
        CheckCase{"shape names velocity first", 3, 4, 4, 3, 10, options(3, 1, 1),
                  "velocity shape (3, 4) does not match mask shape (4, 3)"},
        CheckCase{"shape before nyquist", 3, 4, 4, 3, 0, options(3, 1, 1),
                  "velocity shape (3, 4) does not match mask shape (4, 3)"},
        CheckCase{"nyquist before splits", 3, 4, 3, 4, 0, options(0, 1, 1),
                  "nyquist must be finite and positive, got 0"},
        CheckCase{"negative zero", 3, 4, 3, 4, -0.0f, options(3, 1, 1),
                  "nyquist must be finite and positive, got -0"},
        CheckCase{"NaN", 3, 4, 3, 4, NaN, options(3, 1, 1),
                  "nyquist must be finite and positive, got NaN"},
        CheckCase{"infinity", 3, 4, 3, 4, INF, options(3, 1, 1),
                  "nyquist must be finite and positive, got inf"},
        CheckCase{"minus infinity", 3, 4, 3, 4, -INF, options(3, 1, 1),
                  "nyquist must be finite and positive, got -inf"},
        CheckCase{"negative", 3, 4, 3, 4, -2.5f, options(3, 1, 1),
                  "nyquist must be finite and positive, got -2.5"},
        CheckCase{"f32 shortest form", 3, 4, 3, 4, -0.1f, options(3, 1, 1),
                  "nyquist must be finite and positive, got -0.1"},
        CheckCase{"subnormal passes", 3, 4, 3, 4, SUBNORMAL, options(3, 1, 1), "ok"},
        CheckCase{"zero splits", 3, 4, 3, 4, 10, options(0, 1, 1),
                  "interval_splits must be at least 1"},
        CheckCase{"splits before skips", 3, 4, 3, 4, 10, options(0, -1, -1),
                  "interval_splits must be at least 1"},
        CheckCase{"negative ray skip", 3, 4, 3, 4, 10, options(3, -1, 100),
                  "skip_between_rays and skip_along_ray must be non-negative, got -1 and 100"},
        CheckCase{"only the gate skip negative, ray skip first", 3, 4, 3, 4, 10, options(3, 5, -2),
                  "skip_between_rays and skip_along_ray must be non-negative, got 5 and -2"},
        CheckCase{"empty grid skips the count checks", 0, 5, 0, 5, 10, options(3, 100, 100), "ok"},
        CheckCase{"ray skip equal to the ray count", 50, 200, 50, 200, 10, options(3, 50, 200),
                  "ok"},
        CheckCase{"ray skip above the ray count", 50, 200, 50, 200, 10, options(3, 51, 100),
                  "skip_between_rays (51) must not exceed this sweep's own ray count (50)" + WIDER},
        CheckCase{"gate skip above the gate count", 50, 200, 50, 200, 10, options(3, 50, 201),
                  "skip_along_ray (201) must not exceed this sweep's own gate count (200)" +
                      WIDER},
        CheckCase{"ray count reported before gate count", 2, 3, 2, 3, 10, options(3, 100, 100),
                  "skip_between_rays (100) must not exceed this sweep's own ray count (2)" +
                      WIDER}));

// s serves as both velocity and mask source. A NaN is accepted while its gate is masked; making
// that gate valid raises the error, and -infinity gives the same message.
TEST(InputChecksValues, NonFiniteVelocityCountsOnlyAtValidGates) {
  TestSweep s(2, 3, 1.0f);
  s.at(1, 2) = std::numeric_limits<float>::quiet_NaN();
  s.valid(1, 2) = false;
  EXPECT_EQ(check_message(s, s, options(3, 1, 1), 10), "ok");
  const std::string message =
      "velocity contains a NaN or infinite value at a valid (unmasked) gate \u2014 mask it out "
      "instead of leaving it valid";
  s.valid(1, 2) = true;
  EXPECT_EQ(check_message(s, s, options(3, 1, 1), 10), message);
  s.at(1, 2) = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(check_message(s, s, options(3, 1, 1), 10), message);
}

// The entry validates before any work, and message() is the detail with the "Dealiasing error: "
// prefix.
TEST(InputChecksValues, EntryRefusesBeforeComputing) {
  const TestSweep v(3, 4);
  const TestSweep m(4, 3);
  auto r = dealias_region_based(v.velocity_view(), m.mask_view(), false, DealiasOptions{}, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Dealiasing error: velocity shape (3, 4) does not match mask shape (4, 3)");
}

TEST(InputChecksValues, DefaultOptions) {
  const DealiasOptions o;
  EXPECT_EQ(o.interval_splits, 3u);
  EXPECT_EQ(o.skip_between_rays, 100);
  EXPECT_EQ(o.skip_along_ray, 100);
  EXPECT_TRUE(o.centered);
}


// Random sweeps of 1 to 4 rays and 0 to 39 gates must scan the same with each kernel as with the
// scalar one. About one value in nine is a special value, and about a third of gates are masked.
TEST(ValidGateScan, EveryKernelGivesTheSameScan) {
  std::mt19937_64 rng(23);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1e30f, -1e30f};
  for (int round = 0; round < 500; ++round) {
    // Ray lengths around the 8 and 16 gate steps of the wide loops.
    const std::size_t rays = 1 + rng() % 4, gates = rng() % 40;
    TestSweep s(rays, gates);
    for (std::size_t i = 0; i < rays * gates; ++i) {
      s.velocity[i] = rng() % 9 == 0 ? specials[rng() % 7]
                                     : static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 37.0f;
      s.mask[i] = rng() % 3 != 0;
    }
    const ValidScan want = scan_valid_gates(s.velocity_view(), s.mask_view(), ScanKernel::Scalar);
    for (ScanKernel k : {ScanKernel::Vector, ScanKernel::Best}) {
      const ValidScan got = scan_valid_gates(s.velocity_view(), s.mask_view(), k);
      ASSERT_EQ(got.finite, want.finite) << "round " << round;
      ASSERT_EQ(got.any, want.any);
      // min and max only mean something for a finite scan with at least one valid gate.
      if (!want.finite || !want.any) continue;
      // Bitwise: the sign of a zero extreme counts too.
      ASSERT_EQ(std::signbit(got.min), std::signbit(want.min));
      // ASSERT_EQ treats 0.0 and -0.0 as equal, hence the separate signbit checks.
      ASSERT_EQ(got.min, want.min);
      ASSERT_EQ(got.max, want.max);
      ASSERT_EQ(std::signbit(got.max), std::signbit(want.max));
    }
  }
}

// ---------------------------------------------------------------------------

std::vector<double> limits_of(const TestSweep& s, float nyquist, std::uint64_t splits) {
  // On error the failure is recorded and an empty table returned, so the comparison fails too.
  auto r = nyquist_interval_limits(s.velocity_view(), s.mask_view(), nyquist, splits);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail());
  return r.ok() ? r.value() : std::vector<double>{};
}

std::string limits_error(const TestSweep& s, float nyquist, std::uint64_t splits) {
  auto r = nyquist_interval_limits(s.velocity_view(), s.mask_view(), nyquist, splits);
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().kind(), ErrorKind::Dealias);
  return r.error().detail();
}

TEST(IntervalLimits, VelocitiesInsideTheNyquistInterval) {
  const auto s = TestSweep::from_rows({{-8.0f, -1.0f, 7.9f}});
  // Nyquist 8 and 4 splits give a step of 2 * 8 / 4 = 4 from -8 to 8, which makes five limits.
  EXPECT_EQ(limits_of(s, 8, 4), (std::vector<double>{-8, -4, 0, 4, 8}));
}

TEST(IntervalLimits, CrossedExtension) {
  // vmax 9 > 8 gives a = 1 (moves the start down), vmin -3 gives b = -1
  // (moves the end down): the gates between 4 and 9 lie in no interval.
  const auto s = TestSweep::from_rows({{-3.0f, 9.0f, 0.0f}});
  EXPECT_EQ(limits_of(s, 8, 4), (std::vector<double>{-12, -8, -4, 0, 4}));
}

TEST(IntervalLimits, MaskedGatesDoNotWidenTheRange) {
  auto s = TestSweep::from_rows({{-3.0f, 1000.0f, 0.0f}});
  s.valid(0, 1) = false;
  // The masked 1000 is left out of the range, so the table is the plain one from -8 to 8.
  EXPECT_EQ(limits_of(s, 8, 4), (std::vector<double>{-8, -4, 0, 4, 8}));
}

// Inner limits are k * step + start with step 2N / splits, and the test compares them exactly; the
// last limit is exactly N.
TEST(IntervalLimits, ThirdsAreEvenlySpacedWithTheExactEnd) {
  const auto s = TestSweep::from_rows({{1.0f}});
  const auto l = limits_of(s, 10, 3);
  ASSERT_EQ(l.size(), 4u);
  const double step = 20.0 / 3.0;
  EXPECT_EQ(l[0], -10.0);
  EXPECT_EQ(l[1], 1.0 * step + -10.0);
  EXPECT_EQ(l[2], 2.0 * step + -10.0);
  EXPECT_EQ(l[3], 10.0);
}

TEST(IntervalLimits, CapCountsWithoutWrapAround) {
  TestSweep none(2, 2);
  for (std::size_t i = 0; i < 4; ++i) none.mask[i] = false;
  // With no valid gates, 9999 splits give 10000 limits, exactly the cap; one more split is
  // refused.
  EXPECT_EQ(limits_of(none, 10, 9999).size(), 10000u);
  const std::string tail =
      " cap \u2014 check nyquist and interval_splits are physically sane for this velocity data";
  EXPECT_EQ(limits_error(none, 10, 10000),
            "requested 10001 Nyquist interval limits (interval_splits=10000, velocity range [no "
            "valid gates]), exceeding the 10000" + tail);
  // The count for the largest u64 is reported as 2^64, so it is computed without wrapping to 0.
  EXPECT_EQ(limits_error(none, 10, std::numeric_limits<std::uint64_t>::max()),
            "requested 18446744073709551616 Nyquist interval limits "
            "(interval_splits=18446744073709551615, velocity range [no valid gates]), exceeding "
            "the 10000" + tail);
  // The range text prints the f64 widening of each f32 bound.
  const auto s = TestSweep::from_rows({{0.1f, 400.0f}});
  // A tiny nyquist against the range 0.1 to 400 overshoots the cap even with 3 splits.
  EXPECT_EQ(limits_error(s, 0.01f, 3),
            "requested 59987 Nyquist interval limits (interval_splits=3, velocity range "
            "[0.10000000149011612, 400]), exceeding the 10000" + tail);
}

TEST(IntervalLimits, DegenerateCountsGiveShortTables) {
  // A tiny Nyquist velocity against huge velocities saturates both
  // extensions; the sum of the two quotients can then leave one limit only.
  const auto s = TestSweep::from_rows({{1e30f, 1e30f}});
  auto r = nyquist_interval_limits(s.velocity_view(), s.mask_view(), 1e-40f, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 3u);  // 3 + 1 + (2^63 - 1) + (-2^63)
  // Whatever the table, the entry returns the all-zero grid rather than
  // failing, because at most one region can arise from two equal velocities.
  auto folds = dealias_region_based(s.velocity_view(), s.mask_view(), false, options(3, 1, 2),
                                    1e-40f);
  ASSERT_TRUE(folds.ok());
  // Both gates are valid, so the result holds two zeros.
  EXPECT_EQ(folds.value().values(), (CellVector<std::int32_t>{0, 0}));
}

}  // namespace
}  // namespace vardle::transforms

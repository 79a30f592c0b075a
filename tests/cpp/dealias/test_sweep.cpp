// The whole dealiaser: worked sweeps, properties, and the comparison with
// the plain transcription on random folded sweeps.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "reference.hpp"
#include "sweep_fixture.hpp"
#include "transforms/dealias/label.hpp"
#include "transforms/dealias/mod.hpp"
#include "transforms/dealias/network.hpp"
#include "transforms/dealias/sweep.hpp"

namespace vardle::transforms {
namespace {

using testing::options;
using testing::TestSweep;

const float M = std::numeric_limits<float>::quiet_NaN();

// Returns the fold grid flattened ray by ray. On failure it prints the error detail and returns an
// empty vector, so the caller's comparison fails instead of reading a missing value.
std::vector<std::int32_t> folds_of(const TestSweep& s, bool wrap, const DealiasOptions& o,
                                   float nyquist) {
  auto r = dealias_region_based(s.velocity_view(), s.mask_view(), wrap, o, nyquist);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail());
  return r.ok() ? testing::flat(r.value()) : std::vector<std::int32_t>{};
}

// expected lists one fold per gate of the single ray. centered is handed to options; the last two
// cases differ only in it.
struct SweepCase {
  const char* why;
  std::vector<float> ray;  // one ray; M = masked
  bool centered;
  std::vector<std::int32_t> expected;
  friend void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.why; }
};

class OneRaySweeps : public ::testing::TestWithParam<SweepCase> {};

// One ray that does not wrap, v_N = 10, 3 splits, skips 0 and 1.
TEST_P(OneRaySweeps, Folds) {
  const SweepCase& c = GetParam();
  const TestSweep s = TestSweep::from_rows({c.ray});
  EXPECT_EQ(folds_of(s, false, options(3, 0, 1, c.centered), 10.0f), c.expected) << c.why;
  // Wrap-around changes nothing on a single ray.
  EXPECT_EQ(folds_of(s, true, options(3, 0, 1, c.centered), 10.0f), c.expected) << c.why;
}

// Trace of the first case: -9 lies in the lowest interval and gets label 1, and 9 gets label 2.
// The one edge runs from 2 to 1 and the sizes tie, so region 2 takes fold -1. Centring weighs -1
// and 0 equally, the mean -0.5 rounds to even 0, and nothing moves.
INSTANTIATE_TEST_SUITE_P(
    Table, OneRaySweeps,
    ::testing::Values(
        SweepCase{"equal sizes move the first region; -0.5 centres to 0", {9, -9}, true, {-1, 0}},
        SweepCase{"two gates a side", {9, 9, -9, -9}, true, {-1, -1, 0, 0}},
        SweepCase{"lowest edge index first; second merge rounds to 0", {-9, 9, -9}, true,
                  {0, -1, 0}},
        SweepCase{"gaps crossed; -2/3 centres every fold up", {9, M, 9, M, -9}, true,
                  {0, 0, 0, 0, 1}},
        SweepCase{"a gate in no interval reads the centred folds[0]", {9, M, 9, M, -9, 10}, true,
                  {0, 0, 0, 0, 1, 1}},
        SweepCase{"the same without centring", {9, M, 9, M, -9, 10}, false,
                  {-1, 0, -1, 0, 0, 0}},
        SweepCase{"one region", {1, 2, 3}, true, {0, 0, 0}},
        SweepCase{"gaps wider than the skip", {9, M, M, -9}, true, {0, 0, 0, 0}},
        SweepCase{"masked gates read 0 after centring", {9, M, 9, M, -9, M}, true,
                  {0, 0, 0, 0, 1, 0}}));

TEST(OneRayNetwork, ThreeGateExample) {
  // -9, 9, -9: labels 1, 3, 2 and two edges from region 3.
  const TestSweep s = TestSweep::from_rows({{-9, 9, -9}});
  // Runs the stages one at a time so that each intermediate result can be checked.
  auto limits = nyquist_interval_limits(s.velocity_view(), s.mask_view(), 10.0f, 3);
  ASSERT_TRUE(limits.ok());
  auto lab = label_regions(s.velocity_view(), s.mask_view(), limits.value());
  ASSERT_TRUE(lab.ok());
  EXPECT_EQ(lab.value().labels.values(), (CellVector<std::int32_t>{1, 3, 2}));
  // There is no wrap, no skip between rays and a one-gate skip along the ray.
  auto net = search_region_network(lab.value().labels, s.velocity_view(), false, 0, 1,
                                   lab.value().sizes, lab.value().count, 10.0f);
  ASSERT_TRUE(net.has_value());
  // Both edges are kept from region 3, the larger label, and they run in order of the smaller
  // label.
  EXPECT_EQ(net->first, (std::vector<std::int32_t>{3, 3}));
  EXPECT_EQ(net->second, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(net->weight, (std::vector<std::int32_t>{1, 1}));
  // Each diff_sum is (9 - (-9)) / (2 * 10) = 0.9: region 3's velocity less its neighbour's, over
  // twice the Nyquist velocity, times weight 1.
  EXPECT_EQ(net->diff_sum, (std::vector<float>{0.9f, 0.9f}));
}

// With default options, a sweep with no gates still returns a fold grid of the input's shape.
TEST(Sweep, EmptyGrids) {
  for (auto [r, g] : {std::pair<std::size_t, std::size_t>{0, 7}, {4, 0}}) {
    const TestSweep s(r, g);
    auto out = dealias_region_based(s.velocity_view(), s.mask_view(), false, DealiasOptions{}, 10);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().rows(), r);
    EXPECT_EQ(out.value().cols(), g);
  }
}

TEST(Sweep, WrapAroundJoinsTheFirstAndLastRay) {
  // Three rays of one gate: 9 and -9 touch only across the seam.
  const TestSweep s = TestSweep::from_rows({{9}, {M}, {-9}});
  // With wrap, ray 0 and ray 2 are neighbours, and the size tie moves region 2 (the 9) down by
  // one. Without wrap no edge exists and every fold stays 0.
  EXPECT_EQ(folds_of(s, true, options(3, 0, 0), 10.0f), (std::vector<std::int32_t>{-1, 0, 0}));
  EXPECT_EQ(folds_of(s, false, options(3, 0, 0), 10.0f), (std::vector<std::int32_t>{0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Synthetic wind fields.

// A smooth radial velocity: v = amplitude * cos(azimuth - direction) * a
// slow range factor; folded into [-nyquist, nyquist).
float fold_into(double v, double nyquist) {
  const double span = 2 * nyquist;
  // Shifting by nyquist before fmod puts the interval's lower end at 0. fmod keeps the sign of a
  // negative input, hence the correction below. For v = -25 and nyquist 10, the fmod gives -15,
  // which becomes 5, and the result is -5. v = nyquist itself maps to -nyquist.
  double f = std::fmod(v + nyquist, span);
  if (f < 0) f += span;
  return static_cast<float>(f - nyquist);
}

TestSweep wind_field(std::size_t rays, std::size_t gates, double amplitude, double nyquist,
                     bool fold) {
  TestSweep s(rays, gates);
  for (std::size_t r = 0; r < rays; ++r)
    for (std::size_t g = 0; g < gates; ++g) {
      // Azimuth steps evenly round the full circle, so the first and last ray are close only
      // across the seam. The range factor grows from 0.5 at gate 0 towards 1.
      const double az = 2 * M_PI * static_cast<double>(r) / static_cast<double>(rays);
      const double v = amplitude * std::cos(az - 0.7) * (0.5 + 0.5 * static_cast<double>(g) /
                                                                   static_cast<double>(gates));
      s.at(r, g) = fold ? fold_into(v, nyquist) : static_cast<float>(v);
    }
  return s;
}

TEST(Sweep, SmoothUnfoldedFieldGivesZeros) {
  // Amplitude 8 stays inside the ±10 interval, so nothing is folded and every expected fold is 0.
  const TestSweep s = wind_field(90, 60, 8.0, 10.0, false);
  for (bool wrap : {false, true}) {
    const auto folds = folds_of(s, wrap, options(3, 10, 10), 10.0f);
    EXPECT_EQ(folds, std::vector<std::int32_t>(90 * 60, 0));
  }
}

TEST(Sweep, FoldedFieldIsRecovered) {
  // A 25 m/s wind seen with a 10 m/s Nyquist velocity folds twice; the
  // folds bring every gate back to the true field.
  const double nyquist = 10.0;
  const TestSweep truth = wind_field(120, 80, 25.0, nyquist, false);
  const TestSweep folded = wind_field(120, 80, 25.0, nyquist, true);
  const auto folds = folds_of(folded, true, options(3, 20, 20), static_cast<float>(nyquist));
  ASSERT_EQ(folds.size(), truth.velocity.size());
  for (std::size_t i = 0; i < folds.size(); ++i) {
    // Each fold adds one interval of width 2 * v_N. The 1e-3 tolerance covers the float storage of
    // the folded value.
    const double corrected = folded.velocity[i] + folds[i] * 2 * nyquist;
    ASSERT_NEAR(corrected, truth.velocity[i], 1e-3) << "gate " << i;
  }
}

TEST(Sweep, PatchFoldedByOneIntervalIsRecovered) {
  // A 9 m/s field with a patch where the true 11 m/s wind shows as -9 m/s:
  // the patch reads +1, everything else 0.
  TestSweep s(40, 50, 9.0f);
  // The 10 x 15 patch has 150 gates against 1850 outside, so the patch is the side that moves. (9
  // - (-9)) / 20 = 0.9 rounds to one fold.
  for (std::size_t r = 10; r < 20; ++r)
    for (std::size_t g = 15; g < 30; ++g) s.at(r, g) = -9.0f;
  const auto folds = folds_of(s, false, options(3, 5, 5), 10.0f);
  for (std::size_t r = 0; r < 40; ++r)
    for (std::size_t g = 0; g < 50; ++g) {
      const bool patch = r >= 10 && r < 20 && g >= 15 && g < 30;
      ASSERT_EQ(folds[r * 50 + g], patch ? 1 : 0) << r << "," << g;
    }
}

TEST(Sweep, MaskedGatesReadZero) {
  std::mt19937_64 rng(3);
  TestSweep s = wind_field(60, 40, 30.0, 10.0, true);
  for (std::size_t i = 0; i < s.velocity.size(); ++i) {
    if (rng() % 3 == 0) {
      s.mask[i] = false;
      s.velocity[i] = std::numeric_limits<float>::quiet_NaN();  // never read
    }
  }
  const auto folds = folds_of(s, true, options(3, 5, 5), 10.0f);
  bool some_nonzero = false;
  for (std::size_t i = 0; i < folds.size(); ++i) {
    if (!s.mask[i]) {
      ASSERT_EQ(folds[i], 0);
    }
    some_nonzero |= folds[i] != 0;
  }
  // Amplitude 30 over v_N 10 folds the field, so some fold must be non-zero. This keeps the
  // masked-gate check from passing on an all-zero result.
  EXPECT_TRUE(some_nonzero);
}

TEST(Sweep, MemoryLayoutDoesNotChangeTheResult) {
  std::mt19937_64 rng(11);
  TestSweep s = wind_field(30, 20, 27.0, 10.0, true);
  for (std::size_t i = 0; i < s.velocity.size(); ++i) s.mask[i] = rng() % 4 != 0;
  const auto expected = folds_of(s, true, options(3, 4, 4), 10.0f);

  // Column-major copy read through swapped strides.
  std::vector<float> vt(s.velocity.size());
  // std::vector<bool> offers no bool pointer, so the mask copy lives in a plain array that
  // MaskView can point into.
  std::unique_ptr<bool[]> mt(new bool[s.velocity.size()]);
  for (std::size_t r = 0; r < 30; ++r)
    for (std::size_t g = 0; g < 20; ++g) {
      vt[g * 30 + r] = s.velocity[r * 20 + g];
      mt[g * 30 + r] = s.mask[r * 20 + g];
    }
  // 30 rays by 20 gates, with ray stride 1 and gate stride 30, matching the column-major copy.
  const VelocityView vcol{vt.data(), 30, 20, 1, 30};
  const MaskView mcol{mt.get(), 30, 20, 1, 30};
  auto col = dealias_region_based(vcol, mcol, true, options(3, 4, 4), 10.0f);
  ASSERT_TRUE(col.ok());
  EXPECT_EQ(testing::flat(col.value()), expected);

  // Rays stored in reverse and gates every other element, read through
  // negative and wide strides.
  std::vector<float> vr(s.velocity.size() * 2, 99.0f);
  std::unique_ptr<bool[]> mr(new bool[s.velocity.size() * 2]);
  for (std::size_t r = 0; r < 30; ++r)
    for (std::size_t g = 0; g < 20; ++g) {
      vr[(29 - r) * 40 + 2 * g] = s.velocity[r * 20 + g];
      mr[(29 - r) * 40 + 2 * g] = s.mask[r * 20 + g];
    }
  // The base points at the last stored ray. Stride -40 steps back one stored ray per view ray and
  // stride 2 skips the filler slots, so view cell (r, g) reads element (29 - r) * 40 + 2g.
  const VelocityView vrev{vr.data() + 29 * 40, 30, 20, -40, 2};
  const MaskView mrev{mr.get() + 29 * 40, 30, 20, -40, 2};
  auto rev = dealias_region_based(vrev, mrev, true, options(3, 4, 4), 10.0f);
  ASSERT_TRUE(rev.ok());
  EXPECT_EQ(testing::flat(rev.value()), expected);
}

// Random sweeps of every kind the dealiaser meets: folded winds, noise,
// speckle masks, all option combinations; the result must equal the plain
// transcription gate for gate.
TEST(Sweep, MatchesThePlainTranscriptionOnRandomSweeps) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 400; ++round) {
    const std::size_t rays = 1 + rng() % 24;
    const std::size_t gates = 1 + rng() % 24;
    // Nyquist ranges from 4 to 24 and the amplitude from 0.5 to 3.5 times it, so some sweeps never
    // fold and others fold more than once. Noise appears in about 30% of rounds, and speckle masks
    // up to 70% of gates in about half.
    const double nyquist = 4.0 + 20.0 * unit(rng);
    const double amplitude = nyquist * (0.5 + 3.0 * unit(rng));
    const double noise = unit(rng) < 0.3 ? nyquist * unit(rng) : 0.0;
    const double speckle = unit(rng) < 0.5 ? 0.7 * unit(rng) : 0.0;
    TestSweep s(rays, gates);
    for (std::size_t r = 0; r < rays; ++r)
      for (std::size_t g = 0; g < gates; ++g) {
        const double az = 2 * M_PI * static_cast<double>(r) / static_cast<double>(rays);
        double v = amplitude * std::sin(az + static_cast<double>(g) * 0.15);
        v += noise * (2 * unit(rng) - 1);
        // Values on the interval limits now and then, and some beyond the
        // Nyquist interval (unfolded) to exercise the crossed extension.
        if (rng() % 17 == 0) v = nyquist;
        // About one gate in eleven keeps its unfolded value. A gate set to nyquist stays there
        // only then, since fold_into maps nyquist to -nyquist.
        s.at(r, g) = rng() % 11 == 0 ? static_cast<float>(v) : fold_into(v, nyquist);
        s.valid(r, g) = unit(rng) >= speckle;
      }
    DealiasOptions o;
    // Splits run from 1 to 6, and each skip from 0 up to the full ray or gate count.
    o.interval_splits = 1 + rng() % 6;
    o.skip_between_rays = static_cast<std::int32_t>(rng() % (rays + 1));
    o.skip_along_ray = static_cast<std::int32_t>(rng() % (gates + 1));
    o.centered = rng() % 2 == 0;
    const bool wrap = rng() % 2 == 0;
    const auto nq = static_cast<float>(nyquist);
    auto got = dealias_region_based(s.velocity_view(), s.mask_view(), wrap, o, nq);
    ASSERT_TRUE(got.ok()) << got.error().detail();
    const auto want = testing::reference::dealias(s.velocity_view(), s.mask_view(), wrap, o, nq);
    ASSERT_EQ(got.value().values(), want.values()) << "round " << round;
  }
}

TEST(Sweep, LabelsMatchThePlainTranscription) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 300; ++round) {
    const std::size_t rays = 1 + rng() % 30, gates = 1 + rng() % 30;
    TestSweep s(rays, gates);
    for (std::size_t i = 0; i < rays * gates; ++i) {
      // Whole numbers from -10 to 10 over five intervals of width 4, so many gates land on a
      // limit. About one gate in five is masked.
      s.velocity[i] = static_cast<float>(static_cast<int>(rng() % 21) - 10);
      s.mask[i] = rng() % 5 != 0;
    }
    const std::vector<double> limits = {-10, -6, -2, 2, 6, 10};
    auto got = label_regions(s.velocity_view(), s.mask_view(), limits);
    ASSERT_TRUE(got.ok());
    const auto want = testing::reference::label_regions(s.velocity_view(), s.mask_view(), limits);
    ASSERT_EQ(got.value().labels.values(), want.grid.values()) << "round " << round;
    ASSERT_EQ(got.value().sizes, want.sizes);
    // And the neighbour search against its transcription.
    const auto wrap = rng() % 2 == 0;
    const auto sr = static_cast<std::int32_t>(rng() % (rays + 1));
    const auto sg = static_cast<std::int32_t>(rng() % (gates + 1));
    // The reference labels feed both searches, so this comparison does not depend on the labelling
    // compared just above.
    ASSERT_EQ(find_region_edges(want.grid, s.velocity_view(), wrap, sr, sg),
              testing::reference::find_edges(want.grid, s.velocity_view(), wrap, sr, sg));
  }
}

// The run-by-run paths of the neighbour search and the output step against
// their gate-by-gate forms.
TEST(Sweep, RunPathsMatchGatePaths) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 300; ++round) {
    const std::size_t rays = 1 + rng() % 20, gates = 1 + rng() % 20;
    TestSweep s(rays, gates);
    for (std::size_t i = 0; i < rays * gates; ++i) {
      // Few distinct values: long runs, regions that touch across rays.
      s.velocity[i] = static_cast<float>(static_cast<int>(rng() % 5) * 4 - 9);
      s.mask[i] = rng() % 6 != 0;
    }
    // The gate values -9, -5, -1, 3 and 7 all lie within [-10, 10). -5 and -1 share [-5, 0), so
    // gates of different values can form one region.
    const std::vector<double> limits = {-10, -5, 0, 5, 10};
    auto lab = label_regions(s.velocity_view(), s.mask_view(), limits);
    ASSERT_TRUE(lab.ok());
    const RegionLabels& l = lab.value();
    ASSERT_FALSE(l.runs.empty());
    const bool wrap = rng() % 2 == 0;
    const auto sr = static_cast<std::int32_t>(rng() % (rays + 1));
    const auto sg = static_cast<std::int32_t>(rng() % (gates + 1));
    auto by_gate = search_region_network(l.labels, s.velocity_view(), wrap, sr, sg, l.sizes,
                                         l.count, 10.0f);
    // The same search, given the label runs, takes the run-by-run path. The two must agree on
    // whether a network exists and on every edge.
    auto by_run = search_region_network(l.labels, s.velocity_view(), wrap, sr, sg, l.sizes,
                                        l.count, 10.0f, &l.runs);
    ASSERT_EQ(by_gate.has_value(), by_run.has_value());
    if (by_gate) {
      ASSERT_EQ(by_gate->first, by_run->first) << "round " << round;
      ASSERT_EQ(by_gate->second, by_run->second);
      ASSERT_EQ(by_gate->weight, by_run->weight);
      ASSERT_EQ(by_gate->diff_sum, by_run->diff_sum);
    }
    // One random fold from -2 to 2 per label, slot 0 included.
    std::vector<std::int32_t> folds(static_cast<std::size_t>(l.count) + 1);
    for (auto& f : folds) f = static_cast<std::int32_t>(rng() % 5) - 2;
    Array2D<std::int32_t> gate_grid = l.labels;
    Array2D<std::int32_t> run_grid = l.labels;
    // An empty RegionRuns sends write_folds down the gate-by-gate path. Each copy of the labels is
    // filled and then compared with the other.
    write_folds(gate_grid, s.mask_view(), folds, RegionRuns{});
    write_folds(run_grid, s.mask_view(), folds, l.runs);
    ASSERT_EQ(gate_grid.values(), run_grid.values()) << "round " << round;
  }
}

}  // namespace
}  // namespace vardle::transforms

// Region labelling.
#include <cmath>
#include <limits>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "sweep_fixture.hpp"
#include "transforms/dealias/label.hpp"

namespace vardle::transforms {
namespace {

using testing::TestSweep;

// NaN is handed to TestSweep::from_rows for these cells, and the table cases expect label 0
// wherever it appears.
const float M = std::numeric_limits<float>::quiet_NaN();  // a masked gate

// The check is non-fatal, so a failed labelling is reported while the caller goes on to compare
// the labels moved out of the result.
RegionLabels label(const TestSweep& s, const std::vector<double>& limits) {
  auto r = label_regions(s.velocity_view(), s.mask_view(), limits);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// These limits give four half-open intervals: [-8,-4), [-4,0), [0,4) and [4,8). The values -9 and
// 8 fall in none of them and get label 0, as two cases below show.
const std::vector<double> QUARTERS = {-8, -4, 0, 4, 8};

// velocity holds one row per ray. sizes is indexed by label, so slot 0 is 0 in every case and
// region k has its gate count at sizes[k].
struct LabelCase {
  const char* why;
  std::vector<std::vector<float>> velocity;
  std::vector<std::int32_t> labels;  // row-major
  std::vector<std::int64_t> sizes;
  friend void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.why; }
};

class Labelling : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Labelling, LabelsAndSizes) {
  const LabelCase& c = GetParam();
  const RegionLabels out = label(TestSweep::from_rows(c.velocity), QUARTERS);
  EXPECT_EQ(testing::flat(out.labels), c.labels) << c.why;
  EXPECT_EQ(out.sizes, c.sizes) << c.why;
  // sizes holds one slot per region plus slot 0. In the no-valid-gate case this gives count 0 and
  // sizes {0}.
  EXPECT_EQ(out.count + 1, static_cast<std::int32_t>(c.sizes.size())) << c.why;
}

// In the later-intervals case, numbering goes interval by interval and in ray-major order within
// each. So -5 at (0,1) is 1, -5 at (1,2) is 2, -1 is 3, 1 is 4, and the two 5s are 5 and 6.
INSTANTIATE_TEST_SUITE_P(
    Table, Labelling,
    ::testing::Values(
        LabelCase{"two regions in one interval pair", {{1, 1, 5}, {1, 5, 5}},
                  {1, 1, 2, 1, 2, 2}, {0, 3, 3}},
        LabelCase{"masked gate reads 0", {{1, 1, 5}, {1, M, 5}}, {1, 1, 2, 1, 0, 2}, {0, 3, 2}},
        LabelCase{"diagonals do not connect", {{1, -9, -9}, {-9, 1, -9}},
                  // -9 lies below every interval; the two 1s are separate.
                  {1, 0, 0, 0, 2, 0}, {0, 1, 1}},
        LabelCase{"first gate in ray-major order numbers first",
                  {{M, M, M, 1}, {1, M, M, M}}, {0, 0, 0, 1, 2, 0, 0, 0}, {0, 1, 1}},
        LabelCase{"U shape joined in a later ray is one region",
                  {{1, 5, 1}, {1, 5, 1}, {1, 1, 1}},
                  // The arms of 1s start apart and join in ray 2; the bar of
                  // 5s lies in a later interval.
                  {1, 2, 1, 1, 2, 1, 1, 1, 1}, {0, 7, 2}},
        LabelCase{"seam between first and last ray never joins",
                  {{1, 5}, {5, 5}, {1, 5}}, {1, 3, 3, 3, 2, 3}, {0, 1, 1, 4}},
        LabelCase{"last limit belongs to no interval", {{8, 1}}, {0, 1}, {0, 1}},
        LabelCase{"later intervals are numbered after earlier ones",
                  {{5, -5, 1}, {-1, 5, -5}},
                  // intervals: [-8,-4): -5 at (0,1) and (1,2);
                  // [-4,0): -1 at (1,0); [0,4): 1 at (0,2); [4,8): 5s.
                  {5, 1, 4, 3, 6, 2}, {0, 1, 1, 1, 1, 1, 1}},
        LabelCase{"no valid gate", {{M, M}, {M, M}}, {0, 0, 0, 0}, {0}}));

// A grid with no rays, no gates or neither still gives a labels array of that shape, no regions
// and the lone slot 0.
TEST(LabellingFixed, EmptyGrids) {
  for (auto [r, g] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 0}, {0, 0}}) {
    const RegionLabels out = label(TestSweep(r, g), QUARTERS);
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.sizes, std::vector<std::int64_t>{0});
    EXPECT_EQ(out.labels.rows(), r);
    EXPECT_EQ(out.labels.cols(), g);
  }
}

TEST(LabellingFixed, StridedViewsReadTheSameGates) {
  // Store the transpose and read it through swapped strides.
  const TestSweep s = TestSweep::from_rows({{1, 1, 5}, {1, M, 5}});
  TestSweep t(3, 2);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t g = 0; g < 3; ++g) {
      t.velocity[g * 2 + r] = s.velocity[r * 3 + g];
      t.mask[g * 2 + r] = s.mask[r * 3 + g];
    }
  // These views have 2 rays by 3 gates, with ray stride 1 and gate stride 2. Gate (r, g) reads
  // element r + 2g, the cell the loop above wrote for it.
  const VelocityView v{t.velocity.data(), 2, 3, 1, 2};
  const MaskView m{t.mask.get(), 2, 3, 1, 2};
  auto out = label_regions(v, m, QUARTERS);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().labels.values(), (CellVector<std::int32_t>{1, 1, 2, 1, 0, 2}));
}

}  // namespace
}  // namespace vardle::transforms

// Neighbour search and network layout.
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "sweep_fixture.hpp"
#include "transforms/dealias/network.hpp"

namespace vardle::transforms {
namespace {

using testing::TestSweep;

Array2D<std::int32_t> grid(std::size_t rays, std::size_t gates, std::vector<std::int32_t> v) {
  return Array2D<std::int32_t>(rays, gates, CellVector<std::int32_t>(v.begin(), v.end()));
}

// Velocity of each gate = 10 * ray + gate, so a record names its two cells.
TestSweep indexed(std::size_t rays, std::size_t gates) {
  TestSweep s(rays, gates);
  for (std::size_t r = 0; r < rays; ++r)
    for (std::size_t g = 0; g < gates; ++g) s.at(r, g) = static_cast<float>(10 * r + g);
  return s;
}

struct SearchCase {
  const char* why;
  std::size_t rays, gates;
  std::vector<std::int32_t> labels;
  bool wrap;
  std::int32_t skip_rays, skip_gates;
  std::vector<RegionEdge> expected;
  friend void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.why; }
};

class NeighbourSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(NeighbourSearch, RecordsInDiscoveryOrder) {
  const SearchCase& c = GetParam();
  const TestSweep v = indexed(c.rays, c.gates);
  EXPECT_EQ(find_region_edges(grid(c.rays, c.gates, c.labels), v.velocity_view(), c.wrap,
                              c.skip_rays, c.skip_gates),
            c.expected)
      << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NeighbourSearch,
    ::testing::Values(
        SearchCase{"gap wider than the skip", 1, 3, {1, 0, 2}, false, 0, 0, {}},
        SearchCase{"gap crossed from both sides", 1, 3, {1, 0, 2}, false, 0, 1,
                   {{0, 2, 1, 2}, {2, 0, 2, 1}}},
        SearchCase{"search stops at its own label", 1, 5, {1, 0, 1, 0, 2}, false, 0, 4,
                   // gate 0 meets its own region at gate 2; gate 2 finds
                   // region 2 at gate 4; gate 4 looks back and finds 1.
                   {{2, 4, 1, 2}, {4, 2, 2, 1}}},
        SearchCase{"rays wrap around", 3, 1, {1, 0, 2}, true, 0, 0,
                   // ray 0: previous ray is ray 2; ray 2: next ray is ray 0.
                   {{0, 20, 1, 2}, {20, 0, 2, 1}}},
        SearchCase{"rays do not wrap", 3, 1, {1, 0, 2}, false, 0, 0, {}},
        SearchCase{"gap between rays crossed", 3, 1, {1, 0, 2}, false, 1, 0,
                   {{0, 20, 1, 2}, {20, 0, 2, 1}}},
        SearchCase{"one wrapping ray meets only itself", 1, 2, {1, 2}, true, 1, 0,
                   {{0, 1, 1, 2}, {1, 0, 2, 1}}},
        SearchCase{"direction order: previous ray, next ray, previous gate, next gate", 3, 3,
                   {0, 2, 0, 3, 1, 4, 0, 5, 0}, false, 0, 0,
                   {{1, 11, 2, 1},
                    {10, 11, 3, 1},
                    {11, 1, 1, 2},
                    {11, 21, 1, 5},
                    {11, 10, 1, 3},
                    {11, 12, 1, 4},
                    {12, 11, 4, 1},
                    {21, 11, 5, 1}}},
        SearchCase{"wrapping search can come round to its own ray", 3, 1, {1, 0, 0}, true, 3, 0,
                   {}}));

std::vector<std::int64_t> unit_sizes(std::int32_t n) {
  return std::vector<std::int64_t>(static_cast<std::size_t>(n) + 1, 1);
}

TEST(NetworkLayout, OneEdgeFromTheLargerLabel) {
  const std::vector<RegionEdge> records = {{3.0, -9.0, 1, 2}, {-9.0, 3.0, 2, 1}};
  auto net = build_region_network(records, {0, 1, 1}, 2, 10.0f);
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->first, std::vector<std::int32_t>{2});
  EXPECT_EQ(net->second, std::vector<std::int32_t>{1});
  EXPECT_EQ(net->weight, std::vector<std::int32_t>{1});
  EXPECT_EQ(net->diff_sum, std::vector<float>{static_cast<float>((-9.0 - 3.0) / 20.0)});
  EXPECT_EQ(net->size, (std::vector<std::int64_t>{0, 1, 1}));
}

TEST(NetworkLayout, NoRecordsNoNetwork) {
  EXPECT_FALSE(build_region_network({}, {0, 1, 1}, 2, 10.0f).has_value());
}

TEST(NetworkLayout, EdgesRunInOrderOfSecondThenFirst) {
  // Discovered in a scrambled order; the edges come out sorted by the
  // smaller label, then the larger.
  const std::vector<RegionEdge> records = {
      {0, 0, 4, 2}, {0, 0, 3, 1}, {0, 0, 4, 1}, {0, 0, 2, 1}, {0, 0, 1, 4}, {0, 0, 4, 3}};
  auto net = build_region_network(records, unit_sizes(4), 4, 10.0f);
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->second, (std::vector<std::int32_t>{1, 1, 1, 2, 3}));
  EXPECT_EQ(net->first, (std::vector<std::int32_t>{2, 3, 4, 4, 4}));
}

TEST(NetworkLayout, TouchingPairsSumInDiscoveryOrder) {
  // The f64 sum of 1e16, -1e16, 3 is 3 in this order and 4 in others
  // (1e16 + 3 rounds to 1e16 + 4); the record of another pair in between
  // makes the sort move them. The record from the smaller label is dropped.
  const std::vector<RegionEdge> records = {
      {1e16, 0, 2, 1}, {5, 5, 3, 1}, {-1e16, 0, 2, 1}, {3, 0, 2, 1}, {7, 7, 1, 2}};
  auto net = build_region_network(records, {0, 3, 3, 1}, 3, 0.5f);
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->first, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(net->weight, (std::vector<std::int32_t>{3, 1}));
  EXPECT_EQ(net->diff_sum, (std::vector<float>{3.0f, 0.0f}));
}

TEST(NetworkLayout, WeightCountsPairsAlongRaysAndGatesAlike) {
  // Region 1 (the 2 x 2 block) and region 2 (an L around it) touch along
  // two gate pairs between rays and two along the rays.
  const auto labels = grid(3, 3, {1, 1, 2, 1, 1, 2, 2, 2, 2});
  const TestSweep v(3, 3, 1.0f);
  const auto records = find_region_edges(labels, v.velocity_view(), false, 0, 0);
  auto net = build_region_network(records, {0, 4, 5}, 2, 10.0f);
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->weight, std::vector<std::int32_t>{4});
  // The streaming search gives the same network.
  auto streamed = search_region_network(labels, v.velocity_view(), false, 0, 0, {0, 4, 5}, 2,
                                        10.0f);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->weight, net->weight);
  EXPECT_EQ(streamed->first, net->first);
  EXPECT_EQ(streamed->diff_sum, net->diff_sum);
}

}  // namespace
}  // namespace vardle::transforms

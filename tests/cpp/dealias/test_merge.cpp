// Region merging and centring, on hand-made networks and against the plain
// transcription in reference.hpp.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "reference.hpp"
#include "transforms/dealias/network.hpp"
#include "transforms/dealias/sweep.hpp"

namespace vardle::transforms {
namespace {

RegionNetwork network(std::vector<std::int64_t> sizes,
                      std::vector<std::tuple<std::int32_t, std::int32_t, float, std::int32_t>> e) {
  RegionNetwork net;
  net.size = std::move(sizes);
  for (auto [first, second, diff, weight] : e) {
    net.first.push_back(first);
    net.second.push_back(second);
    net.diff_sum.push_back(diff);
    net.weight.push_back(weight);
  }
  return net;
}

TEST(MergeRegions, EqualSizesMoveTheFirstRegion) {
  // Region 2 lies one interval above region 1; the sizes tie, so region 2
  // (first) moves down by one.
  const auto net = network({0, 1, 1}, {{2, 1, 0.9f, 1}});
  EXPECT_EQ(merge_regions(net), (std::vector<std::int32_t>{0, 0, -1}));
}

TEST(MergeRegions, LargerSideStays) {
  const auto net = network({0, 1, 5}, {{2, 1, 0.9f, 1}});
  EXPECT_EQ(merge_regions(net), (std::vector<std::int32_t>{0, 1, 0}));
}

TEST(MergeRegions, HalvesRoundToEven) {
  // Mean differences 0.5 and 1.5 round to 0 and 2.
  EXPECT_EQ(merge_regions(network({0, 5, 1}, {{2, 1, 1.0f, 2}})),
            (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(merge_regions(network({0, 5, 1}, {{2, 1, 3.0f, 2}})),
            (std::vector<std::int32_t>{0, 0, -2}));
}

TEST(MergeRegions, HeaviestEdgeFirstLowestIndexOnTies) {
  // Edge 1 is heavier and goes first: region 1 lies one fold below region 3
  // and moves up into it. Edge 0 (region 2 three folds above region 1) has
  // then lost that fold, and region 2 moves down by two.
  const auto heavy = network({0, 1, 1, 4}, {{2, 1, 3.0f, 1}, {3, 1, 2.0f, 2}});
  EXPECT_EQ(merge_regions(heavy), (std::vector<std::int32_t>{0, 1, -2, 0}));
  // Equal weights: edge 0 first.
  const auto tie = network({0, 1, 1, 4}, {{2, 1, 1.0f, 2}, {3, 1, 2.0f, 2}});
  EXPECT_EQ(merge_regions(tie), testing::reference::merge(tie));
}

TEST(MergeRegions, NoEdges) {
  EXPECT_EQ(merge_regions(network({0, 1, 1}, {})), (std::vector<std::int32_t>{0, 0, 0}));
}

TEST(CenterFolds, WeightedMeanHalvesToEven) {
  struct Case {
    std::vector<std::int32_t> folds;
    std::vector<std::int64_t> sizes;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {{0, -1, 0}, {0, 1, 1}, {0, -1, 0}},            // mean -0.5 -> 0
      {{0, -1, -1, 0}, {0, 1, 1, 1}, {1, 0, 0, 1}},    // mean -2/3 -> -1
      {{0, 3, 1}, {0, 1, 1}, {-2, 1, -1}},             // mean 2 -> region 0 moves too
      {{0, 1, 0}, {0, 3, 1}, {-1, 0, -1}},             // weighted by size: 0.75 -> 1
      {{0, 3, 0}, {0, 1, 1}, {-2, 1, -2}},             // mean 1.5 -> 2
  };
  for (const Case& c : cases) {
    auto folds = c.folds;
    center_folds(folds, c.sizes);
    EXPECT_EQ(folds, c.expected);
  }
}

// Random networks with many ties (small sizes, small weights, diff sums on
// half-integers) so that every tie-break and orientation rule is exercised.
RegionNetwork random_network(std::mt19937_64& rng, std::int32_t n, std::size_t edges) {
  std::uniform_int_distribution<std::int64_t> size(1, 4);
  std::uniform_int_distribution<std::int32_t> weight(1, 4);
  std::uniform_int_distribution<int> half(-8, 8);
  std::uniform_real_distribution<float> real(-3.0f, 3.0f);
  std::uniform_int_distribution<std::int32_t> region(1, n);
  RegionNetwork net;
  net.size.push_back(0);
  for (std::int32_t i = 1; i <= n; ++i) net.size.push_back(size(rng));
  std::set<std::pair<std::int32_t, std::int32_t>> pairs;  // (second, first)
  for (std::size_t tries = 0; pairs.size() < edges && tries < edges * 20; ++tries) {
    const std::int32_t a = region(rng), b = region(rng);
    if (a != b) pairs.insert({std::min(a, b), std::max(a, b)});
  }
  for (auto [second, first] : pairs) {
    const std::int32_t w = weight(rng);
    net.first.push_back(first);
    net.second.push_back(second);
    net.weight.push_back(w);
    const bool on_half = rng() % 2 == 0;
    net.diff_sum.push_back(on_half ? static_cast<float>(half(rng)) * 0.5f * static_cast<float>(w)
                                   : real(rng) * static_cast<float>(w));
  }
  return net;
}

TEST(MergeRegions, MatchesTheFullScanOnRandomNetworks) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    const std::int32_t n = 2 + static_cast<std::int32_t>(rng() % 40);
    const std::size_t max_edges = static_cast<std::size_t>(n) * (static_cast<std::size_t>(n) - 1) / 2;
    const std::size_t edges = 1 + rng() % std::min<std::size_t>(max_edges, 120);
    const RegionNetwork net = random_network(rng, n, edges);
    ASSERT_EQ(merge_regions(net), testing::reference::merge(net)) << "round " << round;
  }
}

TEST(MergeRegions, MatchesTheFullScanOnChains) {
  // Long chains with one big region: the base keeps changing between the
  // big region and small neighbours, which exercises the deferred
  // re-pointing of a large region's edges.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::int32_t n = 60;
    RegionNetwork net;
    net.size.assign(static_cast<std::size_t>(n) + 1, 1);
    net.size[0] = 0;
    net.size[1] = 50;
    std::set<std::pair<std::int32_t, std::int32_t>> pairs;
    for (std::int32_t i = 2; i <= n; ++i) {
      pairs.insert({1, i});
      pairs.insert({i - 1, i});
      const std::int32_t j = 1 + static_cast<std::int32_t>(rng() % static_cast<unsigned>(i - 1));
      pairs.insert({j, i});
    }
    for (auto [second, first] : pairs) {
      const auto w = static_cast<std::int32_t>(1 + rng() % 3);
      net.first.push_back(first);
      net.second.push_back(second);
      net.weight.push_back(w);
      net.diff_sum.push_back(static_cast<float>(static_cast<int>(rng() % 9) - 4) * 0.5f *
                             static_cast<float>(w));
    }
    ASSERT_EQ(merge_regions(net), testing::reference::merge(net)) << "round " << round;
  }
}

}  // namespace
}  // namespace vardle::transforms

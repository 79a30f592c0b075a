// A plain, slow transcription of the dealiasing steps, kept only in the tests:
// per-interval labelling with provisional labels, every discovery recorded and
// stably sorted, a full weight scan per merge and a neighbour table rebuilt on
// every base change. The production code replaces each of these with a faster
// structure; the property tests compare the two on many random sweeps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/array2d.hpp"
#include "transforms/dealias/mod.hpp"
#include "transforms/dealias/network.hpp"

namespace vardle::testing::reference {

using transforms::RegionEdge;

// Recomputes region-based dealiasing for comparison in the tests. label_regions splits the valid
// gates of each Nyquist interval into 4-connected regions. find_edges pairs labelled gates that
// face each other across up to a skip of unlabelled gates, and build_network sums those pairs into
// one weighted edge per region pair. merge repeatedly joins the two ends of the heaviest edge,
// shifting the smaller region by the rounded mean fold difference, and center removes the
// size-weighted mean fold. dealias chains the steps and returns all zeros when a step leaves
// nothing to merge.
inline double half_even(double v) {
  const double r = std::round(v);
  return std::fabs(r - v) == 0.5 ? 2.0 * std::round(v / 2.0) : r;
}
// NaN becomes 0 and values at or beyond ±2^63 become the int64 limits, so the final truncating
// cast is always in range.
inline std::int64_t sat64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}
// The sum is taken on unsigned values, so it wraps in 32 bits, e.g. INT32_MAX + 1 gives INT32_MIN.
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// sizes is indexed by label and has n + 1 entries; sizes[0] stays 0 because label 0 marks gates in
// no region.
struct Labels {
  Array2D<std::int32_t> grid;
  std::int32_t n = 0;
  std::vector<std::int64_t> sizes;
};

// Each interval [limits[k], limits[k+1]) is labelled on its own with a two-pass union-find, and
// its roots are numbered from offset + 1 in raster order, so labels stay unique across intervals.
// A velocity equal to the last limit, outside all of them, or masked keeps label 0.
inline Labels label_regions(const transforms::VelocityView& v, const transforms::MaskView& m,
                            const std::vector<double>& limits) {
  const std::size_t R = v.rows, G = v.cols;
  Labels out;
  out.grid = Array2D<std::int32_t>(R, G, 0);
  std::int32_t offset = 0;
  for (std::size_t k = 0; k + 1 < limits.size(); ++k) {
    const double lo = limits[k], hi = limits[k + 1];
    if (R == 0 || G == 0) continue;
    std::vector<std::uint8_t> in(R * G, 0);
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t g = 0; g < G; ++g) {
        const double x = static_cast<double>(v(r, g));
        in[r * G + g] = m(r, g) && lo <= x && x < hi;
      }
    std::vector<std::uint64_t> prov(R * G, 0);
    // Provisional label 0 means unlabelled, so parent starts with a self-parented entry 0 and real
    // labels start at 1.
    std::vector<std::uint64_t> parent{0};
    auto find = [&](std::uint64_t x) {
      std::uint64_t root = x;
      while (parent[root] != root) root = parent[root];
      while (parent[x] != root) {
        const std::uint64_t nx = parent[x];
        parent[x] = root;
        x = nx;
      }
      return root;
    };
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t g = 0; g < G; ++g) {
        if (!in[r * G + g]) continue;
        const std::uint64_t up = r > 0 ? prov[(r - 1) * G + g] : 0;
        const std::uint64_t left = g > 0 ? prov[r * G + g - 1] : 0;
        std::uint64_t p;
        if (up == 0 && left == 0) {
          p = parent.size();
          parent.push_back(p);
        } else if (up == 0 || left == 0 || up == left) {
          p = up != 0 ? up : left;
        } else {
          // Two different labels meet here: the gate keeps the up label and the left root is hung
          // under the up root.
          p = up;
          const std::uint64_t ru = find(up), rl = find(left);
          if (ru != rl) parent[rl] = ru;
        }
        prov[r * G + g] = p;
      }
    std::vector<std::int32_t> local(parent.size(), 0);
    std::int32_t next = 0;
    for (std::size_t i = 0; i < R * G; ++i) {
      if (prov[i] == 0) continue;
      const std::uint64_t root = find(prov[i]);
      if (local[root] == 0) local[root] = ++next;
      out.grid.data()[i] = local[root] + offset;
    }
    offset += next;
  }
  out.n = offset;
  out.sizes.assign(static_cast<std::size_t>(out.n) + 1, 0);
  for (std::int32_t l : out.grid.values())
    if (l) ++out.sizes[static_cast<std::size_t>(l)];
  return out;
}

// From every labelled gate, walks each of the four directions for up to skip + 1 steps (sr across
// rays, sg along the ray), passing over label-0 gates. It records an edge to the first labelled
// gate met if that label differs. Rows wrap when wrap is set; gates never do.
inline std::vector<RegionEdge> find_edges(const Array2D<std::int32_t>& L,
                                          const transforms::VelocityView& v, bool wrap,
                                          std::int32_t sr, std::int32_t sg) {
  const auto R = static_cast<std::int64_t>(L.rows()), G = static_cast<std::int64_t>(L.cols());
  std::vector<RegionEdge> out;
  const std::int64_t dr[4] = {-1, 1, 0, 0}, dg[4] = {0, 0, -1, 1};
  for (std::int64_t r = 0; r < R; ++r)
    for (std::int64_t g = 0; g < G; ++g) {
      const std::int32_t own = L(static_cast<std::size_t>(r), static_cast<std::size_t>(g));
      if (!own) continue;
      for (int d = 0; d < 4; ++d) {
        const std::int64_t skip = d < 2 ? sr : sg;
        std::int64_t rr = r, gg = g;
        std::int32_t found = 0;
        for (std::int64_t step = 0; step <= skip; ++step) {
          rr += dr[d];
          gg += dg[d];
          if (rr < 0 || rr >= R) {
            if (!wrap) break;
            // A step goes at most one past either end, so adding R once maps -1 to R - 1 and R to
            // 0.
            rr = (rr + R) % R;
          }
          if (gg < 0 || gg >= G) break;
          found = L(static_cast<std::size_t>(rr), static_cast<std::size_t>(gg));
          if (found) break;
        }
        if (found && found != own)
          out.push_back({static_cast<double>(v(static_cast<std::size_t>(r),
                                               static_cast<std::size_t>(g))),
                         static_cast<double>(v(static_cast<std::size_t>(rr),
                                               static_cast<std::size_t>(gg))),
                         own, found});
      }
    }
  return out;
}

// Merge state indexed by region: its size, the original labels folded into it, each label's fold
// count, the edge arrays with diff taken as first minus second, and the edge indices touching each
// region.
struct Net {
  std::vector<std::int64_t> size;
  std::vector<std::vector<std::int32_t>> members;
  std::vector<std::int32_t> folds;
  std::vector<std::int32_t> first, second, weight;
  std::vector<float> diff;
  std::vector<std::vector<std::size_t>> edges_of;
};

inline Net from_network(const transforms::RegionNetwork& net) {
  Net n;
  const std::size_t regions = net.region_count();
  n.size = net.size;
  n.members.resize(regions);
  for (std::size_t i = 0; i < regions; ++i) n.members[i] = {static_cast<std::int32_t>(i)};
  n.folds.assign(regions, 0);
  n.first = net.first;
  n.second = net.second;
  n.weight = net.weight;
  n.diff = net.diff_sum;
  n.edges_of.resize(regions);
  for (std::size_t e = 0; e < net.edge_count(); ++e) {
    n.edges_of[static_cast<std::size_t>(n.first[e])].push_back(e);
    n.edges_of[static_cast<std::size_t>(n.second[e])].push_back(e);
  }
  return n;
}

// weight counts the gate pairs for a label pair, and diff_sum is their summed velocity difference
// in units of 2 * nyquist. For example, nyquist 10 with own sum 18 and other sum -2 over one pair
// gives weight 1 and diff 1.
inline transforms::RegionNetwork build_network(std::vector<RegionEdge> edges,
                                               const std::vector<std::int64_t>& sizes,
                                               float nyquist) {
  // Stable sorting groups equal pairs but keeps discovery order inside each group, so the float
  // sums add in the same order every run.
  std::stable_sort(edges.begin(), edges.end(), [](const RegionEdge& a, const RegionEdge& b) {
    return a.other_label != b.other_label ? a.other_label < b.other_label
                                          : a.own_label < b.own_label;
  });
  transforms::RegionNetwork net;
  net.size = sizes;
  const double N = static_cast<double>(nyquist);
  for (std::size_t i = 0; i < edges.size();) {
    double own = 0, other = 0;
    std::uint32_t count = 0;
    std::size_t j = i;
    for (; j < edges.size() && edges[j].own_label == edges[i].own_label &&
           edges[j].other_label == edges[i].other_label;
         ++j) {
      own += edges[j].own_velocity;
      other += edges[j].other_velocity;
      ++count;
    }
    // find_edges reports a pair from both of its gates; keeping own >= other leaves one edge per
    // label pair, with first being the larger label.
    if (edges[i].own_label >= edges[i].other_label) {
      net.first.push_back(edges[i].own_label);
      net.second.push_back(edges[i].other_label);
      net.diff_sum.push_back(static_cast<float>((own - other) / (N + N)));
      net.weight.push_back(static_cast<std::int32_t>(count));
    }
    i = j;
  }
  return net;
}

inline void remove_first(std::vector<std::size_t>& list, std::size_t e) {
  auto it = std::find(list.begin(), list.end(), e);
  if (it != list.end()) list.erase(it);
}

// Each round takes the heaviest live edge (lowest index on ties), shifts the smaller end's labels
// to match the larger end and hands its edges over. Used edges get weight -999, and the loop stops
// once every weight is negative.
inline std::vector<std::int32_t> merge(const transforms::RegionNetwork& network) {
  Net n = from_network(network);
  const std::size_t E = n.first.size();
  std::vector<bool> seen(n.size.size(), false);
  std::vector<std::size_t> nedge(n.size.size(), 0);
  std::int64_t last_base = -1;
  auto flip = [&](std::size_t e) {
    std::swap(n.first[e], n.second[e]);
    n.diff[e] = -n.diff[e];
  };
  while (E > 0) {
    std::size_t best = 0;
    for (std::size_t e = 1; e < E; ++e)
      if (n.weight[e] > n.weight[best]) best = e;
    if (n.weight[best] < 0) break;
    const auto a = static_cast<std::size_t>(n.first[best]);
    const auto b = static_cast<std::size_t>(n.second[best]);
    // Mean difference in folds along the edge, e.g. diff 5 over weight 2 gives 2.5, which
    // half_even rounds to 2.
    const double q = static_cast<double>(n.diff[best]) / static_cast<double>(n.weight[best]);
    const std::int64_t r = sat64(half_even(q));
    std::size_t base, mrg;
    std::int64_t d;
    // The larger region is the base, with b chosen on equal sizes. With a as base, b needs +r
    // folds; with b as base, a needs -r, which is negated in unsigned arithmetic so that INT64_MIN
    // cannot overflow.
    if (n.size[a] > n.size[b]) {
      base = a, mrg = b, d = r;
    } else {
      base = b, mrg = a;
      d = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(r));
    }
    const auto d32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(d));
    if (d32 != 0) {
      for (std::int32_t m : n.members[mrg])
        n.folds[static_cast<std::size_t>(m)] = wrap_add(n.folds[static_cast<std::size_t>(m)], d32);
      // mrg's velocities are now d32 folds higher on each gate pair, so every edge touching it,
      // best included, moves by weight * d32. For example, weight 3 and d32 1 add 3 when mrg is
      // first.
      for (std::size_t e : n.edges_of[mrg]) {
        const auto p = static_cast<float>(static_cast<std::int64_t>(n.weight[e]) * d32);
        if (static_cast<std::size_t>(n.first[e]) == mrg)
          n.diff[e] = p + n.diff[e];
        else
          n.diff[e] = n.diff[e] - p;
      }
    }
    n.members[base].insert(n.members[base].end(), n.members[mrg].begin(), n.members[mrg].end());
    n.members[mrg].clear();
    n.size[base] += n.size[mrg];
    n.size[mrg] = 0;
    n.weight[best] = -999;
    remove_first(n.edges_of[mrg], best);
    remove_first(n.edges_of[base], best);
    seen[mrg] = false;
    // Copied because the loop below erases from edges_of[mrg] while it runs.
    const std::vector<std::size_t> snapshot = n.edges_of[mrg];
    // seen and nedge map each neighbour of base to base's edge to it. They are rebuilt, with
    // base's edges turned to start at base, only when base changed since the last round. Otherwise
    // the last round's entries still hold, with mrg cleared just above.
    if (static_cast<std::int64_t>(base) != last_base) {
      std::fill(seen.begin(), seen.end(), false);
      for (std::size_t e : n.edges_of[base]) {
        if (static_cast<std::size_t>(n.second[e]) == base) flip(e);
        const auto o = static_cast<std::size_t>(n.second[e]);
        seen[o] = true;
        nedge[o] = e;
      }
    }
    // Each edge of mrg is turned to start at mrg and then given to base. If base already reaches
    // that neighbour, the two edges are summed into base's edge and e is retired.
    for (std::size_t e : snapshot) {
      if (static_cast<std::size_t>(n.second[e]) == mrg) flip(e);
      n.first[e] = static_cast<std::int32_t>(base);
      const auto o = static_cast<std::size_t>(n.second[e]);
      if (!seen[o]) {
        seen[o] = true;
        nedge[o] = e;
      } else {
        const std::size_t t = nedge[o];
        // Both edges now run from base to o, so weights and diffs add as they stand.
        n.weight[t] = wrap_add(n.weight[t], n.weight[e]);
        n.weight[e] = -999;
        n.diff[t] = n.diff[e] + n.diff[t];
        remove_first(n.edges_of[mrg], e);
        remove_first(n.edges_of[o], e);
      }
    }
    n.edges_of[base].insert(n.edges_of[base].end(), n.edges_of[mrg].begin(),
                            n.edges_of[mrg].end());
    n.edges_of[mrg].clear();
    last_base = static_cast<std::int64_t>(base);
  }
  return n.folds;
}

// Subtracts the size-weighted mean fold of labels 1 onwards, rounded half to even, from every
// entry. For example, folds 1, 1, 0 with sizes 2, 2, 1 give 4 / 5 = 0.8, which rounds to 1 and
// leaves 0, 0, -1.
inline void center(std::vector<std::int32_t>& folds, const std::vector<std::int64_t>& sizes) {
  std::int64_t total = 0, wsum = 0;
  for (std::size_t i = 1; i < folds.size(); ++i) {
    total += sizes[i];
    wsum += static_cast<std::int64_t>(folds[i]) * sizes[i];
  }
  double off = half_even(static_cast<double>(wsum) / static_cast<double>(total));
  // With no sized labels the mean is 0 / 0, and nothing shifts.
  if (std::isnan(off)) off = 0;
  off = std::clamp(off, -2147483648.0, 2147483647.0);
  const auto o = static_cast<std::int32_t>(off);
  if (o != 0)
    for (auto& f : folds)
      f = static_cast<std::int32_t>(static_cast<std::uint32_t>(f) - static_cast<std::uint32_t>(o));
}

// The whole pipeline; the checks and the limits are the production ones
// (they are plain arithmetic, tested on their own).
inline Array2D<std::int32_t> dealias(const transforms::VelocityView& v,
                                     const transforms::MaskView& m, bool wrap,
                                     const transforms::DealiasOptions& o, float nyquist) {
  Array2D<std::int32_t> out(v.rows, v.cols, 0);
  auto limits = transforms::nyquist_interval_limits(v, m, nyquist, o.interval_splits);
  if (!limits.ok() || limits.value().size() < 2) return out;
  const Labels lab = reference::label_regions(v, m, limits.value());
  if (lab.n < 2) return out;
  auto edges = find_edges(lab.grid, v, wrap, o.skip_between_rays, o.skip_along_ray);
  if (edges.empty()) return out;
  auto net = build_network(std::move(edges), lab.sizes, nyquist);
  auto folds = merge(net);
  if (o.centered) center(folds, lab.sizes);
  for (std::size_t r = 0; r < v.rows; ++r)
    for (std::size_t g = 0; g < v.cols; ++g)
      if (m(r, g)) out(r, g) = folds[static_cast<std::size_t>(lab.grid(r, g))];
  return out;
}

}  // namespace vardle::testing::reference

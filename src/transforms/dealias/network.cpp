#include "transforms/dealias/network.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "transforms/dealias/numeric.hpp"

namespace vardle::transforms {

namespace {

// ---------------------------------------------------------------------------
// Neighbour search

// Calls visit(r, g), in ray-major gate order, for every labelled gate that
// may have a neighbour of another label: both ends of every run, and the
// gates of a run not covered, in the previous and in the next ray, by a run
// of the same label (an absent neighbour ray covers everything). Interior
// gates of a run have their own label left and right, so this visits every
// gate the per-gate test would, plus run ends that may turn out quiet.
template <typename Visit>
void sift_by_runs(const RegionRuns& runs, std::size_t rays, bool wrap, Visit&& visit) {
  using Span = std::pair<std::uint32_t, std::uint32_t>;
  std::vector<Span> quiet_up;
  std::vector<Span> quiet_down;
  std::vector<Span> quiet;
  const std::size_t last_ray = rays - 1;

  // The stretches of [s, e) that ray `other`'s runs of label L cover;
  // `cursor` walks that ray's runs and only moves forward.
  auto covered = [&runs](std::size_t& cursor, std::size_t stop, std::uint32_t s, std::uint32_t e,
                         std::uint32_t label, std::vector<Span>& out) {
    out.clear();
    while (cursor < stop && runs.end[cursor] <= s) ++cursor;
    for (std::size_t j = cursor; j < stop && runs.start[j] < e; ++j) {
      if (runs.label[j] == label)
        out.push_back({std::max(s, runs.start[j]), std::min(e, runs.end[j])});
    }
  };

  for (std::size_t r = 0; r < rays; ++r) {
    const bool has_up = r > 0 || wrap;
    const bool has_down = r < last_ray || wrap;
    const std::size_t up = r > 0 ? r - 1 : last_ray;
    const std::size_t down = r < last_ray ? r + 1 : 0;
    std::size_t up_cursor = runs.ray_first[up];
    const std::size_t up_stop = runs.ray_first[up + 1];
    std::size_t down_cursor = runs.ray_first[down];
    const std::size_t down_stop = runs.ray_first[down + 1];
    for (std::size_t i = runs.ray_first[r]; i < runs.ray_first[r + 1]; ++i) {
      const std::uint32_t s = runs.start[i];
      const std::uint32_t e = runs.end[i];
      const std::uint32_t label = runs.label[i];
      if (has_up) {
        covered(up_cursor, up_stop, s, e, label, quiet_up);
      } else {
        quiet_up.assign(1, {s, e});
      }
      if (has_down) {
        covered(down_cursor, down_stop, s, e, label, quiet_down);
      } else {
        quiet_down.assign(1, {s, e});
      }
      // Quiet where both neighbour rays agree, never at the run's ends.
      quiet.clear();
      for (std::size_t a = 0, b = 0; a < quiet_up.size() && b < quiet_down.size();) {
        const std::uint32_t lo = std::max({quiet_up[a].first, quiet_down[b].first, s + 1});
        const std::uint32_t hi = std::min({quiet_up[a].second, quiet_down[b].second, e - 1});
        if (lo < hi) quiet.push_back({lo, hi});
        if (quiet_up[a].second < quiet_down[b].second) {
          ++a;
        } else {
          ++b;
        }
      }
      std::uint32_t g = s;
      for (const Span& q : quiet) {
        for (; g < q.first; ++g) visit(r, g);
        g = q.second;
      }
      for (; g < e; ++g) visit(r, g);
    }
  }
}

// Calls sink(own_label, other_label, r, g, other_r, other_g) for every
// discovery, in discovery order.
template <typename Sink>
void search_neighbours(const Array2D<std::int32_t>& labels, const RegionRuns* runs, bool wrap,
                       std::int32_t skip_rays, std::int32_t skip_gates, Sink&& sink) {
  const std::size_t rays = labels.rows();
  const std::size_t gates = labels.cols();
  if (rays == 0 || gates == 0) return;
  const std::size_t last_ray = rays - 1;
  const std::size_t last_gate = gates - 1;
  const auto ray_skip = static_cast<std::size_t>(skip_rays);
  const auto gate_skip = static_cast<std::size_t>(skip_gates);

  // The four searches of one labelled gate.
  auto search_gate = [&](std::size_t r, std::size_t g, const std::int32_t* row) {
    const std::int32_t own = row[g];
    // Previous ray.
    if (r > 0 || wrap) {
      std::size_t rr = r > 0 ? r - 1 : last_ray;
      std::int32_t m = labels(rr, g);
      for (std::size_t step = 0; m == 0 && step < ray_skip; ++step) {
        if (rr > 0) {
          --rr;
        } else if (wrap) {
          rr = last_ray;
        } else {
          break;
        }
        m = labels(rr, g);
      }
      if (m != 0 && m != own) sink(own, m, r, g, rr, g);
    }
    // Next ray.
    if (r < last_ray || wrap) {
      std::size_t rr = r < last_ray ? r + 1 : 0;
      std::int32_t m = labels(rr, g);
      for (std::size_t step = 0; m == 0 && step < ray_skip; ++step) {
        if (rr < last_ray) {
          ++rr;
        } else if (wrap) {
          rr = 0;
        } else {
          break;
        }
        m = labels(rr, g);
      }
      if (m != 0 && m != own) sink(own, m, r, g, rr, g);
    }
    // Previous gate.
    if (g > 0) {
      std::size_t gg = g - 1;
      std::int32_t m = row[gg];
      for (std::size_t step = 0; m == 0 && step < gate_skip && gg > 0; ++step) m = row[--gg];
      if (m != 0 && m != own) sink(own, m, r, g, r, gg);
    }
    // Next gate.
    if (g < last_gate) {
      std::size_t gg = g + 1;
      std::int32_t m = row[gg];
      for (std::size_t step = 0; m == 0 && step < gate_skip && gg < last_gate; ++step)
        m = row[++gg];
      if (m != 0 && m != own) sink(own, m, r, g, r, gg);
    }
  };

  // A labelled gate whose four immediate neighbours (where present) carry its
  // own label finds nothing: every search stops at once on its own region.
  // Most gates of a sweep are such interior gates, so they are sifted out and
  // only the others are searched, in gate order.
  if (runs != nullptr && !runs->empty()) {
    sift_by_runs(*runs, rays, wrap, [&](std::size_t r, std::size_t g) {
      search_gate(r, g, labels.row(r));
    });
    return;
  }
  for (std::size_t r = 0; r < rays; ++r) {
    const std::int32_t* row = labels.row(r);
    // An absent neighbour ray is stood in for by the ray itself, which
    // compares equal and so never marks a gate.
    const std::int32_t* up = r > 0 ? labels.row(r - 1) : (wrap ? labels.row(last_ray) : row);
    const std::int32_t* down = r < last_ray ? labels.row(r + 1) : (wrap ? labels.row(0) : row);
    auto busy = [&](std::size_t g) {
      const std::int32_t own = row[g];
      if (own == 0) return false;
      return up[g] != own || down[g] != own || (g > 0 && row[g - 1] != own) ||
             (g < last_gate && row[g + 1] != own);
    };
    std::size_t g = 0;
    if (busy(0)) search_gate(r, 0, row);
    g = 1;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; g + 5 <= gates; g += 4) {
      auto load = [](const std::int32_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      };
      const __m128i own = load(row + g);
      const __m128i same = _mm_and_si128(
          _mm_and_si128(_mm_cmpeq_epi32(load(up + g), own), _mm_cmpeq_epi32(load(down + g), own)),
          _mm_and_si128(_mm_cmpeq_epi32(load(row + g - 1), own),
                        _mm_cmpeq_epi32(load(row + g + 1), own)));
      const __m128i quiet = _mm_or_si128(same, _mm_cmpeq_epi32(own, zero));
      const int bits = _mm_movemask_ps(_mm_castsi128_ps(quiet));
      if (bits == 0xF) continue;
      for (std::size_t l = 0; l < 4; ++l)
        if (((bits >> l) & 1) == 0) search_gate(r, g + l, row);
    }
#endif
    for (; g < gates; ++g)
      if (busy(g)) search_gate(r, g, row);
  }
}

// A record the network keeps: discovered from the larger label's side.
// Velocities are kept in the record's own precision (f32 from the search,
// f64 from a caller's RegionEdge list).
template <typename V>
struct KeptRecord {
  V own_velocity;
  V other_velocity;
  std::int32_t own_label;
  std::int32_t other_label;
};

// Orders the records stably by (other_label, own_label) and folds each run of
// equal pairs into one edge. A counting sort on other_label, then a stable
// sort on own_label inside each bucket, gives the order of one stable sort by
// the pair key.
template <typename V>
std::optional<RegionNetwork> layout_network(std::vector<KeptRecord<V>> records,
                                            const std::vector<std::int64_t>& region_sizes,
                                            std::int32_t region_count, float nyquist) {
  if (records.empty()) return std::nullopt;
  const auto buckets = static_cast<std::size_t>(region_count) + 1;
  std::vector<std::size_t> start(buckets + 1, 0);
  for (const auto& rec : records) ++start[static_cast<std::size_t>(rec.other_label) + 1];
  for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];

  std::vector<KeptRecord<V>> sorted(records.size());
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const auto& rec : records) sorted[next[static_cast<std::size_t>(rec.other_label)]++] = rec;
  }
  records.clear();
  records.shrink_to_fit();

  auto by_own = [](const KeptRecord<V>& a, const KeptRecord<V>& b) {
    return a.own_label < b.own_label;
  };
  for (std::size_t b = 0; b < buckets; ++b) {
    auto lo = sorted.begin() + static_cast<std::ptrdiff_t>(start[b]);
    auto hi = sorted.begin() + static_cast<std::ptrdiff_t>(start[b + 1]);
    if (hi - lo <= 20) {
      // Insertion sort: stable, and the usual bucket holds a handful.
      for (auto it = lo + (lo != hi ? 1 : 0); it < hi; ++it) {
        const KeptRecord<V> cur = *it;
        auto hole = it;
        while (hole > lo && by_own(cur, *(hole - 1))) {
          *hole = *(hole - 1);
          --hole;
        }
        *hole = cur;
      }
    } else {
      std::stable_sort(lo, hi, by_own);
    }
  }

  RegionNetwork net;
  net.size = region_sizes;
  const double two_n = static_cast<double>(nyquist) + static_cast<double>(nyquist);
  std::size_t i = 0;
  while (i < sorted.size()) {
    const std::int32_t own = sorted[i].own_label;
    const std::int32_t other = sorted[i].other_label;
    double own_sum = 0.0;
    double other_sum = 0.0;
    std::uint32_t count = 0;
    for (; i < sorted.size() && sorted[i].own_label == own && sorted[i].other_label == other; ++i) {
      own_sum += static_cast<double>(sorted[i].own_velocity);
      other_sum += static_cast<double>(sorted[i].other_velocity);
      ++count;
    }
    net.first.push_back(own);
    net.second.push_back(other);
    net.diff_sum.push_back(static_cast<float>((own_sum - other_sum) / two_n));
    net.weight.push_back(static_cast<std::int32_t>(count));
  }
  return net;
}

// ---------------------------------------------------------------------------
// Merge loop
//
// The loop as designed scans every weight for the heaviest edge and, whenever
// the base region changes, re-points every edge of the new base so that the
// base is its first region. Both are replaced here by structures that give the
// same sequence of merges:
//  - a lazy max-heap of (weight, index): stale entries are skipped on pop, so
//    the top is the edge a full scan would pick (largest weight, then lowest
//    index);
//  - per-region edge lists as doubly linked lists (O(1) removal and splicing);
//  - the re-pointing at a base change is recorded as the time of that change
//    and applied to an edge only when the edge is next read. An edge's
//    orientation is that of the latest event that set it: its own explicit
//    re-pointing, or the base change of either of its regions;
//  - "has the base already an edge to region o" is answered by a hash table
//    keyed by the unordered region pair, valid because no two live edges ever
//    join the same two regions.

constexpr std::int32_t kConsumedWeight = -999;

// Open-addressing table from a region pair to the live edge joining it.
template <typename Idx>
class PairTable {
 public:
  explicit PairTable(std::size_t live_max) {
    std::size_t cap = 16;
    while (cap < live_max * 2) cap *= 2;
    keys_.assign(cap, kEmpty);
    values_.resize(cap);
    mask_ = cap - 1;
  }

  static std::uint64_t key(std::int32_t x, std::int32_t y) {
    const auto a = static_cast<std::uint32_t>(std::min(x, y));
    const auto b = static_cast<std::uint32_t>(std::max(x, y));
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  void insert(std::uint64_t k, Idx v) {
    std::size_t i = slot(k);
    while (keys_[i] != kEmpty && keys_[i] != k) i = (i + 1) & mask_;
    keys_[i] = k;
    values_[i] = v;
  }

  const Idx* find(std::uint64_t k) const {
    for (std::size_t i = slot(k);; i = (i + 1) & mask_) {
      if (keys_[i] == kEmpty) return nullptr;
      if (keys_[i] == k) return &values_[i];
    }
  }

  // Linear-probing deletion by backward shift: no tombstones accumulate.
  void erase(std::uint64_t k) {
    std::size_t i = slot(k);
    while (keys_[i] != k) {
      if (keys_[i] == kEmpty) return;
      i = (i + 1) & mask_;
    }
    std::size_t hole = i;
    for (std::size_t j = (hole + 1) & mask_; keys_[j] != kEmpty; j = (j + 1) & mask_) {
      const std::size_t home = slot(keys_[j]);
      // Move j into the hole unless its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        keys_[hole] = keys_[j];
        values_[hole] = values_[j];
        hole = j;
      }
    }
    keys_[hole] = kEmpty;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::size_t slot(std::uint64_t k) const {
    std::uint64_t h = k + 0x9e3779b97f4a7c15ULL;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<std::size_t>(h) & mask_;
  }

  std::vector<std::uint64_t> keys_;
  std::vector<Idx> values_;
  std::size_t mask_ = 0;
};

template <typename Idx>
class Merger {
 public:
  // Takes the network's lists over; the network is left empty.
  explicit Merger(RegionNetwork& net)
      : regions_(net.region_count()),
        edges_(net.edge_count()),
        size_(std::move(net.size)),
        folds_(regions_, 0),
        member_head_(regions_),
        member_tail_(regions_),
        member_next_(regions_, kNoRegion),
        rebuilt_at_(regions_, 0),
        list_head_(regions_, kNil),
        list_tail_(regions_, kNil),
        end_(2 * edges_),
        diff_(std::move(net.diff_sum)),
        weight_(std::move(net.weight)),
        oriented_at_(edges_, 0),
        flipped_(edges_, 0),
        consumed_(edges_, 0),
        prev_(2 * edges_, kNil),
        next_(2 * edges_, kNil),
        pairs_(edges_) {
    for (std::size_t x = 0; x < regions_; ++x) {
      member_head_[x] = member_tail_[x] = static_cast<std::int32_t>(x);
    }
    // Slot 0 of an edge holds its first region, slot 1 its second; edges join
    // their regions' lists in index order, first region before second.
    heap_.reserve(edges_);
    for (std::size_t e = 0; e < edges_; ++e) {
      end_[2 * e] = net.first[e];
      end_[2 * e + 1] = net.second[e];
      push_back(net.first[e], static_cast<Idx>(2 * e));
      push_back(net.second[e], static_cast<Idx>(2 * e + 1));
      pairs_.insert(PairTable<Idx>::key(net.first[e], net.second[e]), static_cast<Idx>(e));
      heap_.push_back(HeapEntry{weight_[e], static_cast<Idx>(e)});
    }
    std::make_heap(heap_.begin(), heap_.end());
    net.first = {};
    net.second = {};
  }

  std::vector<std::int32_t> run() {
    std::int32_t last_base = kNoRegion;
    std::uint64_t iteration = 0;
    for (;;) {
      const std::optional<Idx> picked = pop_heaviest();
      if (!picked) break;
      const Idx best = *picked;
      const auto rebuild_time = static_cast<Time>(2 * iteration + 1);
      const auto repoint_time = static_cast<Time>(2 * iteration + 2);

      // Rounded mean fold difference along the edge, first minus second.
      resolve(best);
      const std::int32_t a = first_of(best);
      const std::int32_t b = second_of(best);
      const double q = static_cast<double>(diff_of(best)) / static_cast<double>(weight_[best]);
      const std::int64_t r = saturating_i64(round_half_even(q));

      // The smaller side moves; equal sizes move the first region.
      std::int32_t base;
      std::int32_t merge;
      std::int64_t d;
      if (size_[static_cast<std::size_t>(a)] > size_[static_cast<std::size_t>(b)]) {
        base = a;
        merge = b;
        d = r;
      } else {
        base = b;
        merge = a;
        d = wrapping_neg_i64(r);
      }
      const auto d32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(d));

      if (d32 != 0) {
        for (std::int32_t m = member_head_[idx(merge)]; m != kNoRegion; m = member_next_[idx(m)])
          folds_[idx(m)] = wrapping_add_i32(folds_[idx(m)], d32);
        for (Idx node = list_head_[idx(merge)]; node != kNil; node = next_[node]) {
          const Idx e = node / 2;
          resolve(e);
          const auto p = static_cast<float>(static_cast<std::int64_t>(weight_[e]) *
                                            static_cast<std::int64_t>(d32));
          const float cur = diff_of(e);
          set_diff(e, first_of(e) == merge ? p + cur : cur - p);
        }
      }

      // Members and sizes move to the base.
      member_next_[idx(member_tail_[idx(base)])] = member_head_[idx(merge)];
      member_tail_[idx(base)] = member_tail_[idx(merge)];
      member_head_[idx(merge)] = member_tail_[idx(merge)] = kNoRegion;
      size_[idx(base)] = wrapping_add_i64(size_[idx(base)], size_[idx(merge)]);
      size_[idx(merge)] = 0;

      // The chosen edge is consumed.
      weight_[best] = kConsumedWeight;
      consumed_[best] = 1;
      unlink(node_in(best, merge), merge);
      unlink(node_in(best, base), base);
      pairs_.erase(PairTable<Idx>::key(a, b));

      // A new base re-points all its edges to itself as first region.
      if (base != last_base) rebuilt_at_[idx(base)] = rebuild_time;

      // The merge region's edges now start at the base; an edge to a region
      // the base already touches is folded into the base's edge.
      for (Idx node = list_head_[idx(merge)]; node != kNil;) {
        const Idx following = next_[node];
        const Idx e = node / 2;
        const unsigned slot = static_cast<unsigned>(node % 2);
        resolve(e);
        const float x = first_of(e) == merge ? diff_of(e) : -diff_of(e);
        const std::int32_t o = end_[2 * e + (1 - slot)];
        end_[node] = base;
        flipped_[e] = static_cast<std::uint8_t>(slot);
        oriented_at_[e] = repoint_time;
        set_diff(e, x);
        pairs_.erase(PairTable<Idx>::key(merge, o));
        const std::uint64_t base_key = PairTable<Idx>::key(base, o);
        if (const Idx* existing = pairs_.find(base_key)) {
          const Idx t = *existing;
          resolve(t);
          const bool t_from_base = first_of(t) == base;
          const float xt = t_from_base ? diff_of(t) : -diff_of(t);
          weight_[t] = wrapping_add_i32(weight_[t], weight_[e]);
          const float sum = x + xt;
          set_diff(t, t_from_base ? sum : -sum);
          weight_[e] = kConsumedWeight;
          consumed_[e] = 1;
          unlink(node, merge);
          unlink(node ^ 1, o);
          push_heap(t);
        } else {
          pairs_.insert(base_key, e);
        }
        node = following;
      }

      // What is left of the merge region's list joins the base's list.
      splice(merge, base);
      last_base = base;
      ++iteration;
    }
    return std::move(folds_);
  }

 private:
  // Event times run to 2 * E + 2; an index type wide enough for 2 * E edge
  // slots holds them.
  using Time = Idx;
  static constexpr Idx kNil = std::numeric_limits<Idx>::max();
  static constexpr std::int32_t kNoRegion = -1;

  struct HeapEntry {
    std::int32_t weight;
    Idx edge;
    // Heaviest first, then the lowest index.
    bool operator<(const HeapEntry& o) const {
      return weight < o.weight || (weight == o.weight && edge > o.edge);
    }
  };

  static std::size_t idx(std::int32_t region) { return static_cast<std::size_t>(region); }

  std::optional<Idx> pop_heaviest() {
    while (!heap_.empty()) {
      const HeapEntry top = heap_.front();
      if (consumed_[top.edge] || weight_[top.edge] != top.weight) {
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.pop_back();
        continue;
      }
      // A full scan stops when the heaviest weight is below zero; consumed
      // edges (-999) never win over a live one.
      if (top.weight < 0) return std::nullopt;
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.pop_back();
      return top.edge;
    }
    return std::nullopt;
  }

  void push_heap(Idx e) {
    heap_.push_back(HeapEntry{weight_[e], e});
    std::push_heap(heap_.begin(), heap_.end());
  }

  // Applies a base change of either region that came after the edge's own
  // latest orientation.
  void resolve(Idx e) {
    const Time t0 = rebuilt_at_[idx(end_[2 * e])];
    const Time t1 = rebuilt_at_[idx(end_[2 * e + 1])];
    const Time own = oriented_at_[e];
    if (t0 <= own && t1 <= own) return;
    // Two regions never share a positive rebuild time.
    const std::uint8_t want = t0 > t1 ? 0 : 1;
    if (want != flipped_[e]) {
      diff_[e] = -diff_[e];
      flipped_[e] = want;
    }
    oriented_at_[e] = std::max(t0, t1);
  }

  // diff_ is kept relative to the current first region.
  std::int32_t first_of(Idx e) const { return end_[2 * e + flipped_[e]]; }
  std::int32_t second_of(Idx e) const { return end_[2 * e + (1 - flipped_[e])]; }
  float diff_of(Idx e) const { return diff_[e]; }
  void set_diff(Idx e, float v) { diff_[e] = v; }

  Idx node_in(Idx e, std::int32_t region) const {
    return end_[2 * e] == region ? static_cast<Idx>(2 * e) : static_cast<Idx>(2 * e + 1);
  }

  void push_back(std::int32_t region, Idx node) {
    const std::size_t x = idx(region);
    prev_[node] = list_tail_[x];
    next_[node] = kNil;
    if (list_tail_[x] == kNil) {
      list_head_[x] = node;
    } else {
      next_[list_tail_[x]] = node;
    }
    list_tail_[x] = node;
  }

  void unlink(Idx node, std::int32_t region) {
    const std::size_t x = idx(region);
    const Idx p = prev_[node];
    const Idx n = next_[node];
    if (p == kNil) {
      list_head_[x] = n;
    } else {
      next_[p] = n;
    }
    if (n == kNil) {
      list_tail_[x] = p;
    } else {
      prev_[n] = p;
    }
    prev_[node] = next_[node] = kNil;
  }

  void splice(std::int32_t from, std::int32_t to) {
    const std::size_t f = idx(from);
    const std::size_t t = idx(to);
    if (list_head_[f] == kNil) return;
    if (list_tail_[t] == kNil) {
      list_head_[t] = list_head_[f];
    } else {
      next_[list_tail_[t]] = list_head_[f];
      prev_[list_head_[f]] = list_tail_[t];
    }
    list_tail_[t] = list_tail_[f];
    list_head_[f] = list_tail_[f] = kNil;
  }

  std::size_t regions_;
  std::size_t edges_;
  // Per region.
  std::vector<std::int64_t> size_;
  std::vector<std::int32_t> folds_;
  std::vector<std::int32_t> member_head_;
  std::vector<std::int32_t> member_tail_;
  std::vector<std::int32_t> member_next_;
  std::vector<Time> rebuilt_at_;
  std::vector<Idx> list_head_;
  std::vector<Idx> list_tail_;
  // Per edge (end_ and the list links per edge slot, 2 per edge).
  std::vector<std::int32_t> end_;
  std::vector<float> diff_;
  std::vector<std::int32_t> weight_;
  std::vector<Time> oriented_at_;
  std::vector<std::uint8_t> flipped_;
  std::vector<std::uint8_t> consumed_;
  std::vector<Idx> prev_;
  std::vector<Idx> next_;
  PairTable<Idx> pairs_;
  std::vector<HeapEntry> heap_;
};

}  // namespace

std::vector<RegionEdge> find_region_edges(const Array2D<std::int32_t>& labels,
                                          const VelocityView& velocity, bool rays_wrap_around,
                                          std::int32_t skip_between_rays,
                                          std::int32_t skip_along_ray) {
  std::vector<RegionEdge> out;
  search_neighbours(labels, nullptr, rays_wrap_around, skip_between_rays, skip_along_ray,
                    [&](std::int32_t own, std::int32_t other, std::size_t r, std::size_t g,
                        std::size_t orr, std::size_t og) {
                      out.push_back(RegionEdge{static_cast<double>(velocity(r, g)),
                                               static_cast<double>(velocity(orr, og)), own, other});
                    });
  return out;
}

std::optional<RegionNetwork> build_region_network(const std::vector<RegionEdge>& edges,
                                                  const std::vector<std::int64_t>& region_sizes,
                                                  std::int32_t region_count, float nyquist) {
  // Each touching pair is discovered from both sides; only the side with the
  // larger label goes on.
  std::vector<KeptRecord<double>> kept;
  for (const RegionEdge& e : edges) {
    if (e.own_label >= e.other_label)
      kept.push_back({e.own_velocity, e.other_velocity, e.own_label, e.other_label});
  }
  if (edges.empty()) return std::nullopt;
  auto net = layout_network(std::move(kept), region_sizes, region_count, nyquist);
  if (!net) {
    // Records were found but none from a larger label: an empty network.
    RegionNetwork empty;
    empty.size = region_sizes;
    return empty;
  }
  return net;
}

std::optional<RegionNetwork> search_region_network(const Array2D<std::int32_t>& labels,
                                                   const VelocityView& velocity,
                                                   bool rays_wrap_around,
                                                   std::int32_t skip_between_rays,
                                                   std::int32_t skip_along_ray,
                                                   const std::vector<std::int64_t>& region_sizes,
                                                   std::int32_t region_count, float nyquist,
                                                   const RegionRuns* runs) {
  std::vector<KeptRecord<float>> kept;
  search_neighbours(labels, runs, rays_wrap_around, skip_between_rays, skip_along_ray,
                    [&](std::int32_t own, std::int32_t other, std::size_t r, std::size_t g,
                        std::size_t orr, std::size_t og) {
                      if (own > other)
                        kept.push_back({velocity(r, g), velocity(orr, og), own, other});
                    });
  // The search is symmetric (a gap crossed one way is crossed the other way
  // too), so no kept record means no record at all.
  return layout_network(std::move(kept), region_sizes, region_count, nyquist);
}

std::vector<std::int32_t> merge_regions(RegionNetwork network) {
  if (network.edge_count() == 0) return std::vector<std::int32_t>(network.region_count(), 0);
  if (2 * network.edge_count() + 2 < std::numeric_limits<std::uint32_t>::max())
    return Merger<std::uint32_t>(network).run();
  return Merger<std::uint64_t>(network).run();
}

}  // namespace vardle::transforms

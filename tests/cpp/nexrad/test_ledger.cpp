// The read ledger: the cap charged and settled in every order, the records
// it keeps and lets go, the holds of the split and the sweeps, the cell
// budget under each incomplete-sweep policy, and a read halted while
// records are in flight. Beside it, what a failing read drops of what its
// grid tasks built, in every order and in a race.
//
// This program replaces the plain allocation functions with ones over
// malloc and free (malloc_operators.hpp), which the sanitizers watch, so
// that one request of a chosen size can be made to fail, and made to wait
// for another.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/nexrad/backend.hpp"
#include "backends/nexrad/built_sweeps.hpp"
#include "backends/nexrad/ledger.hpp"
#include "backends/nexrad/pipeline.hpp"
#include "malloc_operators.hpp"
#include "nexrad/l2_fixtures.hpp"
#include "platform/pool.hpp"

namespace {
// The next request of exactly `fail_size` bytes fails. With `pause_size`
// set, that failure waits until a request of `pause_size` bytes has come,
// and that request waits until the failure has happened: the two meet, on
// two threads. Each wait gives up after a few seconds.
std::atomic<std::size_t> fail_size{0};
std::atomic<std::size_t> pause_size{0};
std::atomic<bool> paused{false};
std::atomic<int> failures{0};

template <typename Until>
void wait_for(Until until) noexcept {
  for (int i = 0; i < 5000 && !until(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

void* operator new(std::size_t n) {
  if (std::size_t armed = fail_size.load(std::memory_order_relaxed); armed != 0 && armed == n) {
    if (pause_size.load() != 0) wait_for([] { return paused.load(); });
    if (fail_size.compare_exchange_strong(armed, 0)) {
      failures.fetch_add(1);
      throw std::bad_alloc();
    }
  }
  if (const std::size_t p = pause_size.load(std::memory_order_relaxed); p != 0 && p == n && !paused.exchange(true))
    wait_for([] { return failures.load() > 0; });
  if (void* p = vardle::testing::malloc_block(n)) return p;
  throw std::bad_alloc();
}

namespace vardle::nexrad {
namespace {

using namespace fixtures;

// A ledger over `n` LDM records (their payloads are never read here).
struct Ledger {
  explicit Ledger(std::size_t n, std::size_t cap, bool hands_over = false)
      : ledger(ReadLimits{.volume_bytes = cap}, hands_over) {
    std::vector<LdmRecord> records(n);
    for (std::size_t i = 0; i < n; ++i) records[i].control_offset = 24 + 100 * i;
    ledger.set_ldm_records(std::move(records));
  }
  ReadLedger ledger;
};

// A decoded record whose stream holds `bytes` bytes.
DecodedRecord record_of(std::size_t bytes) {
  DecodedRecord r;
  r.stream.resize(bytes);
  std::fill_n(r.stream.data(), bytes, uint8_t{7});
  return r;
}

// ---------------------------------------------------------------------------
// The cap in every order
// ---------------------------------------------------------------------------

struct Step {
  enum Kind { Charge, Settle, Keep } kind;
  std::size_t record = 0;
  std::size_t bytes = 0;  // Charge: the record's running total
  // Charge: 1 goes on, 0 stops. Settle: the record found over the cap, or
  // -1 for none. Keep: 1 kept, 0 let go.
  int expect = 0;
};
Step charge(std::size_t r, std::size_t bytes, bool goes_on) { return {Step::Charge, r, bytes, goes_on ? 1 : 0}; }
Step settle(int over) { return {Step::Settle, 0, 0, over}; }
Step keep(std::size_t r, bool kept) { return {Step::Keep, r, 0, kept ? 1 : 0}; }

struct CapCase {
  const char* what;
  std::size_t records;
  std::size_t cap;
  std::vector<Step> steps;
  int failing;                      // the record named in the end, -1 for none
  std::vector<std::size_t> held;    // records held in the end
};

// Records run and finish in any order; what the ledger answers follows the
// records' bytes in stream order alone.
TEST(ReadLedger, ChargeAndSettleInEveryOrder) {
  const std::vector<CapCase> cases = {
      {"in stream order within the cap", 3, 10,
       {charge(0, 3, true), settle(-1), keep(0, true), charge(1, 3, true), settle(-1), keep(1, true),
        charge(2, 4, true), settle(-1), keep(2, true)},
       -1, {0, 1, 2}},
      {"exactly the cap is within it", 2, 10, {charge(1, 5, true), settle(-1), charge(0, 5, true), settle(-1)}, -1, {}},
      // Record 2 finishes first: by what is known then, it fits.
      {"the failing record settling before the records ahead of it", 3, 10,
       {charge(2, 6, true), settle(-1), keep(2, true), charge(0, 3, true), charge(1, 3, true), settle(2),
        settle(2)},
       2, {}},
      // Records 3 and 4 finish early and are kept; once the slow records
      // 0..2 take the bytes of all records past the cap the read is sure to
      // fail, and what was kept goes. Record 4 is found first (the counts
      // before it still grow), record 3 once records 0..2 are final.
      {"records that finish early past the cap are let go", 5, 10,
       {charge(3, 4, true), settle(-1), keep(3, true), charge(4, 4, true), settle(-1), keep(4, true),
        charge(0, 1, true), charge(1, 1, true), charge(2, 1, true), charge(0, 3, true), settle(4),
        charge(1, 3, true), settle(3), charge(2, 3, true), settle(3), keep(0, false)},
       3, {}},
      // Record 2 stops once the records up to it pass the cap; record 0,
      // before it, goes on to its end, past the point where record 2 stopped.
      {"a record before the failing one is never stopped", 3, 10,
       {charge(1, 4, true), settle(-1), charge(2, 7, false), settle(2), charge(0, 2, true), charge(0, 4, true),
        charge(0, 6, true), settle(2)},
       2, {}},
      {"a record over the cap alone", 3, 10, {charge(0, 11, false), settle(0), charge(1, 1, false), settle(0)}, 0, {}},
      // A record that fails part way is charged what it produced.
      {"a record failing part way within the cap", 2, 10,
       {charge(0, 9, true), settle(-1), charge(1, 1, true), settle(-1)}, -1, {}},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.what);
    Ledger l(c.records, c.cap);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      SCOPED_TRACE("step " + std::to_string(k));
      switch (s.kind) {
        case Step::Charge:
          EXPECT_EQ(l.ledger.charge(s.record, s.bytes), s.expect == 1);
          break;
        case Step::Settle: {
          const ReadLedger::Settled settled = l.ledger.settle();
          EXPECT_EQ(settled.over ? static_cast<int>(*settled.over) : -1, s.expect);
          break;
        }
        case Step::Keep:
          EXPECT_EQ(l.ledger.keep(s.record, record_of(100)), s.expect == 1);
          break;
      }
    }
    EXPECT_EQ(l.ledger.sure_to_fail(), c.failing >= 0);
    for (std::size_t i = 0; i < c.records; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      EXPECT_EQ(l.ledger.at_or_past_failing(i), c.failing >= 0 && static_cast<int>(i) >= c.failing);
      EXPECT_EQ(l.ledger.holds(i), std::find(c.held.begin(), c.held.end(), i) != c.held.end());
    }
    if (c.failing >= 0) {
      EXPECT_EQ(l.ledger.cap_error(static_cast<std::size_t>(c.failing)).message(),
                "Decode error: bzip2 decompression failed at record offset " + std::to_string(24 + 100 * c.failing) +
                    ": decompressed records exceed the 10-byte volume limit (0 MiB)");
    }
  }
}

// A record the split took stays with the split, sure to fail or not: the
// split reads it while the ledger lets the others go.
TEST(ReadLedger, WhatTheSplitTookIsNotLetGo) {
  Ledger l(3, 10);
  ASSERT_TRUE(l.ledger.charge(0, 4));
  l.ledger.settle();
  ASSERT_TRUE(l.ledger.keep(0, record_of(4)));
  ASSERT_TRUE(l.ledger.charge(2, 4));
  l.ledger.settle();
  ASSERT_TRUE(l.ledger.keep(2, record_of(4)));
  const auto next = l.ledger.take_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->index, 0u);
  EXPECT_FALSE(l.ledger.take_next());  // record 1 is not kept yet
  ASSERT_TRUE(l.ledger.charge(1, 3));  // 11 bytes in all
  EXPECT_TRUE(l.ledger.sure_to_fail());
  EXPECT_TRUE(l.ledger.holds(0));
  EXPECT_EQ(next->record->stream.size(), 4u);
  EXPECT_FALSE(l.ledger.holds(2));
  l.ledger.done_with_records_before(1);
  EXPECT_FALSE(l.ledger.holds(0));
}

// ---------------------------------------------------------------------------
// Holds released in every order
// ---------------------------------------------------------------------------

// Four records taken by the split; sweeps 0, 1 and 2 view records 0-1, 1-2
// and 2-3. Whatever order the sweeps are built in and the split lets go,
// a record goes exactly when its last holder does; a read that hands its
// split over keeps every record.
TEST(ReadLedger, HoldsReleasedInEveryOrder) {
  struct Sweep {
    std::size_t first, last;
  };
  const std::array<Sweep, 3> sweeps = {{{0, 1}, {1, 2}, {2, 3}}};
  std::array<int, 4> events = {0, 1, 2, 3};  // 0..2: sweep k built; 3: the split is done
  int orders = 0;
  for (const bool hands_over : {false, true}) {
    std::sort(events.begin(), events.end());
    do {
      SCOPED_TRACE(std::string(hands_over ? "hands over, " : "") + "order " + std::to_string(events[0]) +
                   std::to_string(events[1]) + std::to_string(events[2]) + std::to_string(events[3]));
      Ledger l(4, 1000, hands_over);
      for (std::size_t r = 0; r < 4; ++r) {
        ASSERT_TRUE(l.ledger.charge(r, 10));
        l.ledger.settle();
        ASSERT_TRUE(l.ledger.keep(r, record_of(10 + r)));
        ASSERT_TRUE(l.ledger.take_next());
      }
      EXPECT_TRUE(l.ledger.all_taken());
      for (std::size_t k = 0; k < sweeps.size(); ++k) l.ledger.hold_for_sweep(k, sweeps[k].first, sweeps[k].last, {});
      std::array<bool, 3> built{};
      bool split_done = false;
      for (const int e : events) {
        if (e == 3) {
          l.ledger.done_with_records_before(4);
          split_done = true;
        } else {
          l.ledger.done_with_sweep(static_cast<std::size_t>(e));
          built[static_cast<std::size_t>(e)] = true;
        }
        for (std::size_t r = 0; r < 4; ++r) {
          bool viewed = !split_done;
          for (std::size_t k = 0; k < sweeps.size(); ++k)
            viewed = viewed || (!built[k] && sweeps[k].first <= r && r <= sweeps[k].last);
          EXPECT_EQ(l.ledger.holds(r), hands_over || viewed) << "record " << r << " after event " << e;
        }
      }
      if (hands_over) {
        const std::vector<DecodedRecord> records = l.ledger.take_records();
        ASSERT_EQ(records.size(), 4u);
        for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(records[r].stream.size(), 10 + r);
      }
      ++orders;
    } while (std::next_permutation(events.begin(), events.end()));
  }
  EXPECT_EQ(orders, 48);
}

// A record whose radials go into no sweep (the split stops at the budget)
// is let go at once, out of order; the split's later release passes it.
TEST(ReadLedger, ARecordTheSplitDoesNotViewGoesAtOnce) {
  Ledger l(3, 1000);
  for (std::size_t r = 0; r < 3; ++r) {
    ASSERT_TRUE(l.ledger.charge(r, 10));
    l.ledger.settle();
    ASSERT_TRUE(l.ledger.keep(r, record_of(10)));
    ASSERT_TRUE(l.ledger.take_next());
  }
  l.ledger.hold_for_sweep(0, 0, 0, {});
  l.ledger.done_with_record(2);
  EXPECT_FALSE(l.ledger.holds(2));
  l.ledger.done_with_records_before(3);
  EXPECT_TRUE(l.ledger.holds(0));  // its sweep is not built
  EXPECT_FALSE(l.ledger.holds(1));
  l.ledger.done_with_sweep(0);
  EXPECT_FALSE(l.ledger.holds(0));
}

// ---------------------------------------------------------------------------
// What a failing read drops
// ---------------------------------------------------------------------------

// A grid of sweep k, its cells all `10 k + g` (64 KiB: a kept block, whose
// pages the drop gives back).
Array2D<float> grid_of(std::size_t k, std::size_t g) {
  return Array2D<float>(128, 128, static_cast<float>(10 * k + g));
}

constexpr std::array<const char*, 4> kMomentNames = {"M0", "M1", "M2", "M3"};

// Sweep k assembled from its grids, one moment per grid (at most four).
SweepData sweep_of(std::size_t k, std::vector<Array2D<float>> grids) {
  SweepData s;
  s.sweep_number = static_cast<uint32_t>(k);
  for (std::size_t g = 0; g < grids.size(); ++g) {
    MomentData m;
    m.name = kMomentNames.at(g);
    m.data = std::move(grids[g]);
    insert_moment(s.moment_map, kMomentNames[g], std::move(m));
  }
  return s;
}

// Sweep 0 is built; sweep 1's two grid tasks leave their grids, the second
// to end takes them and leaves the sweep it assembled. The drop comes at any
// point among these, or twice, or never: what is held follows, a take after
// the drop finds nothing (so nothing is assembled), and a leave after it
// keeps nothing.
TEST(BuiltSweeps, TheDropInEveryOrder) {
  enum Event : int { Leave0, Leave1, Take, LeaveSweep, Drop, Drop2 };
  const char* const names[] = {"leave 0", "leave 1", "take", "leave sweep", "drop", "drop again"};
  struct Case {
    const char* what;
    std::vector<int> events;
  };
  const std::vector<Case> cases = {
      {"never dropped", {Leave0, Leave1, Take, LeaveSweep}},
      {"dropped once", {Leave0, Leave1, Take, LeaveSweep, Drop}},
      {"dropped twice", {Leave0, Leave1, Take, LeaveSweep, Drop, Drop2}},
  };
  int orders = 0;
  for (const Case& c : cases) {
    std::vector<int> events = c.events;
    std::sort(events.begin(), events.end());
    do {
      const auto at = [&](int e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
      // The read's own order: the take follows both leaves, the sweep the
      // take; the first drop comes before the second.
      if (at(Take) < at(Leave0) || at(Take) < at(Leave1) || at(LeaveSweep) < at(Take)) continue;
      if (at(Drop2) < at(Drop)) continue;
      std::string order = c.what;
      for (const int e : events) order += std::string(", ") + names[e];
      SCOPED_TRACE(order);
      BuiltSweeps built;
      built.leave_sweep(0, sweep_of(0, {grid_of(0, 0)}));
      bool dropped = false;
      bool assembled = false;
      std::size_t grids_left = 0;
      std::optional<std::vector<Array2D<float>>> taken;
      for (const int e : events) {
        SCOPED_TRACE(std::string("after ") + names[e]);
        switch (e) {
          case Leave0:
          case Leave1:
            built.leave_grid(1, static_cast<std::size_t>(e), grid_of(1, static_cast<std::size_t>(e)));
            grids_left += dropped ? 0 : 1;
            break;
          case Take:
            taken = built.take_grids(1);
            ASSERT_EQ(taken.has_value(), !dropped);
            if (!taken) break;
            ASSERT_EQ(taken->size(), 2u);
            for (std::size_t g = 0; g < 2; ++g) EXPECT_EQ((*taken)[g](127, 127), static_cast<float>(10 + g));
            grids_left = 0;
            break;
          case LeaveSweep:
            // Assembled outside the store, as the grid task does, when the
            // take found the grids.
            if (!taken) break;
            built.leave_sweep(1, sweep_of(1, std::move(*taken)));
            assembled = !dropped;
            break;
          case Drop:
          case Drop2:
            built.drop();
            dropped = true;
            break;
        }
        const BuiltSweeps::Held held = built.held();
        EXPECT_EQ(held.grids, dropped ? 0 : grids_left);
        EXPECT_EQ(held.sweeps, dropped ? 0 : (assembled ? 2u : 1u));
      }
      if (!dropped) {
        for (std::size_t k = 0; k < 2; ++k) {
          const SweepData s = built.take_sweep(k);
          EXPECT_EQ(s.sweep_number, k);
          ASSERT_EQ(s.moment_map.size(), k + 1);
          for (std::size_t g = 0; g <= k; ++g)
            EXPECT_EQ(s.moment_map.at(kMomentNames[g]).data(0, 0), static_cast<float>(10 * k + g));
        }
      }
      ++orders;
    } while (std::next_permutation(events.begin(), events.end()));
  }
  // One order never dropped, five places for one drop, fifteen for two.
  EXPECT_EQ(orders, 1 * 2 + 5 * 2 + 15 * 2);
}

// The drop races the grid tasks on the worker pool: every sweep is either
// assembled whole (before the drop) or finds nothing to take, and nothing
// is held once the drop and every task have ended. Under ThreadSanitizer
// this checks that the one lock orders them (ctest runs it at pool sizes 1,
// 2 and 8).
TEST(BuiltSweeps, TheDropRacesTheGridTasks) {
  constexpr std::size_t kSweeps = 8;
  constexpr std::size_t kGrids = 4;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    BuiltSweeps built;
    std::array<std::atomic<std::size_t>, kSweeps> left{};
    for (auto& l : left) l.store(kGrids);
    std::atomic<std::size_t> assembled{0};
    std::atomic<std::size_t> found_nothing{0};
    std::atomic<bool> bad_take{false};
    TaskGroup<Error> group;
    // The drop is queued among the grid tasks, after `round` of them: on a
    // pool of several threads it runs beside the tasks queued around it.
    const std::size_t drop_at = static_cast<std::size_t>(round) * 3 % (kSweeps * kGrids + 1);
    for (std::size_t t = 0; t <= kSweeps * kGrids; ++t) {
      if (t == drop_at)
        group.add({0, 0}, [&]() -> Status {
          built.drop();
          return Unit{};
        });
      if (t == kSweeps * kGrids) break;
      const std::size_t k = t / kGrids;
      const std::size_t g = t % kGrids;
      group.add({0, 0}, [&, k, g]() -> Status {
        built.leave_grid(k, g, grid_of(k, g));
        if (left[k].fetch_sub(1, std::memory_order_acq_rel) != 1) return Unit{};
        std::optional<std::vector<Array2D<float>>> grids = built.take_grids(k);
        if (!grids) {
          found_nothing.fetch_add(1);
          return Unit{};
        }
        if (grids->size() != kGrids) bad_take.store(true);
        for (std::size_t j = 0; j < grids->size(); ++j)
          if ((*grids)[j].empty() || (*grids)[j](0, 0) != static_cast<float>(10 * k + j)) bad_take.store(true);
        built.leave_sweep(k, sweep_of(k, std::move(*grids)));
        assembled.fetch_add(1);
        return Unit{};
      });
    }
    ASSERT_TRUE(group.wait().ok());
    EXPECT_FALSE(bad_take.load());
    EXPECT_EQ(assembled.load() + found_nothing.load(), kSweeps);
    // One thread runs the tasks in the order queued: the sweeps whose grids
    // all came before the drop are assembled, and only those.
    if (pool_size() == 1) {
      EXPECT_EQ(assembled.load(), drop_at / kGrids);
    }
    const BuiltSweeps::Held held = built.held();
    EXPECT_EQ(held.grids, 0u);
    EXPECT_EQ(held.sweeps, 0u);
    built.drop();  // once only: nothing happens
  }
}

// ---------------------------------------------------------------------------
// The cell budget under keep, drop and pad
// ---------------------------------------------------------------------------

// Sweep 0: 360 radials of 100 REF gates, complete. Sweep 1: 180 radials of
// 100 REF gates, every two degrees, never closed, so incomplete, and under
// pad returned on its 360-ray grid. 540 radials at 128 cells each make
// 69120 cells, sweep 0 36000, sweep 1 18000 as built and 36000 padded.
Bytes complete_and_open_sweep() {
  MomentSpec ref;
  ref.gate_count = 100;
  const Bytes first = cat({msg5_frame(vcp_body(21, 2)), msg31_sweep(360, 1, 2, {ref}, 0, 2)});
  const Bytes second = msg31_sweep(180, 2, 2, {ref}, 0, 1);
  return cat({volume_header(), ldm_record(first), ldm_record(second)});
}

TEST(ReadLedger, BudgetChargesUnderKeepDropAndPad) {
  using Policy = IncompleteSweepPolicy;
  const auto over = [](const std::string& budget, const std::string& what, const std::string& total) {
    return "Data conversion error: Level II volume over its budget of " + budget + " cells: " + what +
           " bring it to " + total + " cells";
  };
  const auto past_most = [](const std::string& name, const std::string& value) {
    return "Unsupported feature: read limit " + name + " = " + value + " is past the most a read counts, " +
           std::to_string(kMostReadLimit);
  };
  struct Case {
    const char* what;
    Policy policy;
    ReadLimits limits;
    std::string error;                 // empty: the read succeeds
    std::vector<std::size_t> rays;     // of the sweeps returned
  };
  const std::vector<Case> cases = {
      {"keep within", Policy::Keep, {.budget_cells = 130000}, "", {360, 180}},
      {"drop within", Policy::Drop, {.budget_cells = 130000}, "", {360}},
      {"pad charged at its padded size", Policy::Pad, {.budget_cells = 130000},
       over("130000", "the 360 x 100 cells of each of the 1 moment grids of sweep 1", "141120"), {}},
      {"pad within", Policy::Pad, {.budget_cells = 141120}, "", {360, 360}},
      {"keep charged at its size", Policy::Keep, {.budget_cells = 110000},
       over("110000", "the 180 x 100 cells of each of the 1 moment grids of sweep 1", "123120"), {}},
      {"drop does not charge the sweep it drops", Policy::Drop, {.budget_cells = 110000}, "", {360}},
      {"the first sweep over", Policy::Drop, {.budget_cells = 100000},
       over("100000", "the 360 x 100 cells of each of the 1 moment grids of sweep 0", "105120"), {}},
      {"the radials alone over", Policy::Keep, {.budget_cells = 60000},
       over("60000", "540 decoded radials at 128 cells each", "69120"), {}},
      // Nothing is built before the walk: the same sweeps.
      {"no sweep built early", Policy::Pad, {.budget_cells = 141120, .eager_cells = 0}, "", {360, 360}},
      {"only the first sweep built early", Policy::Keep, {.eager_cells = 69120 + 36000}, "", {360, 180}},
      // Limits past what a read counts exactly are refused before it starts.
      {"a record limit past the most", Policy::Keep, {.record_bytes = SIZE_MAX},
       past_most("record_bytes", std::to_string(SIZE_MAX)), {}},
      {"a budget past the most", Policy::Keep, {.budget_cells = kMostReadLimit + 1},
       past_most("budget_cells", std::to_string(kMostReadLimit + 1)), {}},
      {"the most is a limit", Policy::Keep, {.volume_bytes = kMostReadLimit, .eager_cells = kMostReadLimit}, "",
       {360, 180}},
  };
  const Bytes file = complete_and_open_sweep();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_volume(Bytes(file), kBytesSourceLabel, c.policy, c.limits);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().message();
    std::vector<std::size_t> rays;
    for (const SweepData& s : read.value().sweeps) rays.push_back(s.coordinates.num_rays());
    EXPECT_EQ(rays, c.rays);
  }
  // One sweep is charged with the radials alone.
  auto one = read_volume_sweep(Bytes(file), 1, {.budget_cells = 69120 + 18000});
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one.value().coordinates.num_rays(), 180u);
  auto over_one = read_volume_sweep(Bytes(file), 0, {.budget_cells = 69120 + 18000});
  ASSERT_FALSE(over_one.ok());
  EXPECT_EQ(over_one.error().message(),
            over("87120", "the 360 x 100 cells of each of the 1 moment grids of sweep 0", "105120"));
  // The scan builds no grid: the radials alone are charged.
  EXPECT_TRUE(scan_volume(Bytes(file), kBytesSourceLabel, {.budget_cells = 69120}).ok());
  auto scan = scan_volume(Bytes(file), kBytesSourceLabel, {.budget_cells = 69119});
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().message(), over("69119", "540 decoded radials at 128 cells each", "69120"));
  // A decoded volume charges nothing.
  EXPECT_TRUE(decode_volume(file, {.budget_cells = 1}).ok());
  auto refused = decode_volume(file, {.record_bytes = SIZE_MAX});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), past_most("record_bytes", std::to_string(SIZE_MAX)));
}

// ---------------------------------------------------------------------------
// A read halted while records are in flight
// ---------------------------------------------------------------------------

// Record 0 holds sweep 0 (360 radials of 40 REF gates: a grid of 57,600
// bytes, from the heap), record 1 sweep 1 (1000 radials). The grid of sweep
// 0 fails to allocate while record 1, decompressed, is being decoded (its
// radial list growing to 1024 meets the failure), which halts the read's
// group: record 1 then finishes and closes sweep 1, which the halted read
// does not plan, and the read walks no budget over it (built with the
// standard library's assertions, an empty plan read aborts). The read ends
// with the std::bad_alloc. With one thread the tasks run one after the
// other: no record is in flight when the grid fails.
TEST(ReadLedger, AReadHaltedWhileRecordsAreInFlight) {
  MomentSpec ref;
  ref.gate_count = 40;
  const Bytes first = cat({msg5_frame(vcp_body(21, 2)), msg31_sweep(360, 1, 2, {ref}, 0, 2)});
  const Bytes second = msg31_sweep(1000, 2, 2, {ref}, 0, 2);
  const Bytes file = cat({volume_header(), ldm_record(first), ldm_record(second)});
  constexpr std::size_t kGridBytes = 360 * 40 * sizeof(float);
  static_assert(kGridBytes < kept_memory::kMinKeptBytes, "the grid comes from the heap");
  const bool in_flight = pool_size() >= 2;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", pool size " + std::to_string(pool_size()));
    const int before = failures.load();
    paused.store(false);
    pause_size.store(in_flight ? 1024 * sizeof(Radial) : 0);
    fail_size.store(kGridBytes);
    EXPECT_THROW((void)read_volume(Bytes(file), kBytesSourceLabel, IncompleteSweepPolicy::Keep), std::bad_alloc);
    fail_size.store(0);
    pause_size.store(0);
    EXPECT_EQ(failures.load(), before + 1);
    EXPECT_EQ(paused.load(), in_flight);
  }
  // Nothing of the halted reads stays behind.
  auto read = read_volume(Bytes(file), kBytesSourceLabel, IncompleteSweepPolicy::Keep);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read.value().sweeps.size(), 2u);
  EXPECT_EQ(read.value().sweeps[1].coordinates.num_rays(), 1000u);
}

}  // namespace
}  // namespace vardle::nexrad

// What one Level II read may hold, and when it lets go: the read's limits,
// given once; the decompressed-volume cap, charged in stream order as the
// records decompress; the cell budget of the grids it builds; the decoded
// records until the split and the sweeps that view them are done with them;
// and the input, with its pages. The read (pipeline.cpp) tells the ledger
// what happened and asks it what to keep: every decision about what a read
// holds of its input and records, and about what it may build, is made
// here. What becomes of the grids and sweeps it has built once it fails on
// a record is BuiltSweeps's (built_sweeps.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "backends/nexrad/mapping.hpp"
#include "error.hpp"
#include "platform/bytes.hpp"

namespace vardle::nexrad {

// The limits of one read. Real volumes decompress to 30-50 MB in records of
// well under 2 MB, and take under 2^26 cells in under 10,000 radials; the
// limits keep a hostile file (a few kilobytes of bzip2 inflate to the
// record limit) from making a process hold gigabytes.
struct ReadLimits {
  // Decompressed bytes of all LDM records of the volume, summed in stream
  // order: the first record whose bytes take the sum past it fails.
  std::size_t volume_bytes = std::size_t{512} << 20;
  // Decompressed bytes of one LDM record.
  std::size_t record_bytes = kMaxDecompressedRecordBytes;
  // Cells over all moment grids of the sweeps a read builds, each decoded
  // radial charged kRadialCells (the bookkeeping a radial costs, rounded
  // up), each sweep at the size it is returned in.
  std::size_t budget_cells = backends::common::kMaxReadCells;
  // A read builds sweeps while later records still decompress as long as the
  // cells so far stay within this; past it, the remaining sweeps wait until
  // the whole budget walk passed. So a read over its budget has allocated at
  // most this many cells of grids when it fails.
  std::size_t eager_cells = std::size_t{1} << 27;
};

inline constexpr std::size_t kRadialCells = 128;
// Cells charged for `radials` decoded radials (saturating past any budget).
std::size_t radial_charge(std::size_t radials) noexcept;

// The most any limit of ReadLimits may be: a limit plus one charge (a
// record's bytes, at most record_bytes; a sweep's cells, under 2^30 by the
// grid shape check) then never wraps.
inline constexpr std::size_t kMostReadLimit = std::size_t{1} << 62;

// The ledger of one read. Its records are the input's LDM records (or the one
// stream of an uncompressed input), numbered in stream order.
//
// The cap. Record i is charged the bytes it produced: all of them, or those
// before it failed or was stopped. The failing record is the first whose
// bytes, added to those of every record before it, pass the cap, whatever
// order the records run and finish in: charge tells a running record when
// the records up to it pass the cap, and settle finds the failing one once
// the counts that decide it are final. Why that holds at every pool size:
// docs/DEVELOPING.md, "The ledger" and "Stream order decides".
//
// The cap's bound. Once the bytes produced by all records pass the cap, the
// read is sure to fail on a record: from then on no finished record is kept,
// the records kept for the split and not yet taken by it are let go, every
// stream let go goes back to the system rather than to the kept blocks, and
// the read drops what it built (BuiltSweeps) and builds no more. What a failing read
// holds then, and before: docs/DEVELOPING.md, "The cap's bound"; the
// measured peaks: "What a failing read holds".
//
// The records. A record kept for the split waits until the split takes it,
// in stream order, and is held until the split and every sweep that views
// it are done with it; the last hold frees it. A read that hands over its
// split (decode_volume) frees none: take_records gives them all. The whole
// story: docs/DEVELOPING.md, "The ledger".
//
// Threads: charge runs inside libbz2's steps and takes no lock, but once,
// when it finds the read sure to fail; every other member takes the
// ledger's own lock, which is never held while the ledger calls anything
// but kept memory and the C heap. The read may call it while holding its
// own lock. A record is freed under the lock, the moment it goes. The whole
// story: docs/DEVELOPING.md, "The ledger"; why a record is freed under the
// lock (what collecting it to be freed later cost): "Figures".
class ReadLedger {
 public:
  // `hands_over`: the read keeps every record for the volume it hands over
  // and builds nothing, so it charges no cell.
  ReadLedger(const ReadLimits& limits, bool hands_over);
  // Error::Unsupported when a limit is past kMostReadLimit: the read starts
  // nothing then.
  Status check_limits() const;
  ~ReadLedger();
  ReadLedger(const ReadLedger&) = delete;
  ReadLedger& operator=(const ReadLedger&) = delete;

  const ReadLimits& limits() const noexcept { return limits_; }

  // --- The input ---------------------------------------------------------
  // Bytes the read owns (a file, a copy of the caller's bytes, joined
  // chunks): their pages go back once no record reads them. Or bytes the
  // caller keeps alive for the whole read (decode_volume).
  void hold_input(Bytes owned) noexcept;
  void view_input(ByteView borrowed) noexcept;
  ByteView input() const noexcept { return input_view_; }
  // The input is the LDM records given, each charged to the cap; or one
  // uncompressed stream, which is not.
  void set_ldm_records(std::vector<LdmRecord> records);
  void set_one_stream();
  std::size_t record_count() const noexcept { return slots_.size(); }
  // The LDM records; valid until every record has settled.
  const std::vector<LdmRecord>& ldm_records() const noexcept { return ldm_records_; }

  // --- The cap -----------------------------------------------------------
  // Record i has produced `produced` bytes so far (its running total, from
  // its own task). False when it is to stop: the records up to it, by what
  // they produced so far, pass the cap.
  bool charge(std::size_t i, std::size_t produced) noexcept;
  struct Settled {
    std::optional<std::size_t> over;  // the first record over the cap by what is known now
  };
  // The calling record's count is final. Once every record's is, the
  // compressed input is let go: no view of it is read again.
  Settled settle();
  // The bytes of all records passed the cap: the read fails on a record.
  bool sure_to_fail() const noexcept { return failing_.load(std::memory_order_acquire); }
  // Record i is at or past the failing record, as far as the settlings so
  // far tell: its bytes and its messages cannot change the read's error.
  bool at_or_past_failing(std::size_t i) const;
  // The cap's error, at record i.
  Error cap_error(std::size_t i) const;

  // --- The records -------------------------------------------------------
  // Keeps record i for the split; false when the read is sure to fail, and
  // the record is let go.
  bool keep(std::size_t i, DecodedRecord&& record);
  // A decompressed stream that is not kept.
  void let_go(ByteBuffer&& stream) noexcept;
  // Whether record i's bytes are held now (kept, taken or viewed).
  bool holds(std::size_t i) const;
  struct Next {
    std::size_t index;
    DecodedRecord* record;  // the split holds it (see done_with_records_before)
  };
  // The next record in stream order for the split, once it is kept.
  std::optional<Next> take_next();
  // The split took every record.
  bool all_taken() const;
  // The split views no record before `limit` any more.
  void done_with_records_before(std::size_t limit);
  // The split does not view record i (its radials went into no sweep).
  void done_with_record(std::size_t i);
  // Sweep k views records first..last (and, in an uncompressed input the
  // read owns, the bytes its radials' gate words span) until done_with_sweep.
  void hold_for_sweep(std::size_t k, std::size_t first, std::size_t last, std::span<const Radial> radials);
  // Sweep k is built: its records' holds end, and the pages wholly inside
  // its span of the input, and inside no other sweep's, go back.
  void done_with_sweep(std::size_t k);
  // Every record as decoded, for a read that hands over its split.
  std::vector<DecodedRecord> take_records();

  // --- The cell budget ---------------------------------------------------
  // The split decoded `count` more radials.
  void charge_radials(std::size_t count);
  std::size_t radials() const;
  // The decoded radials alone take the read past its budget.
  bool radials_over() const;
  // Whether a sweep of `cells` is built now, while later records still
  // decompress: the grids so far stay within the eager limit.
  bool may_build_now(std::size_t cells);
  // The budget walk: the decoded radials first, then each chosen sweep in
  // volume order, its planning error or its grids. The first failure ends it.
  class BudgetWalk {
   public:
    Status radials();
    Status sweep(std::size_t index, const Result<SweepPlan>& plan);

   private:
    friend class ReadLedger;
    BudgetWalk(std::size_t radials, std::size_t budget) : radials_(radials), budget_(budget) {}
    Error over(const std::string& what) const;
    std::size_t radials_;
    std::size_t budget_;
    std::size_t total_ = 0;
  };
  BudgetWalk budget_walk() const;

 private:
  enum class State : uint8_t { Running, Kept, Taken, Freed };
  struct Slot {
    DecodedRecord data;
    State state = State::Running;
    bool split_holds = false;
    int holds = 0;
    std::size_t control_offset = 0;
  };
  struct Span {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
  };
  struct SweepHold {
    std::size_t first = 0, last = 0;
    bool holds_records = false;
    Span span;
  };

  // Records 0..i by what they produced so far (lock-free).
  std::size_t prefix(std::size_t i) const noexcept;
  // The first record whose prefix passes the cap, by the counts now; under
  // the lock.
  std::optional<std::size_t> first_over() const noexcept;
  // The read is sure to fail: the records kept and not taken go.
  void start_failing() noexcept;
  // Drops one hold of record i, freeing it with the last; under the lock.
  void release(std::size_t i) noexcept;
  void free_slot(Slot& s) noexcept;
  // The data of a record no longer held, discarded or handed back.
  void free_data(DecodedRecord&& data) noexcept;
  void release_input() noexcept;

  const ReadLimits limits_;
  const bool hands_over_;

  Bytes input_owned_;
  ByteView input_view_;
  bool input_owned_set_ = false;
  bool one_stream_ = false;
  std::vector<LdmRecord> ldm_records_;

  // The cap: counts per record (written by the record's own task), the
  // Fenwick tree over them, and their sum.
  std::vector<std::size_t> produced_;
  std::vector<std::atomic<std::size_t>> tree_;
  std::atomic<std::size_t> total_{0};
  std::atomic<bool> failing_{false};

  mutable std::mutex m_;
  std::size_t settled_ = 0;
  std::optional<std::size_t> over_;  // the lowest record found over the cap so far
  std::vector<Slot> slots_;
  std::size_t next_ = 0;             // records [0, next_) taken by the split
  std::size_t split_released_ = 0;   // split holds of records [0, split_released_) ended
  std::vector<SweepHold> sweeps_;
  std::size_t radials_ = 0;
  std::size_t eager_cells_ = 0;
};

}  // namespace vardle::nexrad

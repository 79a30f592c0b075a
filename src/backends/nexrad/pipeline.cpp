#include "backends/nexrad/pipeline.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/nexrad/decode/bzip2.hpp"
#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "backends/nexrad/decode/volume.hpp"
#include "backends/nexrad/decode/walk.hpp"
#include "backends/nexrad/mapping.hpp"
#include "platform/kept_memory.hpp"
#include "platform/pool.hpp"

namespace vardle::nexrad {

std::size_t radial_charge(std::size_t radials) noexcept {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max() / kRadialCells;
  return radials > kMost ? std::numeric_limits<std::size_t>::max() : radials * kRadialCells;
}

namespace {

// What a read keeps of the sweeps it splits.
enum class Keep : uint8_t {
  Grids,      // the sweeps the policy chooses, built
  Summaries,  // what the metadata reads, no gate word
  OneSweep,   // one sweep, built
  Split,      // every sweep as split, with the records its radials view (decode_volume)
};

// Task keys, in the order the read's errors rank. First the records, in
// stream order, each with the volume cap passed within it, then its own
// decompression failure, then its messages: a record that fails to
// decompress is charged the bytes it produced before it failed (the same
// however its steps fell), so the cap names it exactly when those bytes
// took the volume past the cap, at or before its fault. Then the volume: a
// missing pattern, the sweep index of a one-sweep read, and the budget walk
// (the radials, then each chosen sweep's planning error or grids, in volume
// order). The grid tasks rank last.
constexpr uint64_t kRecordStage = 0;
constexpr uint64_t kVolumeStage = 1;
constexpr uint64_t kGridStage = 2;
TaskKey cap_key(std::size_t record) { return {kRecordStage, 3 * static_cast<uint64_t>(record)}; }
TaskKey decompression_key(std::size_t record) { return {kRecordStage, 3 * static_cast<uint64_t>(record) + 1}; }
TaskKey messages_key(std::size_t record) { return {kRecordStage, 3 * static_cast<uint64_t>(record) + 2}; }
constexpr TaskKey kPatternKey{kVolumeStage, 0};
constexpr TaskKey kSweepIndexKey{kVolumeStage, 1};
constexpr TaskKey kRadialsKey{kVolumeStage, 2};
TaskKey sweep_key(std::size_t sweep) { return {kVolumeStage, 3 + static_cast<uint64_t>(sweep)}; }
TaskKey grid_key(std::size_t sweep) { return {kGridStage, static_cast<uint64_t>(sweep)}; }

Error budget_error(std::string what, std::size_t total) {
  return Error::data_conversion(fmt::format("Level II volume over its budget of {} cells: {} bring it to {} cells",
                                            kVolumeBudgetCells, what, total));
}

// The budget walk: the decoded radials first, then each chosen sweep in
// volume order, its planning error or its grids. The first failure is
// returned.
class BudgetWalk {
 public:
  explicit BudgetWalk(std::size_t radials) : radials_(radials) {}
  Status radials() {
    total_ = radial_charge(radials_);
    if (total_ > kVolumeBudgetCells)
      return budget_error(fmt::format("{} decoded radials at {} cells each", radials_, kRadialCells), total_);
    return Unit{};
  }
  Status sweep(std::size_t index, const Result<SweepPlan>& plan) {
    if (!plan.ok()) return plan.error();
    const SweepPlan& p = plan.value();
    total_ += p.cells();
    if (total_ > kVolumeBudgetCells)
      return budget_error(fmt::format("the {} x {} cells of each of the {} moment grids of sweep {}", p.returned_rays(),
                                      p.axis.gate_count, p.geometries.size(), index),
                          total_);
    return Unit{};
  }

 private:
  std::size_t radials_;
  std::size_t total_ = 0;
};

// The decompressed-volume cap in stream order. Record i is charged the bytes
// it produced: all of them, or those before it failed or was stopped. The
// failing record is the first whose bytes, added to those of every record
// before it, pass the cap, whatever order the records run and finish in.
//
// Bytes are charged as they are produced, to a Fenwick tree of atomic
// counts, so that a running record can ask at every step whether records
// 0..i, by what they produced so far, pass the cap. Counts only grow, so a
// prefix sum read while other records run is a lower bound of its final
// value: a record that sees its prefix pass the cap is at or past the
// failing one, its bytes are not needed, and it stops; a record before the
// failing one never sees that, its final prefix being within the cap. So
// the bytes of the records up to any running one stay within the cap plus
// a step per running record.
//
// Once a record's count is final it settles, and the failing record is
// searched for. With counts still growing, the search finds a record at or
// past the failing one (the first whose lower-bound prefix passes the cap).
// Settlings are ordered by the lock, so the last record at or before the
// failing one to settle sees all their counts final, and finds it.
class StreamCap {
 public:
  StreamCap(std::size_t records, std::size_t cap) : tree_(records + 1), n_(records), cap_(cap) {}
  // Charges record i `bytes` more. Lock-free.
  void add(std::size_t i, std::size_t bytes) noexcept {
    for (std::size_t k = i + 1; k <= n_; k += k & (~k + 1)) tree_[k].fetch_add(bytes, std::memory_order_relaxed);
  }
  // Whether records 0..i, by what they produced so far, stay within the cap;
  // record i's own count is exact on its own task. Lock-free.
  bool within(std::size_t i) const noexcept {
    std::size_t sum = 0;
    for (std::size_t k = i + 1; k != 0; k &= k - 1) sum += tree_[k].load(std::memory_order_relaxed);
    return sum <= cap_;
  }
  struct Settled {
    std::optional<std::size_t> over;  // the first record over the cap by what is known now
    bool last = false;                // every record has settled
  };
  // The calling record's count is final.
  Settled settle() {
    std::lock_guard<std::mutex> g(m_);
    Settled out;
    out.last = ++settled_ == n_;
    std::size_t pos = 0, room = cap_;
    for (std::size_t step = std::bit_floor(n_); step != 0; step >>= 1) {
      if (pos + step > n_) continue;
      const std::size_t part = tree_[pos + step].load(std::memory_order_relaxed);
      if (part <= room) {
        pos += step;
        room -= part;
      }
    }
    if (pos < n_) out.over = pos;  // records [0, pos) fit; record pos does not
    return out;
  }

 private:
  std::vector<std::atomic<std::size_t>> tree_;
  std::size_t n_;
  std::size_t cap_;
  std::mutex m_;  // orders the settlings
  std::size_t settled_ = 0;
};

// The read's input bytes and the views into them: the LDM records, and the
// whole input, which an uncompressed volume's radials view. release() ends
// the views before it frees the bytes, so no view outlives what it views.
class HeldInput {
 public:
  // An input read within kIdleRelease of an earlier read's end keeps its
  // pages when released: the next read's input takes its block again.
  explicit HeldInput(Bytes owned)
      : owned_(std::move(owned)), view_(owned_), give_pages_back_(!kept_memory::read_recently()) {}
  explicit HeldInput(ByteView borrowed) : view_(borrowed) {}
  ByteView view() const noexcept { return view_; }
  // True when the read owns the bytes (and so may give their pages back).
  bool owned() const noexcept { return !owned_.empty(); }
  const std::vector<LdmRecord>& records() const noexcept { return records_; }
  void set_records(std::vector<LdmRecord> records) { records_ = std::move(records); }
  void release() noexcept {
    std::vector<LdmRecord>().swap(records_);
    view_ = {};
    // Its pages go back now; the block itself is kept for a later input.
    if (give_pages_back_) kept_memory::release_pages(owned_.data(), owned_.capacity());
    Bytes().swap(owned_);
  }

 private:
  Bytes owned_;
  ByteView view_;
  bool give_pages_back_ = false;
  std::vector<LdmRecord> records_;
};

// One read of a whole volume on the worker pool, as one task group. A
// record task decompresses and decodes its record, whose radials view its
// bytes; then, as the records decoded without a gap from the first one
// grow, their radials go through the sweep split in stream order, and a
// sweep the read keeps built is planned as soon as the split closes it while
// the grids so far stay well inside the budget. Its grid tasks are added
// (ahead of records still queued) once the split's lock is released, so that
// the workers they wake do not wait on the split. The record task that
// splits the last record walks the budget and adds the grid tasks of the
// sweeps still to build. A record's bytes are freed when the last sweep that
// views them is built; a read that keeps the split keeps them all, for the
// volume it hands over.
//
// A record's decompressed bytes are charged to the volume cap as libbz2
// produces them (see StreamCap): a record that the records before it and
// its own bytes so far take past the cap stops and frees them, so that the
// bytes a read holds stay within the cap plus a step per worker, whatever
// the pool size; once the read is sure to fail on a record, a record before
// the failing one is only walked for the error its messages may rank first
// with, and nothing of it is kept.
//
// Every error goes to the group, at a key that ranks it (see the keys
// above): a record's where its task meets it, the pattern, sweep-index,
// planning and budget errors where the split or the walk meets them. The
// group reports the lowest, and does not start tasks ranked after an error
// it knows; a grid task is ranked after every error, so once one is known
// no grid is started. The decoded radials passing the budget skip the grids
// the same way before the walk reports them.
//
// Locks: m_ (the split's) is held by advance, note_record, note_radial,
// close_sweep, finish_split, release, queue and the first part of
// add_ready, which releases it; record_task takes it once its record is
// decoded, and build only to release the records of a built sweep. The
// cap has a lock of its own (StreamCap::settle), taken by record tasks
// alone, and the group's locks are the group's. The rest of build, the
// decompression and decoding in record_task, and the ray order in
// add_ready run outside every lock: they touch only their own record or
// sweep.
class Level2Read {
 public:
  Level2Read(Keep keep, IncompleteSweepPolicy policy, std::size_t target = 0)
      : keep_(keep), policy_(policy), target_(target) {}

  // Runs the read of `input`; the error is the read's first in stream order.
  Status run(HeldInput& input, std::size_t volume_cap);
  // Runs the later stages over a decoded volume's sweeps; `volume` gives the
  // rest of its facts, and holds the records the radials view until the
  // read ends.
  Status run(std::vector<Level2Sweep> sweeps, const Level2Volume& volume);

  // After run: the volume's facts (valid while the read lives).
  VolumeFacts facts() const;
  // After run with Keep::Grids: the metadata and the chosen sweeps.
  VolumeData take_volume(std::string_view source_label);
  // After run with Keep::OneSweep.
  Result<SweepData> take_sweep();
  // After run with Keep::Split.
  Level2Volume take_decoded();

 private:
  struct Record {
    DecodedRecord data;
    bool done = false;
    int pending = 1;  // sweeps that view it not yet built, plus the split's hold
    std::size_t control_offset = 0;
  };
  struct Sweep {
    std::vector<Radial> radials;
    bool is_complete = false;
    uint8_t elevation_number = 0;
    std::size_t first_record = 0, last_record = 0;
    SweepSummary summary;
    bool chosen = false;  // under the policy (or the one asked for)
    bool holds_records = false;
    bool queued = false;
    // Bytes of the input that the sweep's gate words span (uncompressed
    // volumes only; empty otherwise).
    const uint8_t* words_begin = nullptr;
    const uint8_t* words_end = nullptr;
    std::optional<Result<SweepPlan>> plan;
    // Once queued: the ray order, and the grids filled so far (one task per
    // grid; the task that fills the last one assembles the sweep).
    std::vector<std::size_t> order;
    std::vector<Array2D<float>> grids;
    std::atomic<std::size_t> parts_left{0};
    std::optional<SweepData> built;
  };

  bool builds() const noexcept { return keep_ == Keep::Grids || keep_ == Keep::OneSweep; }
  bool wants(std::size_t k, bool is_complete) const noexcept {
    if (keep_ == Keep::OneSweep) return k == target_;
    return sweep_chosen(policy_, is_complete);
  }
  // The decoded radials alone take the volume past its budget (a decoded
  // volume has none).
  bool radials_over() const noexcept { return keep_ != Keep::Split && radial_charge(radials_) > kVolumeBudgetCells; }
  // An error is known, or the radials are over the budget: nothing more is
  // built.
  bool building_stopped() const noexcept { return group_.skipped(grid_key(0)); }

  void record_task(std::size_t i);
  void advance(std::unique_lock<std::mutex>& lock);
  // Takes a record's pattern, site and status if none came earlier in the
  // stream.
  void note_record(DecodedRecord& rec);
  void note_radial(const Radial& r) { groups_[r.elevation_number].push_back(r.elevation); }
  // The radials split so far pass the budget: no grid is started any more
  // (the walk reports them).
  void note_radial_count();
  void close_sweep(Level2Sweep&& closed, std::size_t first, std::size_t last, bool from_records);
  // Every sweep split: the pattern fallback, the budget walk, the rest of
  // the grid tasks.
  void finish_split();
  void release(std::size_t record);
  // Marks sweep k ready for its grid tasks.
  void queue(std::size_t k);
  // Orders the rays of the sweeps made ready and adds their grid tasks;
  // releases `lock`.
  void add_ready(std::unique_lock<std::mutex>& lock);
  void build(Sweep& s, std::size_t k, std::size_t grid);
  void release_input_pages(std::size_t k);

  Keep keep_;
  IncompleteSweepPolicy policy_;
  std::size_t target_;
  HeldInput* input_ = nullptr;
  bool uncompressed_ = false;
  std::size_t volume_cap_ = 0;
  std::optional<StreamCap> cap_;

  std::mutex m_;
  std::vector<Record> records_;
  std::size_t frontier_ = 0;       // records [0, frontier_) went through the split
  std::size_t released_upto_ = 0;  // split holds of records [0, released_upto_) released
  SweepSplitter splitter_;
  std::size_t open_first_record_ = 0;
  std::size_t prev_record_ = 0;    // record of the last radial split
  std::deque<Sweep> sweeps_;
  std::vector<std::size_t> pending_adds_;  // sweeps queued whose grid tasks are not added yet
  std::vector<Level2Sweep> split_;  // Keep::Split: the sweeps as split
  std::size_t radials_ = 0;
  std::size_t eager_cells_ = 0;
  bool finished_ = false;          // every record split, the rest queued
  std::optional<VolumeCoveragePattern> vcp_;
  bool synthetic_ = false;         // the pattern was derived from the radials
  std::optional<SiteInfo> site_;
  std::optional<RdaStatus> rda_status_;
  std::optional<uint16_t> legacy_vcp_number_;
  std::optional<std::array<char, 4>> header_station_;
  bool truncated_ = false;
  ElevationGroups groups_;
  // Last, so that it is destroyed first: a group left unwaited (an
  // exception on the way to wait) waits for its started tasks, which use
  // the members above.
  TaskGroup<Error> group_;
};

Status Level2Read::run(HeldInput& input, std::size_t volume_cap) {
  input_ = &input;
  volume_cap_ = volume_cap;
  const ByteView bytes = input.view();
  uncompressed_ = is_uncompressed_archive2(bytes);
  // Read now: the input may be released before the read ends.
  header_station_ = volume_header_station(bytes);
  std::size_t n = 1;
  if (uncompressed_) {
    records_.resize(1);
  } else {
    auto split = split_ldm_records_tolerant(bytes);
    if (!split.ok()) return split.error().to_error();
    truncated_ = split.value().truncated;
    input.set_records(std::move(split).value().records);
    n = input.records().size();
    records_.resize(n);
    for (std::size_t i = 0; i < n; ++i) records_[i].control_offset = input.records()[i].control_offset;
    cap_.emplace(n, volume_cap);
  }
  if (n == 0) {
    std::unique_lock<std::mutex> lock(m_);
    advance(lock);
    add_ready(lock);
  }
  // Reads that build start records in stream order, since sweeps are built
  // as the records decoded without a gap from the first grow: the small
  // metadata record first, and a volume's last records (its highest,
  // shortest cuts) last, which is where a small record helps the tail.
  // Reads that build nothing start the largest records first, so that a
  // long one is not left to the end.
  std::vector<std::size_t> order;
  if (!uncompressed_ && !builds()) {
    order = largest_first_order(input.records());
  } else {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
  }
  if (n == 1) {
    // One record (an uncompressed stream, or a single LDM record): nothing
    // to overlap. It is decoded on the calling thread, whose heap already
    // holds the input, and only its grids go to the pool.
    record_task(0);
  } else {
    for (std::size_t i : order)
      group_.add(messages_key(i), [this, i]() -> Status {
        record_task(i);
        return Unit{};
      });
  }
  return group_.wait();
}

Status Level2Read::run(std::vector<Level2Sweep> sweeps, const Level2Volume& volume) {
  vcp_ = volume.vcp;
  synthetic_ = volume.synthetic_vcp;
  site_ = volume.site;
  rda_status_ = volume.rda_status;
  header_station_ = volume.header_station;
  truncated_ = volume.truncated;
  {
    std::unique_lock<std::mutex> lock(m_);
    for (const Level2Sweep& s : sweeps) radials_ += s.radials.size();
    note_radial_count();
    for (Level2Sweep& s : sweeps) {
      for (const Radial& r : s.radials) note_radial(r);
      close_sweep(std::move(s), 0, 0, false);
    }
    finish_split();
    add_ready(lock);
  }
  return group_.wait();
}

void Level2Read::record_task(std::size_t i) {
  const bool keep_moments = keep_ != Keep::Summaries;
  DecodeResult<DecodedRecord> decoded = NexradDecodeError::unsupported_record_format();
  if (uncompressed_) {
    // The stream ends with the input: a download cut short in its last
    // message gives the messages before the cut. The radials view the
    // read's own input, except in a volume handed over, which takes a copy
    // of the frames.
    const ByteView stream = input_->view().subspan(kVolumeHeaderSize);
    decoded = keep_ == Keep::Split ? decode_record(ByteBuffer::copy_of(stream), StreamEnd::Input, keep_moments)
                                   : decode_record(stream, StreamEnd::Input, keep_moments);
    if (!decoded.ok()) return group_.fail(messages_key(i), decoded.error().to_error());
  } else {
    // The bytes are charged as they are produced. The record stops, its
    // buffer freed, once they take the records up to it past the cap (it is
    // then at or past the failing record) or once an error that ranks before
    // it is known: either way its bytes are not needed.
    std::size_t charged = 0;
    bool stopped = false;
    const auto charge = [&](std::size_t produced) {
      cap_->add(i, produced - charged);
      charged = produced;
      stopped = !cap_->within(i) || group_.skipped(cap_key(i));
      return !stopped;
    };
    auto stream = decompress_ldm_record(input_->records()[i], kMaxDecompressedRecordBytes, charge);
    const StreamCap::Settled settled = cap_->settle();
    // The compressed input is done with once every record is settled: its
    // views end with it.
    if (settled.last) input_->release();
    if (settled.over)
      group_.fail(cap_key(*settled.over),
                  volume_cap_error(records_[*settled.over].control_offset, volume_cap_).to_error());
    if (stopped) return;
    if (!stream.ok()) return group_.fail(decompression_key(i), stream.error().to_error());
    const std::optional<TaskKey> known = group_.error_key();
    if (settled.over || (known && known->stage == kRecordStage)) {
      // The read fails on a record: the bytes so far pass the cap at or
      // before record *over, or a record's error is known. Records past the
      // one over the cap are not kept, so that what the read holds stays
      // within the cap; a record before it may still fail first by its
      // messages, which are walked for that alone, and nothing of it is
      // kept.
      if (settled.over && i >= *settled.over) return;
      const auto st = walk_messages(stream.value().view(), [](Message&&) {});
      if (!st.ok()) group_.fail(messages_key(i), st.error().to_error());
      return;
    }
    // Only radials that view the gate words need the stream kept.
    decoded = keep_moments ? decode_record(std::move(stream).value(), StreamEnd::Record)
                           : decode_record(stream.value().view(), StreamEnd::Record, false);
    if (!decoded.ok()) return group_.fail(messages_key(i), decoded.error().to_error());
  }
  std::unique_lock<std::mutex> lock(m_);
  records_[i].data = std::move(decoded).value();
  records_[i].done = true;
  advance(lock);
  add_ready(lock);
}

void Level2Read::note_record(DecodedRecord& rec) {
  if (!vcp_ && rec.vcp) vcp_ = std::move(rec.vcp);
  if (!site_ && rec.site) site_ = rec.site;
  if (!rda_status_ && rec.rda_status) rda_status_ = rec.rda_status;
  if (!legacy_vcp_number_ && rec.legacy_vcp_number) legacy_vcp_number_ = rec.legacy_vcp_number;
  if (rec.cut) truncated_ = true;
}

void Level2Read::note_radial_count() {
  // The read fails on its radials whatever follows (the walk charges them
  // first); only their count is still needed.
  if (radials_over()) group_.skip_above(kRadialsKey);
}

void Level2Read::advance(std::unique_lock<std::mutex>&) {
  const std::size_t n = records_.size();
  while (frontier_ < n && records_[frontier_].done) {
    const std::size_t r = frontier_;
    DecodedRecord& rec = records_[r].data;
    note_record(rec);
    radials_ += rec.radials.size();
    note_radial_count();
    if (radials_over()) {
      rec = DecodedRecord{};
    } else {
      for (const Radial& radial : rec.radials) {
        note_radial(radial);
        auto step = splitter_.push(radial);
        if (step.closed)
          close_sweep(std::move(*step.closed), open_first_record_, step.opened ? prev_record_ : r, true);
        if (step.opened) open_first_record_ = r;
        prev_record_ = r;
      }
      // The sweeps hold the radials now; the record keeps what they view.
      std::vector<Radial>().swap(rec.radials);
    }
    ++frontier_;
    // Records wholly before the open sweep are viewed by no sweep to come.
    const std::size_t hold_limit = splitter_.is_open() ? open_first_record_ : frontier_;
    while (released_upto_ < hold_limit) release(released_upto_++);
  }
  if (frontier_ == n && !finished_) {
    if (auto last = splitter_.finish()) close_sweep(std::move(*last), open_first_record_, prev_record_, true);
    while (released_upto_ < records_.size()) release(released_upto_++);
    finish_split();
  }
}

void Level2Read::close_sweep(Level2Sweep&& closed, std::size_t first, std::size_t last, bool from_records) {
  const std::size_t k = sweeps_.size();
  Sweep& s = sweeps_.emplace_back();
  s.is_complete = closed.is_complete;
  s.elevation_number = closed.elevation_number;
  s.first_record = first;
  s.last_record = last;
  s.summary = summarize(std::span<const Radial>(closed.radials), s.is_complete, s.elevation_number);
  s.chosen = wants(k, s.is_complete);
  if (keep_ == Keep::Split) {
    split_.push_back(std::move(closed));
    return;
  }
  if (!builds() || !s.chosen || building_stopped()) return;
  s.plan = plan_sweep(closed.radials, k);
  if (s.plan->ok() && keep_ == Keep::Grids && policy_ == IncompleteSweepPolicy::Pad && !s.is_complete) {
    // Charged and checked at the size it is returned in.
    s.order = planned_ray_order(closed.radials);
    if (Status st = plan_padding(s.plan->value(), closed.radials, s.order); !st.ok()) s.plan = std::move(st).error();
  }
  if (!s.plan->ok()) {
    // Reported now, at the sweep's rank in the walk: nothing more is built.
    group_.fail(sweep_key(k), s.plan->error());
    return;
  }
  s.radials = std::move(closed.radials);
  if (from_records) {
    s.holds_records = true;
    for (std::size_t r = first; r <= last; ++r) ++records_[r].pending;
  }
  if (uncompressed_ && input_->owned()) {
    const ByteView in = input_->view();
    const uint8_t* lo = in.data() + in.size();
    const uint8_t* hi = in.data();
    for (const Radial& r : s.radials)
      for (MomentKind kind : kAllMomentKinds)
        if (const RadialMoment* m = r.moment(kind); m && m->data.data() >= in.data() && m->data.data() < in.data() + in.size()) {
          lo = std::min(lo, m->data.data());
          hi = std::max(hi, m->data.data() + m->data.size());
        }
    if (lo < hi) s.words_begin = lo, s.words_end = hi;
  }
  // Sweeps are built at once while the grids so far stay well inside the
  // budget, as every real volume does; a volume that grows past that has
  // its remaining sweeps built only after the whole budget walk passed.
  const std::size_t cells = s.plan->value().cells();
  if (radial_charge(radials_) + eager_cells_ + cells <= kEagerBuildCells) {
    eager_cells_ += cells;
    queue(k);
  }
}

void Level2Read::finish_split() {
  finished_ = true;
  if (!vcp_) {
    if (radials_ == 0) return group_.fail(kPatternKey, NexradDecodeError::missing_vcp().to_error());
    vcp_ = synthetic_vcp_from_groups(groups_);
    synthetic_ = true;
    // The cuts stay synthetic, but the radials name the pattern: the VOL
    // block of MSG_31, else the header of the first MSG_1.
    if (site_) vcp_->pattern_number = site_->vcp_number;
    else if (legacy_vcp_number_) vcp_->pattern_number = *legacy_vcp_number_;
  } else if (synthetic_) {
    // A decoded volume's synthetic pattern: its groups in the order the
    // derivation leaves them, for their medians.
    sort_elevation_groups(groups_);
  }
  if (keep_ == Keep::Split) return;
  if (keep_ == Keep::OneSweep && target_ >= sweeps_.size())
    return group_.fail(kSweepIndexKey, Error::invalid_sweep_index(target_));
  BudgetWalk budget(radials_);
  if (Status st = budget.radials(); !st.ok()) return group_.fail(kRadialsKey, std::move(st).error());
  for (std::size_t k = 0; builds() && k < sweeps_.size(); ++k)
    if (sweeps_[k].chosen)
      if (Status st = budget.sweep(k, *sweeps_[k].plan); !st.ok()) return group_.fail(sweep_key(k), std::move(st).error());
  for (std::size_t k = 0; k < sweeps_.size(); ++k)
    if (sweeps_[k].plan && !sweeps_[k].queued) queue(k);
}

void Level2Read::release(std::size_t record) {
  // A read that keeps the split keeps every record for the volume.
  if (keep_ == Keep::Split || --records_[record].pending != 0) return;
  records_[record].data = DecodedRecord{};
}

void Level2Read::queue(std::size_t k) {
  Sweep& s = sweeps_[k];
  s.queued = true;
  const std::size_t grids = s.plan->value().geometries.size();
  s.parts_left.store(grids, std::memory_order_relaxed);
  s.grids.resize(grids);
  pending_adds_.push_back(k);
}

void Level2Read::add_ready(std::unique_lock<std::mutex>& lock) {
  if (pending_adds_.empty()) return;
  std::vector<std::size_t> ready;
  ready.swap(pending_adds_);
  // The elements are looked up under the lock: the split may add sweeps to
  // the deque meanwhile (which keeps references valid).
  // The grid counts too: the grids of a sweep whose first tasks already
  // ran may be gone before its last task is added.
  std::vector<std::pair<Sweep*, std::size_t>> sweeps;
  sweeps.reserve(ready.size());
  for (std::size_t k : ready) sweeps.emplace_back(&sweeps_[k], sweeps_[k].grids.size());
  // Added once the lock is released, so that a worker woken for a grid does
  // not wait on the split that queued it.
  lock.unlock();
  // Ahead of the records still queued: a built sweep frees its records'
  // bytes, and the last sweeps should not wait for every record to start.
  for (std::size_t j = 0; j < ready.size(); ++j) {
    const std::size_t k = ready[j];
    Sweep* const sweep = sweeps[j].first;
    const std::size_t grids = sweeps[j].second;
    // Nothing else reads a ready sweep before its tasks are added. A padded
    // sweep was ordered when it was planned.
    if (sweep->order.empty()) sweep->order = planned_ray_order(sweep->radials);
    for (std::size_t g = 0; g < grids; ++g)
      group_.add(
          grid_key(k),
          [this, sweep, k, g]() -> Status {
            build(*sweep, k, g);
            return Unit{};
          },
          true);
  }
}

void Level2Read::build(Sweep& s, std::size_t k, std::size_t grid) {
  // The sweep's radials, order and plan are not changed once it is queued;
  // each task writes only its own grid.
  const std::span<const Radial> radials(s.radials);
  const std::span<const std::size_t> order(s.order);
  Array2D<float> out_grid = build_planned_grid(radials, order, s.plan->value(), grid);
  s.grids[grid] = std::move(out_grid);
  // The task that fills the last grid sees every other one's.
  if (s.parts_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  SweepData out = assemble_planned_sweep(radials, order, s.elevation_number, s.is_complete, s.plan->value(),
                                         std::move(s.grids));
  if (s.plan->value().pad_to != 0) pad_sweep(out, s.plan->value().pad_to);
  // Only this task touches the sweep now: what it no longer needs is freed
  // outside the lock.
  s.built = std::move(out);
  s.radials = {};
  s.order = {};
  s.grids = {};
  std::lock_guard<std::mutex> g(m_);
  if (s.holds_records)
    for (std::size_t r = s.first_record; r <= s.last_record; ++r) release(r);
  if (s.words_begin) release_input_pages(k);
}

// An uncompressed volume is one stream that every sweep views; the pages
// wholly inside a built sweep's span of gate words, and inside no other
// span, are given back at once so that a read holds the input only as long
// as its sweeps need it. Nothing reads them again: the input is the read's
// own and is freed when it ends.
void Level2Read::release_input_pages(std::size_t k) {
  const Sweep& s = sweeps_[k];
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(s.words_begin) + page - 1) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(s.words_end) & ~(page - 1);
  if (begin >= end) return;
  for (std::size_t j = 0; j < sweeps_.size(); ++j) {
    if (j == k || !sweeps_[j].words_begin) continue;
    const auto lo = reinterpret_cast<std::uintptr_t>(sweeps_[j].words_begin);
    const auto hi = reinterpret_cast<std::uintptr_t>(sweeps_[j].words_end);
    if (lo < end && hi > begin) return;
  }
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

VolumeFacts Level2Read::facts() const {
  VolumeFacts facts;
  facts.vcp = &*vcp_;
  facts.site = site_;
  facts.rda_status = rda_status_;
  facts.header_station = header_station_;
  facts.synthetic_vcp = synthetic_;
  facts.sweeps.reserve(sweeps_.size());
  for (const Sweep& sw : sweeps_) facts.sweeps.push_back(sw.summary);
  if (synthetic_)
    for (unsigned e = 0; e < 256; ++e)
      if (!groups_[e].empty()) facts.group_medians[e] = group_median(groups_[e]);
  return facts;
}

VolumeData Level2Read::take_volume(std::string_view source_label) {
  const VolumeFacts f = facts();
  const std::vector<std::optional<ElevationCut>> cuts = paired_cuts(f);
  VolumeData out;
  out.metadata = build_metadata(f, source_label, cuts);
  if (keep_ != Keep::Grids) return out;
  std::vector<std::size_t> chosen;
  for (std::size_t k = 0; k < sweeps_.size(); ++k)
    if (sweeps_[k].chosen) chosen.push_back(k);
  if (policy_ == IncompleteSweepPolicy::Drop) restrict_to_chosen(out.metadata, chosen);
  out.sweeps.reserve(chosen.size());
  for (std::size_t k : chosen) {
    SweepData& sd = *sweeps_[k].built;
    apply_cut(sd, cuts[k] ? &*cuts[k] : nullptr);
    out.sweeps.push_back(std::move(sd));
  }
  return out;
}

Result<SweepData> Level2Read::take_sweep() {
  const std::vector<std::optional<ElevationCut>> cuts = paired_cuts(facts());
  SweepData sd = std::move(*sweeps_[target_].built);
  apply_cut(sd, cuts[target_] ? &*cuts[target_] : nullptr);
  return sd;
}

Level2Volume Level2Read::take_decoded() {
  Level2Volume v;
  v.vcp = std::move(*vcp_);
  v.synthetic_vcp = synthetic_;
  v.site = site_;
  v.rda_status = rda_status_;
  v.header_station = header_station_;
  v.truncated = truncated_;
  v.sweeps = std::move(split_);
  v.records.reserve(records_.size());
  for (Record& r : records_) v.records.push_back(std::move(r.data));
  return v;
}

}  // namespace

Result<VolumeData> read_volume_capped(Bytes bytes, std::string_view source_label, IncompleteSweepPolicy policy,
                                      std::size_t volume_cap) {
  const kept_memory::ReuseRound round;
  HeldInput input(std::move(bytes));
  Level2Read read(Keep::Grids, policy);
  VARDLE_CHECK(read.run(input, volume_cap));
  return read.take_volume(source_label);
}

Result<VolumeData> read_volume(Bytes bytes, std::string_view source_label, IncompleteSweepPolicy policy) {
  return read_volume_capped(std::move(bytes), source_label, policy, kMaxDecompressedVolumeBytes);
}

Result<VolumeMetadata> scan_volume(Bytes bytes, std::string_view source_label) {
  HeldInput input(std::move(bytes));
  Level2Read read(Keep::Summaries, IncompleteSweepPolicy::Keep);
  VARDLE_CHECK(read.run(input, kMaxDecompressedVolumeBytes));
  return std::move(read.take_volume(source_label).metadata);
}

Result<SweepData> read_volume_sweep(Bytes bytes, std::size_t index) {
  const kept_memory::ReuseRound round;
  HeldInput input(std::move(bytes));
  Level2Read read(Keep::OneSweep, IncompleteSweepPolicy::Keep, index);
  VARDLE_CHECK(read.run(input, kMaxDecompressedVolumeBytes));
  return read.take_sweep();
}

Result<Level2Volume> decode_volume_capped(ByteView bytes, std::size_t volume_cap) {
  HeldInput input(bytes);
  Level2Read read(Keep::Split, IncompleteSweepPolicy::Keep);
  VARDLE_CHECK(read.run(input, volume_cap));
  return read.take_decoded();
}

Result<Level2Volume> decode_volume(ByteView bytes) { return decode_volume_capped(bytes, kMaxDecompressedVolumeBytes); }

Result<VolumeData> adapt_volume(Level2Volume volume, std::string_view source_label, IncompleteSweepPolicy policy) {
  Level2Read read(Keep::Grids, policy);
  VARDLE_CHECK(read.run(std::move(volume.sweeps), volume));
  return read.take_volume(source_label);
}

VolumeFacts volume_facts(const Level2Volume& volume) {
  Level2Read read(Keep::Summaries, IncompleteSweepPolicy::Keep);
  (void)read.run(volume.sweeps, volume);  // builds nothing: never fails
  VolumeFacts f = read.facts();
  f.vcp = &volume.vcp;
  return f;
}

VolumeMetadata build_nexrad_metadata(const Level2Volume& volume, std::string_view source_label) {
  const VolumeFacts facts = volume_facts(volume);
  return build_metadata(facts, source_label, paired_cuts(facts));
}

std::vector<std::optional<ElevationCut>> paired_cuts(const Level2Volume& volume) {
  return paired_cuts(volume_facts(volume));
}

}  // namespace vardle::nexrad

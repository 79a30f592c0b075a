#include "backends/nexrad/pipeline.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/nexrad/built_sweeps.hpp"
#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "backends/nexrad/decode/volume.hpp"
#include "backends/nexrad/decode/walk.hpp"
#include "backends/nexrad/mapping.hpp"
#include "platform/kept_memory.hpp"
#include "platform/pool.hpp"

namespace vardle::nexrad {

namespace {

// What a read keeps of the sweeps it splits.
enum class Keep : uint8_t {
  Grids,      // the sweeps the policy chooses, built
  Summaries,  // what the metadata reads, no gate word
  OneSweep,   // one sweep, built
  Split,      // every sweep as split, with the records its radials view (decode_volume)
};

// Task keys, in the order the read's errors rank (the order read_volume in
// pipeline.hpp gives): each record's cap, decompression and messages keys in
// stream order, then the volume's pattern, sweep-index, radials and sweep
// keys, then the grid tasks. Why the lowest key known is the read's error at
// every pool size: docs/DEVELOPING.md, "Stream order decides".
constexpr uint64_t kRecordStage = 0;
constexpr uint64_t kVolumeStage = 1;
constexpr uint64_t kGridStage = 2;
TaskKey cap_key(std::size_t record) { return {kRecordStage, 3 * static_cast<uint64_t>(record)}; }
TaskKey decompression_key(std::size_t record) { return {kRecordStage, 3 * static_cast<uint64_t>(record) + 1}; }
TaskKey messages_key(std::size_t record) { return {kRecordStage, 3 * static_cast<uint64_t>(record) + 2}; }
constexpr TaskKey kLastRecordKey{kRecordStage, UINT64_MAX};
constexpr TaskKey kPatternKey{kVolumeStage, 0};
constexpr TaskKey kSweepIndexKey{kVolumeStage, 1};
constexpr TaskKey kRadialsKey{kVolumeStage, 2};
TaskKey sweep_key(std::size_t sweep) { return {kVolumeStage, 3 + static_cast<uint64_t>(sweep)}; }
TaskKey grid_key(std::size_t sweep) { return {kGridStage, static_cast<uint64_t>(sweep)}; }

// One read of a whole volume on the worker pool, as one task group: record
// tasks decompress and decode the records, the split takes them in stream
// order and closes sweeps, grid tasks build the sweeps kept built, and the
// record task that splits the last record walks the budget. What the read
// holds of its input and records is its ledger's (ledger.hpp); what the
// grid tasks leave is built_'s (built_sweeps.hpp), which the read drops
// once it fails on a record (stop_building). The stages:
// docs/DEVELOPING.md, "Pipeline"; the bound a failing read keeps: "The
// cap's bound".
//
// Every error goes to the group at a key that ranks it (the keys above);
// the group reports the lowest and starts no task ranked after an error it
// knows, so no grid (ranked after every error) starts once one is known.
// Decoded radials past the budget skip the grids the same way before the
// walk reports them. A group halted by an exception starts nothing more, and
// the read plans and walks nothing more: its wait rethrows the exception.
// Why the same error comes out at every pool size: docs/DEVELOPING.md,
// "Stream order decides".
//
// Locks: m_, the split's, is held by advance and what it calls (note_record,
// note_radial, close_sweep, finish_split, queue) and by the first part of
// add_ready, which releases it; hand_to_split takes it once the ledger kept
// its record. The ledger's and the group's locks are their own, and may be
// taken under m_; built_'s is taken under none. The decompression and
// decoding in record_task, the ray order in add_ready and the grids
// themselves in build run outside every lock: they touch only their own
// record or sweep.
class Level2Read {
 public:
  Level2Read(Keep keep, IncompleteSweepPolicy policy, const ReadLimits& limits, std::size_t target = 0)
      : keep_(keep), policy_(policy), target_(target), ledger_(limits, keep == Keep::Split) {}

  // Runs the read of an input it owns, or of one the caller keeps alive
  // until the read ends; the error is the read's first in stream order.
  Status read_owned_input(Bytes input);
  Status read_borrowed_input(ByteView input);
  // Runs the later stages over a decoded volume's sweeps, which it takes and
  // frees; the volume gives the rest of its facts, and holds the records the
  // radials view until the read ends.
  Status read_decoded_sweeps(Level2Volume& volume);
  // Gathers the facts of a decoded volume (Keep::Summaries), reading its
  // sweeps only.
  void gather_decoded_facts(const Level2Volume& volume);

  // After a read: the volume's facts (valid while the read lives).
  VolumeFacts facts() const;
  // After a read with Keep::Grids: the metadata and the chosen sweeps.
  VolumeData take_volume(std::string_view source_label);
  // After a read with Keep::OneSweep.
  Result<SweepData> take_sweep();
  // After a read with Keep::Split.
  Level2Volume take_decoded();

 private:
  struct Sweep {
    std::vector<Radial> radials;
    bool is_complete = false;
    uint8_t elevation_number = 0;
    SweepSummary summary;
    bool chosen = false;  // under the policy (or the one asked for)
    bool queued = false;
    std::optional<Result<SweepPlan>> plan;
    // Once queued: the ray order, and the grids still to fill (one task per
    // grid; the task that fills the last one assembles the sweep).
    std::vector<std::size_t> order;
    std::atomic<std::size_t> parts_left{0};
  };

  bool builds() const noexcept { return keep_ == Keep::Grids || keep_ == Keep::OneSweep; }
  bool wants(std::size_t k, bool is_complete) const noexcept {
    if (keep_ == Keep::OneSweep) return k == target_;
    return sweep_chosen(policy_, is_complete);
  }
  // An error is known, the radials are over the budget, or the group is
  // halted: nothing more is built.
  bool building_stopped() const noexcept { return group_.skipped(grid_key(0)); }
  // The read fails on a record: the ledger finds it sure to fail on the cap,
  // or a record's error is known.
  bool fails_on_a_record() const;
  // The read fails on a record: nothing of the volume stage is started, and
  // what the grid tasks left is dropped.
  void stop_building();

  Status read_input();
  // The facts a decoded volume gives, and its radials noted and charged.
  void take_decoded_facts(const Level2Volume& volume);
  // The steps of a record's task: decompressed under the cap (nullopt when
  // it stopped or failed, its error reported), then only checked when the
  // read fails on a record, else decoded and kept for the split.
  void record_task(std::size_t i);
  std::optional<ByteBuffer> decompress(std::size_t i);
  void check(std::size_t i, ByteBuffer stream);
  void decode(std::size_t i, ByteBuffer stream);
  // The one stream of an uncompressed input, which its radials view.
  void stream_task();
  void hand_to_split(std::size_t i, DecodedRecord&& record);

  void advance(std::unique_lock<std::mutex>& lock);
  // Takes a record's pattern, site and status if none came earlier in the
  // stream.
  void note_record(DecodedRecord& rec);
  void note_radial(const Radial& r) { groups_[r.elevation_number].push_back(r.elevation); }
  // Whether the radials split so far pass the budget: then no grid is
  // started any more (the walk reports them).
  bool note_radial_count();
  // The split closed a sweep: its summary, and whether the read keeps it.
  Sweep& add_sweep(const Level2Sweep& closed);
  void close_sweep(Level2Sweep&& closed, std::size_t first, std::size_t last, bool from_records);
  // Every sweep split: the pattern fallback, the budget walk, the rest of
  // the grid tasks.
  void finish_split();
  // Marks sweep k ready for its grid tasks.
  void queue(std::size_t k);
  // Orders the rays of the sweeps made ready and adds their grid tasks;
  // releases `lock`.
  void add_ready(std::unique_lock<std::mutex>& lock);
  void build(Sweep& s, std::size_t k, std::size_t grid);

  Keep keep_;
  IncompleteSweepPolicy policy_;
  std::size_t target_;
  bool uncompressed_ = false;
  // Before every view into what it holds (the sweeps' radials), so that it
  // goes last.
  ReadLedger ledger_;

  std::mutex m_;
  SweepSplitter splitter_;
  std::size_t open_first_record_ = 0;
  std::size_t prev_record_ = 0;    // record of the last radial split
  std::deque<Sweep> sweeps_;
  std::vector<std::size_t> pending_adds_;  // sweeps queued whose grid tasks are not added yet
  std::vector<Level2Sweep> split_;  // Keep::Split: the sweeps as split
  bool finished_ = false;          // every record split, the rest queued
  std::optional<VolumeCoveragePattern> vcp_;
  bool synthetic_ = false;         // the pattern was derived from the radials
  std::optional<SiteInfo> site_;
  std::optional<RdaStatus> rda_status_;
  std::optional<uint16_t> legacy_vcp_number_;
  std::optional<std::array<char, 4>> header_station_;
  bool truncated_ = false;
  ElevationGroups groups_;

  BuiltSweeps built_;
  // Last, so that it is destroyed first: a group left unwaited (an
  // exception on the way to wait) waits for its started tasks, which use
  // the members above.
  TaskGroup<Error> group_;
};

Status Level2Read::read_owned_input(Bytes input) {
  ledger_.hold_input(std::move(input));
  return read_input();
}

Status Level2Read::read_borrowed_input(ByteView input) {
  ledger_.view_input(input);
  return read_input();
}

Status Level2Read::read_input() {
  VARDLE_CHECK(ledger_.check_limits());
  const ByteView bytes = ledger_.input();
  uncompressed_ = is_uncompressed_archive2(bytes);
  // Read now: the input may be released before the read ends.
  header_station_ = volume_header_station(bytes);
  if (uncompressed_) {
    ledger_.set_one_stream();
  } else {
    auto split = split_ldm_records_tolerant(bytes);
    if (!split.ok()) return split.error().to_error();
    truncated_ = split.value().truncated;
    ledger_.set_ldm_records(std::move(split).value().records);
  }
  const std::size_t n = ledger_.record_count();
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
    order = largest_first_order(ledger_.ldm_records());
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

void Level2Read::take_decoded_facts(const Level2Volume& volume) {
  vcp_ = volume.vcp;
  synthetic_ = volume.synthetic_vcp;
  site_ = volume.site;
  rda_status_ = volume.rda_status;
  header_station_ = volume.header_station;
  truncated_ = volume.truncated;
  std::size_t radials = 0;
  for (const Level2Sweep& s : volume.sweeps) radials += s.radials.size();
  ledger_.charge_radials(radials);
  note_radial_count();
  for (const Level2Sweep& s : volume.sweeps)
    for (const Radial& r : s.radials) note_radial(r);
}

Status Level2Read::read_decoded_sweeps(Level2Volume& volume) {
  VARDLE_CHECK(ledger_.check_limits());
  {
    std::unique_lock<std::mutex> lock(m_);
    take_decoded_facts(volume);
    for (Level2Sweep& s : volume.sweeps) close_sweep(std::move(s), 0, 0, false);
    finish_split();
    add_ready(lock);
  }
  Status st = group_.wait();
  std::vector<Level2Sweep>().swap(volume.sweeps);
  return st;
}

void Level2Read::gather_decoded_facts(const Level2Volume& volume) {
  std::unique_lock<std::mutex> lock(m_);
  take_decoded_facts(volume);
  for (const Level2Sweep& s : volume.sweeps) add_sweep(s);
  finish_split();
}

bool Level2Read::fails_on_a_record() const {
  if (ledger_.sure_to_fail()) return true;
  const std::optional<TaskKey> known = group_.error_key();
  return known && known->stage == kRecordStage;
}

void Level2Read::stop_building() {
  // Whichever record fails, nothing of the volume stage is needed.
  group_.skip_above(kLastRecordKey);
  built_.drop();
}

void Level2Read::record_task(std::size_t i) {
  if (uncompressed_) return stream_task();
  std::optional<ByteBuffer> stream = decompress(i);
  if (!stream) return;
  if (fails_on_a_record()) {
    stop_building();
    return check(i, std::move(*stream));
  }
  decode(i, std::move(*stream));
}

std::optional<ByteBuffer> Level2Read::decompress(std::size_t i) {
  // The bytes are charged as they are produced. The record stops, its
  // buffer freed, once they take the records up to it past the cap (it is
  // then at or past the failing record) or once an error that ranks before
  // it is known: either way its bytes are not needed.
  bool stopped = false;
  const auto charge = [&](std::size_t produced) {
    stopped = !ledger_.charge(i, produced) || group_.skipped(cap_key(i));
    // From the charge that makes the read sure to fail, it builds nothing.
    if (ledger_.sure_to_fail()) stop_building();
    return !stopped;
  };
  auto stream = decompress_ldm_record(ledger_.ldm_records()[i], ledger_.limits().record_bytes, charge);
  // A record that fails to decompress is charged the bytes it produced
  // before it failed (the same however its steps fell), so the cap names it
  // exactly when those bytes took the volume past the cap, at or before its
  // fault.
  if (const ReadLedger::Settled settled = ledger_.settle(); settled.over) {
    group_.fail(cap_key(*settled.over), ledger_.cap_error(*settled.over));
    stop_building();
  }
  if (stopped) return std::nullopt;
  if (!stream.ok()) {
    group_.fail(decompression_key(i), stream.error().to_error());
    return std::nullopt;
  }
  return std::move(stream).value();
}

void Level2Read::check(std::size_t i, ByteBuffer stream) {
  // The read fails on a record: the bytes of all records pass the cap, or a
  // record's error is known. A record before the failing one may still fail
  // first by its messages, which are walked for that alone; a record at or
  // past it cannot change the error.
  if (!ledger_.at_or_past_failing(i)) {
    const auto st = walk_messages(stream.view(), [](Message&&) {});
    if (!st.ok()) group_.fail(messages_key(i), st.error().to_error());
  }
  ledger_.let_go(std::move(stream));
}

void Level2Read::decode(std::size_t i, ByteBuffer stream) {
  // Only radials that view the gate words need the stream kept.
  const bool keeps_stream = keep_ != Keep::Summaries;
  DecodeResult<DecodedRecord> decoded = keeps_stream ? decode_record(std::move(stream), StreamEnd::Record)
                                                     : decode_record(stream.view(), StreamEnd::Record, false);
  if (!keeps_stream) ledger_.let_go(std::move(stream));
  if (!decoded.ok()) return group_.fail(messages_key(i), decoded.error().to_error());
  // Nothing views the stream of a record without radials: it goes now, not
  // when the split takes the record.
  if (decoded.value().radials.empty()) ledger_.let_go(std::move(decoded.value().stream));
  hand_to_split(i, std::move(decoded).value());
}

void Level2Read::stream_task() {
  // The stream ends with the input: a download cut short in its last
  // message gives the messages before the cut. The radials view the read's
  // own input, except in a volume handed over, which takes a copy of the
  // frames.
  const ByteView stream = ledger_.input().subspan(kVolumeHeaderSize);
  auto decoded = keep_ == Keep::Split ? decode_record(ByteBuffer::copy_of(stream), StreamEnd::Input)
                                      : decode_record(stream, StreamEnd::Input, keep_ != Keep::Summaries);
  if (!decoded.ok()) return group_.fail(messages_key(0), decoded.error().to_error());
  hand_to_split(0, std::move(decoded).value());
}

void Level2Read::hand_to_split(std::size_t i, DecodedRecord&& record) {
  if (!ledger_.keep(i, std::move(record))) return;
  std::unique_lock<std::mutex> lock(m_);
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

bool Level2Read::note_radial_count() {
  // The read fails on its radials whatever follows (the walk charges them
  // first); only their count is still needed.
  const bool over = ledger_.radials_over();
  if (over) group_.skip_above(kRadialsKey);
  return over;
}

void Level2Read::advance(std::unique_lock<std::mutex>&) {
  while (const std::optional<ReadLedger::Next> next = ledger_.take_next()) {
    const std::size_t r = next->index;
    DecodedRecord& rec = *next->record;
    note_record(rec);
    ledger_.charge_radials(rec.radials.size());
    if (note_radial_count()) {
      // Only the count of the radials is still needed.
      ledger_.done_with_record(r);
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
    // Records wholly before the open sweep are viewed by no sweep to come.
    ledger_.done_with_records_before(splitter_.is_open() ? open_first_record_ : r + 1);
  }
  if (ledger_.all_taken() && !finished_) {
    if (auto last = splitter_.finish()) close_sweep(std::move(*last), open_first_record_, prev_record_, true);
    ledger_.done_with_records_before(ledger_.record_count());
    finish_split();
  }
}

Level2Read::Sweep& Level2Read::add_sweep(const Level2Sweep& closed) {
  const std::size_t k = sweeps_.size();
  Sweep& s = sweeps_.emplace_back();
  s.is_complete = closed.is_complete;
  s.elevation_number = closed.elevation_number;
  s.summary = summarize(std::span<const Radial>(closed.radials), s.is_complete, s.elevation_number);
  s.chosen = wants(k, s.is_complete);
  return s;
}

void Level2Read::close_sweep(Level2Sweep&& closed, std::size_t first, std::size_t last, bool from_records) {
  const std::size_t k = sweeps_.size();
  Sweep& s = add_sweep(closed);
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
  if (from_records) ledger_.hold_for_sweep(k, first, last, s.radials);
  // Sweeps are built at once while the grids so far stay well inside the
  // budget, as every real volume does; a volume that grows past that has
  // its remaining sweeps built only after the whole budget walk passed.
  if (ledger_.may_build_now(s.plan->value().cells())) queue(k);
}

void Level2Read::finish_split() {
  finished_ = true;
  // A halted group has sweeps it never planned: nothing is walked or built.
  if (group_.halted()) return;
  if (!vcp_) {
    if (ledger_.radials() == 0) return group_.fail(kPatternKey, NexradDecodeError::missing_vcp().to_error());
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
  ReadLedger::BudgetWalk walk = ledger_.budget_walk();
  if (Status st = walk.radials(); !st.ok()) return group_.fail(kRadialsKey, std::move(st).error());
  for (std::size_t k = 0; builds() && k < sweeps_.size(); ++k) {
    if (!sweeps_[k].chosen) continue;
    // Every chosen sweep was planned: a sweep closed once building stopped
    // has an error before it, which ended the walk above or at its sweep.
    if (!sweeps_[k].plan) throw std::logic_error(fmt::format("Level II sweep {} was chosen but not planned", k));
    if (Status st = walk.sweep(k, *sweeps_[k].plan); !st.ok()) return group_.fail(sweep_key(k), std::move(st).error());
  }
  for (std::size_t k = 0; k < sweeps_.size(); ++k)
    if (sweeps_[k].plan && !sweeps_[k].queued) queue(k);
}

void Level2Read::queue(std::size_t k) {
  Sweep& s = sweeps_[k];
  s.queued = true;
  s.parts_left.store(s.plan->value().geometries.size(), std::memory_order_relaxed);
  pending_adds_.push_back(k);
}

void Level2Read::add_ready(std::unique_lock<std::mutex>& lock) {
  if (pending_adds_.empty()) return;
  std::vector<std::size_t> ready;
  ready.swap(pending_adds_);
  // The elements are looked up under the lock: the split may add sweeps to
  // the deque meanwhile (which keeps references valid).
  std::vector<Sweep*> sweeps;
  sweeps.reserve(ready.size());
  for (std::size_t k : ready) sweeps.push_back(&sweeps_[k]);
  // Added once the lock is released, so that a worker woken for a grid does
  // not wait on the split that queued it.
  lock.unlock();
  // Ahead of the records still queued: a built sweep frees its records'
  // bytes, and the last sweeps should not wait for every record to start.
  for (std::size_t j = 0; j < ready.size(); ++j) {
    const std::size_t k = ready[j];
    Sweep* const sweep = sweeps[j];
    // Nothing else reads a ready sweep before its tasks are added. A padded
    // sweep was ordered when it was planned.
    if (sweep->order.empty()) sweep->order = planned_ray_order(sweep->radials);
    const std::size_t grids = sweep->plan->value().geometries.size();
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
  // each task fills only its own grid.
  const std::span<const Radial> radials(s.radials);
  const std::span<const std::size_t> order(s.order);
  const SweepPlan& plan = s.plan->value();
  built_.leave_grid(k, grid, build_planned_grid(radials, order, plan, grid));
  // The task that fills the last grid assembles the sweep (none once the
  // read dropped what it built).
  if (s.parts_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (std::optional<std::vector<Array2D<float>>> grids = built_.take_grids(k)) {
    SweepData out = assemble_planned_sweep(radials, order, s.elevation_number, s.is_complete, plan, std::move(*grids));
    if (plan.pad_to != 0) pad_sweep(out, plan.pad_to);
    built_.leave_sweep(k, std::move(out));
  }
  // Only this task touches the rest of the sweep now: what it no longer
  // needs is freed outside every lock, and its records and span of the
  // input go.
  s.radials = {};
  s.order = {};
  ledger_.done_with_sweep(k);
}

// A read that succeeded has its pattern: taken from its records, derived
// from its radials, or the decoded volume's. finish_split fails the read at
// kPatternKey when there is neither, so an empty one after the read is a
// broken invariant, reported as one instead of being read.
void require_pattern(const std::optional<VolumeCoveragePattern>& vcp) {
  if (!vcp) throw std::logic_error("a Level II read that succeeded has no volume coverage pattern");
}

VolumeFacts Level2Read::facts() const {
  require_pattern(vcp_);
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
    SweepData sd = built_.take_sweep(k);
    apply_cut(sd, cuts[k] ? &*cuts[k] : nullptr);
    out.sweeps.push_back(std::move(sd));
  }
  return out;
}

Result<SweepData> Level2Read::take_sweep() {
  const std::vector<std::optional<ElevationCut>> cuts = paired_cuts(facts());
  SweepData sd = built_.take_sweep(target_);
  apply_cut(sd, cuts[target_] ? &*cuts[target_] : nullptr);
  return sd;
}

Level2Volume Level2Read::take_decoded() {
  require_pattern(vcp_);
  Level2Volume v;
  v.vcp = std::move(*vcp_);
  v.synthetic_vcp = synthetic_;
  v.site = site_;
  v.rda_status = rda_status_;
  v.header_station = header_station_;
  v.truncated = truncated_;
  v.sweeps = std::move(split_);
  v.records = ledger_.take_records();
  return v;
}

}  // namespace

Result<VolumeData> read_volume(Bytes bytes, std::string_view source_label, IncompleteSweepPolicy policy,
                               const ReadLimits& limits) {
  const kept_memory::ReuseRound round;
  Level2Read read(Keep::Grids, policy, limits);
  VARDLE_CHECK(read.read_owned_input(std::move(bytes)));
  return read.take_volume(source_label);
}

Result<VolumeMetadata> scan_volume(Bytes bytes, std::string_view source_label, const ReadLimits& limits) {
  Level2Read read(Keep::Summaries, IncompleteSweepPolicy::Keep, limits);
  VARDLE_CHECK(read.read_owned_input(std::move(bytes)));
  return std::move(read.take_volume(source_label).metadata);
}

Result<SweepData> read_volume_sweep(Bytes bytes, std::size_t index, const ReadLimits& limits) {
  const kept_memory::ReuseRound round;
  Level2Read read(Keep::OneSweep, IncompleteSweepPolicy::Keep, limits, index);
  VARDLE_CHECK(read.read_owned_input(std::move(bytes)));
  return read.take_sweep();
}

Result<Level2Volume> decode_volume(ByteView bytes, const ReadLimits& limits) {
  Level2Read read(Keep::Split, IncompleteSweepPolicy::Keep, limits);
  VARDLE_CHECK(read.read_borrowed_input(bytes));
  return read.take_decoded();
}

Result<VolumeData> adapt_volume(Level2Volume volume, std::string_view source_label, IncompleteSweepPolicy policy,
                                const ReadLimits& limits) {
  Level2Read read(Keep::Grids, policy, limits);
  VARDLE_CHECK(read.read_decoded_sweeps(volume));
  return read.take_volume(source_label);
}

VolumeFacts volume_facts(const Level2Volume& volume) {
  Level2Read read(Keep::Summaries, IncompleteSweepPolicy::Keep, ReadLimits{});
  read.gather_decoded_facts(volume);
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

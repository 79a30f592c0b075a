/*
 * Keeps the books of one Level II read: its input bytes, one slot per decompressed record, a cap
 * on decompressed bytes and a cell budget. Decompressing tasks report output through charge, which
 * updates a Fenwick tree of per-record byte counts so first_over can find the first record whose
 * prefix passes the cap; past the cap the ledger starts failing and frees records not yet handed
 * on. Records are stored by keep, taken strictly in record order through take_next, and held by
 * the split and by each sweep covering them until release drops the last hold. A separate budget
 * charges decoded radials and sweep grids against cell limits.
 */
#include "backends/nexrad/ledger.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/kept_memory.hpp"

namespace vardle::nexrad {

// Saturates rather than wrapping: a count whose product would overflow is charged as the largest
// size_t.
std::size_t radial_charge(std::size_t radials) noexcept {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max() / kRadialCells;
  return radials > kMost ? std::numeric_limits<std::size_t>::max() : radials * kRadialCells;
}

ReadLedger::ReadLedger(const ReadLimits& limits, bool hands_over) : limits_(limits), hands_over_(hands_over) {}

Status ReadLedger::check_limits() const {
  const std::pair<const char*, std::size_t> limits[] = {{"volume_bytes", limits_.volume_bytes},
                                                        {"record_bytes", limits_.record_bytes},
                                                        {"budget_cells", limits_.budget_cells},
                                                        {"eager_cells", limits_.eager_cells}};
  for (const auto& [name, value] : limits)
    if (value > kMostReadLimit)
      return Error::unsupported(fmt::format("read limit {} = {} is past the most a read counts, {}", name, value,
                                            kMostReadLimit));
  return Unit{};
}

ReadLedger::~ReadLedger() {
  // Whatever is still held goes the way a let-go stream does: a failing
  // read's records are not kept for reuse.
  for (Slot& s : slots_)
    if (s.state != State::Freed) free_data(std::move(s.data));
}

// ---------------------------------------------------------------------------
// The input
// ---------------------------------------------------------------------------

void ReadLedger::hold_input(Bytes owned) noexcept {
  // The buffer is moved into the member before the view is taken, so the view points at storage
  // the ledger owns.
  input_owned_ = std::move(owned);
  input_view_ = input_owned_;
  input_owned_set_ = true;
}

void ReadLedger::view_input(ByteView borrowed) noexcept { input_view_ = borrowed; }

void ReadLedger::set_ldm_records(std::vector<LdmRecord> records) {
  const std::size_t n = records.size();
  ldm_records_ = std::move(records);
  slots_.resize(n);
  // Each slot keeps its control offset so cap_error can still name the record after release_input
  // drops ldm_records_.
  for (std::size_t i = 0; i < n; ++i) slots_[i].control_offset = ldm_records_[i].control_offset;
  produced_.assign(n, 0);
  // The tree is 1-based with entry 0 unused; it is rebuilt rather than resized because std::atomic
  // cannot be moved.
  tree_ = std::vector<std::atomic<std::size_t>>(n + 1);
}

void ReadLedger::set_one_stream() {
  one_stream_ = true;
  slots_.resize(1);
}

void ReadLedger::release_input() noexcept {
  std::vector<LdmRecord>().swap(ldm_records_);
  input_view_ = {};
  // Its pages go back now (unless the program is reading volume after
  // volume); the block itself is kept for a later input.
  if (input_owned_set_) kept_memory::release_pages(input_owned_.data(), input_owned_.capacity());
  Bytes().swap(input_owned_);
}

// ---------------------------------------------------------------------------
// The cap
// ---------------------------------------------------------------------------

std::size_t ReadLedger::prefix(std::size_t i) const noexcept {
  std::size_t sum = 0;
  // Fenwick prefix over records 0..i: k starts at i + 1 and drops its lowest set bit each step.
  // Example i = 5: k = 6 adds records 4 and 5, k = 4 adds records 0 to 3, k = 0 stops.
  for (std::size_t k = i + 1; k != 0; k &= k - 1) sum += tree_[k].load(std::memory_order_relaxed);
  return sum;
}

bool ReadLedger::charge(std::size_t i, std::size_t produced) noexcept {
  // produced is record i's running total, so only the growth since its last charge is added: a
  // previous 100 and a new 250 add 150.
  const std::size_t bytes = produced - produced_[i];
  produced_[i] = produced;
  const std::size_t n = slots_.size();
  // k & (~k + 1) is k's lowest set bit, so the loop climbs every tree node covering record i.
  for (std::size_t k = i + 1; k <= n; k += k & (~k + 1)) tree_[k].fetch_add(bytes, std::memory_order_relaxed);
  const std::size_t total = total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  // The total can pass the cap while earlier records still fit; failing starts on the total, but
  // record i is refused only when records 0..i pass the cap.
  if (total > limits_.volume_bytes && !failing_.load(std::memory_order_relaxed)) start_failing();
  // Record i's own count is exact on its own task.
  return prefix(i) <= limits_.volume_bytes;
}

std::optional<std::size_t> ReadLedger::first_over() const noexcept {
  const std::size_t n = slots_.size();
  std::size_t pos = 0, room = limits_.volume_bytes;
  // Binary descent keeps the longest prefix of records that fits. Example n = 5: tree[4] covers
  // records 0 to 3; if they fit, pos = 4, step 2 is skipped since 6 > 5, and tree[5] holds record
  // 4 alone.
  for (std::size_t step = std::bit_floor(n); step != 0; step >>= 1) {
    if (pos + step > n) continue;
    const std::size_t part = tree_[pos + step].load(std::memory_order_relaxed);
    if (part <= room) {
      pos += step;
      room -= part;
    }
  }
  if (pos < n) return pos;  // records [0, pos) fit; record pos does not
  return std::nullopt;
}

ReadLedger::Settled ReadLedger::settle() {
  Settled out;
  bool last = false;
  {
    std::lock_guard<std::mutex> g(m_);
    // Each record settles once; the call that brings the count to the slot count releases the
    // input.
    last = ++settled_ == slots_.size();
    out.over = first_over();
    // over_ keeps the smallest over-cap index any settle has found.
    if (out.over && (!over_ || *out.over < *over_)) over_ = out.over;
  }
  // The search saw the prefix pass the cap before the charge that passed it
  // told the ledger.
  if (out.over && !sure_to_fail()) start_failing();
  // No view of the compressed input is read again.
  if (last) {
    std::lock_guard<std::mutex> g(m_);
    release_input();
  }
  return out;
}

bool ReadLedger::at_or_past_failing(std::size_t i) const {
  std::lock_guard<std::mutex> g(m_);
  return over_ && i >= *over_;
}

Error ReadLedger::cap_error(std::size_t i) const {
  const std::size_t cap = limits_.volume_bytes;
  // cap >> 20 rounds down to whole MiB: a cap of 1610612736 bytes reads as 1536 MiB.
  return NexradDecodeError::decompression_failed(
             slots_[i].control_offset,
             fmt::format("decompressed records exceed the {}-byte volume limit ({} MiB)", cap, cap >> 20))
      .to_error();
}

void ReadLedger::start_failing() noexcept {
  std::lock_guard<std::mutex> g(m_);
  // Only the first caller frees anything; later calls return at once.
  if (failing_.exchange(true, std::memory_order_acq_rel)) return;
  // Records the split has not taken: nothing reads them.
  for (std::size_t i = next_; i < slots_.size(); ++i)
    if (slots_[i].state == State::Kept) free_slot(slots_[i]);
}

// ---------------------------------------------------------------------------
// The records
// ---------------------------------------------------------------------------

void ReadLedger::free_data(DecodedRecord&& data) noexcept {
  DecodedRecord gone = std::move(data);
  // Once the read is sure to fail, its streams say nothing of the next
  // read's: they go back to the system at once.
  if (sure_to_fail()) gone.stream.discard();
}

void ReadLedger::let_go(ByteBuffer&& stream) noexcept {
  ByteBuffer gone = std::move(stream);
  if (sure_to_fail()) gone.discard();
}

bool ReadLedger::keep(std::size_t i, DecodedRecord&& record) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!sure_to_fail()) {
      slots_[i].data = std::move(record);
      slots_[i].state = State::Kept;
      return true;
    }
    slots_[i].state = State::Freed;
  }
  // Freed after the lock is dropped; the return tells the caller whether the ledger kept the
  // record.
  free_data(std::move(record));
  return false;
}

bool ReadLedger::holds(std::size_t i) const {
  std::lock_guard<std::mutex> g(m_);
  return slots_[i].state == State::Kept || slots_[i].state == State::Taken;
}

std::optional<ReadLedger::Next> ReadLedger::take_next() {
  std::lock_guard<std::mutex> g(m_);
  // Strictly in order: when the next record is still decoding or was freed, nothing is returned
  // even if later records are ready.
  if (next_ == slots_.size() || slots_[next_].state != State::Kept) return std::nullopt;
  Slot& s = slots_[next_];
  s.state = State::Taken;
  s.split_holds = true;
  // The split's hold is the first; hold_for_sweep adds one per sweep covering the record.
  s.holds = 1;
  return Next{next_++, &s.data};
}

bool ReadLedger::all_taken() const {
  std::lock_guard<std::mutex> g(m_);
  return next_ == slots_.size();
}

void ReadLedger::free_slot(Slot& s) noexcept {
  s.state = State::Freed;
  free_data(std::move(s.data));
}

void ReadLedger::release(std::size_t i) noexcept {
  Slot& s = slots_[i];
  // Callers hold m_. With hands_over_ set the last hold frees nothing, leaving the data for
  // take_records.
  if (s.state != State::Taken || --s.holds != 0 || hands_over_) return;
  free_slot(s);
}

void ReadLedger::done_with_records_before(std::size_t limit) {
  std::lock_guard<std::mutex> g(m_);
  // The cursor never passes next_, so untaken records keep their split hold; the exchange stops a
  // record already released by done_with_record from being released twice.
  for (; split_released_ < limit && split_released_ < next_; ++split_released_)
    if (std::exchange(slots_[split_released_].split_holds, false)) release(split_released_);
}

void ReadLedger::done_with_record(std::size_t i) {
  std::lock_guard<std::mutex> g(m_);
  if (std::exchange(slots_[i].split_holds, false)) release(i);
}

void ReadLedger::hold_for_sweep(std::size_t k, std::size_t first, std::size_t last,
                                std::span<const Radial> radials) {
  std::lock_guard<std::mutex> g(m_);
  if (sweeps_.size() <= k) sweeps_.resize(k + 1);
  SweepHold& h = sweeps_[k];
  h.first = first;
  h.last = last;
  h.holds_records = true;
  // Inclusive range: a record whose radials span two sweeps gets a hold from each and outlives
  // both.
  for (std::size_t r = first; r <= last; ++r) ++slots_[r].holds;
  // An uncompressed volume is one stream that every sweep views: the span of
  // its gate words in the read's own input lets the input go sweep by sweep.
  if (!one_stream_ || !input_owned_set_) return;
  const uint8_t* in = input_view_.data();
  const uint8_t* in_end = in + input_view_.size();
  // lo and hi start inverted, so when no moment data lies in the input the span stays empty and no
  // pages are released.
  const uint8_t* lo = in_end;
  const uint8_t* hi = in;
  for (const Radial& r : radials)
    for (MomentKind kind : kAllMomentKinds)
      if (const RadialMoment* m = r.moment(kind); m && m->data.data() >= in && m->data.data() < in_end) {
        lo = std::min(lo, m->data.data());
        hi = std::max(hi, m->data.data() + m->data.size());
      }
  if (lo < hi) h.span = {lo, hi};
}

void ReadLedger::done_with_sweep(std::size_t k) {
  std::lock_guard<std::mutex> g(m_);
  if (k >= sweeps_.size() || !sweeps_[k].holds_records) return;
  SweepHold& h = sweeps_[k];
  h.holds_records = false;
  for (std::size_t r = h.first; r <= h.last; ++r) release(r);
  if (!h.span.begin) return;
  // The pages wholly inside this sweep's span and inside no other sweep's:
  // nothing reads them again (the input is the read's own and is freed when
  // it ends).
  const kept_memory::Pages pages = kept_memory::whole_pages(h.span.begin, h.span.end);
  if (pages.empty()) return;
  for (std::size_t j = 0; j < sweeps_.size(); ++j) {
    if (j == k || !sweeps_[j].span.begin) continue;
    const auto lo = reinterpret_cast<std::uintptr_t>(sweeps_[j].span.begin);
    const auto hi = reinterpret_cast<std::uintptr_t>(sweeps_[j].span.end);
    // Any other sweep's span touching these pages, finished or not, keeps them all.
    if (lo < pages.end && hi > pages.begin) return;
  }
  kept_memory::release_pages(input_owned_.data(), input_owned_.capacity(), pages);
}

std::vector<DecodedRecord> ReadLedger::take_records() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<DecodedRecord> out;
  out.reserve(slots_.size());
  for (Slot& s : slots_) {
    out.push_back(std::move(s.data));
    // Every slot is marked Freed, so the destructor frees nothing.
    s.state = State::Freed;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The cell budget
// ---------------------------------------------------------------------------

void ReadLedger::charge_radials(std::size_t count) {
  std::lock_guard<std::mutex> g(m_);
  radials_ += count;
}

std::size_t ReadLedger::radials() const {
  std::lock_guard<std::mutex> g(m_);
  return radials_;
}

bool ReadLedger::radials_over() const {
  std::lock_guard<std::mutex> g(m_);
  return !hands_over_ && radial_charge(radials_) > limits_.budget_cells;
}

bool ReadLedger::may_build_now(std::size_t cells) {
  std::lock_guard<std::mutex> g(m_);
  const std::size_t charged = radial_charge(radials_);
  // Checking charged first keeps the subtraction from wrapping. Example: limit 1000, 600 charged,
  // 300 granted: 150 more fails as 450 > 400; 100 passes.
  if (charged > limits_.eager_cells || eager_cells_ + cells > limits_.eager_cells - charged) return false;
  eager_cells_ += cells;
  return true;
}

ReadLedger::BudgetWalk ReadLedger::budget_walk() const {
  std::lock_guard<std::mutex> g(m_);
  return BudgetWalk(radials_, limits_.budget_cells);
}

Error ReadLedger::BudgetWalk::over(const std::string& what) const {
  return Error::data_conversion(
      fmt::format("Level II volume over its budget of {} cells: {} bring it to {} cells", budget_, what, total_));
}

Status ReadLedger::BudgetWalk::radials() {
  // Assigns rather than adds, so radials() starts the walk and each sweep() then adds its grids.
  total_ = radial_charge(radials_);
  if (total_ > budget_) return over(fmt::format("{} decoded radials at {} cells each", radials_, kRadialCells));
  return Unit{};
}

Status ReadLedger::BudgetWalk::sweep(std::size_t index, const Result<SweepPlan>& plan) {
  if (!plan.ok()) return plan.error();
  const SweepPlan& p = plan.value();
  total_ += p.cells();
  if (total_ > budget_)
    return over(fmt::format("the {} x {} cells of each of the {} moment grids of sweep {}", p.returned_rays(),
                            p.axis.gate_count, p.geometries.size(), index));
  return Unit{};
}

}  // namespace vardle::nexrad

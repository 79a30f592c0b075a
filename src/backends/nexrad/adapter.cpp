#include "backends/nexrad/adapter.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backends/common/buffer.hpp"
#include "backends/nexrad/decode/bzip2.hpp"
#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "backends/nexrad/decode/volume.hpp"
#include "backends/nexrad/mapping.hpp"
#include "platform/pool.hpp"
#include "platform/utf8.hpp"

namespace vardle::nexrad {

namespace {

constexpr double kNaN64 = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaN32 = std::numeric_limits<float>::quiet_NaN();

std::string_view vcp_description(uint16_t pattern) {
  switch (pattern) {
    // 211, 212 and 221 are 11, 12 and 21 with range unfolding.
    case 11: case 211: return "Convective precipitation, severe weather";
    case 12: case 212: return "Convective precipitation, dual-pol";
    case 21: case 121: case 221: return "Convective precipitation, mid-range";
    case 31: case 32: return "Clear-air mode, light or no precipitation";
    case 34: return "Clear-air mode, dual-pol";
    case 35: return "Clear-air mode, dual-pol (high res)";
    case 80: return "Convective precipitation (deprecated)";
    case 90: return "Convective precipitation, special";
    case 112: return "MPDA convective precipitation";
    case 215: return "Convective precipitation, dual-pol (high alt)";
    default: return "Unknown VCP";
  }
}

std::string dynamic_scan_type(uint16_t supplemental) {
  if (supplemental & 0x0001) {
    const unsigned n = (supplemental >> 1) & 0x7;
    return n == 0 ? std::string("SAILS") : fmt::format("SAILS x {}", n);
  }
  if (supplemental & 0x0010) {
    const unsigned n = (supplemental >> 5) & 0x7;
    return n == 0 ? std::string("MRLE") : fmt::format("MRLE x {}", n);
  }
  return "standard";
}


// Sweep fixed angle: the paired cut's angle, else the median elevation.
double fixed_angle_of(const SweepSummary& sweep, const std::optional<ElevationCut>& cut) {
  if (cut) return decode_cut_angle(cut->elevation_angle_code);
  return sweep.median_elevation;
}

VolumeMetadata build_metadata(const VolumeFacts& volume, std::string_view source_label,
                              const std::vector<std::optional<ElevationCut>>& cuts) {
  const std::size_t n = volume.sweeps.size();

  std::string instrument;
  double latitude = kNaN64, longitude = kNaN64, altitude = kNaN64;
  std::optional<double> altitude_agl;
  if (volume.site) {
    const SiteInfo& site = *volume.site;
    instrument = utf8_lossy(site.radar_id_view());
    latitude = site.latitude;
    longitude = site.longitude;
    altitude = static_cast<double>(static_cast<int16_t>(site.site_height_m)) +
               static_cast<double>(site.feedhorn_height_m);
    altitude_agl = static_cast<double>(site.feedhorn_height_m);
  } else if (volume.header_station) {
    instrument.assign(volume.header_station->data(), volume.header_station->size());
  } else if (auto name = match_archive2_file_name(source_label)) {
    instrument = name->substr(0, 4);
  } else {
    instrument = kUnknownInstrument;
  }

  std::optional<UtcDateTime> earliest, latest;
  std::vector<std::optional<std::pair<double, double>>> time_ranges;
  time_ranges.reserve(n);
  for (const SweepSummary& sweep : volume.sweeps) {
    const std::optional<UtcDateTime>& lo = sweep.earliest;
    const std::optional<UtcDateTime>& hi = sweep.latest;
    if (lo) {
      time_ranges.emplace_back(std::pair{ray_time_seconds(*lo), ray_time_seconds(*hi)});
      if (!earliest || *lo < *earliest) earliest = lo;
      if (!latest || *hi > *latest) latest = hi;
    } else {
      time_ranges.emplace_back(std::nullopt);
    }
  }

  VolumeMetadata m = VolumeMetadata::new_(std::move(instrument), earliest.value_or(UtcDateTime{}),
                                          latest.value_or(UtcDateTime{}), latitude, longitude, altitude);
  m.institution = "NOAA/NWS";
  m.altitude_agl = altitude_agl;
  m.set_sweep_group_names(n);
  m.sweep_fixed_angles.reserve(n);
  for (std::size_t i = 0; i < n; ++i) m.sweep_fixed_angles.push_back(fixed_angle_of(volume.sweeps[i], cuts[i]));

  const VolumeCoveragePattern& vcp = *volume.vcp;
  insert_attribute(m.attributes, "scan_name", fmt::format("VCP-{}", vcp.pattern_number));
  insert_attribute(m.attributes, "vcp", std::to_string(vcp.pattern_number));
  insert_attribute(m.attributes, "vcp_description", std::string(vcp_description(vcp.pattern_number)));
  m.volume_number = 0;
  m.platform_type = PlatformType::Fixed;

  NexradVolumeAttrs a;
  a.sweep_attrs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) a.sweep_attrs.push_back(cuts[i] ? cut_attrs(*cuts[i]) : NexradSweepAttrs{});
  a.sweep_time_ranges = std::move(time_ranges);
  const uint16_t supplemental = vcp.vcp_supplemental, sequencing = vcp.vcp_sequencing;
  a.dynamic_scan_type = dynamic_scan_type(supplemental);
  a.vcp_pulse_width = vcp.pulse_width == 2 ? "short" : vcp.pulse_width == 4 ? "long" : "";
  a.number_elevation_cuts = vcp.number_of_elevation_cuts & 0xFFu;
  a.doppler_velocity_resolution = vcp.doppler_velocity_resolution == 2   ? 0.5f
                                  : vcp.doppler_velocity_resolution == 4 ? 1.0f
                                                                         : kNaN32;
  a.actual_elevation_cuts = static_cast<uint32_t>(n);
  a.mpda_vcp = supplemental & (1u << 11);
  a.base_tilt_vcp = supplemental & (1u << 12);
  a.num_base_tilts = static_cast<uint8_t>((supplemental >> 13) & 0x7);
  a.vcp_truncated = sequencing & (1u << 14);
  a.vcp_sequence_active = sequencing & (1u << 13);
  if (volume.rda_status) {
    const RdaStatus& rda = *volume.rda_status;
    a.rda_build_number = rda.halfword(10);
    a.operational_mode = rda.halfword(11);
    a.super_res_status = rda.halfword(12);
    a.avset_enabled = rda.halfword(14) & (1u << 1);
    a.ebc_enabled = rda.halfword(14) & (1u << 3);
  }
  m.nexrad_attrs = std::move(a);

  for (std::size_t i = 0; i < n; ++i)
    if (!volume.sweeps[i].is_complete) m.incomplete_sweeps.push_back(static_cast<uint32_t>(i));
  return m;
}

template <typename R>
SweepSummary summarize(std::span<const R> radials, bool is_complete, uint8_t elevation_number) {
  SweepSummary s;
  s.is_complete = is_complete;
  s.elevation_number = elevation_number;
  std::vector<float> elevations;
  elevations.reserve(radials.size());
  for (const R& r : radials) {
    elevations.push_back(r.elevation);
    if (!r.time) continue;
    if (!s.earliest || *r.time < *s.earliest) s.earliest = *r.time;
    if (!s.latest || *r.time > *s.latest) s.latest = *r.time;
  }
  s.median_elevation = median_of_elevations(std::move(elevations)).value_or(kNaN64);
  return s;
}

VolumeFacts facts_of(const Level2Volume& volume) {
  VolumeFacts f;
  f.vcp = &volume.vcp;
  f.site = volume.site;
  f.rda_status = volume.rda_status;
  f.header_station = volume.header_station;
  f.synthetic_vcp = volume.synthetic_vcp;
  f.sweeps.reserve(volume.sweeps.size());
  for (const Level2Sweep& s : volume.sweeps)
    f.sweeps.push_back(summarize(std::span<const Radial>(s.radials), s.is_complete, s.elevation_number));
  if (volume.synthetic_vcp) {
    ElevationGroups groups;
    for (const Level2Sweep& sweep : volume.sweeps)
      for (const Radial& r : sweep.radials) groups[r.elevation_number].push_back(r.elevation);
    (void)synthetic_vcp_from_groups(groups);
    for (unsigned e = 0; e < 256; ++e)
      if (!groups[e].empty()) f.group_medians[e] = group_median(groups[e]);
  }
  return f;
}

// Unsigned value of a non-negative float, saturating; NaN gives 0.
std::size_t saturating_index(double v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709549568.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

template <typename R>
std::optional<std::size_t> expected_ray_count_of(std::span<const R> radials, const SweepData& built) {
  for (const R& r : radials) {
    if (r.azimuth_resolution == 1) return 720;
    if (r.azimuth_resolution == 2) return 360;
  }
  const std::vector<float>& az = built.coordinates.azimuth;
  if (az.size() < 2) return std::nullopt;
  std::vector<float> steps;
  steps.reserve(az.size() - 1);
  for (std::size_t k = 0; k + 1 < az.size(); ++k) {
    const float d = az[k + 1] - az[k];
    if (d > 0) steps.push_back(d);
  }
  if (steps.empty()) return std::nullopt;
  const double m = select_median(steps);
  const std::size_t n = saturating_index(std::round(360.0 / m));
  if (n < 90 || n > 1440) return std::nullopt;
  return n;
}


}  // namespace

std::string_view incomplete_sweep_policy_text(IncompleteSweepPolicy policy) noexcept {
  switch (policy) {
    case IncompleteSweepPolicy::Keep: return "keep";
    case IncompleteSweepPolicy::Drop: return "drop";
    case IncompleteSweepPolicy::Pad: return "pad";
  }
  return "keep";
}

std::vector<std::optional<ElevationCut>> paired_cuts(const VolumeFacts& volume) {
  const auto& cuts = volume.vcp->cuts;
  std::vector<std::optional<ElevationCut>> out(volume.sweeps.size());
  if (!volume.synthetic_vcp) {
    // A sweep missing from the stream must not shift the cuts of the sweeps
    // after it, so the pairing goes by elevation number, not by position.
    for (std::size_t i = 0; i < out.size(); ++i) {
      const unsigned e = volume.sweeps[i].elevation_number;
      if (e >= 1 && e <= cuts.size()) out[i] = cuts[e - 1];
    }
    return out;
  }
  // A synthetic pattern holds one cut per elevation number present, in
  // ascending order, at the median elevation of that number's radials. Its
  // angle is re-coded here to the code whose decoded angle is nearest to
  // that median: bits 0..2 of a code are not decoded, so a rounded code
  // would read back up to 3/8 of a step low.
  std::array<std::optional<ElevationCut>, 256> by_number;
  std::size_t rank = 0;
  for (unsigned e = 0; e < 256; ++e) {
    if (!volume.group_medians[e]) continue;
    if (rank < cuts.size()) {
      ElevationCut cut = cuts[rank];
      cut.elevation_angle_code = nearest_cut_angle_code(static_cast<double>(*volume.group_medians[e]));
      by_number[e] = cut;
    }
    ++rank;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = by_number[volume.sweeps[i].elevation_number];
  return out;
}

std::vector<std::optional<ElevationCut>> paired_cuts(const Level2Volume& volume) { return paired_cuts(facts_of(volume)); }

VolumeMetadata build_nexrad_metadata(const Level2Volume& volume, std::string_view source_label) {
  const VolumeFacts facts = facts_of(volume);
  return build_metadata(facts, source_label, paired_cuts(facts));
}

std::optional<std::size_t> expected_ray_count(const Level2Sweep& sweep, const SweepData& built) {
  return expected_ray_count_of(std::span<const Radial>(sweep.radials), built);
}

void pad_sweep(SweepData& sweep, std::size_t n) {
  Coordinates& c = sweep.coordinates;
  const std::size_t rays = c.azimuth.size();
  if (n == 0 || rays >= n) return;

  const float width = 360.0f / static_cast<float>(n);
  constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> bin_ray(n, kEmpty);
  for (std::size_t j = 0; j < rays; ++j) {
    float a = std::fmod(c.azimuth[j], 360.0f);
    if (a < 0) a += 360.0f;
    const std::size_t b = std::min(saturating_index(a / width), n - 1);
    if (bin_ray[b] == kEmpty) bin_ray[b] = j;  // the first ray in azimuth order wins
  }

  std::vector<float> azimuth(n), elevation(n);
  std::vector<double> time(n);
  const float median_elev = static_cast<float>(select_median(c.elevation));
  for (std::size_t i = 0; i < n; ++i) {
    azimuth[i] = (static_cast<float>(i) + 0.5f) * width;
    elevation[i] = bin_ray[i] != kEmpty ? c.elevation[bin_ray[i]] : median_elev;
  }

  // Times run around the circle of bins from the earliest ray at the rate
  // between the earliest and the latest.
  std::optional<std::size_t> b0, b1;
  double t0 = 0, t1 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (bin_ray[i] == kEmpty) continue;
    const double t = c.time[bin_ray[i]];
    if (!std::isfinite(t)) continue;
    if (!b0 || t < t0) b0 = i, t0 = t;
    if (!b1 || t >= t1) b1 = i, t1 = t;
  }
  if (!b0) {
    for (std::size_t i = 0; i < n; ++i) time[i] = bin_ray[i] != kEmpty ? c.time[bin_ray[i]] : kNaN64;
  } else {
    const std::size_t d = (*b1 + n - *b0) % n;
    const double rate = d == 0 ? 0.0 : (t1 - t0) / static_cast<double>(d);
    for (std::size_t i = 0; i < n; ++i) {
      const double own = bin_ray[i] != kEmpty ? c.time[bin_ray[i]] : kNaN64;
      time[i] = std::isfinite(own) ? own : t0 + static_cast<double>((i + n - *b0) % n) * rate;
    }
  }

  for (auto& [name, moment] : sweep.moment_map) {
    const std::size_t cols = moment.data.cols();
    Array2D<float> grid = backends::common::buffer::nan_grid(n, cols);
    for (std::size_t i = 0; i < n; ++i)
      if (bin_ray[i] != kEmpty) std::copy_n(moment.data.row(bin_ray[i]), cols, grid.row(i));
    moment.data = std::move(grid);
  }
  c.azimuth = std::move(azimuth);
  c.elevation = std::move(elevation);
  c.time = std::move(time);
}

namespace {

// Under Drop, the names keep the positions of the full volume and the fixed
// angles follow the chosen sweeps; incomplete_sweeps and the per-sweep
// NEXRAD lists go on describing every sweep found.
void restrict_to_chosen(VolumeMetadata& m, const std::vector<std::size_t>& chosen) {
  std::vector<double> angles;
  m.sweep_group_names.clear();
  for (std::size_t p : chosen) {
    m.sweep_group_names.push_back(fmt::format("sweep_{}", p));
    angles.push_back(m.sweep_fixed_angles[p]);
  }
  m.sweep_fixed_angles = std::move(angles);
}

Error budget_error(std::string what, std::size_t total) {
  return Error::data_conversion(fmt::format("Level II volume over its budget of {} cells: {} bring it to {} cells",
                                            kVolumeBudgetCells, what, total));
}

// The budget walk, the same for a decoded volume and for a read in
// progress: the decoded radials first, then each chosen sweep in volume
// order, its planning error or its grids. The first failure is returned.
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
      return budget_error(fmt::format("the {} x {} cells of each of the {} moment grids of sweep {}", p.rays,
                                      p.axis.gate_count, p.geometries.size(), index),
                          total_);
    return Unit{};
  }

 private:
  std::size_t radials_;
  std::size_t total_ = 0;
};

}  // namespace

std::size_t radial_charge(std::size_t radials) noexcept {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max() / kRadialCells;
  return radials > kMost ? std::numeric_limits<std::size_t>::max() : radials * kRadialCells;
}

Result<VolumeData> adapt_volume(Level2Volume volume, std::string_view source_label,
                                IncompleteSweepPolicy policy) {
  const VolumeFacts facts = facts_of(volume);
  const std::vector<std::optional<ElevationCut>> cuts = paired_cuts(facts);
  VolumeData out;
  out.metadata = build_metadata(facts, source_label, cuts);

  std::vector<std::size_t> chosen;
  chosen.reserve(volume.sweeps.size());
  std::size_t radials = 0;
  for (std::size_t p = 0; p < volume.sweeps.size(); ++p) {
    radials += volume.sweeps[p].radials.size();
    if (policy == IncompleteSweepPolicy::Drop && !volume.sweeps[p].is_complete) continue;
    chosen.push_back(p);
  }
  // Every grid is planned and charged to the volume's budget before any is
  // allocated.
  std::vector<SweepPlan> plans;
  plans.reserve(chosen.size());
  BudgetWalk budget(radials);
  VARDLE_CHECK(budget.radials());
  for (std::size_t p : chosen) {
    Result<SweepPlan> plan = plan_sweep(volume.sweeps[p].radials, p);
    VARDLE_CHECK(budget.sweep(p, plan));
    plans.push_back(std::move(plan).value());
  }
  for (std::size_t p = 0; p < volume.sweeps.size(); ++p)
    if (policy == IncompleteSweepPolicy::Drop && !volume.sweeps[p].is_complete) volume.sweeps[p].radials = {};
  if (policy == IncompleteSweepPolicy::Drop) restrict_to_chosen(out.metadata, chosen);

  auto built = parallel_map<SweepData>(chosen.size(), [&](std::size_t k) -> Result<SweepData> {
    const std::size_t p = chosen[k];
    Level2Sweep& sweep = volume.sweeps[p];
    Result<SweepData> r = build_sweep_releasing(sweep, p, cuts[p] ? &*cuts[p] : nullptr);
    if (r.ok() && policy == IncompleteSweepPolicy::Pad && !sweep.is_complete) {
      // The radials keep their azimuth-resolution codes after the release.
      if (auto n = expected_ray_count(sweep, r.value())) pad_sweep(r.value(), *n);
    }
    // Each job owns its sweep: its radials can go as soon as it is built.
    sweep.radials = {};
    return r;
  });
  if (!built.ok()) return std::move(built).error();
  out.sweeps = std::move(built).value();
  return out;
}

// ---------------------------------------------------------------------------
// Reads that build sweeps while records still decompress
// ---------------------------------------------------------------------------

namespace {

// One read of a whole volume on the worker pool. The stage's first items
// decompress and decode the records; each record's radials
// keep views of its decompressed bytes. As the records decoded without a gap
// from the first one grow, their radials go through the sweep split in
// stream order, and a sweep is built (its grids filled straight from the
// record bytes) as soon as the split closes it, by whichever worker is free:
// the worker that closed it, or one of the stage's last items, which wait for
// sweeps once every record has started. A record's bytes are freed when the
// last sweep that views them is built. Everything a read reports (its
// sweeps, their rays, its error) is decided in stream order, so it is the
// same for every pool size.
class VolumeRead {
 public:
  VolumeRead(Bytes input, bool build, IncompleteSweepPolicy policy)
      : owned_(std::move(input)), input_(owned_), build_(build), policy_(policy) {}

  // The volume's metadata and chosen sweeps (none when not building).
  Result<VolumeData> run(std::string_view source_label);

 private:
  struct Record {
    RecordRadials data;
    bool done = false;
    int pending = 1;  // sweeps that view it not yet built, plus the split's hold
  };
  struct Sweep {
    std::vector<RadialRef> radials;
    bool is_complete = false;
    uint8_t elevation_number = 0;
    std::size_t first_record = 0, last_record = 0;
    SweepSummary summary;
    bool chosen = false;
    bool holds_records = false;
    bool queued = false;
    // Bytes of the input that the sweep's gate words span (uncompressed
    // volumes only; empty otherwise).
    const uint8_t* words_begin = nullptr;
    const uint8_t* words_end = nullptr;
    std::optional<Result<SweepPlan>> plan;
    // Once queued: the ray order, and the grids filled so far (one part of
    // the build per grid; the part that fills the last one assembles).
    std::vector<std::size_t> order;
    std::vector<Array2D<float>> grids;
    std::size_t parts_left = 0;
    std::optional<SweepData> built;
  };
  // One grid of one sweep.
  struct Part {
    std::size_t sweep, grid;
  };

  DecodeStatus decode(std::size_t i);
  // The result once every record went through the split and every chosen
  // sweep was built.
  Result<VolumeData> finish(std::string_view source_label, const std::optional<std::array<char, 4>>& header_station);
  void advance(std::unique_lock<std::mutex>& lock);
  void close_sweep(SweepSplitter<RadialRef>::Sweep&& closed, std::size_t first, std::size_t last);
  void finish_split();
  void release(std::size_t record);
  void release_records(std::size_t first, std::size_t last);
  // Builds queued sweeps until none is left; with `wait`, also waits for
  // sweeps still to come until the read is over.
  void build_queued(bool wait);
  // Queues every part of sweep k (under the lock).
  void queue(std::size_t k);
  // Fills one grid; the last grid of a sweep also assembles it.
  void build(const Part& part, Sweep& s);
  void fail() {
    std::lock_guard<std::mutex> g(m_);
    failed_ = true;
    cv_.notify_all();
  }

  void release_input_pages(std::size_t k);

  Bytes owned_;
  ByteView input_;
  bool build_;
  IncompleteSweepPolicy policy_;
  std::vector<LdmRecord> ldm_;
  bool uncompressed_ = false;
  std::atomic<std::size_t> volume_bytes_{0};
  std::atomic<std::size_t> decompressed_{0};

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Record> records_;
  std::size_t frontier_ = 0;      // records [0, frontier_) went through the split
  std::size_t released_upto_ = 0; // split holds of records [0, released_upto_) released
  SweepSplitter<RadialRef> splitter_;
  std::size_t open_first_record_ = 0;
  std::size_t prev_record_ = 0;   // record of the last radial split
  std::deque<Sweep> sweeps_;
  std::deque<Part> ready_;
  std::size_t radials_ = 0;
  std::size_t eager_cells_ = 0;
  bool stop_building_ = false;    // a planning error or the budget: build nothing more
  bool radials_over_ = false;     // the decoded radials alone are over the budget
  bool synthetic_ = false;        // the pattern was derived from the radials
  bool finished_ = false;         // every record split, the rest queued
  bool failed_ = false;           // a record failed or an exception: the read fails
  std::optional<Error> final_error_;
  std::optional<VolumeCoveragePattern> vcp_;
  std::optional<SiteInfo> site_;
  std::optional<RdaStatus> rda_status_;
  ElevationGroups groups_;
};

DecodeStatus VolumeRead::decode(std::size_t i) {
  RecordRadials rec;
  if (uncompressed_) {
    VARDLE_CHECK(decode_record_refs(input_.subspan(kVolumeHeaderSize), rec, build_));
  } else {
    VARDLE_TRY(ByteBuffer stream, decompress_ldm_record_buffer(ldm_[i], kMaxDecompressedRecordBytes));
    const std::size_t before = volume_bytes_.fetch_add(stream.size(), std::memory_order_relaxed);
    if (stream.size() > kMaxDecompressedVolumeBytes - std::min(before, kMaxDecompressedVolumeBytes))
      return volume_cap_error(ldm_[i], kMaxDecompressedVolumeBytes);
    // The compressed input is done with once every record is decompressed.
    if (decompressed_.fetch_add(1) + 1 == ldm_.size()) {
      std::lock_guard<std::mutex> g(m_);
      Bytes().swap(owned_);
    }
    VARDLE_CHECK(decode_record_refs(stream.view(), rec, build_));
    // Metadata-only reads never look at the gate words again.
    if (build_) rec.stream = std::move(stream);
  }
  std::unique_lock<std::mutex> lock(m_);
  records_[i].data = std::move(rec);
  records_[i].done = true;
  advance(lock);
  return Unit{};
}

void VolumeRead::advance(std::unique_lock<std::mutex>& lock) {
  if (failed_) return;
  const std::size_t n = records_.size();
  bool queued = false;
  while (frontier_ < n && records_[frontier_].done) {
    const std::size_t r = frontier_;
    RecordRadials& rec = records_[r].data;
    if (!vcp_ && rec.vcp) vcp_ = std::move(rec.vcp);
    if (!site_ && rec.site) site_ = rec.site;
    if (!rda_status_ && rec.rda_status) rda_status_ = rec.rda_status;
    radials_ += rec.radials.size();
    if (radial_charge(radials_) > kVolumeBudgetCells) {
      // The read fails on its radials whatever follows (the walk charges
      // them first); only the count is still needed.
      stop_building_ = true;
      radials_over_ = true;
    }
    if (radials_over_) {
      rec = RecordRadials{};
    } else {
      for (const RadialRef& radial : rec.radials) {
        groups_[radial.elevation_number].push_back(radial.elevation);
        auto step = splitter_.push(RadialRef(radial));
        if (step.closed) close_sweep(std::move(*step.closed), open_first_record_, step.opened ? prev_record_ : r);
        if (step.opened) open_first_record_ = r;
        prev_record_ = r;
      }
    }
    ++frontier_;
    // Records wholly before the open sweep are viewed by no sweep to come.
    const std::size_t hold_limit = splitter_.is_open() ? open_first_record_ : frontier_;
    while (released_upto_ < hold_limit) release(released_upto_++);
    queued = queued || !ready_.empty();
  }
  if (frontier_ == n && !finished_) {
    finish_split();
    queued = true;
  }
  if (queued) {
    lock.unlock();
    cv_.notify_all();
    lock.lock();
  }
}

void VolumeRead::close_sweep(SweepSplitter<RadialRef>::Sweep&& closed, std::size_t first, std::size_t last) {
  const std::size_t k = sweeps_.size();
  Sweep& s = sweeps_.emplace_back();
  s.is_complete = closed.is_complete;
  s.elevation_number = closed.elevation_number;
  s.first_record = first;
  s.last_record = last;
  s.summary = summarize(std::span<const RadialRef>(closed.radials), s.is_complete, s.elevation_number);
  s.chosen = policy_ != IncompleteSweepPolicy::Drop || s.is_complete;
  if (!build_ || !s.chosen || stop_building_) return;
  s.plan = plan_sweep(closed.radials, k);
  if (!s.plan->ok()) {
    stop_building_ = true;
    return;
  }
  s.radials = std::move(closed.radials);
  s.holds_records = true;
  if (uncompressed_) {
    const uint8_t* lo = input_.data() + input_.size();
    const uint8_t* hi = input_.data();
    for (const RadialRef& r : s.radials)
      for (MomentKind kind : kAllMomentKinds)
        if (const MomentRef* m = r.moment(kind); m && m->words >= input_.data() && m->words < input_.data() + input_.size()) {
          lo = std::min(lo, m->words);
          hi = std::max(hi, m->words + m->word_bytes);
        }
    if (lo < hi) s.words_begin = lo, s.words_end = hi;
  }
  for (std::size_t r = first; r <= last; ++r) ++records_[r].pending;
  // Sweeps are built at once while the grids so far stay well inside the
  // budget, as every real volume does; a volume that grows past that has
  // its remaining sweeps built only after the whole budget walk passed.
  const std::size_t cells = s.plan->value().cells();
  if (radial_charge(radials_) + eager_cells_ + cells <= kEagerBuildCells) {
    eager_cells_ += cells;
    queue(k);
  }
}

void VolumeRead::finish_split() {
  if (auto last = splitter_.finish()) close_sweep(std::move(*last), open_first_record_, prev_record_);
  while (released_upto_ < records_.size()) release(released_upto_++);
  finished_ = true;
  if (!vcp_) {
    if (radials_ == 0) {
      final_error_ = NexradDecodeError::missing_vcp().to_error();
      stop_building_ = true;
      return;
    }
    vcp_ = synthetic_vcp_from_groups(groups_);
    synthetic_ = true;
    // The cuts stay synthetic, but the radials' VOL block names the pattern.
    if (site_) vcp_->pattern_number = site_->vcp_number;
  }
  BudgetWalk budget(radials_);
  Status st = budget.radials();
  for (std::size_t k = 0; st.ok() && k < sweeps_.size(); ++k)
    if (sweeps_[k].chosen && build_) st = budget.sweep(k, *sweeps_[k].plan);
  if (!st.ok()) {
    final_error_ = std::move(st).error();
    stop_building_ = true;
    return;
  }
  for (std::size_t k = 0; k < sweeps_.size(); ++k)
    if (sweeps_[k].holds_records && !sweeps_[k].queued) {
      queue(k);
    }
}

void VolumeRead::release(std::size_t record) {
  if (--records_[record].pending != 0) return;
  records_[record].data = RecordRadials{};
}

void VolumeRead::release_records(std::size_t first, std::size_t last) {
  for (std::size_t r = first; r <= last; ++r) release(r);
}

void VolumeRead::build_queued(bool wait) {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    if (failed_) return;
    if (!ready_.empty() && !stop_building_) {
      const Part part = ready_.front();
      ready_.pop_front();
      // The element is looked up under the lock: the split may be adding
      // sweeps to the deque meanwhile (which keeps references valid).
      Sweep& s = sweeps_[part.sweep];
      lock.unlock();
      build(part, s);
      lock.lock();
      continue;
    }
    if (!wait || finished_) return;
    cv_.wait(lock, [&] { return failed_ || finished_ || (!ready_.empty() && !stop_building_); });
  }
}

void VolumeRead::queue(std::size_t k) {
  Sweep& s = sweeps_[k];
  s.queued = true;
  s.order = planned_ray_order(s.radials);
  s.parts_left = s.plan->value().geometries.size();
  s.grids.resize(s.parts_left);
  for (std::size_t g = 0; g < s.parts_left; ++g) ready_.push_back({k, g});
}

void VolumeRead::build(const Part& part, Sweep& s) {
  // The sweep's radials, order and plan are not changed once it is queued;
  // each part writes only its own grid.
  const std::span<const RadialRef> radials(s.radials);
  const std::span<const std::size_t> order(s.order);
  Array2D<float> grid = build_planned_grid(radials, order, s.plan->value(), part.grid);
  {
    std::lock_guard<std::mutex> g(m_);
    s.grids[part.grid] = std::move(grid);
    if (--s.parts_left != 0) return;
  }
  SweepData out = assemble_planned_sweep(radials, order, s.elevation_number, s.is_complete, s.plan->value(),
                                         std::move(s.grids));
  if (policy_ == IncompleteSweepPolicy::Pad && !s.is_complete)
    if (auto n = expected_ray_count_of(radials, out)) pad_sweep(out, *n);
  std::lock_guard<std::mutex> g(m_);
  s.built = std::move(out);
  s.radials = {};
  s.order = {};
  s.grids = {};
  release_records(s.first_record, s.last_record);
  if (uncompressed_) release_input_pages(part.sweep);
}

// An uncompressed volume is one stream that every sweep views; the pages
// wholly inside a built sweep's span of gate words, and inside no other
// span, are given back at once so that a read holds the input only as long
// as its sweeps need it. Nothing reads them again: the input is the read's
// own and is freed when it ends.
void VolumeRead::release_input_pages(std::size_t k) {
  const Sweep& s = sweeps_[k];
  if (!s.words_begin) return;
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

Result<VolumeData> VolumeRead::run(std::string_view source_label) {
  uncompressed_ = is_uncompressed_archive2(input_);
  // Read now: the input may be released before the read ends.
  const std::optional<std::array<char, 4>> header_station = volume_header_station(input_);
  if (uncompressed_) {
    records_.resize(1);
  } else {
    auto split = split_ldm_records_tolerant(input_);
    if (!split.ok()) return split.error().to_error();
    ldm_ = std::move(split).value().records;
    records_.resize(ldm_.size());
  }
  const std::size_t n = records_.size();
  if (n == 1) {
    // One record (an uncompressed stream, or a single LDM record): nothing
    // to overlap. It is decoded on the calling thread, as any one-item stage
    // would be, and its sweeps are then built across the pool.
    DecodeStatus st = decode(0);
    if (!st.ok()) return st.error().to_error();
    if (build_) {
      auto built = parallel_map<Unit>(pool_size(), [&](std::size_t) -> Result<Unit> {
        build_queued(true);
        return Unit{};
      });
      if (!built.ok()) return std::move(built).error();
    }
    return finish(source_label, header_station);
  }
  // Records first; then one item per worker that builds the sweeps still to
  // come. Every record has started before any of those
  // waits, so the records always finish.
  const std::size_t builders = build_ ? pool_size() : 0;
  std::vector<std::size_t> order;
  if (uncompressed_) {
    order = {0};
  } else if (!build_) {
    // Nothing waits on the split: the largest records first keep a long one
    // from being left to the end.
    order = largest_first_order(ldm_);
  } else {
    // Sweeps are built as the records decoded without a gap from the first
    // grow, so records start in stream order: the small metadata record
    // first, and a volume's last records (its highest, shortest cuts) last,
    // which is where a small record helps the tail.
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
  }
  for (std::size_t b = 0; b < builders; ++b) order.push_back(n + b);
  StageOptions options;
  options.order = order;
  options.earliest_error = true;
  auto stage = parallel_map<Unit>(
      n + builders,
      [&](std::size_t i) -> DecodeResult<Unit> {
        try {
          if (i >= n) {
            build_queued(true);
            return Unit{};
          }
          DecodeStatus st = decode(i);
          if (!st.ok()) {
            fail();
            return st;
          }
          build_queued(false);
          return Unit{};
        } catch (...) {
          fail();
          throw;
        }
      },
      options);
  if (!stage.ok()) return stage.error().to_error();
  return finish(source_label, header_station);
}

Result<VolumeData> VolumeRead::finish(std::string_view source_label,
                                      const std::optional<std::array<char, 4>>& header_station) {
  if (final_error_) return std::move(*final_error_);

  VolumeFacts facts;
  facts.vcp = &*vcp_;
  facts.site = site_;
  facts.rda_status = rda_status_;
  facts.header_station = header_station;
  facts.synthetic_vcp = synthetic_;
  facts.sweeps.reserve(sweeps_.size());
  for (const Sweep& sw : sweeps_) facts.sweeps.push_back(sw.summary);
  if (synthetic_)
    for (unsigned e = 0; e < 256; ++e)
      if (!groups_[e].empty()) facts.group_medians[e] = group_median(groups_[e]);
  const std::vector<std::optional<ElevationCut>> cuts = paired_cuts(facts);

  VolumeData out;
  out.metadata = build_metadata(facts, source_label, cuts);
  if (!build_) return out;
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

}  // namespace

Result<VolumeData> read_volume(Bytes bytes, std::string_view source_label, IncompleteSweepPolicy policy) {
  const kept_memory::ReuseRound round;
  return VolumeRead(std::move(bytes), true, policy).run(source_label);
}

Result<VolumeMetadata> scan_volume(Bytes bytes, std::string_view source_label) {
  VARDLE_TRY(VolumeData v, VolumeRead(std::move(bytes), false, IncompleteSweepPolicy::Keep).run(source_label));
  return std::move(v.metadata);
}

}  // namespace vardle::nexrad

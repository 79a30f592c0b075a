/*
 * Turns decoded NEXRAD Level II facts into volume metadata and reshapes sweeps. summarize
 * condenses each sweep's radials, paired_cuts matches each sweep to a VCP cut, and build_metadata
 * combines both with site, VCP and RDA status data. expected_ray_count and plan_padding decide
 * whether a sweep is padded to a full circle, which pad_sweep then does with equal azimuth bins.
 * The cut helpers decode angle codes and flag words for each sweep.
 */
#include "backends/nexrad/adapter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backends/common/buffer.hpp"
#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/volume.hpp"
#include "backends/nexrad/mapping.hpp"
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

// Bit 0 of the supplemental word marks SAILS, with bits 1..3 a count; otherwise bit 4 marks MRLE,
// with bits 5..7 a count. E.g. 0x0005 gives "SAILS x 2", and a count of 0 gives the bare name.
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

}  // namespace

VolumeMetadata build_metadata(const VolumeFacts& volume, std::string_view source_label,
                              const std::vector<std::optional<ElevationCut>>& cuts) {
  // Expects volume.vcp to be set and cuts to hold at least one entry per sweep, since both are
  // read below without checks.
  const std::size_t n = volume.sweeps.size();

  std::string instrument;
  double latitude = kNaN64, longitude = kNaN64, altitude = kNaN64;
  std::optional<double> altitude_agl;
  // Instrument comes from the site record, else the header station, else the first four characters
  // of a matching archive file name, else kUnknownInstrument. Only the site record sets the
  // position, so the other branches leave it NaN and altitude_agl empty.
  if (volume.site) {
    const SiteInfo& site = *volume.site;
    instrument = utf8_lossy(site.radar_id_view());
    latitude = site.latitude;
    longitude = site.longitude;
    // The site height is read as signed 16 bits, so a stored 65526 becomes -10, and the feedhorn
    // height is added to it.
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
    // summarize sets earliest and latest together, so hi is present whenever lo is.
    const std::optional<UtcDateTime>& lo = sweep.earliest;
    const std::optional<UtcDateTime>& hi = sweep.latest;
    if (lo) {
      // A sweep without ray times keeps its slot as nullopt, so time_ranges stays aligned with the
      // sweep positions.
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
  // A sweep without a paired cut gets default attributes, which keeps one entry per sweep.
  for (std::size_t i = 0; i < n; ++i) a.sweep_attrs.push_back(cuts[i] ? cut_attrs(*cuts[i]) : NexradSweepAttrs{});
  a.sweep_time_ranges = std::move(time_ranges);
  const uint16_t supplemental = vcp.vcp_supplemental, sequencing = vcp.vcp_sequencing;
  a.dynamic_scan_type = dynamic_scan_type(supplemental);
  a.vcp_pulse_width = vcp.pulse_width == 2 ? "short" : vcp.pulse_width == 4 ? "long" : "";
  a.number_elevation_cuts = vcp.number_of_elevation_cuts & 0xFFu;
  // Velocity resolution code 2 gives 0.5 and code 4 gives 1.0; any other code gives NaN.
  a.doppler_velocity_resolution = vcp.doppler_velocity_resolution == 2   ? 0.5f
                                  : vcp.doppler_velocity_resolution == 4 ? 1.0f
                                                                         : kNaN32;
  a.actual_elevation_cuts = static_cast<uint32_t>(n);
  a.mpda_vcp = supplemental & (1u << 11);
  a.base_tilt_vcp = supplemental & (1u << 12);
  a.num_base_tilts = static_cast<uint8_t>((supplemental >> 13) & 0x7);
  a.vcp_truncated = sequencing & (1u << 14);
  a.vcp_sequence_active = sequencing & (1u << 13);
  // Without an RDA status message these fields keep their defaults. With one, they come from fixed
  // halfword positions, and halfword 14 supplies two flag bits.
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

// A radial without a time still adds its elevation. The median is NaN when median_of_elevations
// yields none. earliest and latest are both set on the first timed radial.
SweepSummary summarize(std::span<const Radial> radials, bool is_complete, uint8_t elevation_number) {
  SweepSummary s;
  s.is_complete = is_complete;
  s.elevation_number = elevation_number;
  std::vector<float> elevations;
  elevations.reserve(radials.size());
  for (const Radial& r : radials) {
    elevations.push_back(r.elevation);
    if (!r.time) continue;
    if (!s.earliest || *r.time < *s.earliest) s.earliest = *r.time;
    if (!s.latest || *r.time > *s.latest) s.latest = *r.time;
  }
  s.median_elevation = median_of_elevations(std::move(elevations)).value_or(kNaN64);
  return s;
}

namespace {

// Unsigned value of a non-negative float, saturating; NaN gives 0.
std::size_t saturating_index(double v) noexcept {
  // !(v > 0) is also true for NaN, so NaN, zero and negatives all give 0.
  if (!(v > 0)) return 0;
  // Values at or above this bound saturate to the maximum instead of converting out of range,
  // which would be undefined.
  if (v >= 18446744073709549568.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

// The first radial that carries resolution code 1 or 2 decides, giving 720 or 360 rays. Otherwise
// the count comes from the median positive gap between consecutive radials of `order`: with sorted
// azimuths, a median gap of 0.5 degrees gives 720.
std::optional<std::size_t> expected_ray_count(std::span<const Radial> radials,
                                              std::span<const std::size_t> order) {
  for (const Radial& r : radials) {
    if (r.azimuth_resolution == 1) return 720;
    if (r.azimuth_resolution == 2) return 360;
  }
  if (order.size() < 2) return std::nullopt;
  std::vector<float> steps;
  steps.reserve(order.size() - 1);
  for (std::size_t k = 0; k + 1 < order.size(); ++k) {
    const float d = radials[order[k + 1]].azimuth - radials[order[k]].azimuth;
    if (d > 0) steps.push_back(d);
  }
  if (steps.empty()) return std::nullopt;
  const double m = select_median(steps);
  const std::size_t n = saturating_index(std::round(360.0 / m));
  // Counts outside 90..1440 give nullopt, so a median gap of 5 degrees (72 rays) leads to no
  // padding.
  if (n < 90 || n > 1440) return std::nullopt;
  return n;
}

// Sets plan.pad_to only when the expected count exceeds plan.rays; otherwise, or with no estimate,
// the plan is left as it is. The padded shape goes through check_grid_shape with the plan's gate
// count before pad_to is set.
Status plan_padding(SweepPlan& plan, std::span<const Radial> radials, std::span<const std::size_t> order) {
  const std::optional<std::size_t> n = expected_ray_count(radials, order);
  if (!n || *n <= plan.rays) return Unit{};
  VARDLE_CHECK(check_grid_shape(*n, plan.axis.gate_count));
  plan.pad_to = *n;
  return Unit{};
}

// Every policy has its row, in the order of their values.
static_assert([] {
  // Row i must hold the enumerator whose value is i, and the table must end at Pad, so each policy
  // has exactly one row.
  for (std::size_t i = 0; i < kIncompleteSweepPolicyNames.size(); ++i)
    if (static_cast<std::size_t>(kIncompleteSweepPolicyNames[i].first) != i) return false;
  return kIncompleteSweepPolicyNames.size() == static_cast<std::size_t>(IncompleteSweepPolicy::Pad) + 1;
}());

std::string_view incomplete_sweep_policy_text(IncompleteSweepPolicy policy) noexcept {
  for (const auto& [value, name] : kIncompleteSweepPolicyNames)
    if (value == policy) return name;
  return kIncompleteSweepPolicyNames[0].second;  // no value outside the enumerators is ever made
}

std::optional<IncompleteSweepPolicy> incomplete_sweep_policy_from_text(std::string_view text) noexcept {
  for (const auto& [value, name] : kIncompleteSweepPolicyNames)
    if (name == text) return value;
  return std::nullopt;
}

// Only Drop removes a sweep, and only an incomplete one; every other policy keeps all sweeps.
bool sweep_chosen(IncompleteSweepPolicy policy, bool is_complete) noexcept {
  return policy != IncompleteSweepPolicy::Drop || is_complete;
}

std::vector<std::optional<ElevationCut>> paired_cuts(const VolumeFacts& volume) {
  const auto& cuts = volume.vcp->cuts;
  std::vector<std::optional<ElevationCut>> out(volume.sweeps.size());
  if (!volume.synthetic_vcp) {
    // A sweep missing from the stream must not shift the cuts of the sweeps
    // after it, so the pairing goes by elevation number, not by position.
    for (std::size_t i = 0; i < out.size(); ++i) {
      const unsigned e = volume.sweeps[i].elevation_number;
      // Elevation numbers count from 1, so number 0, or a number past the end of the cut list,
      // leaves the sweep unpaired.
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
  // rank counts the elevation numbers present in ascending order, so the k-th number present takes
  // the k-th synthetic cut. Numbers ranked past the end of the cut list stay unpaired.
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


// Regrids the sweep to n equal azimuth bins: bin i is centred at (i + 0.5) * 360 / n and is filled
// by the first ray that falls in it, and later rays in an occupied bin are dropped. Nothing
// changes when n is 0 or the sweep already has n rays.
void pad_sweep(SweepData& sweep, std::size_t n) {
  Coordinates& c = sweep.coordinates;
  const std::size_t rays = c.azimuth.size();
  if (n == 0 || rays >= n) return;

  const float width = 360.0f / static_cast<float>(n);
  constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> bin_ray(n, kEmpty);
  for (std::size_t j = 0; j < rays; ++j) {
    // Azimuths are first wrapped into [0, 360): e.g. with n = 720, a ray at -0.2 becomes 359.8 and
    // lands in bin 719.
    float a = std::fmod(c.azimuth[j], 360.0f);
    if (a < 0) a += 360.0f;
    // The clamp keeps in the last bin a wrapped value that rounds up to 360.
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
  // Finds the bins with the earliest and latest finite times. On ties, the earliest keeps its
  // first bin and the latest takes the last bin.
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
    // d counts bins forward around the circle from earliest to latest: e.g. n = 360, b0 = 350, b1
    // = 10 gives d = 20, and bin 355 gets t0 + 5 * rate. A single timed bin gives rate 0.
    const std::size_t d = (*b1 + n - *b0) % n;
    const double rate = d == 0 ? 0.0 : (t1 - t0) / static_cast<double>(d);
    for (std::size_t i = 0; i < n; ++i) {
      const double own = bin_ray[i] != kEmpty ? c.time[bin_ray[i]] : kNaN64;
      // A bin's own finite time wins; only empty bins and bins with a non-finite time are filled.
      time[i] = std::isfinite(own) ? own : t0 + static_cast<double>((i + n - *b0) % n) * rate;
    }
  }

  // The other per-ray values: a bin's own ray's, NaN for an added ray; the
  // UTC times of the bins without one run around the circle as `time` does,
  // in whole nanoseconds between the same two rays.
  const auto regrid = [&](const auto& values, auto none) {
    std::vector<decltype(none)> out(n, none);
    for (std::size_t i = 0; i < n; ++i)
      if (bin_ray[i] != kEmpty) out[i] = values[bin_ray[i]];
    return out;
  };
  std::vector<float> nyquist_velocity = regrid(c.nyquist_velocity, kNaN32);
  std::vector<float> unambiguous_range = regrid(c.unambiguous_range, kNaN32);
  std::vector<int64_t> time_utc = regrid(c.time_utc, kNoUtcTime);
  // UTC times are filled only when both end rays have one; otherwise the empty bins keep
  // kNoUtcTime.
  if (b0 && c.time_utc[bin_ray[*b0]] != kNoUtcTime && c.time_utc[bin_ray[*b1]] != kNoUtcTime) {
    const int64_t u0 = c.time_utc[bin_ray[*b0]], u1 = c.time_utc[bin_ray[*b1]];
    const std::size_t d = (*b1 + n - *b0) % n;
    const double rate = d == 0 ? 0.0 : (static_cast<double>(u1) - static_cast<double>(u0)) / static_cast<double>(d);
    for (std::size_t i = 0; i < n; ++i) {
      if (time_utc[i] != kNoUtcTime) continue;
      const double step = std::round(static_cast<double>((i + n - *b0) % n) * rate);
      // Only a corrupt date could run past what int64 nanoseconds hold.
      int64_t at = 0;
      // The step is bounded before it is converted to int64, and the sum is kept only if it
      // neither overflows nor equals kNoUtcTime.
      if (std::fabs(step) < 0x1p62 && !__builtin_add_overflow(u0, static_cast<int64_t>(step), &at) &&
          at != kNoUtcTime)
        time_utc[i] = at;
    }
  }

  // Each moment's grid is rebuilt with n rows and its own column count; a bin's ray row is copied
  // in, and added rows stay NaN.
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
  c.nyquist_velocity = std::move(nyquist_velocity);
  c.unambiguous_range = std::move(unambiguous_range);
  c.time_utc = std::move(time_utc);
}

// Under Drop, the names keep the positions of the full volume and the fixed
// angles follow the chosen sweeps; incomplete_sweeps and the per-sweep
// NEXRAD lists go on describing every sweep found.
void restrict_to_chosen(VolumeMetadata& m, const std::vector<std::size_t>& chosen) {
  // Names keep their full-volume positions: e.g. chosen {0, 2} gives sweep_0 and sweep_2. Each
  // entry of chosen must be a valid index into sweep_fixed_angles.
  std::vector<double> angles;
  m.sweep_group_names.clear();
  for (std::size_t p : chosen) {
    m.sweep_group_names.push_back(fmt::format("sweep_{}", p));
    angles.push_back(m.sweep_fixed_angles[p]);
  }
  m.sweep_fixed_angles = std::move(angles);
}

// ---------------------------------------------------------------------------
// MSG_5 elevation cuts
// ---------------------------------------------------------------------------

double decode_cut_angle(uint16_t code) noexcept {
  // At most 13 significant bits times 180: exact in double (and in float).
  return static_cast<double>(code & 0xFFF8u) * 180.0 / 32768.0;
}

// NaN, zero and negative angles give 0. Other angles round to the nearest step, capped at the top
// 13-bit step, so the low three bits stay 0. E.g. 0.5 degrees is 11.38 steps, which rounds to 11
// and gives code 88.
uint16_t nearest_cut_angle_code(double angle_deg) noexcept {
  if (!(angle_deg > 0)) return 0;
  // Bits 3..15 count steps of 180 / 4096 degrees.
  const double steps = std::round(angle_deg * 4096.0 / 180.0);
  const double top = 0xFFF8 / 8;
  return static_cast<uint16_t>((steps >= top ? top : steps) * 8);
}

// Unknown waveform and channel codes fall through to their decimal text: e.g. waveform 7 becomes
// "7".
NexradSweepAttrs cut_attrs(const ElevationCut& cut) {
  NexradSweepAttrs a;
  // Waveform codes of the VCP elevation cut: 3 is Doppler without range
  // ambiguity resolution, 4 the batch waveform of the mid-level cuts, 5
  // staggered pulse pair.
  switch (cut.waveform_type) {
    case 0: a.waveform_type = "not_applicable"; break;
    case 1: a.waveform_type = "contiguous_surveillance"; break;
    case 2: a.waveform_type = "contiguous_doppler"; break;
    case 3: a.waveform_type = "contiguous_doppler_without_ambiguity_resolution"; break;
    case 4: a.waveform_type = "batch"; break;
    case 5: a.waveform_type = "staggered_pulse_pair"; break;
    default: a.waveform_type = std::to_string(cut.waveform_type);
  }
  switch (cut.channel_configuration) {
    case 0: a.channel_config = "constant_phase"; break;
    case 1: a.channel_config = "random_phase"; break;
    case 2: a.channel_config = "sz2_phase_coding"; break;
    default: a.channel_config = std::to_string(cut.channel_configuration);
  }
  // Bits 0 and 4 are flags, each with a 3-bit sequence number above it; bits 9 and 10 are further
  // flags.
  const uint16_t supplemental = cut.supplemental_data();
  a.sails_cut = supplemental & 0x0001;
  a.sails_sequence_number = static_cast<uint8_t>((supplemental >> 1) & 0x7);
  a.mrle_cut = supplemental & 0x0010;
  a.mrle_sequence_number = static_cast<uint8_t>((supplemental >> 5) & 0x7);
  a.mpda_cut = supplemental & 0x0200;
  a.base_tilt_cut = supplemental & 0x0400;
  a.super_resolution = cut.super_resolution_control & 0x0F;
  return a;
}

void apply_cut(SweepData& sweep, const ElevationCut* cut) {
  if (!cut) return;
  sweep.fixed_angle = decode_cut_angle(cut->elevation_angle_code);
  sweep.nexrad_attrs = cut_attrs(*cut);
}

}  // namespace vardle::nexrad

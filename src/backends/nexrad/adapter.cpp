#include "backends/nexrad/adapter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "backends/common/buffer.hpp"
#include "backends/nexrad/decode/framing.hpp"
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

// IEEE 754 total order of single-precision values as a signed integer key.
int32_t total_order_key(float v) noexcept {
  const int32_t bits = std::bit_cast<int32_t>(v);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Sweep fixed angle: the paired cut's angle, else the median elevation.
double fixed_angle_of(const Level2Sweep& sweep, const std::optional<ElevationCut>& cut) {
  if (cut) return decode_cut_angle(cut->elevation_angle_code);
  return median_elevation(sweep.radials).value_or(kNaN64);
}

VolumeMetadata build_metadata(const Level2Volume& volume, std::string_view source_label,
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
  for (const Level2Sweep& sweep : volume.sweeps) {
    std::optional<UtcDateTime> lo, hi;
    for (const Radial& r : sweep.radials) {
      if (!r.time) continue;
      if (!lo || *r.time < *lo) lo = *r.time;
      if (!hi || *r.time > *hi) hi = *r.time;
    }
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

  const VolumeCoveragePattern& vcp = volume.vcp;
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

// Unsigned value of a non-negative float, saturating; NaN gives 0.
std::size_t saturating_index(double v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709549568.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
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

std::vector<std::optional<ElevationCut>> paired_cuts(const Level2Volume& volume) {
  const auto& cuts = volume.vcp.cuts;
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
  std::array<std::vector<float>, 256> groups;
  for (const Level2Sweep& sweep : volume.sweeps)
    for (const Radial& r : sweep.radials) groups[r.elevation_number].push_back(r.elevation);
  std::array<std::optional<ElevationCut>, 256> by_number;
  std::size_t rank = 0;
  for (unsigned e = 0; e < 256; ++e) {
    auto& g = groups[e];
    if (g.empty()) continue;
    if (rank < cuts.size()) {
      const auto mid = g.begin() + static_cast<std::ptrdiff_t>(g.size() / 2);
      std::nth_element(g.begin(), mid, g.end(),
                       [](float a, float b) { return total_order_key(a) < total_order_key(b); });
      ElevationCut cut = cuts[rank];
      cut.elevation_angle_code = nearest_cut_angle_code(static_cast<double>(*mid));
      by_number[e] = cut;
    }
    ++rank;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = by_number[volume.sweeps[i].elevation_number];
  return out;
}

VolumeMetadata build_nexrad_metadata(const Level2Volume& volume, std::string_view source_label) {
  return build_metadata(volume, source_label, paired_cuts(volume));
}

std::optional<std::size_t> expected_ray_count(const Level2Sweep& sweep, const SweepData& built) {
  for (const Radial& r : sweep.radials) {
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

Result<VolumeData> adapt_volume(Level2Volume volume, std::string_view source_label,
                                IncompleteSweepPolicy policy) {
  const std::vector<std::optional<ElevationCut>> cuts = paired_cuts(volume);
  VolumeData out;
  out.metadata = build_metadata(volume, source_label, cuts);

  std::vector<std::size_t> chosen;
  chosen.reserve(volume.sweeps.size());
  for (std::size_t p = 0; p < volume.sweeps.size(); ++p) {
    if (policy == IncompleteSweepPolicy::Drop && !volume.sweeps[p].is_complete) {
      volume.sweeps[p].radials = {};  // never built: free it now
      continue;
    }
    chosen.push_back(p);
  }
  if (policy == IncompleteSweepPolicy::Drop) {
    // Names keep the positions of the full volume; incomplete_sweeps and the
    // per-sweep NEXRAD lists go on describing every sweep found.
    VolumeMetadata& m = out.metadata;
    std::vector<double> angles;
    m.sweep_group_names.clear();
    for (std::size_t p : chosen) {
      m.sweep_group_names.push_back(fmt::format("sweep_{}", p));
      angles.push_back(m.sweep_fixed_angles[p]);
    }
    m.sweep_fixed_angles = std::move(angles);
  }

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

}  // namespace vardle::nexrad

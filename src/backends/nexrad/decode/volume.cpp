#include "backends/nexrad/decode/volume.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/record.hpp"

namespace vardle::nexrad {

namespace {

// Radial status codes that open and close a sweep.
bool opens_sweep(uint8_t status) noexcept { return status == 0 || status == 3 || status == 5; }
bool closes_sweep(uint8_t status) noexcept { return status == 2 || status == 4; }

// Key whose signed order is the IEEE 754 total order of the float:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int32_t total_order_key(float f) noexcept {
  const auto bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// A sweep is complete when it started with a start status and, where its
// radials carry an azimuth spacing code, holds the full count for it.
bool sweep_is_complete(const std::vector<Radial>& radials, bool started) noexcept {
  if (!started) return false;
  for (const auto& r : radials) {
    if (r.azimuth_resolution == 1) return radials.size() >= 720;
    if (r.azimuth_resolution == 2) return radials.size() >= 360;
  }
  return true;
}

// Stable merge sort using only the IEEE single-precision less-than. Unlike
// the standard algorithms it stays well defined when NaN breaks the strict
// weak order.
void stable_sort_by_less(std::vector<float>& v) {
  std::vector<float> tmp(v.size());
  for (std::size_t width = 1; width < v.size(); width *= 2) {
    for (std::size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, v.size());
      const std::size_t hi = std::min(lo + 2 * width, v.size());
      std::size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) tmp[o++] = (v[b] < v[a]) ? v[b++] : v[a++];
      while (a < mid) tmp[o++] = v[a++];
      while (b < hi) tmp[o++] = v[b++];
    }
    v.swap(tmp);
  }
}

}  // namespace

uint16_t synthetic_angle_code(float angle_deg) noexcept {
  if (std::isnan(angle_deg) || angle_deg < 0.0f) return 0;
  const float scaled = angle_deg * 32768.0f / 180.0f;
  const float rounded = std::round(scaled);  // half away from zero
  if (!(rounded < 65535.0f)) return 65535;
  return static_cast<uint16_t>(rounded);
}

VolumeCoveragePattern synthetic_vcp(const std::vector<Radial>& radials) {
  // Elevation numbers are 8-bit, so one list per possible number, visited
  // in ascending order, groups them.
  std::array<std::vector<float>, 256> groups;
  for (const auto& r : radials) groups[r.elevation_number].push_back(r.elevation);
  VolumeCoveragePattern v;
  v.doppler_velocity_resolution = 2;
  for (auto& g : groups) {
    if (g.empty()) continue;
    std::sort(g.begin(), g.end(),
              [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    ElevationCut cut;
    cut.elevation_angle_code = synthetic_angle_code(g[g.size() / 2]);
    v.cuts.push_back(cut);
  }
  v.number_of_elevation_cuts = static_cast<uint16_t>(v.cuts.size());
  return v;
}

std::vector<Level2Sweep> split_sweeps(std::vector<Radial> radials) {
  std::vector<Level2Sweep> sweeps;
  Level2Sweep open;
  bool is_open = false;
  bool started = false;

  auto close = [&](bool complete) {
    open.is_complete = complete;
    sweeps.push_back(std::move(open));
    open = Level2Sweep{};
    is_open = false;
  };
  auto start = [&](Radial&& r) {
    open.elevation_number = r.elevation_number;
    started = opens_sweep(r.radial_status);
    open.radials.push_back(std::move(r));
    is_open = true;
  };

  for (auto& r : radials) {
    if (!is_open) {
      // A closing status on the radial that opens a sweep does not close it.
      start(std::move(r));
      continue;
    }
    if (r.elevation_number != open.elevation_number || opens_sweep(r.radial_status)) {
      close(sweep_is_complete(open.radials, started));
      start(std::move(r));
      continue;
    }
    const bool closing = closes_sweep(r.radial_status);
    open.radials.push_back(std::move(r));
    if (closing) close(sweep_is_complete(open.radials, started));
  }
  // A sweep the stream never closed is not provably whole.
  if (is_open) close(false);
  return sweeps;
}

DecodeResult<Level2Volume> assemble_volume(std::vector<DecodedRecord> records) {
  Level2Volume vol;
  std::size_t total = 0;
  for (const auto& rec : records) total += rec.radials.size();
  std::vector<Radial> radials;
  radials.reserve(total);
  std::optional<VolumeCoveragePattern> vcp;
  for (auto& rec : records) {
    std::move(rec.radials.begin(), rec.radials.end(), std::back_inserter(radials));
    std::vector<Radial>().swap(rec.radials);
    if (!vcp && rec.vcp) vcp = std::move(rec.vcp);
    if (!vol.site && rec.site) vol.site = rec.site;
    if (!vol.rda_status && rec.rda_status) vol.rda_status = rec.rda_status;
  }
  if (vcp) {
    vol.vcp = std::move(*vcp);
  } else {
    if (radials.empty()) return NexradDecodeError::missing_vcp();
    vol.vcp = synthetic_vcp(radials);
    vol.synthetic_vcp = true;
    // The cuts stay synthetic, but the radials' VOL block names the pattern.
    if (vol.site) vol.vcp.pattern_number = vol.site->vcp_number;
  }
  vol.sweeps = split_sweeps(std::move(radials));
  return vol;
}

DecodeResult<Level2Volume> decode_volume_detailed(ByteView bytes) {
  if (is_uncompressed_archive2(bytes)) {
    VARDLE_TRY(DecodedRecord rec, decode_record(bytes.subspan(kVolumeHeaderSize)));
    std::vector<DecodedRecord> records;
    records.push_back(std::move(rec));
    VARDLE_TRY(Level2Volume vol, assemble_volume(std::move(records)));
    vol.header_station = volume_header_station(bytes);
    return vol;
  }
  VARDLE_TRY(LdmSplit split, split_ldm_records_tolerant(bytes));
  VARDLE_TRY(std::vector<DecodedRecord> records, decode_records_parallel(split.records));
  VARDLE_TRY(Level2Volume vol, assemble_volume(std::move(records)));
  vol.truncated = split.truncated;
  vol.header_station = volume_header_station(bytes);
  return vol;
}

Result<Level2Volume> decode_volume(ByteView bytes) {
  auto r = decode_volume_detailed(bytes);
  if (!r.ok()) return r.error().to_error();
  return std::move(r).value();
}

std::optional<double> median_elevation(std::span<const Radial> radials) {
  if (radials.empty()) return std::nullopt;
  std::vector<float> v;
  v.reserve(radials.size());
  for (const auto& r : radials) v.push_back(r.elevation);
  stable_sort_by_less(v);
  const std::size_t n = v.size();
  if (n % 2 == 1) return static_cast<double>(v[n / 2]);
  const float mean = (v[n / 2 - 1] + v[n / 2]) * 0.5f;
  return static_cast<double>(mean);
}

double select_median(std::span<const float> values) {
  if (values.empty()) return std::nan("");
  std::vector<float> v(values.begin(), values.end());
  const std::size_t k = v.size() / 2;
  // Three-way quickselect: below the pivot, neither below nor above (equal,
  // or unordered like NaN), above. Every step is bounded by the range, so an
  // inconsistent order cannot run it out of bounds, and runs of equal
  // values do not make it quadratic.
  std::size_t lo = 0, hi = v.size();
  for (;;) {
    if (hi - lo <= 1) return static_cast<double>(v[lo]);
    const float pivot = v[lo + (hi - lo) / 2];
    std::size_t lt = lo, i = lo, gt = hi;
    while (i < gt) {
      if (v[i] < pivot) {
        std::swap(v[lt++], v[i++]);
      } else if (pivot < v[i]) {
        std::swap(v[i], v[--gt]);
      } else {
        ++i;
      }
    }
    if (k < lt) hi = lt;
    else if (k >= gt) lo = gt;
    else return static_cast<double>(v[k]);
  }
}

}  // namespace vardle::nexrad

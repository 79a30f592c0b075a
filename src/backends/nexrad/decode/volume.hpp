// The sweep split as a state machine, the synthetic pattern of a volume
// without MSG_5, and the median rules shared with the adapter and the sweep
// builder: the rules by which the read (pipeline.hpp) makes a decoded volume
// of its records.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "backends/nexrad/decode/model.hpp"

namespace vardle::nexrad {

// The sweep split as a state machine fed one radial at a time in stream
// order.
class SweepSplitter {
 public:
  using Sweep = Level2Sweep;
  struct Step {
    std::optional<Sweep> closed;  // the sweep this radial closed, if any
    bool opened = false;          // the radial opened a new sweep
  };

  Step push(const Radial& r) {
    Step step;
    if (!open_) {
      // A closing status on the radial that opens a sweep does not close it.
      start(r);
      step.opened = true;
      return step;
    }
    if (r.elevation_number != sweep_.elevation_number || opens_sweep(r.radial_status)) {
      step.closed = close(complete());
      start(r);
      step.opened = true;
      return step;
    }
    const bool closing = closes_sweep(r.radial_status);
    note_resolution(r);
    sweep_.radials.push_back(r);
    if (closing) step.closed = close(complete());
    return step;
  }
  // The sweep still open after the last radial: never provably whole.
  std::optional<Sweep> finish() {
    if (!open_) return std::nullopt;
    return close(false);
  }
  bool is_open() const noexcept { return open_; }

  static bool opens_sweep(uint8_t status) noexcept { return status == 0 || status == 3 || status == 5; }
  static bool closes_sweep(uint8_t status) noexcept { return status == 2 || status == 4; }

 private:
  void start(const Radial& r) {
    sweep_.elevation_number = r.elevation_number;
    started_ = opens_sweep(r.radial_status);
    required_ = 0;
    note_resolution(r);
    sweep_.radials.push_back(r);
    open_ = true;
  }
  // The first radial with an azimuth spacing code sets the count a whole
  // sweep needs.
  void note_resolution(const Radial& r) noexcept {
    if (required_ != 0) return;
    if (r.azimuth_resolution == 1) required_ = 720;
    else if (r.azimuth_resolution == 2) required_ = 360;
  }
  bool complete() const noexcept { return started_ && sweep_.radials.size() >= required_; }
  Sweep close(bool complete) {
    Sweep out = std::move(sweep_);
    out.is_complete = complete;
    sweep_ = Sweep{};
    open_ = false;
    return out;
  }

  Sweep sweep_;
  bool open_ = false;
  bool started_ = false;
  std::size_t required_ = 0;
};

// Elevations grouped by elevation number, radial order kept within a group.
using ElevationGroups = std::array<std::vector<float>, 256>;
// The synthetic pattern of a volume without MSG_5 from its groups: one cut
// per non-empty group, in ascending elevation number, at the group's median
// in the IEEE total order (element floor(n/2) after sorting). The groups are
// sorted in place.
VolumeCoveragePattern synthetic_vcp_from_groups(ElevationGroups& groups);
// That sort alone: each group in the IEEE total order.
void sort_elevation_groups(ElevationGroups& groups);
// That median of each group after synthetic_vcp_from_groups, NaN for empty.
float group_median(const std::vector<float>& sorted_group) noexcept;

// Median elevation of a list of elevations (the rule of median_elevation).
std::optional<double> median_of_elevations(std::vector<float> elevations);

// The synthetic pattern and the sweep split of a list of radials, as the
// read derives them (tests check the rules through these).
VolumeCoveragePattern synthetic_vcp(std::span<const Radial> radials);
std::vector<Level2Sweep> split_sweeps(std::span<const Radial> radials);
// 16-bit angle code of a synthetic cut: round(angle * 32768 / 180) computed
// in single precision, clamped to 0..65535; NaN and negative angles give 0.
uint16_t synthetic_angle_code(float angle_deg) noexcept;

// Median elevation of the radials: absent for none, the middle value for an
// odd count, the single-precision mean of the two middle values for an even
// count.
std::optional<double> median_elevation(std::span<const Radial> radials);
// Element of rank floor(n/2) of the values (the upper middle for even n);
// NaN for none.
double select_median(std::span<const float> values);

}  // namespace vardle::nexrad

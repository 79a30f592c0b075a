// What a Level II read makes of its sweeps and volume facts: the volume
// metadata with its NEXRAD attributes, the MSG_5 elevation cuts it reads and
// their pairing with the sweeps, the choice of sweeps under the
// incomplete-sweep policy, the "pad" regridding, and a sweep given its cut.
// The read that calls them is in pipeline.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "backends/nexrad/mapping.hpp"
#include "error.hpp"
#include "volume.hpp"

namespace vardle::nexrad {

// What a read does with sweeps that are not provably whole.
enum class IncompleteSweepPolicy : uint8_t {
  Keep = 0,  // "keep": every sweep as found (the default)
  Drop = 1,  // "drop": only complete sweeps are built
  Pad = 2,   // "pad": incomplete sweeps regridded onto their full azimuth grid
};
// The one table of the policies' names: what the incomplete_sweep argument
// takes, what an unknown text is told to expect (in this order), and what
// is printed.
inline constexpr std::array<std::pair<IncompleteSweepPolicy, std::string_view>, 3> kIncompleteSweepPolicyNames{{
    {IncompleteSweepPolicy::Keep, "keep"},
    {IncompleteSweepPolicy::Drop, "drop"},
    {IncompleteSweepPolicy::Pad, "pad"},
}};
std::string_view incomplete_sweep_policy_text(IncompleteSweepPolicy policy) noexcept;
// The policy of a name of the table, compared byte for byte.
std::optional<IncompleteSweepPolicy> incomplete_sweep_policy_from_text(std::string_view text) noexcept;

// Source labels of in-memory input; a file is labelled with its path.
using vardle::kBytesSourceLabel;
inline constexpr std::string_view kChunksSourceLabel = "<chunks>";

// What the metadata reads of a sweep.
struct SweepSummary {
  std::optional<UtcDateTime> earliest, latest;  // over its radials' times
  double median_elevation = 0;                   // NaN without radials
  bool is_complete = false;
  uint8_t elevation_number = 0;
};

// What the metadata reads of a volume: its pattern, site, RDA status and
// sweeps, and for a synthetic pattern the median elevation of each
// elevation number's radials.
struct VolumeFacts {
  const VolumeCoveragePattern* vcp = nullptr;
  std::optional<SiteInfo> site;
  std::optional<RdaStatus> rda_status;
  std::optional<std::array<char, 4>> header_station;  // from the volume header
  bool synthetic_vcp = false;
  std::vector<SweepSummary> sweeps;
  std::array<std::optional<float>, 256> group_medians{};
};

// The elevation cut paired with each sweep of the volume, by the sweep's
// elevation number (the cut of elevation number e is cut e - 1 of the
// pattern); absent where the pattern has no such cut. The cuts of a
// synthetic pattern are matched to elevation numbers in ascending order, as
// they were derived, and carry the code nearest to their median elevation.
std::vector<std::optional<ElevationCut>> paired_cuts(const VolumeFacts& volume);

// The summary of a sweep's radials: its time range and median elevation.
SweepSummary summarize(std::span<const Radial> radials, bool is_complete, uint8_t elevation_number);

// Volume metadata and NEXRAD volume attributes, from the volume's facts and
// the cut paired with each sweep; never fails.
VolumeMetadata build_metadata(const VolumeFacts& volume, std::string_view source_label,
                              const std::vector<std::optional<ElevationCut>>& cuts);

// Whether a read under `policy` builds a sweep: every sweep, except the
// incomplete ones under Drop.
bool sweep_chosen(IncompleteSweepPolicy policy, bool is_complete) noexcept;

// Under Drop: the metadata of the chosen sweeps (positions in the volume).
// The names keep the positions of the full volume, the fixed angles follow
// the chosen sweeps, and incomplete_sweeps and the per-sweep NEXRAD lists go
// on describing every sweep found.
void restrict_to_chosen(VolumeMetadata& m, const std::vector<std::size_t>& chosen);

// The ray count of the sweep's full azimuth grid: 720 or 360 from the first
// radial with azimuth-resolution code 1 or 2, else estimated from the median
// azimuth step of the radials in ray order (`order`, by azimuth; accepted in
// 90..1440); nullopt when it cannot be determined.
std::optional<std::size_t> expected_ray_count(std::span<const Radial> radials,
                                              std::span<const std::size_t> order);

// Plans the padding of an incomplete sweep read under Pad: `plan.pad_to`
// becomes its expected ray count when that is more than it has, so that
// the budget charges the sweep at the size it is returned in. The padded
// grids are held to the limit of every grid (check_grid_shape): the plan's
// error otherwise.
Status plan_padding(SweepPlan& plan, std::span<const Radial> radials, std::span<const std::size_t> order);

// Regrids a built sweep (rays in ascending azimuth) onto `n` evenly spaced
// azimuth bins: the first ray of each bin fills it, empty bins get NaN data,
// the median elevation and times extrapolated around the circle. Nothing
// changes when the sweep already has n rays or more.
void pad_sweep(SweepData& sweep, std::size_t n);

// MSG_5 elevation cuts as the metadata and the sweeps read them.
// Angle of a 16-bit elevation-angle code from bits 3..15: (code & 0xFFF8) *
// 180 / 32768 degrees, exact; codes of 32768 and above give 180 and more.
double decode_cut_angle(uint16_t code) noexcept;
// The code whose decoded angle is nearest to `angle_deg` (ties away from
// zero); NaN and negative angles give 0, angles past the top code give it.
uint16_t nearest_cut_angle_code(double angle_deg) noexcept;
// The NEXRAD attributes of one elevation cut; never fails.
NexradSweepAttrs cut_attrs(const ElevationCut& cut);
// Sets the fixed angle and the NEXRAD sweep attributes from the sweep's cut;
// nothing changes without one.
void apply_cut(SweepData& sweep, const ElevationCut* cut);

}  // namespace vardle::nexrad

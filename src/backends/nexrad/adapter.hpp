// From a decoded Level II volume to the shared volume model: the volume
// metadata with its NEXRAD attributes, the choice of sweeps under the
// incomplete-sweep policy, the parallel sweep stage and the "pad" regridding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "error.hpp"
#include "volume.hpp"

namespace vardle::nexrad {

// What a read does with sweeps that are not provably whole.
enum class IncompleteSweepPolicy : uint8_t {
  Keep = 0,  // "keep": every sweep as found (the default)
  Drop = 1,  // "drop": only complete sweeps are built
  Pad = 2,   // "pad": incomplete sweeps regridded onto their full azimuth grid
};
std::string_view incomplete_sweep_policy_text(IncompleteSweepPolicy policy) noexcept;

// Source labels of in-memory input; a file is labelled with its path.
using vardle::kBytesSourceLabel;
inline constexpr std::string_view kChunksSourceLabel = "<chunks>";

// The elevation cut paired with each sweep of the volume, by the sweep's
// elevation number (the cut of elevation number e is cut e - 1 of the
// pattern); absent where the pattern has no such cut. The cuts of a
// synthetic pattern are matched to elevation numbers in ascending order, as
// they were derived, and carry the code nearest to their median elevation.
std::vector<std::optional<ElevationCut>> paired_cuts(const Level2Volume& volume);

// Volume metadata and NEXRAD volume attributes; reads the volume, never fails.
VolumeMetadata build_nexrad_metadata(const Level2Volume& volume, std::string_view source_label);

// Metadata, then the sweeps chosen by `policy` built in parallel on the
// worker pool (volume order kept), incomplete ones regridded under Pad. The
// volume is consumed and freed before the call returns.
Result<VolumeData> adapt_volume(Level2Volume volume, std::string_view source_label,
                                IncompleteSweepPolicy policy);

// The ray count of the sweep's full azimuth grid: 720 or 360 from the first
// radial with azimuth-resolution code 1 or 2, else estimated from the median
// azimuth step of the built sweep (accepted in 90..1440); nullopt when it
// cannot be determined.
std::optional<std::size_t> expected_ray_count(const Level2Sweep& sweep, const SweepData& built);

// Regrids a built sweep (rays in ascending azimuth) onto `n` evenly spaced
// azimuth bins: the first ray of each bin fills it, empty bins get NaN data,
// the median elevation and times extrapolated around the circle. Nothing
// changes when the sweep already has n rays or more.
void pad_sweep(SweepData& sweep, std::size_t n);

}  // namespace vardle::nexrad

// From a decoded Level II volume to the shared volume model: the volume
// metadata with its NEXRAD attributes, the choice of sweeps under the
// incomplete-sweep policy, the parallel sweep stage and the "pad" regridding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "error.hpp"
#include "platform/file_io.hpp"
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

// The volume budget: cells over all moment grids of one volume, with every
// decoded radial charged kRadialCells (the bookkeeping a radial costs,
// rounded up). Real volumes take under 2^26 cells and under 10,000 radials.
inline constexpr std::size_t kVolumeBudgetCells = std::size_t{1} << 29;
inline constexpr std::size_t kRadialCells = 128;
// A read builds sweeps while later records still decompress as long as the
// cells so far stay below this; past it, the remaining sweeps wait until the
// whole volume is known to fit the budget.
inline constexpr std::size_t kEagerBuildCells = std::size_t{1} << 27;
// Cells charged for `radials` decoded radials (saturating past the budget).
std::size_t radial_charge(std::size_t radials) noexcept;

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
std::vector<std::optional<ElevationCut>> paired_cuts(const Level2Volume& volume);
std::vector<std::optional<ElevationCut>> paired_cuts(const VolumeFacts& volume);

// Volume metadata and NEXRAD volume attributes; reads the volume, never fails.
VolumeMetadata build_nexrad_metadata(const Level2Volume& volume, std::string_view source_label);

// Metadata, then the sweeps chosen by `policy` built in parallel on the
// worker pool (volume order kept), incomplete ones regridded under Pad. The
// volume is consumed and freed before the call returns.
Result<VolumeData> adapt_volume(Level2Volume volume, std::string_view source_label,
                                IncompleteSweepPolicy policy);

// The whole read of one volume's bytes (an Archive II file, a buffer, or
// joined chunks): records decompressed and decoded on the worker pool, each
// sweep built as soon as the records holding its radials are decoded, the
// sweeps chosen by `policy`, the metadata. The result is the one
// decode_volume followed by adapt_volume gives, and the errors are theirs:
// a decode error (of the earliest failing record) before any sweep error,
// sweep errors and the volume budget in volume order. The bytes are consumed:
// they are released as the read no longer needs them.
Result<VolumeData> read_volume(Bytes bytes, std::string_view source_label, IncompleteSweepPolicy policy);
// The metadata alone: no grid is built and no gate word is kept.
Result<VolumeMetadata> scan_volume(Bytes bytes, std::string_view source_label);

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

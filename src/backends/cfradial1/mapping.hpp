// CfRadial1 (CF/Radial 1.x) volumes onto the shared volume model: site,
// coverage and sweep inventory into VolumeMetadata; each sweep's ray range,
// coordinates and two-dimensional data variables into a SweepData.
//
// Values keep the file's own reference: ray times are the time variable as
// stored (seconds from the file's reference); beside them each ray's time in
// UTC comes from the time variable's units (time_units.hpp), and a file
// without time coverage takes its coverage from those times. Float moments
// and integer moments that carry scale_factor / add_offset follow the CF
// rules: values equal to _FillValue or missing_value have none (NaN), and
// packed codes are unpacked, as they are no physical values. The per-ray
// Nyquist velocity and unambiguous range follow the same rules, and have no
// value at a fill or missing value whatever their type.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "backends/cfradial1/netcdf.hpp"
#include "error.hpp"
#include "volume.hpp"

namespace vardle::backends::cfradial1 {

// Upper bound on the number of sweeps of one volume (each sweep gets a group
// name and a fixed angle before any data is read).
inline constexpr std::size_t kMaxSweeps = std::size_t{1} << 20;

// sweep_mode text (case-insensitive) to its code; unknown texts are
// azimuth_surveillance.
SweepMode classify_sweep_mode(std::string_view text);
// platform_type text (case-insensitive); absent for unknown texts.
std::optional<PlatformType> classify_platform_type(std::string_view text);

[[nodiscard]] Result<VolumeMetadata> read_cfradial1_metadata(const NcFile& file);
[[nodiscard]] Result<SweepData> read_cfradial1_sweep(const NcFile& file, std::size_t index);
// Sweeps first_index .. first_index + count - 1, in order, each exactly as
// read_cfradial1_sweep would give it, failing at the first failing sweep.
// The per-sweep tables and the per-ray coordinates are read once for all of
// them, and each moment variable with one read where it can be, so a volume
// of many short sweeps costs no more than one of a few long ones.
[[nodiscard]] Result<std::vector<SweepData>> read_cfradial1_sweeps(const NcFile& file,
                                                                   std::size_t first_index,
                                                                   std::size_t count);
// Rays first..last (inclusive) and the first `gates` gates of one variable.
[[nodiscard]] Result<MomentData> read_cfradial1_moment(const NcFile& file, std::string_view name,
                                                       std::size_t first, std::size_t last,
                                                       std::size_t gates);

}  // namespace vardle::backends::cfradial1

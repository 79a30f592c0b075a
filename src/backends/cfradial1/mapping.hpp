// CfRadial1 (CF/Radial 1.x) volumes onto the shared volume model: site,
// coverage and sweep inventory into VolumeMetadata; each sweep's ray range,
// coordinates and two-dimensional data variables into a SweepData.
//
// Values keep the file's own reference: ray times are the time variable as
// stored (seconds from the file's reference), float moments are passed
// through unmasked. The one conversion made is the CF unpacking of integer
// moments that carry scale_factor / add_offset, whose stored codes are not
// physical values.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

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
// Rays first..last (inclusive) and the first `gates` gates of one variable.
[[nodiscard]] Result<MomentData> read_cfradial1_moment(const NcFile& file, std::string_view name,
                                                       std::size_t first, std::size_t last,
                                                       std::size_t gates);

}  // namespace vardle::backends::cfradial1

/*
 * Holds the CF units, standard name and long name for each ODIM moment name, and finds a row by
 * name. TABLE has static storage duration, so a row pointer that lookup_moment_metadata returns
 * stays valid for the whole run of the program and is never freed by a caller.
 */
#include "backends/common/metadata.hpp"

namespace vardle::backends::common::metadata {

// std::to_array counts the rows: a count other than the header's does not
// compile.
const std::array<MomentMetadata, TABLE.size()> TABLE = std::to_array<MomentMetadata>({
    {"DBZH", "dBZ", "radar_equivalent_reflectivity_factor_h", "Equivalent reflectivity factor H"},
    {"DBTH", "dBZ", "radar_equivalent_reflectivity_factor_h", "Total power H"},
    {"VRADH", "meters per seconds", "radial_velocity_of_scatterers_away_from_instrument_h",
     "Radial velocity of scatterers away from instrument H"},
    {"WRADH", "meters per seconds", "radar_doppler_spectrum_width_h", "Doppler spectrum width H"},
    {"ZDR", "dB", "radar_differential_reflectivity_hv", "Log differential reflectivity H/V"},
    {"PHIDP", "degrees", "radar_differential_phase_hv", "Differential phase HV"},
    {"RHOHV", "unitless", "radar_correlation_coefficient_hv", "Correlation coefficient HV"},
    {"CCORH", "unitless", "clutter_correction_h", "Clutter Correction H"},
    {"KDP", "degrees per kilometer", "radar_specific_differential_phase_hv",
     "Specific differential phase HV"},
    {"SQIH", "unitless", "radar_signal_quality_index_h", "Signal Quality Index H"},
    {"SNRH", "dB", "radar_signal_to_noise_ratio_h", "Signal to noise ratio H"},
});

// Scans the rows in table order and returns the first row whose name equals odim_name exactly. A
// name that is not in the table gives nullptr, as does a name that differs only in case.
const MomentMetadata* lookup_moment_metadata(std::string_view odim_name) noexcept {
  for (const auto& row : TABLE)
    if (row.name.size() == odim_name.size() && row.name == odim_name) return &row;
  return nullptr;
}

}  // namespace vardle::backends::common::metadata

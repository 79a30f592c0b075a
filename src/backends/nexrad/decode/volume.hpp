// Volume assembly: from the bytes of one whole Level II volume to its sweeps,
// coverage pattern, site and RDA status; and the two median rules shared with
// the adapter and the sweep builder.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "backends/nexrad/decode/model.hpp"

namespace vardle::nexrad {

// Decodes an uncompressed Archive II volume, an Archive II volume of bzip2
// LDM records, or LDM records alone. Failures are Error::Decode with the
// display text of the NexradDecodeError behind them. The input may be freed
// as soon as the call returns.
Result<Level2Volume> decode_volume(ByteView bytes);
// The same, keeping the decoding layer's own error.
DecodeResult<Level2Volume> decode_volume_detailed(ByteView bytes);

// Steps of the assembly, exposed for tests and for callers that already hold
// decoded records: merge in record order, derive the synthetic pattern, split
// into sweeps.
DecodeResult<Level2Volume> assemble_volume(std::vector<DecodedRecord> records);
VolumeCoveragePattern synthetic_vcp(const std::vector<Radial>& radials);
std::vector<Level2Sweep> split_sweeps(std::vector<Radial> radials);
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

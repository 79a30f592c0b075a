// The one Level II read. Every entry (file, buffer and chunk reads, scans,
// one sweep, decode_volume and adapt_volume) runs the same stages: framing
// (LDM records or one uncompressed stream), records (decompressed under the
// volume cap and decoded on the worker pool, one task each), radials (views
// of their record's bytes), the sweep split in stream order, the plan and the
// volume budget, the grids (one task per moment grid, added by the record
// task that closes the sweep), and the metadata. What differs between the
// entries is only what the read keeps: grids, summaries, one sweep, or the
// split (the sweeps and their records). Everything a read reports (its
// sweeps, their rays, its error) is decided in stream order, so it is the
// same for every pool size.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "backends/nexrad/adapter.hpp"
#include "backends/nexrad/decode/model.hpp"
#include "error.hpp"
#include "platform/bytes.hpp"
#include "volume.hpp"

namespace vardle::nexrad {

// The volume budget: cells over all moment grids of the sweeps a read
// builds, with every decoded radial charged kRadialCells (the bookkeeping a
// radial costs, rounded up). Real volumes take under 2^26 cells and under
// 10,000 radials. Every entry walks it before its last grids are allocated
// (see kEagerBuildCells).
inline constexpr std::size_t kVolumeBudgetCells = std::size_t{1} << 29;
inline constexpr std::size_t kRadialCells = 128;
// A read builds sweeps while later records still decompress as long as the
// cells so far stay below this; past it, the remaining sweeps wait until the
// whole walk passed. So a read over its budget has allocated at most this
// many cells of grids when it fails.
inline constexpr std::size_t kEagerBuildCells = std::size_t{1} << 27;
// Cells charged for `radials` decoded radials (saturating past the budget).
std::size_t radial_charge(std::size_t radials) noexcept;

// The whole read of one volume's bytes (an Archive II file, a buffer, or
// joined chunks): the sweeps chosen by `policy` and the metadata. Errors, in
// stream order: a record's (of the earliest record with one: the volume cap,
// when the decompressed bytes of the records before it and its own, to its
// end or to its decompression failure, pass it; else its decompression
// failure; else its messages), a volume without pattern or radials, then the
// budget walk (the radials, then each chosen sweep's planning error or
// grids, in volume order). The bytes are consumed: they are released as the
// read no longer needs them.
Result<VolumeData> read_volume(Bytes bytes, std::string_view source_label, IncompleteSweepPolicy policy);
// The metadata alone: no grid is built and no gate word is kept.
Result<VolumeMetadata> scan_volume(Bytes bytes, std::string_view source_label);
// Sweep `index` of the volume with its paired cut (the policy plays no
// part): the read with that sweep alone chosen, so the budget walk charges
// the radials and that sweep. Error::InvalidSweepIndex, after the record
// errors, when `index` is not below the sweep count.
Result<SweepData> read_volume_sweep(Bytes bytes, std::size_t index);

// The decoded volume: the read up to the sweep split, keeping the split's
// sweeps and the records their radials view. Its input is an uncompressed
// Archive II volume, an Archive II volume of bzip2 LDM records, or LDM
// records alone; its errors are the read's record and pattern errors, as
// Error::Decode. The volume owns all it holds: the input may be freed as
// soon as the call returns (an uncompressed volume's frames are copied).
Result<Level2Volume> decode_volume(ByteView bytes);

// The later stages of the read over a decoded volume's sweeps: the
// metadata, then the sweeps chosen by `policy` planned, charged to the
// budget and built on the worker pool (volume order kept), incomplete ones
// regridded under Pad. The volume is consumed and freed before the call
// returns.
Result<VolumeData> adapt_volume(Level2Volume volume, std::string_view source_label, IncompleteSweepPolicy policy);

// What the metadata reads of a decoded volume (the summaries of its sweeps,
// the group medians of a synthetic pattern), as the read gathers it. `vcp`
// points into `volume`.
VolumeFacts volume_facts(const Level2Volume& volume);
// The metadata of a decoded volume, and the cut paired with each of its
// sweeps, from those facts.
VolumeMetadata build_nexrad_metadata(const Level2Volume& volume, std::string_view source_label);
std::vector<std::optional<ElevationCut>> paired_cuts(const Level2Volume& volume);

// read_volume and decode_volume with the decompressed-volume cap as a
// parameter (tests use small ones).
Result<VolumeData> read_volume_capped(Bytes bytes, std::string_view source_label, IncompleteSweepPolicy policy,
                                      std::size_t volume_cap);
Result<Level2Volume> decode_volume_capped(ByteView bytes, std::size_t volume_cap);

}  // namespace vardle::nexrad

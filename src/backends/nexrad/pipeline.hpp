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
// same for every pool size: the error is the earliest in the order that
// read_volume gives below (why that holds: docs/DEVELOPING.md, "Stream order
// decides"). What a read may hold of its input and records, and what it
// may build, is its ledger's (ledger.hpp); what a read that fails drops of
// what it built, BuiltSweeps's (built_sweeps.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "backends/nexrad/adapter.hpp"
#include "backends/nexrad/decode/model.hpp"
#include "backends/nexrad/ledger.hpp"
#include "error.hpp"
#include "platform/bytes.hpp"
#include "volume.hpp"

namespace vardle::nexrad {

// Each entry takes the read's limits (ReadLimits, in ledger.hpp): the
// defaults are the reader's, and tests use small ones.

// The whole read of one volume's bytes (an Archive II file, a buffer, or
// joined chunks): the sweeps chosen by `policy` and the metadata. Errors, in
// stream order: a record's (of the earliest record with one: the volume cap,
// when the decompressed bytes of the records before it and its own, to its
// end or to its decompression failure, pass it; else its decompression
// failure; else its messages), a volume without pattern or radials, then the
// budget walk (the radials, then each chosen sweep's planning error or
// grids, in volume order). The bytes are consumed: they are released as the
// read no longer needs them.
Result<VolumeData> read_volume(Bytes bytes, std::string_view source_label, IncompleteSweepPolicy policy,
                               const ReadLimits& limits = {});
// The metadata alone: no grid is built and no gate word is kept.
Result<VolumeMetadata> scan_volume(Bytes bytes, std::string_view source_label, const ReadLimits& limits = {});
// Sweep `index` of the volume with its paired cut (the policy plays no
// part): the read with that sweep alone chosen, so the budget walk charges
// the radials and that sweep. Error::InvalidSweepIndex, after the record
// errors, when `index` is not below the sweep count.
Result<SweepData> read_volume_sweep(Bytes bytes, std::size_t index, const ReadLimits& limits = {});

// The decoded volume: the read up to the sweep split, keeping the split's
// sweeps and the records their radials view. Its input is an uncompressed
// Archive II volume, an Archive II volume of bzip2 LDM records, or LDM
// records alone; its errors are the read's record and pattern errors, as
// Error::Decode (it charges no cell). The volume owns all it holds: the
// input may be freed as soon as the call returns (an uncompressed volume's
// frames are copied).
Result<Level2Volume> decode_volume(ByteView bytes, const ReadLimits& limits = {});

// The later stages of the read over a decoded volume's sweeps: the
// metadata, then the sweeps chosen by `policy` planned, charged to the
// budget and built on the worker pool (volume order kept), incomplete ones
// regridded under Pad. The volume is consumed and freed before the call
// returns.
Result<VolumeData> adapt_volume(Level2Volume volume, std::string_view source_label, IncompleteSweepPolicy policy,
                                const ReadLimits& limits = {});

// What the metadata reads of a decoded volume (the summaries of its sweeps,
// the group medians of a synthetic pattern), as the read gathers it. `vcp`
// points into `volume`.
VolumeFacts volume_facts(const Level2Volume& volume);
// The metadata of a decoded volume, and the cut paired with each of its
// sweeps, from those facts.
VolumeMetadata build_nexrad_metadata(const Level2Volume& volume, std::string_view source_label);
std::vector<std::optional<ElevationCut>> paired_cuts(const Level2Volume& volume);

}  // namespace vardle::nexrad

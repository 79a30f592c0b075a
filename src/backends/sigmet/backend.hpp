// IRIS RAW files as volumes: the sweep and volume builders over a parsed
// SigmetFile, and the format's Backend.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "backends/backend.hpp"
#include "backends/common/sniff.hpp"
#include "backends/sigmet/decode.hpp"
#include "error.hpp"
#include "volume.hpp"

namespace vardle::backends::sigmet {

// Extensions "raw" and "iris"; content starting 17 00 (INGEST_HEADER) or
// 1B 00 (PRODUCT_HDR).
const common::sniff::SniffSpec& sigmet_sniff_spec();

// Volume metadata; source_label (a path, or "<bytes>") names the instrument
// when the file has no site name.
VolumeMetadata build_sigmet_metadata(const SigmetFile& file, std::string_view source_label);

// The data type codes to emit, in DATA_TYPE_TABLE order: those recorded by a
// ray of any of the given sweeps.
std::vector<uint8_t> codes_to_emit(std::span<const RawSweep> sweeps);

// The file bytes that hold the sweeps' values, with the conversion tables
// prepared for every type and width that the sweeps use.
struct SweepValues {
  ByteView bytes;
  const ConversionTables& tables;
};

// Tables for every code of `codes` in every width that a ray of the given
// sweeps stored it in.
ConversionTables prepare_tables(const SigmetFile& file, std::span<const RawSweep> sweeps,
                                const std::vector<uint8_t>& codes);

// A moment's name, units and CF names for a table row, without data.
Result<MomentData> moment_record(const DataTypeInfo& row);

// One sweep of `file`, rays ordered by azimuth (by elevation for RHI), one
// moment per moment name of `codes` (the first code of each name wins).
Result<SweepData> build_sigmet_sweep(const SigmetFile& file, const RawSweep& sweep, uint32_t index,
                                     const std::vector<uint8_t>& codes, const SweepValues& values);

// Metadata, then every sweep's moments on the worker pool. `bytes` is the
// buffer the file was parsed from.
Result<VolumeData> build_sigmet_volume(const SigmetFile& file, ByteView bytes,
                                       std::string_view source_label);

class SigmetBackend final : public Backend {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  std::span<const std::string_view> extensions() const override;
  Result<VolumeMetadata> scan(std::string_view path) const override;
  Result<SweepData> read_sweep(std::string_view path, std::size_t index) const override;
  Result<VolumeData> read(std::string_view path) const override;
  bool sniff_path(std::string_view path) const override;
  bool sniff_bytes(std::span<const uint8_t> head) const override;
  Result<VolumeData> read_bytes(Bytes data) const override;
};

}  // namespace vardle::backends::sigmet

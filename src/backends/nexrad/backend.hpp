// The NEXRAD Level II reader's entries: whole files and in-memory buffers to
// VolumeData, and the reader's Backend implementation. The other pieces that
// callers combine for chunk lists and metadata-only reads are declared here
// too: join_chunks and decode_volume (decoding layer), adapt_volume and
// build_nexrad_metadata (adapter).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "backends/backend.hpp"
#include "backends/common/sniff.hpp"
#include "backends/nexrad/adapter.hpp"
#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/volume.hpp"
#include "backends/nexrad/mapping.hpp"
#include "platform/file_io.hpp"

namespace vardle::nexrad {

// decode_volume for building sweeps: the whole Level II decode of one buffer.
Result<Level2Volume> decode_nexrad_volume(ByteView bytes);

// Reads the whole file, decodes it (the file bytes are freed as soon as
// decoding ends) and adapts it under `policy` with the path as source label.
// Error::Io when the file cannot be read, Error::Decode when it does not
// decode.
Result<VolumeData> read_nexrad_file(std::string_view path, IncompleteSweepPolicy policy);

// The same for bytes held in memory (source label "<bytes>"); the buffer is
// consumed and freed as soon as decoding ends.
Result<VolumeData> read_nexrad_buffer(Bytes data, IncompleteSweepPolicy policy);

// Metadata only, from a file (source label: the path) or a buffer ("<bytes>").
Result<VolumeMetadata> scan_nexrad_file(std::string_view path);
Result<VolumeMetadata> scan_nexrad_buffer(Bytes data);

// Extensions, magics ("AR2V", "ARCHIVE2" and the gzip signature), name and
// header tests.
const backends::common::sniff::SniffSpec& nexrad_level2_sniff_spec();

class NexradLevel2Backend final : public backends::Backend {
 public:
  std::string_view name() const override;         // "nexrad_level2"
  std::string_view description() const override;  // "NOAA NEXRAD Level II (Archive II / AR2V)"
  std::span<const std::string_view> extensions() const override;  // "ar2", "ar2v"
  Result<VolumeMetadata> scan(std::string_view path) const override;
  // One sweep of the file with its paired cut; the policy plays no part.
  // Error::InvalidSweepIndex when `index` is not below the sweep count.
  Result<SweepData> read_sweep(std::string_view path, std::size_t index) const override;
  Result<VolumeData> read(std::string_view path) const override;  // Keep
  bool sniff_path(std::string_view path) const override;
  bool sniff_bytes(std::span<const uint8_t> head) const override;
  Result<VolumeData> read_bytes(Bytes data) const override;  // Keep
};

}  // namespace vardle::nexrad

// The NEXRAD Level II reader's entries: whole files, in-memory buffers and
// chunk lists to VolumeData or to their metadata, and the reader's Backend
// implementation. Every entry is the one read of pipeline.hpp; this header
// also brings in the parts of the read that the tools, the benchmarks and
// the tests run on their own (join_chunks; decode_volume, adapt_volume and
// build_nexrad_metadata, the read in two steps).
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
#include "backends/nexrad/pipeline.hpp"
#include "platform/bytes.hpp"

namespace vardle::nexrad {

// Reads the whole file and reads the volume in it under `policy` with the
// path as source label (the file bytes are freed as the read no longer
// needs them).
// Error::Io when the file cannot be read, Error::Decode when it does not
// decode.
Result<VolumeData> read_nexrad_file(std::string_view path, IncompleteSweepPolicy policy);

// The same for bytes held in memory (source label "<bytes>"); the buffer is
// consumed.
Result<VolumeData> read_nexrad_buffer(Bytes data, IncompleteSweepPolicy policy);

// Metadata only, from a file (source label: the path) or a buffer ("<bytes>").
Result<VolumeMetadata> scan_nexrad_file(std::string_view path);
Result<VolumeMetadata> scan_nexrad_buffer(Bytes data);

// The chunks of one real-time volume in scan order (S, I.., E), joined and
// read like a buffer with the source label "<chunks>"; the chunks are
// consumed. Error::InvalidFormat from joining, else as read_nexrad_buffer.
Result<VolumeData> read_nexrad_chunks(std::vector<Bytes> chunks, IncompleteSweepPolicy policy);
Result<VolumeMetadata> scan_nexrad_chunks(std::vector<Bytes> chunks);

// Extensions, magics ("AR2V", "ARCHIVE2" and the gzip signature), name and
// header tests.
const backends::common::sniff::SniffSpec& nexrad_level2_sniff_spec();

class NexradLevel2Backend final : public backends::Backend {
 public:
  std::string_view name() const override;         // "nexrad_level2"
  std::string_view description() const override;  // "NOAA NEXRAD Level II (Archive II / AR2V)"
  std::span<const std::string_view> extensions() const override;  // "ar2", "ar2v"
  Result<VolumeMetadata> scan(std::string_view path) const override;
  // One sweep of the file with its paired cut; the policy plays no part,
  // and the volume budget charges the radials and that sweep alone.
  // Error::InvalidSweepIndex when `index` is not below the sweep count.
  Result<SweepData> read_sweep(std::string_view path, std::size_t index) const override;
  Result<VolumeData> read(std::string_view path) const override;  // Keep
  bool sniff_path(std::string_view path) const override;
  bool sniff_bytes(std::span<const uint8_t> head) const override;
  Result<VolumeData> read_bytes(Bytes data) const override;  // Keep
};

}  // namespace vardle::nexrad

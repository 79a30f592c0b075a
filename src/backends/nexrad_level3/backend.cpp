/*
 * Adapts the Level III product decoder to the Backend interface. Every path read loads the whole
 * file and passes it, with the backend's clock, to decode_product. scan and read_sweep are built
 * on read, so each of them decodes the full product, grid included. Detection relies only on the
 * header content test.
 */
#include "backends/nexrad_level3/backend.hpp"

#include "backends/nexrad_level3/decode/header.hpp"
#include "platform/file_io.hpp"

namespace vardle::backends::nexrad_level3 {

namespace {
bool header_check(common::sniff::ByteView head) { return decode::header::sniff_nids_header(head); }
constexpr common::sniff::SniffSpec kSniffSpec{{}, {}, nullptr, &header_check};
}  // namespace

const common::sniff::SniffSpec& level3_sniff_spec() { return kSniffSpec; }

Result<VolumeMetadata> NexradLevel3Backend::scan(std::string_view path) const {
  VARDLE_TRY(VolumeData volume, read(path));
  // The metadata is moved out of a fully decoded volume, so the grid is built and then dropped.
  return std::move(volume.metadata);
}

Result<SweepData> NexradLevel3Backend::read_sweep(std::string_view path, std::size_t index) const {
  // A product holds exactly one sweep: any other index fails before the path
  // is touched.
  if (index != 0) return Error::invalid_sweep_index(index);
  VARDLE_TRY(VolumeData volume, read(path));
  // On success decode_product pushes exactly one sweep, so front() is that sweep.
  return std::move(volume.sweeps.front());
}

Result<VolumeData> NexradLevel3Backend::read(std::string_view path) const {
  VARDLE_TRY(const Bytes bytes, read_whole_file(path));
  return decode::decode_product(bytes, clock_);
}

bool NexradLevel3Backend::sniff_path(std::string_view path) const {
  return common::sniff::sniff_file(path, level3_sniff_spec());
}

bool NexradLevel3Backend::sniff_bytes(std::span<const uint8_t> head) const {
  return common::sniff::sniff_head(head, level3_sniff_spec());
}

Result<VolumeData> NexradLevel3Backend::read_bytes(Bytes data) const {
  return decode::decode_product(data, clock_);
}

}  // namespace vardle::backends::nexrad_level3

/*
 * Routes each entry point of the NEXRAD Level II reader to one of three reads: read_volume,
 * scan_volume or read_volume_sweep. Files are read whole first, and chunk lists are joined into
 * one buffer first. Each entry passes a source label: the path for files, or the shared "<bytes>"
 * and "<chunks>" labels for memory input. The Backend methods reuse these entries with the Keep
 * policy. Path and byte sniffing both test against the one static sniff spec.
 */
#include "backends/nexrad/backend.hpp"

#include "backends/nexrad/decode/reader.hpp"
#include "platform/file_io.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace vardle::nexrad {

namespace {

namespace sniff = backends::common::sniff;

// Shared by the sniff spec and by extensions(), so the advertised extensions and the sniffed ones
// cannot drift apart.
constexpr std::array<std::string_view, 2> kExtensions = {"ar2", "ar2v"};
constexpr std::array<uint8_t, 2> kGzipMagic = {0x1F, 0x8B};

bool name_check(std::string_view path) { return is_level2_file_name(path); }
bool header_check(sniff::ByteView head) { return looks_like_ldm_record(head); }

// Gzip input is accepted by the sniffer beside both volume header forms.
constexpr sniff::ByteView kMagics[] = {kVolumeMagic, kLegacyVolumeMagic, kGzipMagic};
constexpr sniff::SniffSpec kSniffSpec{kExtensions, kMagics, &name_check, &header_check};

}  // namespace

// A read failure returns its error before any decoding starts; the bytes are then moved into the
// read, which owns them.
Result<VolumeData> read_nexrad_file(std::string_view path, IncompleteSweepPolicy policy) {
  VARDLE_TRY(Bytes data, read_whole_file(path));
  return read_volume(std::move(data), path, policy);
}

Result<VolumeData> read_nexrad_buffer(Bytes data, IncompleteSweepPolicy policy) {
  return read_volume(std::move(data), kBytesSourceLabel, policy);
}

Result<VolumeMetadata> scan_nexrad_file(std::string_view path) {
  VARDLE_TRY(Bytes data, read_whole_file(path));
  return scan_volume(std::move(data), path);
}

Result<VolumeMetadata> scan_nexrad_buffer(Bytes data) {
  return scan_volume(std::move(data), kBytesSourceLabel);
}

// A joining error, such as a later chunk carrying an AR2V header, is returned before anything is
// decoded.
Result<VolumeData> read_nexrad_chunks(std::vector<Bytes> chunks, IncompleteSweepPolicy policy) {
  VARDLE_TRY(Bytes joined, join_chunks(std::move(chunks)));
  return read_volume(std::move(joined), kChunksSourceLabel, policy);
}

Result<VolumeMetadata> scan_nexrad_chunks(std::vector<Bytes> chunks) {
  VARDLE_TRY(Bytes joined, join_chunks(std::move(chunks)));
  return scan_volume(std::move(joined), kChunksSourceLabel);
}

const sniff::SniffSpec& nexrad_level2_sniff_spec() { return kSniffSpec; }

std::string_view NexradLevel2Backend::name() const { return "nexrad_level2"; }

std::string_view NexradLevel2Backend::description() const {
  return "NOAA NEXRAD Level II (Archive II / AR2V)";
}

std::span<const std::string_view> NexradLevel2Backend::extensions() const { return kExtensions; }

Result<VolumeMetadata> NexradLevel2Backend::scan(std::string_view path) const {
  return scan_nexrad_file(path);
}

// The whole file is loaded even for one sweep; read_volume_sweep checks the index against the
// sweep count.
Result<SweepData> NexradLevel2Backend::read_sweep(std::string_view path, std::size_t index) const {
  VARDLE_TRY(Bytes data, read_whole_file(path));
  return read_volume_sweep(std::move(data), index);
}

Result<VolumeData> NexradLevel2Backend::read(std::string_view path) const {
  return read_nexrad_file(path, IncompleteSweepPolicy::Keep);
}

// Both sniff methods go through the same spec, so a path and its head bytes are judged by the same
// magics and name test.
bool NexradLevel2Backend::sniff_path(std::string_view path) const {
  return sniff::sniff_file(path, nexrad_level2_sniff_spec());
}

bool NexradLevel2Backend::sniff_bytes(std::span<const uint8_t> head) const {
  return sniff::sniff_head(head, nexrad_level2_sniff_spec());
}

Result<VolumeData> NexradLevel2Backend::read_bytes(Bytes data) const {
  return read_nexrad_buffer(std::move(data), IncompleteSweepPolicy::Keep);
}

}  // namespace vardle::nexrad

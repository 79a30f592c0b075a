/*
 * Binds the CfRadial1 reader to the Backend interface. Each path operation opens the file with
 * NcFile::open, passes the open file to the mapping functions for the metadata, one sweep or every
 * sweep, and lets the file close when it goes out of scope. Inputs are recognised by their
 * extension or by a leading signature, and in-memory bytes are refused.
 */
#include "backends/cfradial1/backend.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "backends/cfradial1/mapping.hpp"
#include "backends/cfradial1/netcdf.hpp"
#include "backends/common/sniff.hpp"

namespace vardle::backends::cfradial1 {

namespace {
// extensions() returns a span over this array, which lives for the whole program, so the span
// stays valid after the call returns.
constexpr std::array<std::string_view, 3> kExtensions = {"nc", "nc4", "netcdf"};
// sniff_bytes accepts a head that starts with any one of these three signatures.
constexpr std::array<uint8_t, 8> kHdf5Signature = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<uint8_t, 4> kClassicSignature = {0x43, 0x44, 0x46, 0x01};
constexpr std::array<uint8_t, 4> kOffset64Signature = {0x43, 0x44, 0x46, 0x02};
}  // namespace

std::string_view CfRadial1Backend::name() const { return "cfradial1"; }
std::string_view CfRadial1Backend::description() const {
  return "CF/Radial NetCDF format (version 1)";
}
std::span<const std::string_view> CfRadial1Backend::extensions() const { return kExtensions; }

Result<VolumeMetadata> CfRadial1Backend::scan(std::string_view path) const {
  VARDLE_TRY(NcFile file, NcFile::open(path));
  return read_cfradial1_metadata(file);  // the file closes as it goes out of scope
}

Result<SweepData> CfRadial1Backend::read_sweep(std::string_view path, std::size_t index) const {
  VARDLE_TRY(NcFile file, NcFile::open(path));
  return read_cfradial1_sweep(file, index);
}

Result<VolumeData> CfRadial1Backend::read(std::string_view path) const {
  VARDLE_TRY(NcFile file, NcFile::open(path));
  // The metadata is read first because the count of its sweep_group_names sets how many sweeps are
  // read, starting at index 0.
  VARDLE_TRY(VolumeMetadata metadata, read_cfradial1_metadata(file));
  VolumeData volume;
  // One failing sweep fails the whole read: no partial volume.
  VARDLE_TRY(volume.sweeps, read_cfradial1_sweeps(file, 0, metadata.sweep_group_names.size()));
  file.close();
  volume.metadata = std::move(metadata);
  return volume;
}

bool CfRadial1Backend::sniff_path(std::string_view path) const {
  std::string_view ext;
  if (!common::sniff::path_extension(path, &ext)) return false;
  for (std::string_view e : kExtensions)
    if (ext == e) return true;  // exact bytes: an invalid UTF-8 extension never equals these
  return false;
}

bool CfRadial1Backend::sniff_bytes(std::span<const uint8_t> head) const {
  return common::sniff::starts_with(head, kHdf5Signature) ||
         common::sniff::starts_with(head, kClassicSignature) ||
         common::sniff::starts_with(head, kOffset64Signature);
}

Result<VolumeData> CfRadial1Backend::read_bytes(Bytes data) const {
  Bytes().swap(data);  // the buffer is not needed: free it now
  return Error::unsupported(fmt::format("{}: in-memory bytes input not supported", name()));
}

}  // namespace vardle::backends::cfradial1

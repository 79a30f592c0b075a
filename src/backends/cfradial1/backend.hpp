// CfRadial1 netCDF files behind the Backend interface. Files are read
// through libnetcdf from a path only: there is no in-memory form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "backends/backend.hpp"

namespace vardle::backends::cfradial1 {

class CfRadial1Backend final : public Backend {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  std::span<const std::string_view> extensions() const override;
  // Each operation opens the file read-only and closes it before returning,
  // on success and on failure alike.
  Result<VolumeMetadata> scan(std::string_view path) const override;
  Result<SweepData> read_sweep(std::string_view path, std::size_t index) const override;
  Result<VolumeData> read(std::string_view path) const override;
  // By extension alone ("nc", "nc4", "netcdf", case-sensitive); the file is
  // not opened.
  bool sniff_path(std::string_view path) const override;
  // The HDF5 signature (netCDF-4) or the classic / 64-bit-offset "CDF" one.
  bool sniff_bytes(std::span<const uint8_t> head) const override;
  // Always Error::Unsupported: libnetcdf cannot open a buffer here.
  Result<VolumeData> read_bytes(Bytes data) const override;
};

}  // namespace vardle::backends::cfradial1

// The face every format reader shows: the operations below, no state.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/bytes.hpp"
#include "volume.hpp"

namespace vardle::backends {

// Readers are used only through these virtual calls: read() returns a whole volume, while scan()
// gives the metadata alone and read_sweep() gives one sweep by its index.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  virtual std::span<const std::string_view> extensions() const = 0;
  virtual Result<VolumeMetadata> scan(std::string_view path) const = 0;
  virtual Result<SweepData> read_sweep(std::string_view path, std::size_t index) const = 0;
  virtual Result<VolumeData> read(std::string_view path) const = 0;
  // The two sniff calls let a caller choose a reader for an input, by its path or by its first
  // bytes, without reading the input as a volume.
  virtual bool sniff_path(std::string_view path) const = 0;
  virtual bool sniff_bytes(std::span<const uint8_t> head) const = 0;
  virtual Result<VolumeData> read_bytes(Bytes data) const = 0;
};

}  // namespace vardle::backends

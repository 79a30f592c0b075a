// NEXRAD Level III (NIDS) digital radial products behind the Backend face.
#pragma once

#include "backends/backend.hpp"
#include "backends/common/sniff.hpp"
#include "backends/nexrad_level3/decode.hpp"

namespace vardle::backends::nexrad_level3 {

// Level III files have no extension or magic of their own: they are known by
// their text and message headers only.
const common::sniff::SniffSpec& level3_sniff_spec();

class NexradLevel3Backend final : public Backend {
 public:
  NexradLevel3Backend() : clock_(UtcDateTime::now) {}
  // Tests pin the clock of the future-scan-time check.
  explicit NexradLevel3Backend(decode::Clock clock) : clock_(std::move(clock)) {}

  std::string_view name() const override { return "nexrad_level3"; }
  std::string_view description() const override {
    return "NEXRAD Level 3 (NIDS) digital radial products";
  }
  std::span<const std::string_view> extensions() const override { return {}; }
  Result<VolumeMetadata> scan(std::string_view path) const override;
  Result<SweepData> read_sweep(std::string_view path, std::size_t index) const override;
  Result<VolumeData> read(std::string_view path) const override;
  bool sniff_path(std::string_view path) const override;
  bool sniff_bytes(std::span<const uint8_t> head) const override;
  Result<VolumeData> read_bytes(Bytes data) const override;

 private:
  decode::Clock clock_;
};

}  // namespace vardle::backends::nexrad_level3

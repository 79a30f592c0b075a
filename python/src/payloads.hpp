// The native payloads of the three result classes that own bulk data, for
// the class files and for pickle_state.cpp, which encodes, restores and
// copies them. The other five classes hold one record of volume.hpp each.
//
// `exports` counts the out-of-band pickle buffers alive over the payload's
// arrays (pickle_state.hpp): each views the payload's memory in place. While
// one lives, a take hands out a copy and keeps the original in
// `kept_for_exports`, so that no buffer is left viewing memory that NumPy
// owns (and may free or write) or that another object holds. With none
// alive, a take moves as always (docs/DEVELOPING.md, "Pickling and copying").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/array2d.hpp"
#include "volume.hpp"

namespace vardle::py {

struct VolumePayload {
  VolumeMetadata metadata;
  std::vector<std::optional<SweepData>> sweeps;  // nullopt: taken
  std::size_t exports = 0;
  std::vector<SweepData> kept_for_exports;
};

struct SweepPayload {
  SweepData sweep;  // its moment_map is empty: the moments live in `moments`
  std::vector<std::string> moment_names;  // sorted byte-wise
  StringMap<std::optional<MomentData>> moments;  // nullopt: taken
  std::size_t exports = 0;
  std::vector<MomentData> kept_for_exports;
};

struct MomentPayload {
  std::string name;
  std::string units;
  std::optional<std::string> standard_name;
  std::optional<std::string> long_name;
  std::optional<DeclaredScale> declared_scale;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::optional<Array2D<float>> data;  // nullopt once taken
  std::optional<Array2D<uint8_t>> raw_codes;
  std::optional<Array2D<uint16_t>> raw_codes_u16;
  std::size_t exports = 0;
  struct Kept {
    std::optional<Array2D<float>> data;
    std::optional<Array2D<uint8_t>> raw_codes;
    std::optional<Array2D<uint16_t>> raw_codes_u16;
  } kept_for_exports;
};

}  // namespace vardle::py

// The product table (what each known message code carries and how its codes
// decode), the AWIPS category table, and the decode schemes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backends/nexrad_level3/decode/header.hpp"
#include "error.hpp"
#include "platform/array2d.hpp"
#include "volume.hpp"

namespace vardle::backends::nexrad_level3::decode::products {

struct ProductInfo {
  uint16_t code;                         // message code (HW 1)
  std::optional<float> gate_spacing_m;   // radial packets 16/AF1F; absent: the packet's range scale
  std::string_view moment;               // MomentData name
  float unit_multiplier;                 // applied to scheme 4 thresholds
  bool has_elevation;                    // HW 30 gives the product's elevation
  uint8_t scheme;                        // decode scheme (apply_decode_scheme)
};

// The counts of this table and AWIPS_TILT_TABLE are their numbers of rows
// (products.cpp does not compile with another).
extern const std::array<ProductInfo, 26> PRODUCT_TABLE;

// The row for a message code, or nullptr for a code the reader does not know.
const ProductInfo* lookup_product(uint16_t code) noexcept;

// Tilt names; a tilt index is a position in this list.
inline constexpr auto TILT_PREFIXES = std::to_array<std::string_view>({"N0", "NA", "N1", "NB", "N2", "N3"});

struct AwipsLetter {
  char letter;
  std::array<uint8_t, TILT_PREFIXES.size()> tilts;  // allowed tilt indices, the first `count` used
  uint8_t count;
};

// Product letters and the tilts allowed for each, in the order they are tried.
extern const std::array<AwipsLetter, 8> AWIPS_TILT_TABLE;

struct AwipsClass {
  bool awips_known = false;
  uint8_t tilt_index = 0;
};

AwipsClass classify_awips_category(std::string_view product_category) noexcept;

// Output of a decode scheme: physical values (NaN where a code carries none)
// and, for schemes 0 to 3, the product's own linear code scale.
struct SchemeResult {
  Array2D<float> data;
  std::optional<DeclaredScale> declared_scale;
};

// Turns the code grid into values under the row's scheme. The width test
// comes before any halfword is read. Failures are Error::Decode.
Result<SchemeResult> apply_decode_scheme(uint8_t scheme, const Array2D<uint8_t>& codes,
                                         const header::HeaderBlocks& blocks, const ProductInfo& row);
Result<SchemeResult> apply_decode_scheme(uint8_t scheme, const Array2D<uint16_t>& codes,
                                         const header::HeaderBlocks& blocks, const ProductInfo& row);

}  // namespace vardle::backends::nexrad_level3::decode::products

/*
 * Holds the product table, which maps each supported message code to its moment, gate spacing,
 * unit multiplier, elevation flag and decode scheme. It also holds the AWIPS tilt table used to
 * classify a product category, and the decode schemes that turn a grid of raw codes into floats.
 * apply_decode_scheme is the entry point for both code widths: it dispatches on the row's scheme
 * number. Each scheme reads its parameters from halfword 31 onward and declares a linear scale
 * when its mapping is linear. Codes that carry no value become NaN.
 */
#include "backends/nexrad_level3/decode/products.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "platform/numfmt.hpp"

namespace vardle::backends::nexrad_level3::decode::products {

namespace {
constexpr float kKnotsToMs = 0.514444f;
constexpr float kInchToMm = 25.4f;
constexpr std::optional<float> kNoSpacing = std::nullopt;
}  // namespace

// std::to_array counts the rows: a count other than the header's does not
// compile.
const std::array<ProductInfo, PRODUCT_TABLE.size()> PRODUCT_TABLE = std::to_array<ProductInfo>({
    // code, gate spacing (m), moment, unit multiplier, has elevation, scheme
    {19, 1000.0f, "DBZH", 1.0f, true, 4},
    {20, 2000.0f, "DBZH", 1.0f, true, 4},
    {25, 250.0f, "VRADH", kKnotsToMs, true, 4},
    {27, 1000.0f, "VRADH", kKnotsToMs, true, 4},
    {28, 250.0f, "WRADH", kKnotsToMs, true, 4},
    {30, 1000.0f, "WRADH", kKnotsToMs, true, 4},
    {56, 1000.0f, "SRMV", kKnotsToMs, true, 4},
    {78, kNoSpacing, "ACCUM", kInchToMm, false, 4},
    {79, kNoSpacing, "ACCUM", kInchToMm, false, 4},
    {80, kNoSpacing, "ACCUM", kInchToMm, false, 4},
    {94, 1000.0f, "DBZH", 1.0f, true, 0},
    {99, 250.0f, "VRADH", 1.0f, true, 0},
    {153, 250.0f, "DBZH", 1.0f, true, 0},
    {154, 250.0f, "VRADH", 1.0f, true, 0},
    {155, 250.0f, "WRADH", 1.0f, true, 0},
    {159, 250.0f, "ZDR", 1.0f, true, 1},
    {161, 250.0f, "RHOHV", 1.0f, true, 1},
    {163, 250.0f, "KDP", 1.0f, true, 1},
    {165, 250.0f, "HCLASS", 1.0f, true, 5},
    {170, kNoSpacing, "ACCUM", 1.0f, false, 2},
    {172, kNoSpacing, "ACCUM", 1.0f, false, 2},
    {173, kNoSpacing, "ACCUM", 1.0f, false, 2},
    {174, kNoSpacing, "ACCUM", 1.0f, false, 2},
    {175, kNoSpacing, "ACCUM", 1.0f, false, 2},
    {176, kNoSpacing, "RATE", 1.0f, false, 3},
    {177, 250.0f, "HCLASS", 1.0f, false, 5},
});

// This is a linear search in which the first match wins. An unknown code gives nullptr, and
// find_message_header's offset search uses that to reject an offset.
const ProductInfo* lookup_product(uint16_t code) noexcept {
  for (const auto& row : PRODUCT_TABLE)
    if (row.code == code) return &row;
  return nullptr;
}

// std::to_array counts the rows: a count other than the header's does not
// compile.
const std::array<AwipsLetter, AWIPS_TILT_TABLE.size()> AWIPS_TILT_TABLE = std::to_array<AwipsLetter>({
    {'B', {0, 1, 2, 3, 4, 5}, 6},
    {'G', {0, 1, 2}, 3},
    {'U', {3, 4, 5}, 3},
    {'X', {0, 1, 2, 3, 4, 5}, 6},
    {'C', {0, 1, 2, 3, 4, 5}, 6},
    {'K', {0, 1, 2, 3, 4, 5}, 6},
    {'S', {0, 2, 4, 5}, 4},
    {'H', {0, 1, 2, 3, 4, 5}, 6},
});

// The third character picks the first entry with that letter; the first two characters must equal
// the TILT_PREFIXES entry of one of that entry's tilts, in listed order. No later entry is tried
// after the first letter match.
AwipsClass classify_awips_category(std::string_view category) noexcept {
  if (category.size() == 3) {
    for (const auto& entry : AWIPS_TILT_TABLE) {
      if (entry.letter != category[2]) continue;
      for (uint8_t k = 0; k < entry.count; ++k) {
        const uint8_t tilt = entry.tilts[k];
        if (TILT_PREFIXES[tilt] == category.substr(0, 2)) return {true, tilt};
      }
      break;
    }
  }
  // The spectrum-width product is named without a tilt letter.
  if (category == "NSW") return {true, 0};
  return {false, 0};
}

// ---------------------------------------------------------------------------
// Decode schemes. Arithmetic is f32 with one rounding per operation in the
// written order: the product (code - floor) * increment is rounded before the
// minimum is added.

namespace {

template <typename Code>
constexpr std::string_view width_name() {
  // Any code type wider than one byte is named u16.
  return sizeof(Code) == 1 ? "u8" : "u16";
}

template <typename Code>
Status check_width(std::string_view expected) {
  // Each scheme names the width it accepts, so a scheme run on the other width fails here rather
  // than producing values.
  if (expected == width_name<Code>()) return ok_status();
  return Error::decode(fmt::format(
      "decode scheme produced unexpected raw-code width (expected {}, got {})", expected,
      width_name<Code>()));
}

struct ScaleOffset {
  float scale;
  float offset;
};

// HW 31-32 and HW 33-34 as IEEE singles, with the two checks every
// scale/offset scheme makes before using them.
Result<ScaleOffset> read_scale_offset(const header::HeaderBlocks& b) {
  const float scale = b.hw_f32(31);
  const float offset = b.hw_f32(33);
  // A zero scale would divide by zero in the callers; NaN and infinite scales are refused as well.
  if (scale == 0.0f || !std::isfinite(scale))
    return Error::decode(fmt::format("non-finite or zero value scale {}", fmt_shortest(scale)));
  if (!std::isfinite(offset))
    return Error::decode(fmt::format("non-finite value offset {}", fmt_shortest(offset)));
  return ScaleOffset{scale, offset};
}

Status check_increment(float increment) {
  // Written as a negated comparison so that a NaN increment fails too.
  if (increment > 0.0f) return ok_status();
  return Error::decode(fmt::format("non-positive value increment {}", fmt_shortest(increment)));
}

// Codes below `floor` and above `top` (when there is one) carry no value.
template <typename Code>
Array2D<float> linear(const Array2D<Code>& codes, uint32_t floor, std::optional<uint32_t> top,
                      float value_min, float increment) {
  // Every cell starts as NaN, so any code that is skipped stays without a value.
  Array2D<float> out(codes.rows(), codes.cols(), std::numeric_limits<float>::quiet_NaN());
  const Code* in = codes.data();
  float* o = out.data();
  for (std::size_t i = 0, n = codes.size(); i < n; ++i) {
    const uint32_t c = in[i];
    if (c < floor || (top && c > *top)) continue;
    // c - floor cannot wrap here because c >= floor. Example: floor 2, value_min -32.0 and
    // increment 0.5 map code 66 to 64 * 0.5 - 32 = 0.0.
    const float step = static_cast<float>(c - floor) * increment;
    o[i] = step + value_min;
  }
  return out;
}

template <typename Code>
Result<SchemeResult> scheme_min_increment(const Array2D<Code>& codes, const header::HeaderBlocks& b) {
  VARDLE_CHECK(check_width<Code>("u8"));
  // Both halfwords are signed tenths: HW 31 = -320 and HW 32 = 5 give -32.0 and 0.5 per code above
  // code 2.
  const float value_min = static_cast<float>(b.hw_i16(31)) / 10.0f;
  const float increment = static_cast<float>(b.hw_i16(32)) / 10.0f;
  const uint16_t n_levels = b.hw(33);
  VARDLE_CHECK(check_increment(increment));
  // Codes 0 and 1 stay NaN; the declared scale records floor 2, with HW 33 as the level count.
  return SchemeResult{linear(codes, 2, std::nullopt, value_min, increment),
                      DeclaredScale{value_min, increment, n_levels, 2}};
}

template <typename Code>
Result<SchemeResult> scheme_scale_offset(const Array2D<Code>& codes, const header::HeaderBlocks& b) {
  VARDLE_CHECK(check_width<Code>("u8"));
  VARDLE_TRY(const ScaleOffset so, read_scale_offset(b));
  // Solved from code = value * scale + offset: code 2 maps to (2 - offset) / scale, and each
  // further code adds 1 / scale. Scale 100 with offset 2 gives a minimum of 0 and an increment of
  // 0.01.
  const float value_min = (2.0f - so.offset) / so.scale;
  const float increment = 1.0f / so.scale;
  // A negative scale gives a negative increment, which fails at this check.
  VARDLE_CHECK(check_increment(increment));
  return SchemeResult{linear(codes, 2, std::nullopt, value_min, increment),
                      DeclaredScale{value_min, increment, 254, 2}};
}

// Precipitation products: value = (code - offset) * multiplier / scale, with
// leading flag codes below the floor and trailing flag codes above the top
// when HW 36-38 describe them plausibly.
template <typename Code>
Result<SchemeResult> scheme_flagged(const Array2D<Code>& codes, const header::HeaderBlocks& b,
                                    std::string_view width, float multiplier) {
  VARDLE_CHECK(check_width<Code>(width));
  VARDLE_TRY(const ScaleOffset so, read_scale_offset(b));
  // g and h are the slope and intercept of value = code * g + h, each rounded in the order
  // written.
  const float g = multiplier / so.scale;
  const float h = ((-so.offset) * multiplier) / so.scale;
  const uint16_t max_level = b.hw(36), leading_flags = b.hw(37), trailing_flags = b.hw(38);
  uint32_t floor = 1;
  std::optional<uint32_t> top;
  // The flag halfwords are used only when both flag counts are at most 8 and a maximum level is
  // set; otherwise floor stays 1 and there is no top.
  if (leading_flags <= 8 && max_level != 0 && trailing_flags <= 8) {
    floor = leading_flags;
    // Example: max_level 255 with trailing_flags 3 gives top 252; more trailing flags than levels
    // gives top 0, which leaves at most code 0 in range.
    top = trailing_flags > max_level ? 0u : uint32_t{max_level} - trailing_flags;
  }
  // value_min is the value of the floor code, so (code - floor) * g + value_min matches code * g +
  // h up to rounding.
  const float value_min = static_cast<float>(floor) * g + h;
  const float increment = g;
  uint16_t n_levels;
  if (top) {
    // Example: floor 2 and top 252 give 251 levels, and a top below the floor gives 1; with no top
    // the count is 65535 - floor.
    n_levels = *top < floor ? 1 : static_cast<uint16_t>(std::min<uint32_t>(*top - floor + 1, 65535));
  } else {
    n_levels = static_cast<uint16_t>(65535 - floor);
  }
  return SchemeResult{linear(codes, floor, top, value_min, increment),
                      DeclaredScale{value_min, increment, n_levels, static_cast<uint8_t>(floor)}};
}

// 16-level products: HW 31-46 each hold a flag byte and a magnitude byte.
std::array<float, 16> threshold_table(const header::HeaderBlocks& b, float unit_multiplier) {
  std::array<float, 16> table{};
  for (unsigned k = 0; k < 16; ++k) {
    const uint16_t word = b.hw(31 + k);
    // The high byte holds the flags and the low byte the magnitude.
    const uint8_t flags = static_cast<uint8_t>(word >> 8);
    const uint8_t magnitude = static_cast<uint8_t>(word & 0xFF);
    // A flag byte with its top bit set marks the level as having no value.
    if (flags >= 0x80) {
      table[k] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    float v = static_cast<float>(magnitude);
    if (flags & 0x01) v = -v;
    // Bit 0 negates the magnitude. Flags below 0x10 mean whole units; flags from 0x10 to 0x3F give
    // 0.1 when bit 0x10 is set and 0.05 otherwise; flags from 0x40 up give 0.01. Example: word
    // 0x1105 gives -5 * 0.1 = -0.5.
    float step;
    if (flags < 0x10) step = 1.0f;
    else if (flags < 0x40) step = (flags & 0x10) ? 0.1f : 0.05f;
    else step = 0.01f;
    const float scaled = v * step;
    // The row's unit multiplier is applied last, for example kKnotsToMs on velocity rows.
    table[k] = scaled * unit_multiplier;
  }
  return table;
}

template <typename Code>
Result<SchemeResult> scheme_thresholds(const Array2D<Code>& codes, const header::HeaderBlocks& b,
                                       const ProductInfo& row) {
  VARDLE_CHECK(check_width<Code>("u8"));
  const auto table = threshold_table(b, row.unit_multiplier);
  // The loop writes every cell, so no fill value is needed.
  Array2D<float> out(codes.rows(), codes.cols());
  const Code* in = codes.data();
  float* o = out.data();
  // Only the low four bits of a code select a level.
  for (std::size_t i = 0, n = codes.size(); i < n; ++i) o[i] = table[in[i] & 0x0F];
  // Threshold products declare no linear scale.
  return SchemeResult{std::move(out), std::nullopt};
}

template <typename Code>
SchemeResult scheme_classes(const Array2D<Code>& codes) {
  Array2D<float> out(codes.rows(), codes.cols());
  const Code* in = codes.data();
  float* o = out.data();
  for (std::size_t i = 0, n = codes.size(); i < n; ++i)
    o[i] = in[i] == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(in[i]);
  return SchemeResult{std::move(out), std::nullopt};
}

template <typename Code>
Result<SchemeResult> apply(uint8_t scheme, const Array2D<Code>& codes, const header::HeaderBlocks& b,
                           const ProductInfo& row) {
  // Schemes 2 and 3 share scheme_flagged and differ only in code width and multiplier.
  switch (scheme) {
    case 0: return scheme_min_increment(codes, b);
    case 1: return scheme_scale_offset(codes, b);
    case 2: return scheme_flagged(codes, b, "u8", 0.254f);
    case 3: return scheme_flagged(codes, b, "u16", 25.4f);
    case 4: return scheme_thresholds(codes, b, row);
    case 5: return scheme_classes(codes);
    default: break;
  }
  // The table holds schemes 0 to 5 only; an unknown number is a table fault.
  return Error::decode(fmt::format("unknown decode scheme {}", scheme));
}

}  // namespace

// The two overloads fix only the code width. Every scheme except 5, which takes either width,
// rejects the other width through check_width.
Result<SchemeResult> apply_decode_scheme(uint8_t scheme, const Array2D<uint8_t>& codes,
                                         const header::HeaderBlocks& blocks, const ProductInfo& row) {
  return apply(scheme, codes, blocks, row);
}

Result<SchemeResult> apply_decode_scheme(uint8_t scheme, const Array2D<uint16_t>& codes,
                                         const header::HeaderBlocks& blocks, const ProductInfo& row) {
  return apply(scheme, codes, blocks, row);
}

}  // namespace vardle::backends::nexrad_level3::decode::products

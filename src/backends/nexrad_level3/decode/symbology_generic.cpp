// Packet 28, the generic data packet: an XDR-encoded product (big-endian
// 32-bit items; strings and arrays prefixed by a count and padded to four
// bytes). Only one shape is accepted: a single radial component whose
// radials carry one integer per gate.
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <string_view>

#include "backends/nexrad_level3/decode/symbology.hpp"

namespace vardle::backends::nexrad_level3::decode::symbology {

namespace {

// Packet header (offsets from the block start): code at 16, two reserved
// bytes, the signed XDR byte count at 20, the XDR data from 24.
constexpr std::size_t kXdrCountAt = 20;
constexpr std::size_t kXdrDataAt = 24;

Error truncated_xdr(std::string_view item, std::size_t remaining, std::size_t need) {
  return Error::decode(fmt::format("truncated XDR payload while reading {} ({} bytes, need {})",
                                   item, remaining, need));
}

class XdrCursor {
 public:
  explicit XdrCursor(ByteView data) : data_(data) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }

  Result<uint32_t> read_uint() {
    VARDLE_CHECK(take("uint", 4));
    return be_u32(data_, pos_ - 4);
  }
  Result<int32_t> read_int() {
    VARDLE_CHECK(take("int", 4));
    return be_i32(data_, pos_ - 4);
  }
  Result<float> read_float() {
    VARDLE_CHECK(take("float", 4));
    return be_f32(data_, pos_ - 4);
  }
  // Strings are read and discarded: none reaches the result.
  Status skip_string() {
    VARDLE_TRY(const uint32_t len, read_uint());
    if (len > kXdrStringCap)
      return Error::decode(
          fmt::format("XDR string length {} exceeds the {}-byte cap", len, kXdrStringCap));
    VARDLE_CHECK(take("string body", len));
    const std::size_t padding = (4 - len % 4) % 4;
    return take("string padding", padding);
  }
  // The body of an int array (4 bytes per element), left in place.
  Result<ByteView> read_int_array() {
    VARDLE_TRY(const uint32_t count, read_uint());
    if (count > kXdrIntArrayCap)
      return Error::decode(fmt::format("XDR int array length {} exceeds the {}-element cap", count,
                                       kXdrIntArrayCap));
    const std::size_t bytes = 4 * std::size_t{count};
    VARDLE_CHECK(take("int array body", bytes));
    return data_.subspan(pos_ - bytes, bytes);
  }
  // A list starts with its element count and one further word; a count of
  // zero or less means no element.
  Result<int32_t> read_list_count() {
    VARDLE_TRY(const int32_t count, read_int());
    VARDLE_TRY(const int32_t leading_word, read_int());
    (void)leading_word;
    if (count > kXdrListCap)
      return Error::decode(
          fmt::format("XDR list length {} exceeds the {}-element cap", count, kXdrListCap));
    return count < 0 ? 0 : count;
  }
  // Every list element after the first is preceded by one uninterpreted word.
  Status skip_element_word(int32_t index) {
    if (index == 0) return ok_status();
    VARDLE_TRY(const int32_t word, read_int());
    (void)word;
    return ok_status();
  }

 private:
  Status take(std::string_view item, std::size_t bytes) {
    if (bytes > remaining()) return truncated_xdr(item, remaining(), bytes);
    pos_ += bytes;
    return ok_status();
  }

  ByteView data_;
  std::size_t pos_ = 0;
};

Status skip_product_header(XdrCursor& x) {
  // name, description, code, type, generation time, radar name, latitude,
  // longitude, height, volume start, elevation start, elevation angle,
  // volume number, operating mode, VCP, elevation number, compression,
  // uncompressed size: all skipped.
  enum Item { S, I, U, F };
  static constexpr Item kItems[] = {S, S, I, I, U, S, F, F, F, U, U, F, I, I, I, I, I, I};
  for (const Item item : kItems) {
    switch (item) {
      case S: VARDLE_CHECK(x.skip_string()); break;
      case I: VARDLE_CHECK(x.read_int()); break;
      case U: VARDLE_CHECK(x.read_uint()); break;
      case F: VARDLE_CHECK(x.read_float()); break;
    }
  }
  return ok_status();
}

// A parameter list: (id, attributes) string pairs, discarded.
Status skip_string_pairs(XdrCursor& x) {
  VARDLE_TRY(const int32_t count, x.read_list_count());
  for (int32_t e = 0; e < count; ++e) {
    VARDLE_CHECK(x.skip_element_word(e));
    VARDLE_CHECK(x.skip_string());
    VARDLE_CHECK(x.skip_string());
  }
  return ok_status();
}

Error geometry_error(int64_t radials, int64_t bins) {
  return Error::decode(fmt::format(
      "generic data packet geometry {}x{} is implausible (both must be positive)", radials, bins));
}

Result<Generic16> read_radial_component(XdrCursor& x) {
  VARDLE_CHECK(x.skip_string());  // description
  Generic16 out;
  VARDLE_TRY(out.bin_size, x.read_float());
  VARDLE_TRY(out.first_range, x.read_float());
  VARDLE_CHECK(skip_string_pairs(x));
  VARDLE_TRY(const int32_t radials, x.read_int());
  if (radials <= 0) return geometry_error(radials, 0);
  if (radials > kGenericRadialCap)
    return Error::decode(fmt::format("generic data packet declares {} radials, exceeding the {}-radial cap",
                                     radials, kGenericRadialCap));
  int32_t bins0 = 0;
  for (int32_t k = 0; k < radials; ++k) {
    VARDLE_TRY(const float azimuth, x.read_float());
    VARDLE_TRY(const float elevation, x.read_float());
    (void)elevation;
    VARDLE_TRY(const float width, x.read_float());
    VARDLE_TRY(const int32_t bins, x.read_int());
    VARDLE_CHECK(x.skip_string());  // attributes
    VARDLE_TRY(const ByteView values, x.read_int_array());
    const std::size_t count = values.size() / 4;
    if (bins <= 0) return geometry_error(radials, bins);
    if (k > 0 && bins != bins0)
      return Error::decode(fmt::format("radial {} declares {} bins, expected {} (from radial 0)", k,
                                       bins, bins0));
    if (count != static_cast<std::size_t>(bins))
      return Error::decode(fmt::format(
          "radial {} data array has {} elements, expected {} (its own num_bins)", k, count, bins));
    if (k == 0) {
      // Radial 0 fixes the bin count; the grid is allocated once, here.
      const int64_t cells = int64_t{radials} * bins;
      if (cells > static_cast<int64_t>(kGateCap))
        return Error::decode(fmt::format("{}x{} = {} gates exceeds the {}-gate cap", radials, bins,
                                         cells, kGateCap));
      bins0 = bins;
      out.code_grid = Array2D<uint16_t>(static_cast<std::size_t>(radials), static_cast<std::size_t>(bins));
      out.azimuths.resize(static_cast<std::size_t>(radials));
    }
    uint16_t* row = out.code_grid.row(static_cast<std::size_t>(k));
    for (std::size_t g = 0; g < count; ++g) {
      const int32_t level = be_i32(values, 4 * g);
      if (level < 0 || level > 65535)
        return Error::decode(
            fmt::format("radial {} gate {} raw level {} is outside u16 range", k, g, level));
      row[g] = static_cast<uint16_t>(level);
    }
    // The centre of the radial; fmod keeps the sign, so a negative sum stays
    // negative.
    const double centre = static_cast<double>(azimuth) + 0.5 * static_cast<double>(width);
    out.azimuths[static_cast<std::size_t>(k)] = std::fmod(centre, 360.0);
  }
  return out;
}

}  // namespace

Result<SymbologyData> parse_generic_packet(ByteView s) {
  const std::size_t n = s.size();
  const int32_t declared = be_i32(s, kXdrCountAt);
  const std::size_t available = n >= kXdrDataAt ? n - kXdrDataAt : 0;
  if (declared < 0 || static_cast<std::size_t>(declared) > available)
    return truncated_xdr("generic data packet body", available,
                         declared < 0 ? 0 : static_cast<std::size_t>(declared));
  XdrCursor x(s.subspan(kXdrDataAt, static_cast<std::size_t>(declared)));

  VARDLE_CHECK(skip_product_header(x));
  VARDLE_CHECK(skip_string_pairs(x));

  VARDLE_TRY(const int32_t components, x.read_list_count());
  std::optional<Generic16> first;
  int32_t parsed = 0;
  for (int32_t e = 0; e < components; ++e) {
    VARDLE_CHECK(x.skip_element_word(e));
    VARDLE_TRY(const int32_t type, x.read_int());
    if (type != 1)
      return Error::decode(fmt::format(
          "unsupported generic-data-packet component type {} (only radial/1 is decoded)", type));
    VARDLE_TRY(Generic16 component, read_radial_component(x));
    // Every component is parsed before the count is judged; only the first
    // is kept.
    if (!first) first = std::move(component);
    ++parsed;
  }
  if (parsed != 1)
    return Error::decode(
        fmt::format("generic data packet declares {} components, expected exactly 1", parsed));
  if (x.remaining() != 0)
    return Error::decode(fmt::format(
        "XDR payload has {} bytes left over after parsing (expected 0)", x.remaining()));
  return SymbologyData{std::move(*first)};
}

}  // namespace vardle::backends::nexrad_level3::decode::symbology

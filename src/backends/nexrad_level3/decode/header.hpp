// Entering a Level III product: the message header search, the text header
// with its AWIPS product identifier, the content test used by detection, and
// the halfword view of the message header and product description block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bytes.hpp"
#include "error.hpp"

namespace vardle::backends::nexrad_level3::decode::header {

// Only this many leading bytes are searched for the text and message headers.
inline constexpr std::size_t kHeaderWindow = 128;
// Message header (18 bytes) plus product description block (102 bytes).
inline constexpr std::size_t kHeaderBlocksLen = 120;

// Offset of the message header: the first offset within the window whose
// halfword is a known message code and whose block divider 18 bytes later is
// FF FF. Error::Decode otherwise.
Result<std::size_t> find_message_header(ByteView bytes);

struct AwipsId {
  std::string product_category;  // first three characters, e.g. "N0Q"
  std::string radar_id;          // last three characters, e.g. "TLX"
};

// The six-character AWIPS identifier line of the text header. Error::Decode
// when no line of the window qualifies.
Result<AwipsId> parse_text_header(ByteView bytes);

// True when the head holds both an AWIPS identifier and a message header.
bool sniff_nids_header(ByteView head) noexcept;

// The message header and product description block, read as big-endian
// halfwords numbered from 1 at the message header (HW n at byte 2(n - 1)).
// HW 1-9 are the message header, HW 10-60 the product description block.
class HeaderBlocks {
 public:
  // The caller has checked that msg + 120 bytes are present.
  HeaderBlocks(ByteView bytes, std::size_t msg) noexcept;
  // Test fixtures build the 120 bytes directly.
  explicit HeaderBlocks(const std::array<uint8_t, kHeaderBlocksLen>& raw) noexcept : raw_(raw) {}

  uint16_t hw(unsigned n) const noexcept { return be_u16(view(), offset(n)); }
  int16_t hw_i16(unsigned n) const noexcept { return be_i16(view(), offset(n)); }
  // Two halfwords, the most significant first.
  uint32_t hw_u32(unsigned n) const noexcept { return be_u32(view(), offset(n)); }
  int32_t hw_i32(unsigned n) const noexcept { return be_i32(view(), offset(n)); }
  // IEEE-754 single whose bit pattern is HW n and HW n+1.
  float hw_f32(unsigned n) const noexcept { return be_f32(view(), offset(n)); }

 private:
  ByteView view() const noexcept { return ByteView(raw_.data(), raw_.size()); }
  // Halfword 0 does not exist; map it past the end so that it reads as 0.
  static std::size_t offset(unsigned n) noexcept {
    return n == 0 ? kHeaderBlocksLen : 2 * static_cast<std::size_t>(n - 1);
  }
  std::array<uint8_t, kHeaderBlocksLen> raw_{};
};

// Halfwords of the message header and product description block that the
// reader uses.
namespace hw {
inline constexpr unsigned kMessageCode = 1;   // u16, key of the product table
inline constexpr unsigned kBlockDivider = 10;  // FF FF
inline constexpr unsigned kLatitude = 11;     // i32 (HW 11-12), 1/1000 degree
inline constexpr unsigned kLongitude = 13;    // i32 (HW 13-14), 1/1000 degree
inline constexpr unsigned kRadarHeight = 15;  // i16, feet
inline constexpr unsigned kProductCode = 16;  // u16, equals HW 1
inline constexpr unsigned kVcp = 18;          // u16, volume coverage pattern
inline constexpr unsigned kScanDate = 21;     // u16, days, 1 = 1970-01-01
inline constexpr unsigned kScanTime = 22;     // u32 (HW 22-23), seconds after midnight
inline constexpr unsigned kElevation = 30;    // i16, 1/10 degree
inline constexpr unsigned kDataLevels = 31;   // HW 31-46, product-dependent
}  // namespace hw

}  // namespace vardle::backends::nexrad_level3::decode::header

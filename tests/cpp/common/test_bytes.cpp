/*
 * Checks the byte-field readers of platform/bytes.hpp, using a fixed ten-byte view. The free
 * functions read a big- or little-endian integer or float at an offset and return 0 when any byte
 * of the field lies past the end; bytes_fit reports whether a field fits. The cursors read in
 * sequence, and a read or skip that does not fit returns nullopt or false and leaves the position
 * where it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/bytes.hpp"

namespace vardle {
namespace {

// Offsets near SIZE_MAX check that offset plus width does not wrap around to a small in-range
// value.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// The cases read fields at offsets 0 to 9. Offset 10 is exactly the end.
const std::vector<uint8_t> kBytes = {0x12, 0x34, 0x56, 0x78, 0xFF, 0xFE, 0x3F, 0xC0, 0x00, 0x00};

TEST(ByteFields, BothByteOrdersAtEveryWidth) {
  const ByteView b(kBytes);
  struct Case {
    const char* what;
    int64_t got, want;
  } cases[] = {
      {"be_u16", be_u16(b, 0), 0x1234},
      {"le_u16", le_u16(b, 0), 0x3412},
      {"be_i16 negative", be_i16(b, 4), -2},
      {"le_i16 negative", le_i16(b, 4), static_cast<int16_t>(0xFEFF)},
      {"be_u32", be_u32(b, 0), 0x12345678},
      {"le_u32", le_u32(b, 0), 0x78563412},
      {"be_i32 negative", be_i32(b, 4), static_cast<int32_t>(0xFFFE3FC0u)},
      {"le_i32 negative", le_i32(b, 2), static_cast<int32_t>(0xFEFF7856u)},
      {"odd offset", be_u16(b, 3), 0x78FF},
      {"last field", be_u16(b, 8), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(be_f32(b, 6), 1.5f);  // 0x3FC00000
  const uint8_t minus_two[] = {0xC0, 0x00, 0x00, 0x00};
  EXPECT_EQ(be_f32(minus_two, 0), -2.0f);
  // The four bytes from offset 7 run one byte past the end, so the result is 0.
  EXPECT_EQ(be_f32(b, 7), 0.0f);  // one byte short
  // load takes the value type and the byte order as template arguments and reads from a raw
  // pointer.
  EXPECT_EQ((load<float, std::endian::little>(std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}.data())), 1.0f);
}

TEST(ByteFields, ReadZeroWhenAnyByteIsPastTheEnd) {
  const ByteView b(kBytes);
  struct Case {
    const char* what;
    int64_t got;
  } cases[] = {
      {"u16 one byte short", be_u16(b, 9)},
      {"u16 at the end", le_u16(b, 10)},
      {"u32 three bytes short", be_u32(b, 7)},
      {"i32 far past", le_i32(b, 1000)},
      {"offset near SIZE_MAX", be_u16(b, kHuge - 1)},
      {"offset SIZE_MAX", le_u32(b, kHuge)},
      {"empty view", be_i16(ByteView(), 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, 0) << c.what;
  // The arguments are the byte count, then the offset. Ten bytes from 0 fit exactly, eleven do
  // not, and a huge offset fails rather than wrapping.
  EXPECT_TRUE(bytes_fit(b, 10, 0));
  EXPECT_FALSE(bytes_fit(b, 11, 0));
  EXPECT_FALSE(bytes_fit(b, 2, kHuge));
}

TEST(ByteCursorTest, ReadsInOrderAndFailsWithoutMoving) {
  BigEndianCursor be{ByteView(kBytes)};
  EXPECT_EQ(be.read<uint16_t>(), 0x1234);
  EXPECT_EQ(be.read<uint8_t>(), 0x56);
  EXPECT_EQ(be.position(), 3u);
  // This read takes bytes 3 to 6 and leaves 3 bytes.
  EXPECT_EQ(be.read<uint32_t>(), 0x78FFFE3Fu);
  EXPECT_EQ(be.remaining(), 3u);
  // With 3 bytes left, a 4-byte read fails and the position stays at 7.
  EXPECT_EQ(be.read<uint32_t>(), std::nullopt);
  EXPECT_EQ(be.position(), 7u);
  // skip and read_bytes also fail without moving, so read_bytes(3) still reads the last 3 bytes.
  EXPECT_FALSE(be.skip(4));
  EXPECT_FALSE(be.read_bytes(4).has_value());
  EXPECT_EQ(be.read_bytes(3)->size(), 3u);
  EXPECT_EQ(be.remaining(), 0u);

  LittleEndianCursor le{ByteView(kBytes)};
  EXPECT_EQ(le.read<int16_t>(), 0x3412);
  // Seeking to the end is allowed and seeking one past it is refused, so the position stays at 10.
  EXPECT_TRUE(le.seek(10));
  EXPECT_FALSE(le.seek(11));
  EXPECT_EQ(le.position(), 10u);
  EXPECT_EQ(le.read<uint8_t>(), std::nullopt);

  // A cursor built beyond the end reads nothing and reports nothing left.
  LittleEndianCursor past{ByteView(kBytes), 50};
  EXPECT_EQ(past.remaining(), 0u);
  EXPECT_FALSE(past.fits(0));
  EXPECT_EQ(past.read<uint16_t>(), std::nullopt);
  // Even a skip of SIZE_MAX bytes reports failure.
  EXPECT_FALSE(past.skip(kHuge));
}

}  // namespace
}  // namespace vardle

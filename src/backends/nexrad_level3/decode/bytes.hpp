// Big-endian field reads inside a byte view. Every read is bounds-checked:
// one that would pass the end of the view yields 0. The parsers test each
// length first and raise the format's own message; the zero only keeps a
// missed test from ever reading outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vardle::backends::nexrad_level3::decode {

using ByteView = std::span<const uint8_t>;

inline bool fits(ByteView b, std::size_t off, std::size_t width) noexcept {
  return off <= b.size() && width <= b.size() - off;
}

inline uint16_t be_u16(ByteView b, std::size_t off) noexcept {
  if (!fits(b, off, 2)) return 0;
  return static_cast<uint16_t>((uint16_t{b[off]} << 8) | b[off + 1]);
}

inline int16_t be_i16(ByteView b, std::size_t off) noexcept {
  return static_cast<int16_t>(be_u16(b, off));
}

inline uint32_t be_u32(ByteView b, std::size_t off) noexcept {
  if (!fits(b, off, 4)) return 0;
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         uint32_t{b[off + 3]};
}

inline int32_t be_i32(ByteView b, std::size_t off) noexcept {
  return static_cast<int32_t>(be_u32(b, off));
}

inline float be_f32(ByteView b, std::size_t off) noexcept {
  const uint32_t bits = be_u32(b, off);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace vardle::backends::nexrad_level3::decode

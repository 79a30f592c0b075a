// Fixed-width integer and float fields inside a byte buffer, in either byte
// order: the one place that assembles multi-byte words for every format
// (NEXRAD Level II and III are big-endian, SIGMET/IRIS little-endian).
//
// Three layers, each checked the same way:
// - `load<T, E>(p)`: T from the bytes at p; the caller has checked that
//   sizeof(T) bytes are there (inner loops check a whole run once).
// - `be_u16(b, off)` .. `le_f32(b, off)`: a field at a fixed offset of a view;
//   a field that would pass the end reads 0. Parsers test each length first
//   and report their own message; the zero only keeps a missed test from
//   ever reading outside the buffer.
// - `ByteCursor<E>`: a read position that moves past what it reads; a read
//   whose bytes are not all there yields nullopt and does not move.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace vardle {

using ByteView = std::span<const uint8_t>;

// Whether `width` bytes start at `off` inside `b` (overflow-safe: an offset
// past the end fits nothing).
constexpr bool bytes_fit(ByteView b, std::size_t off, std::size_t width) noexcept {
  return off <= b.size() && width <= b.size() - off;
}

template <class T>
concept ByteField = (std::is_integral_v<T> || std::is_same_v<T, float> || std::is_same_v<T, double>) &&
                    !std::is_same_v<T, bool>;

// T from sizeof(T) bytes at p in byte order E. Unchecked.
template <ByteField T, std::endian E>
inline T load(const uint8_t* p) noexcept {
  using U = std::make_unsigned_t<std::conditional_t<std::is_integral_v<T>, T,
                                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  U v = 0;
  if constexpr (E == std::endian::big) {
    for (std::size_t k = 0; k < sizeof(U); ++k) v = static_cast<U>((v << 8) | U{p[k]});
  } else {
    for (std::size_t k = sizeof(U); k-- > 0;) v = static_cast<U>((v << 8) | U{p[k]});
  }
  if constexpr (std::is_integral_v<T>) return static_cast<T>(v);
  else return std::bit_cast<T>(v);
}

// T at `off` of `b` in byte order E, or 0 when it would pass the end.
template <ByteField T, std::endian E>
inline T load_at(ByteView b, std::size_t off) noexcept {
  if (!bytes_fit(b, off, sizeof(T))) return T{0};
  return load<T, E>(b.data() + off);
}

inline uint16_t be_u16(ByteView b, std::size_t off) noexcept { return load_at<uint16_t, std::endian::big>(b, off); }
inline int16_t be_i16(ByteView b, std::size_t off) noexcept { return load_at<int16_t, std::endian::big>(b, off); }
inline uint32_t be_u32(ByteView b, std::size_t off) noexcept { return load_at<uint32_t, std::endian::big>(b, off); }
inline int32_t be_i32(ByteView b, std::size_t off) noexcept { return load_at<int32_t, std::endian::big>(b, off); }
inline float be_f32(ByteView b, std::size_t off) noexcept { return load_at<float, std::endian::big>(b, off); }

inline uint16_t le_u16(ByteView b, std::size_t off) noexcept { return load_at<uint16_t, std::endian::little>(b, off); }
inline int16_t le_i16(ByteView b, std::size_t off) noexcept { return load_at<int16_t, std::endian::little>(b, off); }
inline uint32_t le_u32(ByteView b, std::size_t off) noexcept { return load_at<uint32_t, std::endian::little>(b, off); }
inline int32_t le_i32(ByteView b, std::size_t off) noexcept { return load_at<int32_t, std::endian::little>(b, off); }

// A read position over a byte buffer in byte order E. The position may lie
// beyond the end (a cursor built there reads nothing); `remaining()` is then 0.
template <std::endian E>
class ByteCursor {
 public:
  explicit constexpr ByteCursor(ByteView buffer, std::size_t position = 0) noexcept
      : buf_(buffer), pos_(position) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t length() const noexcept { return buf_.size(); }
  ByteView buffer() const noexcept { return buf_; }
  std::size_t remaining() const noexcept { return pos_ < buf_.size() ? buf_.size() - pos_ : 0; }
  // Whether the next n bytes are all there.
  bool fits(std::size_t n) const noexcept { return bytes_fit(buf_, pos_, n); }

  template <ByteField T>
  std::optional<T> read() noexcept {
    if (!fits(sizeof(T))) return std::nullopt;
    const T v = load<T, E>(buf_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  // A view of the next n bytes (no copy).
  std::optional<ByteView> read_bytes(std::size_t n) noexcept {
    if (!fits(n)) return std::nullopt;
    const ByteView v = buf_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  bool skip(std::size_t n) noexcept {
    if (!fits(n)) return false;
    pos_ += n;
    return true;
  }
  // Moves to an absolute position, which may not lie beyond the end.
  bool seek(std::size_t position) noexcept {
    if (position > buf_.size()) return false;
    pos_ = position;
    return true;
  }

 private:
  ByteView buf_;
  std::size_t pos_;
};

using BigEndianCursor = ByteCursor<std::endian::big>;
using LittleEndianCursor = ByteCursor<std::endian::little>;

}  // namespace vardle

// The byte types (`Bytes`, an owned byte vector; `ByteBuffer`, a growable
// buffer over kept memory; `ByteView`, a view), and fixed-width integer and
// float fields inside a byte buffer, in either byte order: the one place that
// assembles multi-byte words for every format (NEXRAD Level II and III are
// big-endian, SIGMET/IRIS little-endian).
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
#include <utility>
#include <vector>

#include "platform/kept_memory.hpp"

namespace vardle {

using ByteView = std::span<const uint8_t>;

// An owned byte buffer: a whole input file, a chunk, a joined chunk list.
// Its block comes from kept memory, so that a large input goes back to the
// system with the pool's idle release rather than staying in the C heap of
// the thread that read it; like a grid's cells, Bytes(n) and resize(n)
// leave the new bytes unwritten.
using Bytes = std::vector<uint8_t, KeptAllocator<uint8_t>>;

// A byte buffer over a kept-memory block that grows without zero-filling
// and, once large, without copying (its pages are remapped): what a
// decompressor writes into when it cannot know the output size ahead. Its
// capacity is the whole size class of the block, so a buffer of the class
// a freed one was kept in takes it again. A buffer that grew is not kept
// when it goes (why: docs/DEVELOPING.md, "Kept memory and the page rule").
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        grown_(std::exchange(other.grown_, false)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      grown_ = std::exchange(other.grown_, false);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { reset(); }

  // A buffer holding a copy of `bytes`. Throws std::bad_alloc.
  static ByteBuffer copy_of(ByteView bytes) {
    ByteBuffer out;
    out.resize(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

  // Capacity of at least n bytes; the size and the bytes are unchanged.
  // Throws std::bad_alloc, leaving the buffer as it was.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    const std::size_t room = kept_memory::usable_size(n);
    data_ = static_cast<uint8_t*>(kept_memory::reallocate(data_, capacity_, room));
    if (capacity_ != 0) grown_ = true;
    capacity_ = room;
  }
  // New size; the first min(old, new) bytes are kept, the rest is
  // unwritten. Throws std::bad_alloc, leaving the buffer as it was.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  // Hands the block back (to be kept, unless the buffer grew); the buffer
  // is empty.
  void reset() noexcept {
    if (grown_) return discard();
    kept_memory::deallocate(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  // The same for a buffer given up part way, whose block is not kept (see
  // kept_memory::discard).
  void discard() noexcept {
    kept_memory::discard(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    grown_ = false;
  }
  std::size_t capacity() const noexcept { return capacity_; }

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  ByteView view() const noexcept { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool grown_ = false;  // reserve moved it to a larger block
};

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

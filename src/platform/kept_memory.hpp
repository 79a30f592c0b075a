// Memory for the cells of 2-D grids (moment data, codes, labels), and the
// buffers that records are decompressed into.
//
// A volume read fills tens of megabytes of fresh memory. Taken from the
// system each time, every 4 KiB page costs a page fault and a kernel zero
// fill before the reader writes it, which is as much work as converting the
// cells themselves. A program reads volume after volume and frees each one,
// so large blocks are kept when freed and handed to the next request of a
// size that fits: their pages are already mapped and are written once.
//
// Bounds on what is kept: only blocks of at least kMinCachedBytes; at most
// kMaxCachedBytes in all (the oldest go first); and a block that a whole
// read (ReuseRound) passes by without taking is given back at the end of
// that read. Blocks are taken in size classes an eighth of a power of two
// apart, so that grids of nearly the same shape (720 or 721 rays) share one
// class; the class tail a grid does not write is never touched.
//
// Decompressed-record buffers are kept the same way: a buffer given back
// once its record is done with is the next record's output, of this read or
// the next, so that it is neither allocated nor grown (and copied) again. At
// most kMaxRecordBuffers of them, kMaxRecordBufferBytes in all, are kept,
// the largest first. So are input buffers (a whole file's bytes, a joined
// chunk list) that a read is done with: the next file is read into pages
// that are mapped already.
//
// Under AddressSanitizer every block comes from the ordinary heap, so that
// an overrun of a grid is still caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/file_io.hpp"

namespace vardle {
// A decompressed-record buffer (platform/bzip2.hpp); declared here only, so
// that every grid user does not take in the bzip2 wrapper.
class MallocBuffer;
}  // namespace vardle

namespace vardle::kept_memory {

inline constexpr std::size_t kMinCachedBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxCachedBytes = std::size_t{256} << 20;

// At least `bytes` of memory aligned for any cell type; throws
// std::bad_alloc when the system has none.
void* allocate(std::size_t bytes);
// Gives back a block from allocate(bytes), with the same `bytes`.
void deallocate(void* p, std::size_t bytes) noexcept;

// Bytes of freed blocks kept for reuse now (record and input buffers not
// counted).
std::size_t cached_bytes() noexcept;
// Gives every kept block and buffer back to the system.
void release_cached() noexcept;

inline constexpr std::size_t kMaxRecordBuffers = 16;
inline constexpr std::size_t kMaxRecordBufferBytes = std::size_t{32} << 20;

// The kept record buffer of the largest capacity (size 0), or an empty one.
MallocBuffer take_record_buffer() noexcept;
// Keeps a buffer for a later record; frees it when the kept ones are
// larger and fill the bounds.
void keep_record_buffer(MallocBuffer buffer) noexcept;

inline constexpr std::size_t kMaxInputBuffers = 2;
inline constexpr std::size_t kMaxInputBufferBytes = std::size_t{64} << 20;

// The same for whole inputs: an empty byte vector with the room of the
// largest kept one, or an empty one.
Bytes take_input_buffer() noexcept;
void keep_input_buffer(Bytes buffer) noexcept;

// One read: blocks that were kept before it began and that it did not take
// are given back when it ends (their shapes did not recur).
class ReuseRound {
 public:
  ReuseRound() noexcept;
  ~ReuseRound();
  ReuseRound(const ReuseRound&) = delete;
  ReuseRound& operator=(const ReuseRound&) = delete;

 private:
  std::uint64_t began_;
};

}  // namespace vardle::kept_memory

namespace vardle {

// The allocator of grid cells: stateless, every instance equal.
template <typename T>
struct CellAllocator {
  using value_type = T;
  CellAllocator() noexcept = default;
  template <typename U>
  CellAllocator(const CellAllocator<U>&) noexcept {}
  // A vector of n cells (CellVector<T>(n), resize(n)) leaves them unwritten
  // rather than writing zeros first: whoever makes a grid writes every cell.
  // A fill value or a copied range is written as usual.
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(kept_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { kept_memory::deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const CellAllocator<U>&) const noexcept {
    return true;
  }
};

// The cell buffer of a grid.
template <typename T>
using CellVector = std::vector<T, CellAllocator<T>>;

}  // namespace vardle

// The process-wide pool of raw memory blocks that the module's buffer types
// allocate from: the cells of 2-D grids (CellVector, below), owned byte
// buffers (Bytes in bytes.hpp: whole input files, copies of a caller's
// bytes, joined chunk lists), growable byte buffers (ByteBuffer in
// bytes.hpp: decompressed records) and libbz2's decoder tables
// (allocate_for_c).
//
// Every decision about what is kept, and every page decision, is made here
// and nowhere else: blocks of kMinKeptBytes or more are kept when handed
// back (at most kMaxKeptBytes in all, the oldest going first) and given to
// the next request of their size class; a block handed back with discard()
// goes back to the system at once; a block kept for kIdleRelease without
// being taken goes back from a thread of this pool's own, with no call from
// the caller. Blocks come straight from the system (mmap) and go straight
// back (munmap), so a released block leaves the process's resident size at
// once. The whole story (why, the size classes, a read's round, the
// releaser, the page rule): docs/DEVELOPING.md, "Kept memory and the page
// rule"; the releaser and the kept blocks around fork(): "Fork".
//
// Who hands a block back, and when: the owner of a block from allocate()
// or reallocate() returns it exactly once, with deallocate() and the same
// byte count it asked for, from any thread, once nothing reads or writes it
// any more (every view of it gone). A block handed back may be given to the
// next request on another thread at once.
//
// Nothing here allocates from the heap for its own bookkeeping, so handing
// a block back never fails; only allocate() and reallocate() can, with
// std::bad_alloc (allocate_for_c with a null). Under AddressSanitizer every
// block comes from the ordinary heap and nothing is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vardle::kept_memory {

inline constexpr std::size_t kMinKeptBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;
// How long a kept block may go untaken before it goes back to the system.
inline constexpr std::chrono::milliseconds kIdleRelease{2000};

// A block of at least `bytes`, aligned for any cell type (64 bytes at the
// least for blocks of kMinKeptBytes or more). Throws std::bad_alloc.
void* allocate(std::size_t bytes);
// Hands back a block from allocate(bytes) or reallocate(.., bytes).
void deallocate(void* p, std::size_t bytes) noexcept;
// The same for a block given up part way: it is not kept.
void discard(void* p, std::size_t bytes) noexcept;

// The size of the system's memory pages.
std::size_t page_size() noexcept;
// A run of whole pages, [begin, end) as addresses; empty when begin >= end.
struct Pages {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool empty() const noexcept { return begin >= end; }
};
// The whole pages inside the bytes [begin, end).
Pages whole_pages(const void* begin, const void* end) noexcept;
// Gives back to the system now the pages `pages` of the block `p` from
// allocate(bytes) (the whole block without `pages`), whose owner reads them
// no more. The block stays its owner's, to be handed back as usual, and
// those pages read as zeros afterwards. Nothing is given back while a read
// ended recently (read_recently()); a block under kMinKeptBytes (from the
// heap) is left as it is. Who calls it, and why: docs/DEVELOPING.md, "Kept
// memory and the page rule".
void release_pages(void* p, std::size_t bytes) noexcept;
void release_pages(void* p, std::size_t bytes, Pages pages) noexcept;
// The block `p` of `old_bytes` grown or shrunk to `new_bytes`, its first
// min(old_bytes, new_bytes) bytes kept; a large block is moved by remapping
// its pages, not by copying them. `p` may be null (old_bytes 0). On failure
// throws std::bad_alloc and `p` is unchanged and still owned by the caller.
void* reallocate(void* p, std::size_t old_bytes, std::size_t new_bytes);
// The bytes a request of `bytes` gets: its size class for a kept size, else
// `bytes`. A growable buffer may use all of them.
std::size_t usable_size(std::size_t bytes) noexcept;

// For a C library whose allocator hooks free without a byte count (libbz2's
// bzalloc and bzfree): a block of `bytes` that records its own size ahead of
// what it returns, aligned for any scalar type; nullptr when there is no
// memory, which such a library reports as its own out-of-memory status.
void* allocate_for_c(std::size_t bytes) noexcept;
// Hands back a block from allocate_for_c; null is ignored.
void deallocate_for_c(void* p) noexcept;

// True when a read (a ReuseRound) ended less than kIdleRelease ago: the
// program is reading volume after volume.
bool read_recently() noexcept;
// Bytes of blocks kept for reuse now.
std::size_t kept_bytes() noexcept;
// Gives every kept block back to the system now.
void release_kept() noexcept;

// One read: blocks that were kept before it began and that it did not take
// are given back when it ends.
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

// The allocator of the module's buffers over the pool (grid cells, owned
// byte buffers): stateless, every instance equal.
template <typename T>
struct KeptAllocator {
  using value_type = T;
  KeptAllocator() noexcept = default;
  template <typename U>
  KeptAllocator(const KeptAllocator<U>&) noexcept {}
  // A vector of n elements (vector(n), resize(n)) leaves them unwritten
  // rather than writing zeros first: whoever makes a grid writes every cell,
  // and whoever sizes a byte buffer fills it (a file read, a copy) or cuts it
  // back to what it filled. A fill value or a copied range is written as
  // usual.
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
  bool operator==(const KeptAllocator<U>&) const noexcept {
    return true;
  }
};

// The cell buffer of a grid.
template <typename T>
using CellVector = std::vector<T, KeptAllocator<T>>;

}  // namespace vardle

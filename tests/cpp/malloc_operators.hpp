// The plain allocation functions over malloc and free, for a test program
// that replaces `operator new(std::size_t)` so that chosen requests fail:
// the one file of the program that defines it includes this header, and so
// every plain form goes to malloc and free, which the sanitizers watch. The
// aligned forms stay the library's, paired with each other.
#pragma once

#include <cstdlib>
#include <new>

namespace vardle::testing {
inline void* malloc_block(std::size_t n) noexcept { return std::malloc(n ? n : 1); }
}  // namespace vardle::testing

void* operator new[](std::size_t n) {
  if (void* p = vardle::testing::malloc_block(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return vardle::testing::malloc_block(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return vardle::testing::malloc_block(n); }
// GCC takes free() inside a replaced operator delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Allocation failures while a volume is decoded and built are reported as
// errors. This test program replaces the global allocation functions, and
// the mmap through which kept memory maps its blocks, so that requests above
// a chosen size fail on demand; under AddressSanitizer, whose own allocation
// functions must stay in place, the test is skipped. So it is under
// ThreadSanitizer, whose runtime maps memory through mmap while it starts
// (the instrumented replacement would run before the runtime is ready) and
// clears its view of memory that its own mmap hands out.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "backends/sigmet/backend.hpp"
#include "platform/file_io.hpp"
#include "test_data.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARDLE_REPLACE_NEW 0
#else
#define VARDLE_REPLACE_NEW 1
#endif

namespace {
// Requests of at least this many bytes fail; 0 lets everything through.
std::atomic<std::size_t> fail_from{0};

[[maybe_unused]] void* allocate(std::size_t n) {  // unused under the sanitizers
  const std::size_t limit = fail_from.load(std::memory_order_relaxed);
  if (limit != 0 && n >= limit) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

#if VARDLE_REPLACE_NEW
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The module's own calls to mmap bind to this one; the C library's internal
// ones do not.
extern "C" void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  const std::size_t limit = fail_from.load(std::memory_order_relaxed);
  if (limit != 0 && length >= limit) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
#endif

namespace {

using namespace vardle;

Result<VolumeData> read_failing_from(const Bytes& file, std::size_t limit) {
  Bytes copy = file;
  fail_from.store(limit);
  auto r = backends::sigmet::SigmetBackend().read_bytes(std::move(copy));
  fail_from.store(0);
  return r;
}

TEST(SigmetAllocationFailure, IsAnErrorNotAnAbort) {
  if (!VARDLE_REPLACE_NEW) GTEST_SKIP() << "allocation functions are the sanitizer's";
  VARDLE_REQUIRE_DATA(path, "sigmet/cor-main131125105503.RAW2049");
  auto bytes = read_whole_file(path.string());
  ASSERT_TRUE(bytes.ok());
  // The moment grids (360 x 664 values) are allocated in the pool jobs.
  auto grids = read_failing_from(bytes.value(), 512 * 1024);
  ASSERT_FALSE(grids.ok());
  EXPECT_EQ(grids.error().kind(), ErrorKind::DataConversion);
  EXPECT_TRUE(grids.error().is_out_of_memory());
  EXPECT_EQ(grids.error().message().rfind("Data conversion error: out of memory while building sweep ", 0), 0u)
      << grids.error().message();
  // The walk's per-ray tables are smaller still.
  auto walk = read_failing_from(bytes.value(), 4096);
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error().message(), "Data conversion error: out of memory while decoding the data records");
  EXPECT_TRUE(walk.error().is_out_of_memory());
  // Nothing is left broken: the same buffer reads normally afterwards.
  auto fine = read_failing_from(bytes.value(), 0);
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_EQ(fine.value().sweeps.size(), 10u);
}

}  // namespace

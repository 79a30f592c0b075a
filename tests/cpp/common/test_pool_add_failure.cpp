// parallel_map when adding an item's task fails (std::bad_alloc on the
// calling thread) while an item that already started is failing: the group
// waits for that item before anything the item touches goes. Under
// AddressSanitizer an item that touched the caller's frame after its locals
// went would be reported (stack-use-after-scope).
//
// This program replaces the plain allocation functions with ones over
// malloc and free (malloc_operators.hpp), which the sanitizers watch, so
// that the test runs under AddressSanitizer too; the plain operator new
// (through which std::function and the group's queue allocate) can be made
// to fail once on a chosen thread.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define VARDLE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARDLE_LSAN 1
#endif
#endif
#ifdef VARDLE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "error.hpp"
#include "malloc_operators.hpp"
#include "platform/pool.hpp"

namespace {

// Set by a task: the next request of a thread that may fail does.
std::atomic<bool> fail_armed{false};
std::atomic<bool> failed{false};
thread_local bool may_fail = false;

}  // namespace

void* operator new(std::size_t n) {
  if (may_fail && fail_armed.exchange(false)) {
    failed.store(true);
    throw std::bad_alloc();
  }
  if (void* p = vardle::testing::malloc_block(n)) return p;
  throw std::bad_alloc();
}

namespace {

using namespace vardle;

TEST(ParallelMapAddFailure, StartedItemThatFailsOutlivesNothingItTouches) {
  if (pool_size() < 2) GTEST_SKIP() << "no worker to start an item while the caller adds";
  // Enough items that the caller is still adding when item 0 starts.
  constexpr std::size_t kItems = std::size_t{1} << 18;
  bool hit = false;
  for (int attempt = 0; attempt < 5 && !hit; ++attempt) {
    failed.store(false);
    may_fail = true;
    try {
      (void)parallel_map<int>(kItems, [](std::size_t i) -> Result<int> {
        // Item 0 on a worker: the caller's next add fails; once it has and
        // the caller unwound as far as the group, the item fails too,
        // storing its error in the caller's frame.
        if (i != 0 || may_fail) return 1;
        fail_armed.store(true);
        for (int k = 0; k < 4000 && !failed.load(); ++k) std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Longer than a short string: held on the heap, so that an error stored
        // after the caller destroyed its slot is a leak as well.
        return Error::decode("item 0, stored while the caller unwinds");
      });
    } catch (const std::bad_alloc&) {
      hit = failed.load();
    }
    may_fail = false;
    fail_armed.store(false);
  }
  EXPECT_TRUE(hit) << "no add failed while item 0 ran";
#ifdef VARDLE_LSAN
  // GCC marks a block's locals out of scope only after every destructor in
  // the block ran, so with it the late store shows as the error it left in
  // a slot already destroyed, never freed.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "an item stored its error after the caller's slot was gone";
#endif
}

}  // namespace

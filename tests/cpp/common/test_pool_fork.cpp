// The pool in a forked child: only the forking thread lives on there, so the
// child starts a pool of its own, at the configured size, on its first use;
// and a fork taken while other threads run groups (and hold the pool's and
// their groups' locks) gives a child whose own groups end. Each child
// reports through its exit status; one that does not end in time is killed
// and counts as a hang.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "platform/kept_memory.hpp"
#include "platform/pool.hpp"

// ThreadSanitizer ends a child that starts a thread after a multi-threaded
// fork unless told otherwise; the pool's child does exactly that.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

using namespace vardle;

namespace {

constexpr int kHung = -1;

// Runs body in a forked child; its exit status, kHung if it did not end
// within `timeout` (it is killed then), or 128 + the signal that ended it.
int in_child(const std::function<int()>& body, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    ::_exit(rc);  // no exit handlers, no static destructors: they are the parent's
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return kHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The distinct threads that ran a stage of `n` tasks of a millisecond each.
std::size_t threads_used(std::size_t n) {
  std::mutex m;
  std::set<std::thread::id> ids;
  auto r = parallel_map<int>(n, [&](std::size_t) -> Result<int> {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> g(m);
    ids.insert(std::this_thread::get_id());
    return 0;
  });
  return r.ok() ? ids.size() : 0;
}

// Groups that add tasks, nest groups and fail, and blocks kept and taken:
// every lock of the pool, its groups and the kept memory taken often.
bool busy_round(std::size_t seed) {
  TaskGroup<> g;
  std::atomic<int> sum{0};
  for (uint64_t i = 0; i < 64; ++i)
    g.add(TaskKey{0, i}, [&g, &sum, i, seed]() -> Status {
      if (i % 8 == 0)
        g.add(TaskKey{1, i}, [&sum]() -> Status {
          sum.fetch_add(1);
          return Unit{};
        }, true);
      auto inner = parallel_map<int>(4, [](std::size_t j) -> Result<int> { return static_cast<int>(j); });
      if (!inner.ok()) return inner.error();
      if ((i + seed) % 61 == 0) {
        void* block = kept_memory::allocate(kept_memory::kMinKeptBytes * 2);
        static_cast<char*>(block)[0] = 1;
        kept_memory::deallocate(block, kept_memory::kMinKeptBytes * 2);
      }
      sum.fetch_add(1);
      return Unit{};
    });
  return g.wait().ok() && sum.load() == 64 + 8;
}

}  // namespace

TEST(PoolFork, ChildStartsItsOwnWorkersAtTheConfiguredSize) {
  const std::size_t size = pool_size();
  // The parent's workers have run.
  if (size > 1) {
    ASSERT_GT(threads_used(64), 1u);
  }
  const int rc = in_child([size] {
    if (pool_size() != size) return 1;
    if (size > 1 && threads_used(64) < 2) return 2;  // only the caller: the workers are the parent's
    if (!busy_round(0)) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "1: another pool size; 2: the child's tasks ran on one thread; 3: a group failed";
  // The parent's pool is as it was.
  EXPECT_EQ(pool_size(), size);
  if (size > 1) {
    EXPECT_GT(threads_used(64), 1u);
  }
}

TEST(PoolFork, ChildOfAChildStartsItsOwnWorkersToo) {
  const std::size_t size = pool_size();
  (void)threads_used(8);
  const int rc = in_child([size] {
    if (size > 1 && threads_used(32) < 2) return 1;
    const int grandchild = in_child([size] { return size > 1 && threads_used(32) < 2 ? 1 : 0; });
    return grandchild == 0 ? 0 : 10 + (grandchild & 0x3f);
  });
  EXPECT_EQ(rc, 0);
}

TEST(PoolFork, ForkWhileOtherThreadsRunGroups) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer allocator takes no lock around
  // fork(): a child forked while another thread allocates can wait for
  // ever inside malloc, whatever the pool does. The plain build and the
  // ThreadSanitizer build run this test.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe here";
#endif
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<bool> all_ok{true};
  std::vector<std::thread> runners;
  for (std::size_t t = 0; t < 3; ++t)
    runners.emplace_back([&, t] {
      for (std::size_t k = 0; !stop.load(); ++k) {
        if (!busy_round(t * 1000 + k)) all_ok.store(false);
        rounds.fetch_add(1);
      }
    });
  while (rounds.load() < 3) std::this_thread::yield();
  std::vector<int> codes;
  for (int f = 0; f < 24; ++f) {
    codes.push_back(in_child([] { return busy_round(7) && threads_used(16) >= std::min<std::size_t>(2, pool_size()) ? 0 : 1; },
                             std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (f % 7)));
  }
  stop.store(true);
  for (auto& r : runners) r.join();
  EXPECT_TRUE(all_ok.load());
  for (std::size_t f = 0; f < codes.size(); ++f) EXPECT_EQ(codes[f], 0) << "fork " << f << (codes[f] == kHung ? " hung" : "");
}

// The kept memory's releaser is the parent's: the child starts its own on
// its first use, and gives back what it inherited once that sat untaken for
// the idle delay, even though a read was running in the parent when it
// forked (no read runs in the child).
TEST(PoolFork, ChildGivesBackTheKeptBlocksItInherited) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer every block comes from the ordinary heap";
#endif
  namespace km = kept_memory;
  km::release_kept();
  const std::size_t inherited = std::size_t{3} << 20, other = std::size_t{1} << 20;
  km::deallocate(km::allocate(inherited), inherited);
  ASSERT_EQ(km::kept_bytes(), km::usable_size(inherited));
  std::atomic<bool> in_round{false}, leave{false};
  std::thread reader([&] {
    const km::ReuseRound round;
    in_round.store(true);
    while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!in_round.load()) std::this_thread::yield();
  const int rc = in_child([&] {
    if (km::kept_bytes() != km::usable_size(inherited)) return 1;
    void* held = km::allocate(other);  // of another class: the inherited block stays kept
    const auto deadline = std::chrono::steady_clock::now() + km::kIdleRelease + std::chrono::seconds(5);
    while (km::kept_bytes() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool released = km::kept_bytes() == 0;
    km::deallocate(held, other);
    // A read in the child ends and the next keeps working.
    { const km::ReuseRound round; }
    return released ? 0 : 2;
  });
  leave.store(true);
  reader.join();
  km::release_kept();
  EXPECT_EQ(rc, 0) << "1: the child did not inherit the block; 2: it was not given back";
}

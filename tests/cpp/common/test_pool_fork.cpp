// The pool and the kept memory around fork(): the process forks with no
// thread of the module's (the workers and the releaser stop first), both
// processes start the workers again at the pool's size on their next use,
// and a fork taken while other threads run groups (and hold the pool's and
// their groups' locks, or add tasks from inside tasks) completes and gives a
// child whose own groups end. Each child reports through its exit status;
// one that does not end in time is killed and counts as a hang.
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

// ThreadSanitizer starts a thread of its own in every forked child.
constexpr std::size_t kSanitizerThreadsInAChild = kUnderTsan ? 1 : 0;

constexpr int kHung = -1;

// Forks a child that runs body and exits with its result; -1 in the parent
// when fork() fails.
pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    ::_exit(rc);  // no exit handlers, no static destructors: they are the parent's
  }
  return pid;
}

// The child's exit status, kHung if it did not end within `timeout` (it is
// killed then), or 128 + the signal that ended it.
int wait_child(pid_t pid, std::chrono::seconds timeout) {
  if (pid < 0) return -2;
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

// Runs body in a forked child: wait_child's outcome.
int in_child(const std::function<int()>& body, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  return wait_child(fork_child(body), timeout);
}

// This process's threads: how many, and how many of them are the module's
// (named "vardle-pool" for the workers, "vardle-release" for the kept
// memory's releaser), from /proc/self/task.
struct Threads {
  std::size_t total = 0;
  std::size_t workers = 0;
  std::size_t releasers = 0;
  std::size_t module() const { return workers + releasers; }
};

Threads count_threads() {
  Threads t;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return t;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ++t.total;
    char path[300], name[32] = {};
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    if (FILE* f = std::fopen(path, "r")) {
      if (std::fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
      std::fclose(f);
    }
    if (std::strncmp(name, "vardle-pool", 11) == 0) ++t.workers;
    if (std::strncmp(name, "vardle-release", 14) == 0) ++t.releasers;
  }
  ::closedir(dir);
  return t;
}

// The releaser names itself once it runs: its count, once it shows the
// expected one or a few seconds have passed.
std::size_t releasers_once(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t n = count_threads().releasers;
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = count_threads().releasers;
  }
  return n;
}

// A group of pool_size() tasks that each wait until all of them have
// started: it ends well only when every thread of the pool runs one of them
// at once (each task holds its thread), false once `timeout` has passed.
bool whole_pool_at_once(std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const std::size_t n = pool_size();
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto r = parallel_map<int>(n, [&](std::size_t) -> Result<int> {
    arrived.fetch_add(1);
    while (arrived.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) return Error::io_message("the pool's threads never ran at once");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return 0;
  });
  return r.ok();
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

// The process forks with no thread of the module's: the workers and the
// releaser are gone in the parent the moment fork() returns (what Python
// counts to warn of a multi-threaded fork) and in the child. Both processes
// keep the kept blocks, and start the workers again at the pool's size on
// their next group, the releaser on the next use that needs it.
TEST(PoolFork, TheProcessForksWithNoThreadOfTheModule) {
  namespace km = kept_memory;
  const std::size_t size = pool_size();
  ASSERT_TRUE(whole_pool_at_once());
  km::release_kept();
  const std::size_t bytes = km::kMinKeptBytes * 2;
  km::deallocate(km::allocate(bytes), bytes);  // kept: the releaser runs
  const std::size_t kept = km::kept_bytes();
  // Under AddressSanitizer every block is plain heap: nothing is kept and
  // no releaser runs.
  ASSERT_EQ(releasers_once(kUnderAsan ? 0 : 1), kUnderAsan ? 0u : 1u);
  const Threads before = count_threads();
  ASSERT_EQ(before.workers, size - 1);
  const pid_t pid = fork_child([size, kept] {
    const Threads alone = count_threads();
    if (alone.total != 1 + kSanitizerThreadsInAChild) return 1;
    if (km::kept_bytes() != kept) return 2;
    if (pool_size() != size) return 3;
    if (!whole_pool_at_once()) return 4;
    if (count_threads().workers != size - 1) return 5;
    if (!busy_round(3)) return 6;
    return 0;
  });
  const Threads parent = count_threads();
  const int rc = wait_child(pid, std::chrono::seconds(60));
  EXPECT_EQ(parent.module(), 0u) << parent.workers << " workers, " << parent.releasers << " releasers";
  // Any other thread (none in a plain build) was there before the fork.
  EXPECT_EQ(parent.total, before.total - before.module());
  EXPECT_EQ(rc, 0) << "1: the child has other threads; 2: it lost its kept blocks; 3: another pool size; "
                      "4: its pool never ran at its full size; 5: its workers did not start again; "
                      "6: a group failed";
  EXPECT_EQ(km::kept_bytes(), kept);
  EXPECT_EQ(pool_size(), size);
  EXPECT_TRUE(whole_pool_at_once());
  EXPECT_EQ(count_threads().workers, size - 1);
  { const km::ReuseRound round; }  // a read ended: the releaser starts again
  EXPECT_EQ(releasers_once(kUnderAsan ? 0 : 1), kUnderAsan ? 0u : 1u);
  km::release_kept();
}

// A group that another thread runs while the process forks, with tickets
// queued that no worker took yet (the workers were busy with another
// group's tasks when the fork stopped them): the tickets stay queued in the
// parent, and the workers that start again take them, so that after the
// fork the group is still handed every worker. Had the parent dropped them,
// the group would count tickets that no worker will ever take, get no more
// helpers and run on its owner alone.
//
// While the process forks, the test's other threads wait without
// allocating: under AddressSanitizer a child forked while another thread
// allocates can wait for ever inside malloc (see
// ForkWhileOtherThreadsRunGroups).
TEST(PoolFork, AGroupRunningAcrossAForkIsHandedEveryWorkerAfterIt) {
  const std::size_t size = pool_size();
  if (size < 2) GTEST_SKIP() << "no worker to hand a group";
  std::atomic<bool> queued{false}, forked{false};
  std::atomic<std::size_t> busy{0};
  std::atomic<int> ran{0};
  // Every thread of the pool in one of these: the workers for a while, the
  // group's owner until the fork is over.
  std::thread blocker([&] {
    const std::thread::id me = std::this_thread::get_id();
    auto r = parallel_map<int>(size, [&](std::size_t) -> Result<int> {
      busy.fetch_add(1);
      if (std::this_thread::get_id() == me) {
        while (!forked.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      return 0;
    });
    (void)r;
  });
  bool at_once = false, ended = false;
  std::thread owner([&] {
    TaskGroup<> g;
    while (busy.load() < size) std::this_thread::yield();
    for (uint64_t i = 0; i < 400; ++i)
      g.add(TaskKey{0, i}, [&ran]() -> Status {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        ran.fetch_add(1);
        return Unit{};
      });
    queued.store(true);
    while (!forked.load()) std::this_thread::yield();
    // The group's tasks after the fork: every thread of the pool at once.
    std::atomic<std::size_t> arrived{0};
    std::atomic<bool> all{true};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (uint64_t i = 0; i < size; ++i)
      g.add(TaskKey{1, i}, [&, size]() -> Status {
        arrived.fetch_add(1);
        while (arrived.load() < size) {
          if (std::chrono::steady_clock::now() > deadline) {
            all.store(false);
            break;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return Unit{};
      });
    ended = g.wait().ok();
    at_once = all.load();
  });
  while (!queued.load()) std::this_thread::yield();
  const int rc = in_child([] { return busy_round(11) ? 0 : 1; });
  forked.store(true);
  blocker.join();
  owner.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ended);
  EXPECT_EQ(ran.load(), 400);
  EXPECT_TRUE(at_once) << "after the fork the group never had the " << size << " threads of the pool at once";
}

// A worker that is running a task when the process forks ends that task and
// leaves: it does not go on with its group's queue while the fork waits for
// it (the group's owner runs those tasks). A handler of the test's own, run
// before the module's steps, marks when the fork begins.
std::atomic<bool> g_fork_begun{false};
void note_fork_begun() { g_fork_begun.store(true); }

TEST(PoolFork, AWorkerLeavesAfterTheTaskItRunsWhenTheProcessForks) {
  const std::size_t size = pool_size();
  if (size < 2) GTEST_SKIP() << "no worker to leave";
  const int rc = in_child(
      [size] {
        // Registered after the module's handlers: its before step runs first.
        if (pthread_atfork(note_fork_begun, nullptr, nullptr) != 0) return 1;
        g_fork_begun.store(false);
        std::atomic<bool> forked{false}, started{false};
        std::atomic<int> started_by_workers_in_fork{0}, ran{0};
        constexpr int kTasks = 600;
        std::thread owner([&] {
          const std::thread::id me = std::this_thread::get_id();
          TaskGroup<> g;
          for (uint64_t i = 0; i < kTasks; ++i)
            g.add(TaskKey{0, i}, [&, me]() -> Status {
              started.store(true);
              if (g_fork_begun.load() && !forked.load()) {
                if (std::this_thread::get_id() != me) {
                  started_by_workers_in_fork.fetch_add(1);
                } else {
                  // The owner waits out the fork without allocating.
                  while (!forked.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              ran.fetch_add(1);
              return Unit{};
            });
          (void)g.wait();
        });
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const pid_t pid = fork_child([] { return 0; });
        forked.store(true);
        const int grandchild = wait_child(pid, std::chrono::seconds(30));
        owner.join();
        if (grandchild != 0) return 2;
        if (ran.load() != kTasks) return 3;
        // At most one task per worker could start between the fork's
        // beginning and the pool's step asking them to leave; a worker
        // that went on with the queue would start hundreds.
        if (started_by_workers_in_fork.load() > static_cast<int>(2 * size)) return 4;
        return 0;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(rc, 0) << (rc == kHung ? "hung" : "2: the grandchild failed; 3: tasks lost; 4: workers went on "
                                               "with the queue while the fork waited for them");
}

// A worker inside a task that adds a task while the fork waits for it to
// leave: the add must not wait for the forking thread (which waits for the
// worker), and the task it adds is run by the group's owner. The test's
// handler (above) tells the task that the fork has begun; the task adds its
// task a little later, while the module's before step waits for it. The
// forking runs in a child of the test, so that a fork that never returns
// counts as a hang.

TEST(PoolFork, ForkWhileATaskAddsATaskCompletes) {
  if (pool_size() < 2) GTEST_SKIP() << "no worker to run a task while the process forks";
  const int rc = in_child(
      [] {
        // Registered after the module's handlers: its before step runs first.
        if (pthread_atfork(note_fork_begun, nullptr, nullptr) != 0) return 1;
        for (int round = 0; round < 3; ++round) {
          g_fork_begun.store(false);
          std::atomic<bool> in_task{false}, added_ran{false}, forked{false};
          std::atomic<int> outcome{-1};
          std::thread owner([&] {
            TaskGroup<> g;
            g.add(TaskKey{0, 0}, [&]() -> Status {
              in_task.store(true);
              while (!g_fork_begun.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              g.add(TaskKey{0, 1}, [&]() -> Status {
                // The owner runs it, and waits out the fork without allocating.
                while (!forked.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
                added_ran.store(true);
                return Unit{};
              });
              return Unit{};
            });
            // A worker has the task before the owner waits, which would
            // otherwise take it itself.
            while (!in_task.load()) std::this_thread::yield();
            outcome.store(g.wait().ok() ? 0 : 1);
          });
          while (!in_task.load()) std::this_thread::yield();
          const pid_t pid = fork_child([] { return busy_round(5) ? 0 : 1; });
          forked.store(true);
          const int grandchild = wait_child(pid, std::chrono::seconds(30));
          owner.join();
          if (grandchild != 0) return 10 + round;
          if (outcome.load() != 0 || !added_ran.load()) return 20 + round;
          if (!whole_pool_at_once()) return 30 + round;
        }
        return 0;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(rc, 0) << (rc == kHung ? "the fork, or its child, hung" : "1x: the grandchild failed; 2x: the group "
                                                                        "failed; 3x: the pool did not start again");
}

// The kept blocks are not shared copy-on-write with a child: the child
// finds them kept but with fresh (zero) pages, and the parent writes its
// own while the child lives without a fault per page. A block in use at
// the fork, and one taken after it (in the parent or in the child), reaches
// the next child whole.
TEST(PoolFork, KeptBlocksGoToTheChildFreshAndBlocksInUseWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer every block comes from the ordinary heap";
#endif
  namespace km = kept_memory;
  km::release_kept();
  const std::size_t bytes = std::size_t{1} << 20;
  const std::size_t pages = bytes / 4096;
  const auto all_are = [bytes](const void* p, unsigned char v) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + bytes, [v](unsigned char c) { return c == v; });
  };
  const auto minor_faults = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
  };
  void* in_use = km::allocate(bytes);
  std::memset(in_use, 0xA5, bytes);
  void* kept = km::allocate(bytes);
  std::memset(kept, 0x5A, bytes);
  km::deallocate(kept, bytes);
  ASSERT_EQ(km::kept_bytes(), km::usable_size(bytes));
  int leave[2];
  ASSERT_EQ(::pipe(leave), 0);
  const pid_t pid = fork_child([&] {
    ::close(leave[1]);
    if (!all_are(in_use, 0xA5)) return 1;
    void* again = km::allocate(bytes);
    if (again != kept) return 2;
    if (!all_are(again, 0)) return 3;
    std::memset(again, 0x3C, bytes);
    if (in_child([&] { return all_are(again, 0x3C) ? 0 : 1; }) != 0) return 4;
    char c;
    (void)!::read(leave[0], &c, 1);  // until the parent is done
    return 0;
  });
  ::close(leave[0]);
  void* mine = km::allocate(bytes);
  const long before = minor_faults();
  std::memset(mine, 0x77, bytes);
  const long faults = minor_faults() - before;
  ::close(leave[1]);
  const int rc = wait_child(pid, std::chrono::seconds(60));
  EXPECT_EQ(rc, 0) << "1: a block in use was not whole in the child; 2: the child did not have the kept block; "
                      "3: it had the parent's bytes; 4: a block it took after the fork was not whole in its child";
  EXPECT_EQ(mine, kept);
  // ThreadSanitizer's shadow of the block is shared with the child as any
  // other memory is, and faults as the block is written.
  if (!kUnderTsan) {
    EXPECT_LT(faults, static_cast<long>(pages / 2)) << "the parent's kept block was shared with the child";
  }
  EXPECT_EQ(in_child([&] { return all_are(mine, 0x77) ? 0 : 1; }), 0) << "a block taken after a fork was not whole in the next child";
  km::deallocate(mine, bytes);
  km::deallocate(in_use, bytes);
  km::release_kept();
}

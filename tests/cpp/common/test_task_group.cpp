// The pool's task group: tasks that add tasks, the earliest error by key
// whatever the timing, exceptions, nested groups. Run also with
// VARDLE_NUM_THREADS=1 (see CMakeLists), where the waiting caller is the
// only worker.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "platform/pool.hpp"

using namespace vardle;

namespace {

void jitter(std::size_t i, int round) {
  if ((i + static_cast<std::size_t>(round)) % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 37));
}

// A task of depth d adds `fanout` tasks of depth d - 1.
void add_tree(TaskGroup<>& g, std::atomic<int>& ran, int depth, int fanout, uint64_t index, int round) {
  g.add(TaskKey{static_cast<uint64_t>(depth), index}, [&g, &ran, depth, fanout, index, round]() -> Status {
    jitter(index, round);
    ran.fetch_add(1);
    if (depth > 0)
      for (int c = 0; c < fanout; ++c) add_tree(g, ran, depth - 1, fanout, index * fanout + c, round);
    return Unit{};
  });
}

}  // namespace

TEST(TaskGroup, TasksThatAddTasksAllRunBeforeWaitReturns) {
  struct Case {
    int depth, fanout, expected;
  };
  const Case cases[] = {{0, 1, 1}, {1, 50, 51}, {3, 4, 1 + 4 + 16 + 64}, {10, 1, 11}, {5, 3, 364}};
  for (const Case& c : cases) {
    for (int round = 0; round < 10; ++round) {
      std::atomic<int> ran{0};
      TaskGroup<> g;
      add_tree(g, ran, c.depth, c.fanout, 0, round);
      ASSERT_TRUE(g.wait().ok());
      ASSERT_EQ(ran.load(), c.expected) << c.depth << "x" << c.fanout << " round " << round;
    }
  }
}

// The reported error is that of the lowest key among the failures, whether
// the failing task was added first or last, by the caller or by a task,
// and whether a task charged it to its own key or to a lower one.
TEST(TaskGroup, EarliestErrorByKey) {
  struct Failure {
    TaskKey key;                         // charged to this key
    TaskKey by;                          // reported by the task of this key
  };
  struct Case {
    const char* name;
    std::vector<Failure> failures;
    TaskKey expected;
  };
  const std::vector<Case> cases = {
      {"one", {{{0, 7}, {0, 7}}}, {0, 7}},
      {"lower index wins", {{{0, 40}, {0, 40}}, {{0, 3}, {0, 3}}, {{0, 90}, {0, 90}}}, {0, 3}},
      {"lower stage wins", {{{1, 0}, {1, 0}}, {{0, 99}, {0, 99}}}, {0, 99}},
      // A task runs only below every error known when it starts, so a
      // charge to a lower key comes from a task below the other failures.
      {"charged to a lower key", {{{0, 5}, {0, 20}}, {{0, 40}, {0, 40}}}, {0, 5}},
      {"charged by a child", {{{0, 2}, {1, 3}}, {{1, 5}, {1, 5}}}, {0, 2}},
      {"child task fails lower", {{{1, 2}, {1, 2}}, {{1, 1}, {1, 1}}}, {1, 1}},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      TaskGroup<> g;
      std::vector<std::atomic<int>> ran(100);
      // Stage 0 items 0..99 added in a shuffled order; item 50 adds stage 1
      // items 0..9.
      std::vector<uint64_t> order(100);
      for (uint64_t i = 0; i < 100; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(round)));
      const auto failing = [&](TaskKey self) -> std::optional<TaskKey> {
        for (const Failure& f : c.failures)
          if (f.by == self) return f.key;
        return std::nullopt;
      };
      std::function<Status(TaskKey)> body = [&](TaskKey self) -> Status {
        jitter(self.index, round);
        if (self.stage == 0) ran[self.index].fetch_add(1);
        if (self == TaskKey{0, 50})
          for (uint64_t k = 0; k < 10; ++k) g.add(TaskKey{1, k}, [&body, k] { return body(TaskKey{1, k}); });
        if (auto to = failing(self)) {
          const std::string text = std::to_string(to->stage) + "/" + std::to_string(to->index);
          if (*to == self) return Error::decode(text);
          g.fail(*to, Error::decode(text));
        }
        return Unit{};
      };
      for (uint64_t i : order) g.add(TaskKey{0, i}, [&body, i] { return body(TaskKey{0, i}); });
      const Status st = g.wait();
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().detail(), std::to_string(c.expected.stage) + "/" + std::to_string(c.expected.index))
          << c.name << " round " << round;
      ASSERT_EQ(g.error_key(), c.expected);
      // Every task keyed below the error ran, exactly once.
      for (uint64_t i = 0; i < 100; ++i)
        if (TaskKey{0, i} < c.expected) {
          ASSERT_EQ(ran[i].load(), 1) << c.name << " item " << i;
        }
      for (uint64_t i = 0; i < 100; ++i) ASSERT_LE(ran[i].load(), 1);
    }
  }
}

// A thrown exception stops the group: nothing starts after it, every task
// that started ends before wait() rethrows it on the caller.
TEST(TaskGroup, ExceptionsStopTheGroupAndReachTheWaiter) {
  for (int round = 0; round < 20; ++round) {
    TaskGroup<> g;
    std::atomic<int> running{0}, started{0};
    for (uint64_t i = 0; i < 200; ++i)
      g.add(TaskKey{0, i}, [&, i]() -> Status {
        running.fetch_add(1);
        started.fetch_add(1);
        jitter(i, round);
        if (i == 20) {
          running.fetch_sub(1);
          throw std::bad_alloc();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Added after the throw: never run.
        if (i > 20) {
          g.add(TaskKey{1, i}, [&]() -> Status {
            started.fetch_add(1000);
            return Unit{};
          });
        }
        running.fetch_sub(1);
        return Unit{};
      });
    EXPECT_THROW((void)g.wait(), std::bad_alloc);
    EXPECT_EQ(running.load(), 0);
    EXPECT_LT(started.load(), 200 + 1000 * 180);
  }
}

// The same exception through parallel_map, from a task of a nested group.
TEST(TaskGroup, NestedGroupsOnEveryPoolSize) {
  std::atomic<int> total{0};
  TaskGroup<> outer;
  for (uint64_t i = 0; i < 32; ++i)
    outer.add(TaskKey{0, i}, [&total, i]() -> Status {
      TaskGroup<> inner;
      std::atomic<int> sum{0};
      for (uint64_t j = 0; j < 16; ++j)
        inner.add(TaskKey{0, j}, [&sum, j]() -> Status {
          sum.fetch_add(static_cast<int>(j));
          return Unit{};
        });
      VARDLE_CHECK(inner.wait());
      total.fetch_add(sum.load() + static_cast<int>(i));
      return Unit{};
    });
  ASSERT_TRUE(outer.wait().ok());
  EXPECT_EQ(total.load(), 32 * 120 + 31 * 32 / 2);

  EXPECT_THROW((void)parallel_map<int>(8, [](std::size_t i) -> Result<int> {
                 auto inner = parallel_map<int>(8, [i](std::size_t j) -> Result<int> {
                   if (i == 3 && j == 5) throw std::bad_alloc();
                   return 1;
                 });
                 return inner.ok() ? 1 : 0;
               }),
               std::bad_alloc);
}

// A group left without wait() (its owner unwinding) still waits for its
// started tasks, which may touch the owner's frame.
TEST(TaskGroup, DestroyedUnwaitedGroupWaitsForStartedTasks) {
  std::atomic<int> done{0};
  {
    TaskGroup<> g;
    for (uint64_t i = 0; i < 64; ++i)
      g.add(TaskKey{0, i}, [&done]() -> Status {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        done.fetch_add(1);
        return Unit{};
      });
  }
  const int seen = done.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done.load(), seen);  // nothing ran after the group ended
}

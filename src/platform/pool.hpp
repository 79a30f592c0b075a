// The process-wide worker pool and its one way to run dependent work: a task
// group, whose tasks may add tasks and whose wait reports the earliest error
// by key; and the ordered parallel map built on it.
//
// The pool starts on first use with VARDLE_NUM_THREADS workers (a positive
// integer; a larger one than kMaxPoolSize counts as that), or else as many
// as the CPUs this process may run on; when the system refuses some of
// those threads, or a thread that started cannot make its exception state
// (platform/thread_start.hpp) and ends at once, with the ones that started
// and are ready (at the least the calling thread alone). A worker only ever
// runs tasks that are ready: it takes a group's queued tasks until none is
// left and goes back to the pool, never waiting inside a group.
// The thread that waits on a group runs its tasks too, so a pool without
// helper threads, and groups waited on inside tasks, make progress; every
// task that started has ended before the wait returns.
//
// The process forks with no worker of the pool's: they leave before the fork
// (each ends the task it runs; the groups' waiters run the tasks still
// queued) and start again at the pool's size on the next task added, in the
// parent and in the child. A fork from inside a task, or by a thread that
// owns a group with tasks not yet ended, is not handled: that group cannot
// end in the child. The whole protocol: docs/DEVELOPING.md, "Fork".
#pragma once

#include <atomic>
#include <cstddef>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"

namespace vardle {

// The largest pool VARDLE_NUM_THREADS asks for: a larger number counts as
// this many threads.
inline constexpr std::size_t kMaxPoolSize = 1024;

// Number of threads that work on a stage (the caller included), at least 1:
// the workers that started and reported ready when the pool first started,
// plus the caller. The same after a fork, in the parent and in the child;
// asking for it starts no worker that a fork stopped.
std::size_t pool_size();

namespace detail {
template <typename R>
struct result_error;
template <typename T, typename E>
struct result_error<Result<T, E>> {
  using type = E;
};
template <typename R>
using result_error_t = typename result_error<std::remove_cvref_t<R>>::type;
struct GroupCore;
}  // namespace detail

// Where a task's work stands in the order its errors are reported in: a
// stage (the step of a pipeline) and an index within it, compared in that
// order. Keys that do not depend on timing give the same earliest error for
// every pool size.
struct TaskKey {
  uint64_t stage = 0;
  uint64_t index = 0;
  auto operator<=>(const TaskKey&) const = default;
};

// The untyped part of a task group: the queue, the skip limit, the first
// exception. TaskGroup<E> adds the error slot.
class TaskGroupBase {
 public:
  TaskGroupBase();
  // Stops the group and waits for its started tasks, if wait() was not
  // called (the caller left early, say by an exception of its own).
  ~TaskGroupBase();
  TaskGroupBase(const TaskGroupBase&) = delete;
  TaskGroupBase& operator=(const TaskGroupBase&) = delete;

  // True when a task of this key would not be started now: an error at a
  // lower key was reported, stop() was called, or a task threw. A running
  // task may ask to cut its own work short.
  bool skipped(TaskKey key) const noexcept;
  // True once stop() was called or a task threw: nothing starts any more.
  bool halted() const noexcept;
  // Skips every task not yet started.
  void stop() noexcept;
  // Skips the tasks above `key` not yet started, as an error at `key` would,
  // before the error itself is known (its owner reports it later).
  void skip_above(TaskKey key) noexcept { lower_limit(key); }

 protected:
  // Queues fn under `key`; with `urgent`, after the urgent tasks still queued
  // and ahead of the others, so that work a task makes ready runs before
  // work queued earlier. May throw std::bad_alloc.
  void add_task(TaskKey key, std::function<void()> fn, bool urgent);
  // Lowers the skip limit to `key`: tasks above it are not started.
  void lower_limit(TaskKey key) noexcept;
  // Runs queued tasks on the calling thread until every task has ended;
  // rethrows the first exception a task threw.
  void wait_all();
  // stop() and wait_all() unless wait_all() ran; for destructors.
  void drain() noexcept;

 private:
  std::shared_ptr<detail::GroupCore> core_;
  bool waited_ = false;
};

// A set of tasks run on the pool. A task may add tasks (to its own group);
// wait() returns once every task has ended, with the error of the lowest key
// reported (by a task's result or by fail()), so the result does not depend
// on timing as long as the keys do not. Tasks above the lowest error key so
// far are not started. A C++ exception thrown by a task (such as
// std::bad_alloc) stops the group and is rethrown by wait() after every
// started task has ended.
//
// Whatever a task touches must outlive the group: when its owner leaves
// early (add() throwing std::bad_alloc, say) the group's destructor waits for
// the started tasks, so locals they use are declared before the group and
// members before it (the group last).
template <typename E = Error>
class TaskGroup : public TaskGroupBase {
 public:
  TaskGroup() = default;
  // Tasks report to this object's members: they must all have ended first.
  ~TaskGroup() { drain(); }
  // Adds fn (() -> Result<Unit, E>) under `key`; its error is charged to key.
  template <typename Fn>
  void add(TaskKey key, Fn&& fn, bool urgent = false) {
    add_task(
        key,
        [this, key, f = std::forward<Fn>(fn)]() mutable {
          Result<Unit, E> r = f();
          if (!r.ok()) fail(key, std::move(r).error());
        },
        urgent);
  }
  // Reports an error at `key` (which need not be the reporting task's own).
  void fail(TaskKey key, E error) {
    {
      std::lock_guard<std::mutex> g(error_m_);
      if (error_ && !(key < error_key_)) return;
      error_.emplace(std::move(error));
      error_key_ = key;
    }
    lower_limit(key);
  }
  // The key of the lowest error so far, if any.
  std::optional<TaskKey> error_key() const {
    std::lock_guard<std::mutex> g(error_m_);
    if (!error_) return std::nullopt;
    return error_key_;
  }
  Result<Unit, E> wait() {
    wait_all();
    if (error_) return std::move(*error_);
    return Unit{};
  }

 private:
  mutable std::mutex error_m_;
  std::optional<E> error_;
  TaskKey error_key_;
};

// How a stage runs its items and which failure it reports.
struct StageOptions {
  // Item indices in the order they are started (a permutation of [0, n));
  // empty means ascending. Results stay in index order whatever the order.
  std::span<const std::size_t> order{};
  // false: the first failure stored in time wins and every item not yet
  // started is skipped. true: the failure of the lowest item index wins,
  // whatever the pool size or timing; after a failure of item i only items
  // above i are skipped, since a lower one may still fail.
  bool earliest_error = false;
};

// Applies fn (i -> Result<T>) to every index in [0, n) in parallel and returns
// the results in index order, or the error chosen by `options`: a task group
// of one task per item, keyed by index. A failing item skips the items that
// the rule skips (they are not started, and items that end after they became
// skipped are dropped). A C++ exception thrown by fn (such as std::bad_alloc)
// stops the stage too and is rethrown on the calling thread, after every
// started job has ended.
// The error type is that of fn's Result (Error unless a layer has its own).
template <typename T, typename Fn, typename E = detail::result_error_t<std::invoke_result_t<Fn&, std::size_t>>>
Result<std::vector<T>, E> parallel_map(std::size_t n, Fn&& fn, StageOptions options = {}) {
  // Everything the tasks touch is declared before the group, so that it
  // outlives the group's destructor: when an add throws (std::bad_alloc)
  // the group, destroyed first, waits for its started tasks while these
  // are still there for them.
  std::vector<std::optional<T>> slots(n);
  const bool ordered = options.order.size() == n;
  // First-in-time stages keep the first failure stored and skip the rest.
  std::mutex first_m;
  std::optional<E> first_error;
  TaskGroup<E> group;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = ordered ? options.order[j] : j;
    group.add(TaskKey{0, i}, [&, i]() -> Result<Unit, E> {
      Result<T, E> r = fn(i);
      if (r.ok()) {
        if (!group.skipped(TaskKey{0, i})) slots[i].emplace(std::move(r).value());
        return Unit{};
      }
      if (options.earliest_error) return std::move(r).error();
      {
        std::lock_guard<std::mutex> g(first_m);
        if (!first_error) first_error.emplace(std::move(r).error());
      }
      group.stop();
      return Unit{};
    });
  }
  auto status = group.wait();
  if (!status.ok()) return std::move(status).error();
  if (first_error) return std::move(*first_error);
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace vardle

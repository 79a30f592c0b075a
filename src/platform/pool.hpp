// The process-wide worker pool and its one primitive: an ordered parallel map
// with a single error rule and a stop limit, and an optional order in which
// the items are started.
//
// The pool starts on first use with VARDLE_NUM_THREADS workers (a positive
// integer), or else as many as the CPUs this process may run on; when the
// system refuses some of those threads, or a thread that started finds no
// memory for its exception state (see prepare_exception_state) and ends at
// once, with the ones that started and are ready (at the least the calling
// thread alone). The calling thread takes part in its own stage and blocks
// until the stage has ended; every job that started is finished before
// parallel_map returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"

namespace vardle {

// Number of threads that work on a stage (the caller included), at least 1:
// the workers that started and reported ready, plus the caller.
std::size_t pool_size();

// The C++ runtime keeps its exception state in thread-local storage that the
// C library allocates on a thread's first use of it, and the C library ends
// the process when that allocation fails. The function below makes that
// first use happen early on a thread, so that throwing std::bad_alloc later
// on it (when memory has run out) needs no allocation.
//
// prepare_exception_state first allocates and frees a block of the size the
// C library will ask for, so that with glibc's malloc the thread's own cache
// holds the block the C library then takes; it returns false, touching
// nothing, when the thread has no state yet and that block cannot be had or
// would not be kept (the thread has no malloc heap of its own). Pool workers
// end at once on false; the Python entries report out of memory.
[[nodiscard]] bool prepare_exception_state() noexcept;

namespace detail {
// Runs body(i) for every i in [0, n) across the pool and the calling thread.
// body must not throw; it returns false to stop the stage early.
void run_stage(std::size_t n, const std::function<bool(std::size_t)>& body);

template <typename R>
struct result_error;
template <typename T, typename E>
struct result_error<Result<T, E>> {
  using type = E;
};
template <typename R>
using result_error_t = typename result_error<std::remove_cvref_t<R>>::type;
}  // namespace detail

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
// the results in index order, or the error chosen by `options`. A failing
// item raises the stop flag; items that the rule skips are not started, and
// items that end after they became skipped are dropped. A C++ exception
// thrown by fn (such as std::bad_alloc) stops the stage too and is rethrown
// on the calling thread, after every started job has ended.
// The error type is that of fn's Result (Error unless a layer has its own).
template <typename T, typename Fn, typename E = detail::result_error_t<std::invoke_result_t<Fn&, std::size_t>>>
Result<std::vector<T>, E> parallel_map(std::size_t n, Fn&& fn, StageOptions options = {}) {
  std::vector<std::optional<T>> slots(n);
  // Items with an index at or above `limit` are skipped. First-in-time
  // stages drop it to 0 on the first failure; earliest-error stages lower it
  // to the failing index, so the lowest failure found so far always sits
  // just below it.
  std::atomic<std::size_t> limit{n};
  // First-in-time error slot: 0 empty, 1 being written, 2 holds the error.
  // Compare-and-swap from 0 means exactly one failure is stored.
  std::atomic<int> slot_state{0};
  std::optional<E> first_error;
  // Earliest-error stages keep every failure in its own item's place.
  std::vector<std::optional<E>> errors(options.earliest_error ? n : 0);
  std::exception_ptr exception;
  std::atomic<int> exception_state{0};
  const bool ordered = options.order.size() == n;

  const auto lower_limit = [&](std::size_t to) {
    std::size_t cur = limit.load(std::memory_order_acquire);
    while (to < cur && !limit.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
    }
  };
  const auto skipped = [&](std::size_t i) { return i >= limit.load(std::memory_order_acquire); };

  detail::run_stage(n, [&](std::size_t j) -> bool {
    const std::size_t i = ordered ? options.order[j] : j;
    // A skipped item ends only this item in an earliest-error stage: later
    // positions may hold lower indices.
    if (skipped(i)) return options.earliest_error;
    try {
      Result<T, E> r = fn(i);
      if (r.ok()) {
        if (skipped(i)) return options.earliest_error;
        slots[i].emplace(std::move(r).value());
        return true;
      }
      if (options.earliest_error) {
        errors[i].emplace(std::move(r).error());
        lower_limit(i);
        return true;
      }
      int expected = 0;
      if (slot_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        first_error.emplace(std::move(r).error());
        slot_state.store(2, std::memory_order_release);
      }
    } catch (...) {
      int expected = 0;
      if (exception_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
        exception = std::current_exception();
    }
    lower_limit(0);
    return false;
  });

  if (exception) std::rethrow_exception(exception);
  if (options.earliest_error) {
    const std::size_t lowest = limit.load(std::memory_order_acquire);
    if (lowest < n) return std::move(*errors[lowest]);
  }
  if (first_error) return std::move(*first_error);
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace vardle

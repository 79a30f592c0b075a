// The process-wide worker pool and its one primitive: an ordered parallel map
// with a single error slot and a stop flag.
//
// The pool starts on first use with VARDLE_NUM_THREADS workers (a positive
// integer), or else as many as the CPUs this process may run on; when the
// system refuses some of those threads, with the ones that started (at the
// least the calling thread alone). The calling thread takes part in its own
// stage and blocks until the stage has ended; every job that started is
// finished before parallel_map returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "error.hpp"

namespace vardle {

// Number of threads that work on a stage (the caller included), at least 1:
// the threads the pool could start, plus the caller.
std::size_t pool_size();

// The C++ runtime keeps its exception state in thread-local storage that the
// C library allocates on a thread's first use of it, and the C library
// aborts the process when that allocation fails. Touching the state early on
// a thread (the pool does so as each worker starts; the Python entries on
// entry) means that throwing std::bad_alloc later on that thread never needs
// that allocation at the moment memory has run out.
void touch_exception_state() noexcept;

namespace detail {
// Runs body(i) for every i in [0, n) across the pool and the calling thread.
// body must not throw; it returns false to stop the stage early.
void run_stage(std::size_t n, const std::function<bool(std::size_t)>& body);
}  // namespace detail

// Applies fn (i -> Result<T>) to every index in [0, n) in parallel and returns
// the results in index order, or the first error recorded. A failing item
// raises the stop flag; items not yet started are skipped, and items that end
// after the flag was raised are dropped. A C++ exception thrown by fn (such
// as std::bad_alloc) stops the stage too and is rethrown on the calling
// thread, after every started job has ended.
template <typename T, typename Fn>
Result<std::vector<T>> parallel_map(std::size_t n, Fn&& fn) {
  std::vector<std::optional<T>> slots(n);
  std::atomic<bool> stop{false};
  // 0: empty, 1: being written, 2: holds the error. Compare-and-swap from 0
  // means exactly one failure is stored, and a stopped stage always finds
  // either an error or an exception once every job has ended.
  std::atomic<int> slot_state{0};
  std::optional<Error> first_error;
  std::exception_ptr exception;
  std::atomic<int> exception_state{0};

  detail::run_stage(n, [&](std::size_t i) -> bool {
    if (stop.load(std::memory_order_acquire)) return false;
    try {
      Result<T> r = fn(i);
      if (r.ok()) {
        if (stop.load(std::memory_order_acquire)) return false;
        slots[i].emplace(std::move(r).value());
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
    stop.store(true, std::memory_order_release);
    return false;
  });

  if (exception) std::rethrow_exception(exception);
  if (first_error) return std::move(*first_error);
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace vardle

// The borrow flag every result object carries, and the guards that take it.
//
// The flag is 0 when free, n > 0 while n shared borrows are active and -1
// while one exclusive borrow is active. Getters, reprs and comparisons take a
// shared borrow; the take-once methods (get_sweep, get_moment, data,
// raw_codes, raw_codes_u16) take the exclusive one:
//
//   SharedBorrow b(self->borrow);
//   if (!b) return Outcome::raised();   // RuntimeError "Already mutably borrowed"
//
//   ExclusiveBorrow x(self->borrow);
//   if (!x) return Outcome::raised();   // RuntimeError "Already borrowed"
//
// `SharedBorrow::try_take` refuses silently (no Python error), for the right
// operand of a comparison, which then answers NotImplemented.
#pragma once

#include "compat.hpp"

#include <atomic>

namespace vardle::py {

using BorrowFlag = std::atomic<Py_ssize_t>;

class SharedBorrow {
 public:
  // Takes a shared borrow or raises RuntimeError "Already mutably borrowed".
  explicit SharedBorrow(BorrowFlag& flag) noexcept : flag_(&flag) {
    if (!acquire(flag)) {
      flag_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    }
  }
  // Takes a shared borrow without raising; test the result with operator bool.
  static SharedBorrow try_take(BorrowFlag& flag) noexcept {
    SharedBorrow b;
    if (acquire(flag)) b.flag_ = &flag;
    return b;
  }
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (flag_ != nullptr) flag_->fetch_sub(1, std::memory_order_release);
  }
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  SharedBorrow() noexcept = default;
  static bool acquire(BorrowFlag& flag) noexcept {
    Py_ssize_t cur = flag.load(std::memory_order_relaxed);
    do {
      if (cur < 0) return false;
    } while (!flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
    return true;
  }
  BorrowFlag* flag_ = nullptr;
};

class ExclusiveBorrow {
 public:
  // Takes the exclusive borrow or raises RuntimeError "Already borrowed".
  explicit ExclusiveBorrow(BorrowFlag& flag) noexcept : flag_(&flag) {
    Py_ssize_t expected = 0;
    if (!flag.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      flag_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->store(0, std::memory_order_release);
  }
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace vardle::py

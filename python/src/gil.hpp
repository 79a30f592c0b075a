// Releasing the interpreter lock around core work.
//
//   Result<RawWords> r = without_gil([&] { return decode_record_moment(view, request); });
//
// or, for a block:
//
//   { GilRelease released; ...core work, no Python calls... }
//
// Everything inside must leave Python objects alone: convert the arguments
// before and build the Python result after. Only the moment functions and the
// dealiaser release the lock; readers, scans and getters keep it.
#pragma once

#include "compat.hpp"

#include <utility>

namespace vardle::py {

class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs fn with the lock released and returns its result once the lock is
// held again. An exception thrown by fn passes through after the lock is
// retaken (the guard then reports it).
template <typename F>
decltype(auto) without_gil(F&& fn) {
  GilRelease released;
  return std::forward<F>(fn)();
}

}  // namespace vardle::py

#include "backends/cfradial1/netcdf_lock.hpp"

namespace vardle::backends::cfradial1 {

void NetcdfLock::lock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(mutex_);
  if (holds_ > 0 && owner_ == me) {
    ++holds_;
    return;
  }
  released_.wait(guard, [this] { return holds_ == 0; });
  owner_ = me;
  holds_ = 1;
}

bool NetcdfLock::try_lock() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(mutex_);
  if (holds_ > 0 && owner_ != me) return false;
  owner_ = me;
  ++holds_;
  return true;
}

void NetcdfLock::unlock() {
  std::unique_lock<std::mutex> guard(mutex_);
  if (holds_ == 0 || owner_ != std::this_thread::get_id()) return;  // not ours: ignore
  if (--holds_ > 0) return;
  owner_ = std::thread::id{};
  guard.unlock();
  released_.notify_one();
}

bool NetcdfLock::held_by_this_thread() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return holds_ > 0 && owner_ == std::this_thread::get_id();
}

NetcdfLock& netcdf_lock() {
  // Never destroyed: a thread may still close a file during process exit.
  static NetcdfLock* const lock = new NetcdfLock();
  return *lock;
}

}  // namespace vardle::backends::cfradial1

// The one lock that serialises every call into libnetcdf: every single
// library call, nc_strerror, nc_free_string and nc_close included, runs
// while it is held, taken per call. It is re-entrant so that a helper which
// already holds it (for example to read a status and its text together) may
// call another locked helper. The first call a thread makes through
// nc_locked also switches HDF5's automatic error printing off for that
// thread (quiet_hdf5_on_this_thread). Why: docs/DEVELOPING.md, "libnetcdf
// and libhdf5".
#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <utility>

namespace vardle::backends::cfradial1 {

class NetcdfLock {
 public:
  constexpr NetcdfLock() = default;
  NetcdfLock(const NetcdfLock&) = delete;
  NetcdfLock& operator=(const NetcdfLock&) = delete;

  // Takes the lock, waiting while another thread holds it; a thread that
  // already owns it only raises the hold count.
  void lock();
  // Lowers the hold count; at zero the lock is released and one waiter woken.
  void unlock();
  bool try_lock();
  bool held_by_this_thread() const;

 private:
  // The C library's types with their static initialisers: the process's
  // instance is made before any code runs (no guard that a fork could leave
  // held) and, having nothing to destroy, stays usable during process exit,
  // when a thread may still close a file.
  mutable pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t released_ = PTHREAD_COND_INITIALIZER;
  pthread_t owner_{};  // meaningful while holds_ > 0
  std::size_t holds_ = 0;
};

// The process-wide instance.
NetcdfLock& netcdf_lock();

// Switches HDF5's automatic error printing off for the calling thread, once
// per thread; later calls on the same thread return at once. Call it with
// the lock held. H5Eset_auto2 is looked up at run time (HDF5 is not linked),
// and with no HDF5 found nothing is done. Why every thread, and where it is
// looked for: docs/DEVELOPING.md, "libnetcdf and libhdf5".
void quiet_hdf5_on_this_thread();

// Runs `call` (one library call) with the lock held and returns its result.
template <typename F>
decltype(auto) nc_locked(F&& call) {
  std::lock_guard<NetcdfLock> hold(netcdf_lock());
  quiet_hdf5_on_this_thread();
  return std::forward<F>(call)();
}

}  // namespace vardle::backends::cfradial1

#include "backends/cfradial1/netcdf_lock.hpp"

#include <dlfcn.h>
#include <netcdf.h>

#include <cstdint>
#include <mutex>
#include <type_traits>

namespace vardle::backends::cfradial1 {

namespace {

// The two HDF5 entry points used, as HDF5 declares them. hid_t, the type of
// the error stack argument, is 64 bits wide from HDF5 1.10 on and an int
// before.
using Hdf5GetLibversion = int (*)(unsigned*, unsigned*, unsigned*);  // H5get_libversion
using Hdf5ErrorPrinter64 = int (*)(int64_t, void*);
using Hdf5SetAuto64 = int (*)(int64_t, Hdf5ErrorPrinter64, void*);  // H5Eset_auto2, 1.10 on
using Hdf5ErrorPrinter32 = int (*)(int, void*);
using Hdf5SetAuto32 = int (*)(int, Hdf5ErrorPrinter32, void*);  // H5Eset_auto2, 1.8

// H5E_DEFAULT: the calling thread's own error stack.
constexpr int kHdf5ThreadErrorStack = 0;

// H5Eset_auto2 of the HDF5 that libnetcdf calls; both null when none was found.
struct Hdf5ErrorSwitch {
  Hdf5SetAuto64 set_auto_64 = nullptr;
  Hdf5SetAuto32 set_auto_32 = nullptr;
};

// A handle whose symbol lookups search libnetcdf and the libraries it was
// linked against, or null. Another HDF5 may be in the process for other code
// (a Python package that bundles its own), so the one libnetcdf uses is
// looked for there first. RTLD_NOLOAD only hands out the copy already
// loaded; the handle is never closed, as libnetcdf stays loaded as long as
// this code does.
void* netcdf_dependencies() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&nc_inq_libvers), &info) == 0 || info.dli_fname == nullptr)
    return nullptr;
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

Hdf5ErrorSwitch find_hdf5_error_switch() {
  void* scope = netcdf_dependencies();
  // A libnetcdf linked statically leaves HDF5 among this code's own
  // dependencies, which the default scope of the caller searches.
  if (scope == nullptr || dlsym(scope, "H5Eset_auto2") == nullptr) scope = RTLD_DEFAULT;
  void* const set_auto = dlsym(scope, "H5Eset_auto2");
  void* const libversion = dlsym(scope, "H5get_libversion");
  if (set_auto == nullptr || libversion == nullptr) return {};
  unsigned major = 0, minor = 0, release = 0;
  if (reinterpret_cast<Hdf5GetLibversion>(libversion)(&major, &minor, &release) < 0) return {};
  Hdf5ErrorSwitch found;
  if (major > 1 || (major == 1 && minor >= 10))
    found.set_auto_64 = reinterpret_cast<Hdf5SetAuto64>(set_auto);
  else
    found.set_auto_32 = reinterpret_cast<Hdf5SetAuto32>(set_auto);
  return found;
}

constinit NetcdfLock g_netcdf_lock;
static_assert(std::is_trivially_destructible_v<NetcdfLock>, "the lock outlives static destruction");

// Looked up once, by the first thread that calls libnetcdf, under the lock.
constinit Hdf5ErrorSwitch g_error_switch;
constinit bool g_error_switch_found = false;

// Holds the C library's mutex for a scope.
struct MutexHold {
  explicit MutexHold(pthread_mutex_t& m) noexcept : m(m) { pthread_mutex_lock(&m); }
  ~MutexHold() { pthread_mutex_unlock(&m); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  pthread_mutex_t& m;
};

}  // namespace

void quiet_hdf5_on_this_thread() {
  // Static TLS (allocated with the thread): a library loaded at run time
  // gets its dynamic TLS on a thread's first access, and the C library ends
  // the process when that allocation fails.
  [[gnu::tls_model("initial-exec")]] thread_local bool quiet = false;
  if (quiet) return;
  quiet = true;
  // The lock guards the lookup below; it is re-entrant, and nc_locked holds
  // it already.
  std::lock_guard<NetcdfLock> hold(g_netcdf_lock);
  if (!g_error_switch_found) {
    g_error_switch = find_hdf5_error_switch();
    g_error_switch_found = true;
  }
  // A failure leaves printing on, which costs only noise on stderr.
  if (g_error_switch.set_auto_64 != nullptr)
    (void)g_error_switch.set_auto_64(kHdf5ThreadErrorStack, nullptr, nullptr);
  else if (g_error_switch.set_auto_32 != nullptr)
    (void)g_error_switch.set_auto_32(kHdf5ThreadErrorStack, nullptr, nullptr);
}

void NetcdfLock::lock() {
  const pthread_t me = pthread_self();
  MutexHold guard(mutex_);
  if (holds_ > 0 && pthread_equal(owner_, me)) {
    ++holds_;
    return;
  }
  while (holds_ > 0) pthread_cond_wait(&released_, &mutex_);
  owner_ = me;
  holds_ = 1;
}

bool NetcdfLock::try_lock() {
  const pthread_t me = pthread_self();
  MutexHold guard(mutex_);
  if (holds_ > 0 && !pthread_equal(owner_, me)) return false;
  owner_ = me;
  ++holds_;
  return true;
}

void NetcdfLock::unlock() {
  {
    MutexHold guard(mutex_);
    if (holds_ == 0 || !pthread_equal(owner_, pthread_self())) return;  // not ours: ignore
    if (--holds_ > 0) return;
  }
  pthread_cond_signal(&released_);
}

bool NetcdfLock::held_by_this_thread() const {
  MutexHold guard(mutex_);
  return holds_ > 0 && pthread_equal(owner_, pthread_self());
}

NetcdfLock& netcdf_lock() { return g_netcdf_lock; }

}  // namespace vardle::backends::cfradial1

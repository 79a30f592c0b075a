/* A shim that test_fork.py preloads (LD_PRELOAD) into a fresh interpreter:
 * it wraps the C++ runtime's __cxa_guard_acquire, and when the runtime grants
 * a function-local static's guard to code of the _vardle module on a thread
 * other than the main one, it sleeps a little before returning. The window in
 * which that guard is held (taken, its object not yet made) is then wide
 * enough for the main thread to fork inside it: the child inherits the guard
 * as held, and its first use of that static waits for a thread it does not
 * have.
 *
 * guard_delay_watch(fd) asks for one byte on fd at each grant that is
 * delayed, sent before the sleep, so the main thread can fork right then;
 * guard_delay_count() says how many there were. The script finds both
 * through the process's global scope: their absence means the shim was not
 * loaded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The Itanium C++ ABI's guard: 64 bits on the platforms this runs on. */
typedef int (*guard_acquire_fn)(int64_t *);

static guard_acquire_fn real_acquire;
static int watch_fd = -1;
static unsigned long delayed;

void guard_delay_watch(int fd) { __atomic_store_n(&watch_fd, fd, __ATOMIC_RELEASE); }

unsigned long guard_delay_count(void) { return __atomic_load_n(&delayed, __ATOMIC_ACQUIRE); }

static int from_module(void *caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != NULL && strstr(info.dli_fname, "_vardle") != NULL;
}

int __cxa_guard_acquire(int64_t *guard) {
  void *const caller = __builtin_return_address(0);
  /* Found on first use: the C++ runtime comes in with the first C++
   * extension module, loaded locally (outside the global scope that
   * RTLD_NEXT searches), after this library's constructors ran. */
  guard_acquire_fn real = __atomic_load_n(&real_acquire, __ATOMIC_ACQUIRE);
  if (real == NULL) {
    real = (guard_acquire_fn)dlsym(RTLD_NEXT, "__cxa_guard_acquire");
    if (real == NULL) {
      void *const runtime = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
      if (runtime != NULL) real = (guard_acquire_fn)dlsym(runtime, "__cxa_guard_acquire");
    }
    if (real == NULL) abort();
    __atomic_store_n(&real_acquire, real, __ATOMIC_RELEASE);
  }
  const int granted = real(guard);
  if (granted && syscall(SYS_gettid) != getpid() && from_module(caller)) {
    __atomic_add_fetch(&delayed, 1, __ATOMIC_ACQ_REL);
    const int fd = __atomic_load_n(&watch_fd, __ATOMIC_ACQUIRE);
    if (fd >= 0) (void)!write(fd, "g", 1);
    const struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return granted;
}

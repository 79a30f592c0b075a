#include "platform/at_fork.hpp"

#include <pthread.h>

#include <atomic>

namespace vardle::at_fork {

namespace {

// Plain data, constant-initialised: whichever of the module's initialisers
// runs first finds them ready.
constinit std::atomic<const Steps*> g_steps[kOwners] = {};
constinit std::atomic<int> g_registered{0};  // 0: not tried yet; 1: registered; -1: refused

const Steps* steps_of(std::size_t k) noexcept { return g_steps[k].load(std::memory_order_acquire); }

void run_before() noexcept {
  for (std::size_t k = 0; k < kOwners; ++k)
    if (const Steps* s = steps_of(k)) s->before();
}

void run_parent_after() noexcept {
  for (std::size_t k = kOwners; k-- > 0;)
    if (const Steps* s = steps_of(k)) s->parent_after();
}

void run_child_after() noexcept {
  for (std::size_t k = kOwners; k-- > 0;)
    if (const Steps* s = steps_of(k)) s->child_after();
}

// The module's initialisers run one at a time, on the thread that loads it.
bool register_handlers() noexcept {
  if (g_registered.load(std::memory_order_relaxed) == 0) {
    const bool ok = pthread_atfork(run_before, run_parent_after, run_child_after) == 0;
    g_registered.store(ok ? 1 : -1, std::memory_order_relaxed);
  }
  return g_registered.load(std::memory_order_relaxed) > 0;
}

// Registered as the module loads, whether or not an owner's initialiser
// ran before this one.
[[maybe_unused]] const bool g_at_load = register_handlers();

}  // namespace

bool install(Owner owner, const Steps& steps) noexcept {
  g_steps[static_cast<std::size_t>(owner)].store(&steps, std::memory_order_release);
  return register_handlers();
}

}  // namespace vardle::at_fork

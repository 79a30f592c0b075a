// The process's one registration of fork handlers, and the steps that the
// module's components that own threads or locks hand it: each component's
// before step stops its own threads and takes its locks on the forking
// thread, and its after steps, run by that same thread in the parent and in
// the child, give the locks back (unlocked, never initialised afresh over a
// held mutex) and leave the threads to start again on the next use.
//
// The steps run in a fixed order, that of Owner: before a fork the pool's
// first, then the kept memory's; after it, in the reverse order. A pool
// worker that finishes its task while the pool's before step waits for it
// may still hand a block back to kept memory, whose lock must then be free.
// The whole protocol: docs/DEVELOPING.md, "Fork".
#pragma once

#include <cstddef>

namespace vardle::at_fork {

// One component's steps. Each runs on the forking thread inside fork(),
// with the locks of the steps that ran before it held.
struct Steps {
  void (*before)() noexcept;
  void (*parent_after)() noexcept;
  void (*child_after)() noexcept;
};

// The components with steps, in the order their before steps run. `count`
// is no component: it follows the last, so that kOwners follows the enum.
enum class Owner : unsigned { pool, kept_memory, count };
inline constexpr std::size_t kOwners = static_cast<std::size_t>(Owner::count);

// Records `owner`'s steps (an object of static storage, never destroyed)
// and returns whether the process's handlers are registered. Called from a
// namespace-scope initialiser of the owner's, as the module loads, before
// any of its locks is first taken: a registration made later, beside a
// thread that holds such a lock, could miss a fork that leaves it held in
// the child. false when pthread_atfork found no memory: no step ever runs,
// and the owner does without its threads (see pool.cpp, kept_memory.cpp).
[[nodiscard]] bool install(Owner owner, const Steps& steps) noexcept;

}  // namespace vardle::at_fork

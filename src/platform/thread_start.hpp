// What a thread of the module does first, before any C++ that may throw: it
// makes the C++ runtime's exception state its own while memory is there for
// it. The runtime keeps that state in thread-local storage that the C
// library allocates on a thread's first use of it, and the C library ends
// the process when that allocation fails; throwing std::bad_alloc later, when
// memory has run out, then needs no allocation. The pool's workers (pool.cpp)
// and every Python entry (python/src/errors.hpp) call it.
//
// The whole story: docs/DEVELOPING.md, "Thread start and the exception state".
#pragma once

#include <cstddef>

namespace vardle {

// Makes the calling thread's exception state, if it has none yet. It first
// allocates and frees a block of the size the C library will ask for, so that
// with glibc's malloc the thread's own cache holds the block the C library
// then takes; it returns false, touching nothing, when the thread has no
// state yet and that block cannot be had or would not be kept (the thread
// has no malloc heap of its own). Pool workers end at once on false; the
// Python entries report out of memory.
[[nodiscard]] bool prepare_exception_state() noexcept;

// The size of the C library's request for a thread's exception state (0: the
// runtime's state is not in a block allocated on first use). Found on the
// first call and kept; the pool asks before it starts its workers, so that
// they find it known.
std::size_t exception_state_request() noexcept;

}  // namespace vardle

#include "platform/thread_start.hpp"

#include <cxxabi.h>
#include <link.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "platform/kept_memory.hpp"

namespace vardle {

namespace {

// The thread-local block of the module that holds the runtime's exception
// state (libstdc++, found by the address of its own accessor): the malloc
// request with which the loader allocates it on a thread's first use, and
// whether the calling thread has it already. glibc asks for the block's
// size when its alignment is one malloc gives, else for the size plus the
// alignment. Why a Python process has such a block at all, and what glibc
// does when that allocation fails: docs/DEVELOPING.md, "Thread start and the
// exception state".
struct TlsSearch {
  std::uintptr_t address = 0;
  std::size_t request = 0;    // 0: the module has no thread-local block
  bool allocated = false;     // the calling thread has its block
};

int find_tls_block(dl_phdr_info* info, std::size_t, void* data) noexcept {
  auto& search = *static_cast<TlsSearch*>(data);
  const ElfW(Phdr)* tls = nullptr;
  bool holds = false;
  for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[k];
    if (ph.p_type == PT_TLS) tls = &ph;
    if (ph.p_type == PT_LOAD && search.address - (info->dlpi_addr + ph.p_vaddr) < ph.p_memsz) holds = true;
  }
  if (!holds) return 0;
  if (tls != nullptr && tls->p_memsz > 0) {
    const std::size_t align = tls->p_align > 0 ? tls->p_align : 1;
    const bool plain = (align & (align - 1)) == 0 && align <= alignof(std::max_align_t);
    search.request = plain ? tls->p_memsz : tls->p_memsz + align;
    // The loader fills this in without allocating: null while the calling
    // thread has not had its block allocated.
    search.allocated = info->dlpi_tls_data != nullptr;
  }
  return 1;
}

TlsSearch find_exception_state() noexcept {
  TlsSearch search;
  search.address = reinterpret_cast<std::uintptr_t>(&abi::__cxa_get_globals);
  dl_iterate_phdr(find_tls_block, &search);
  return search;
}

// The first use on a thread is what allocates the state.
void use_exception_state() noexcept {
  // std::uncaught_exceptions is declared pure: without a use of its result
  // the call would be dropped.
  volatile int count = std::uncaught_exceptions();
  (void)count;
}

}  // namespace

// Found once and kept, without a function-local static's guard: a fork
// while another thread held that guard would leave it held in the child.
// Threads that find it at the same time find the same value.
std::size_t exception_state_request() noexcept {
  constexpr std::size_t unknown = SIZE_MAX;
  constinit static std::atomic<std::size_t> cached{unknown};
  std::size_t request = cached.load(std::memory_order_relaxed);
  if (request == unknown) {
    request = find_exception_state().request;
    cached.store(request, std::memory_order_relaxed);
  }
  return request;
}

bool prepare_exception_state() noexcept {
  const std::size_t request = exception_state_request();
  if (request > 0) {
    // The block freed here waits in this thread's malloc cache for the
    // loader's request, the next one on this thread (nothing in between
    // allocates); one that glibc mapped on its own (the thread has no heap)
    // would not, and never has a usable size under half a page. The whole
    // story: docs/DEVELOPING.md, "Thread start and the exception state".
    void* block = std::malloc(request);
    const bool kept = block != nullptr && malloc_usable_size(block) < kept_memory::page_size() / 2;
    std::free(block);
    // A thread that had its state from an earlier use needs no block.
    if (!kept && !find_exception_state().allocated) return false;
  }
  use_exception_state();
  return true;
}

}  // namespace vardle

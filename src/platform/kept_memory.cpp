#include "platform/kept_memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "platform/at_fork.hpp"

namespace vardle::kept_memory {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapOnly = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapOnly = true;
#else
constexpr bool kHeapOnly = false;
#endif
#else
constexpr bool kHeapOnly = false;
#endif

constexpr std::size_t kHuge = std::size_t{2} << 20;
// Far beyond any grid; keeps the size arithmetic below from wrapping.
constexpr std::size_t kLargestBlock = std::size_t{1} << 46;
// Every kept block is at least kMinKeptBytes and all of them together at
// most kMaxKeptBytes, so this many entries always hold them.
constexpr std::size_t kMaxKept = kMaxKeptBytes / kMinKeptBytes;
// The releaser's stack: it calls nothing deeper than munmap and malloc_trim,
// but the C library places the static thread-local storage of every loaded
// library in it too.
constexpr std::size_t kReleaserStack = std::size_t{256} << 10;

constexpr std::int64_t kIdleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleRelease).count();

struct Kept {
  void* p;
  std::size_t bytes;   // its size class: the length of its mapping
  std::uint64_t round; // the rounds begun when it was handed back
  std::int64_t at;     // when it was handed back (monotonic ns)
};

// Kept memory's whole state: plain data, initialised before any code runs and
// never destroyed (blocks may be handed back while the process exits), with
// no heap allocation of its own. One lock guards it.
struct KeptState {
  pthread_mutex_t m;
  pthread_cond_t wake;  // the releaser waits on it (monotonic clock)
  Kept kept[kMaxKept];  // oldest first, so the ones due for release lead
  std::size_t count;
  std::size_t total;
  std::uint64_t rounds;
  std::size_t active_rounds;
  pthread_t releaser;    // while releaser_running: joined by a fork's before step
  bool releaser_running;
  bool releaser_quit;    // the releaser is to exit (a fork is waiting for it)
  bool forking;          // a fork's before step is under way: no releaser starts
  bool cond_ready;
  bool fork_handlers;
  std::int64_t trim_at;  // when to give the C heap's free pages back; 0: not due
  std::int64_t read_ended_at;  // when the last read ended (monotonic ns); 0: none yet
};

constinit KeptState g_kept = {
    .m = PTHREAD_MUTEX_INITIALIZER,
    .wake = {},  // initialised on first use, for the monotonic clock (cond_ready)
    .kept = {},
    .count = 0,
    .total = 0,
    .rounds = 0,
    .active_rounds = 0,
    .releaser = {},
    .releaser_running = false,
    .releaser_quit = false,
    .forking = false,
    .cond_ready = false,
    .fork_handlers = false,
    .trim_at = 0,
    .read_ended_at = 0,
};

std::int64_t now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Lock {
  explicit Lock(KeptState& s) noexcept : state(s) { pthread_mutex_lock(&state.m); }
  ~Lock() { pthread_mutex_unlock(&state.m); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  KeptState& state;
};

std::size_t round_up(std::size_t x, std::size_t a) { return (x + a - 1) / a * a; }

// The mapped size of a block of `bytes`: whole pages, then up to the next
// of eight steps between two powers of two.
std::size_t class_of(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  const std::size_t pages = round_up(bytes, page);
  const unsigned top = static_cast<unsigned>(std::bit_width(pages)) - 1;
  const std::size_t step = std::max(page, std::size_t{1} << (top - 3));
  return round_up(pages, step);
}

bool heap_block(std::size_t bytes) noexcept { return kHeapOnly || bytes < kMinKeptBytes; }

// A block of several huge pages starts on a huge-page boundary and has the
// huge pages that the request wholly covers marked for transparent huge
// pages, so that its first touch takes one fault per 2 MiB, not per 4 KiB.
bool huge(std::size_t size) noexcept { return size >= 2 * kHuge; }

void* map_block(std::size_t size, std::size_t bytes) {
  if (!huge(size)) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void* raw = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = round_up(base, kHuge);
  if (start > base) ::munmap(raw, start - base);
  if (const std::size_t tail = base + kHuge - start; tail > 0) ::munmap(reinterpret_cast<void*>(start + size), tail);
  void* p = reinterpret_cast<void*>(start);
  ::madvise(p, bytes / kHuge * kHuge, MADV_HUGEPAGE);
  return p;
}

void unmap_block(void* p, std::size_t size) noexcept { ::munmap(p, size); }

// Removes entry i (under the lock); the order of the rest is kept.
void erase_at(KeptState& state, std::size_t i) noexcept {
  state.total -= state.kept[i].bytes;
  std::memmove(&state.kept[i], &state.kept[i + 1], (state.count - i - 1) * sizeof(Kept));
  --state.count;
}

// Gives back, one at a time and outside the lock, the oldest kept block
// for which `due` holds, until there is none.
template <typename Due>
void release_while(Due due) noexcept {
  for (;;) {
    Kept victim{};
    {
      Lock g(g_kept);
      std::size_t i = 0;
      while (i < g_kept.count && !due(g_kept.kept[i])) ++i;
      if (i == g_kept.count) return;
      victim = g_kept.kept[i];
      erase_at(g_kept, i);
    }
    unmap_block(victim.p, victim.bytes);
  }
}

// ---------------------------------------------------------------------------
// The releaser: one thread, started with the first block kept, that gives
// back blocks kept for kIdleRelease without being taken and, once reads
// have stopped for as long, the C heap's free pages. It exits when a fork
// asks it to, and starts again on the next use that needs it.
// ---------------------------------------------------------------------------

// The thread's name, as /proc/<pid>/task/<tid>/comm shows it.
constexpr char kReleaserName[] = "vardle-release";

void* releaser_main(void*) {
  ::prctl(PR_SET_NAME, kReleaserName, 0, 0, 0);
  Lock g(g_kept);
  for (;;) {
    if (g_kept.releaser_quit) return nullptr;
    const std::int64_t now = now_ns();
    // The list is in the order handed back: the oldest block is due first.
    if (g_kept.count > 0 && g_kept.kept[0].at + kIdleNs <= now) {
      const Kept victim = g_kept.kept[0];
      erase_at(g_kept, 0);
      pthread_mutex_unlock(&g_kept.m);
      unmap_block(victim.p, victim.bytes);
      pthread_mutex_lock(&g_kept.m);
      continue;
    }
    if (g_kept.trim_at != 0 && g_kept.trim_at <= now) {
      g_kept.trim_at = 0;
      // A read running now re-arms the trim when it ends.
      if (g_kept.active_rounds == 0) {
        pthread_mutex_unlock(&g_kept.m);
        ::malloc_trim(0);
        pthread_mutex_lock(&g_kept.m);
      }
      continue;
    }
    std::int64_t next = 0;
    if (g_kept.count > 0) next = g_kept.kept[0].at + kIdleNs;
    if (g_kept.trim_at != 0 && (next == 0 || g_kept.trim_at < next)) next = g_kept.trim_at;
    if (next == 0) {
      pthread_cond_wait(&g_kept.wake, &g_kept.m);
    } else {
      const timespec ts{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
      pthread_cond_timedwait(&g_kept.wake, &g_kept.m, &ts);
    }
  }
}

// Around fork(): the before step has the releaser exit and joins it with
// the lock free (a pool worker that ends its task may still keep or take a
// block, and the releaser needs the lock to see that it is to exit), then
// takes the lock for the fork; the after steps give it back in both
// processes. No releaser runs after the fork until the next use that needs
// one, on the same condition variable, which no thread waited on at the
// fork. In the child no read is running (a fork from inside a read is not
// counted: see ~ReuseRound). The whole protocol: docs/DEVELOPING.md, "Fork".

// What a kept block holds means nothing to its next owner, who writes it
// before reading it, so the kept blocks are left out of the fork (the child
// finds them mapped and empty, huge pages included). Marked under the lock
// in the before step and unmarked in both after steps (the list is
// unchanged until then): a block in use must reach a later child whole.
// Why not copy-on-write: docs/DEVELOPING.md, "Fork".
void mark_kept_blocks(bool wipe_on_fork) noexcept {
#if defined(MADV_WIPEONFORK) && defined(MADV_KEEPONFORK)
  const int advice = wipe_on_fork ? MADV_WIPEONFORK : MADV_KEEPONFORK;
  for (std::size_t i = 0; i < g_kept.count; ++i) ::madvise(g_kept.kept[i].p, g_kept.kept[i].bytes, advice);
#else
  (void)wipe_on_fork;
#endif
}

void fork_before() noexcept {
  pthread_mutex_lock(&g_kept.m);
  g_kept.forking = true;
  if (g_kept.releaser_running) {
    g_kept.releaser_quit = true;
    pthread_cond_signal(&g_kept.wake);
    pthread_mutex_unlock(&g_kept.m);
    pthread_join(g_kept.releaser, nullptr);
    pthread_mutex_lock(&g_kept.m);
    g_kept.releaser_running = false;
    g_kept.releaser_quit = false;
  }
  mark_kept_blocks(true);
}

void fork_parent_after() noexcept {
  mark_kept_blocks(false);
  g_kept.forking = false;
  pthread_mutex_unlock(&g_kept.m);
}

void fork_child_after() noexcept {
  mark_kept_blocks(false);
  g_kept.forking = false;
  g_kept.active_rounds = 0;
  // Taken by this same thread in fork_before.
  pthread_mutex_unlock(&g_kept.m);
}

constexpr at_fork::Steps kForkSteps{fork_before, fork_parent_after, fork_child_after};

// Installed as the module loads, before the lock is first taken. Without
// the fork handlers (pthread_atfork found no memory) nothing is ever kept.
[[maybe_unused]] const bool g_fork_handlers = g_kept.fork_handlers =
    at_fork::install(at_fork::Owner::kept_memory, kForkSteps);

// Starts the releaser if it is not running (under the lock); false when it
// cannot be started, in which case nothing may be kept: no one would give
// it back. While a fork waits for the releaser to exit none starts: the
// blocks kept meanwhile wait, as those kept before, for the next use after
// the fork.
bool ensure_releaser() noexcept {
  if (g_kept.releaser_running || g_kept.forking) return true;
  if (!g_kept.fork_handlers) return false;
  if (!g_kept.cond_ready) {
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0) return false;
    const bool ok = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&g_kept.wake, &ca) == 0;
    pthread_condattr_destroy(&ca);
    if (!ok) return false;
    g_kept.cond_ready = true;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kReleaserStack);
  // Signals go to the interpreter's threads, never to this one.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(&g_kept.releaser, &attr, releaser_main, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  g_kept.releaser_running = rc == 0;
  return g_kept.releaser_running;
}

}  // namespace

std::size_t usable_size(std::size_t bytes) noexcept {
  if (heap_block(bytes) || bytes > kLargestBlock) return bytes;
  return class_of(bytes);
}

void* allocate(std::size_t bytes) {
  if (heap_block(bytes)) return ::operator new(bytes);
  if (bytes > kLargestBlock) throw std::bad_alloc();
  const std::size_t size = class_of(bytes);
  {
    Lock g(g_kept);
    // A forked child's blocks inherited from its parent: given back after
    // kIdleRelease untaken, as in the parent.
    if (g_kept.count > 0) (void)ensure_releaser();
    // The newest block of the class: the one most likely still in cache.
    for (std::size_t i = g_kept.count; i-- > 0;) {
      if (g_kept.kept[i].bytes != size) continue;
      void* p = g_kept.kept[i].p;
      erase_at(g_kept, i);
      return p;
    }
  }
  return map_block(size, bytes);
}

void deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (heap_block(bytes)) {
    ::operator delete(p);
    return;
  }
  const std::size_t size = class_of(bytes);
  if (size > kMaxKeptBytes) {
    unmap_block(p, size);
    return;
  }
  for (;;) {
    Kept oldest{};
    {
      Lock g(g_kept);
      if (!ensure_releaser()) break;
      if (g_kept.total + size <= kMaxKeptBytes) {
        const bool was_empty = g_kept.count == 0;
        g_kept.kept[g_kept.count++] = {p, size, g_kept.rounds, now_ns()};
        g_kept.total += size;
        // A sleeping releaser with nothing to wait for learns of its
        // first block; otherwise it wakes for an older one first anyway.
        if (was_empty) pthread_cond_signal(&g_kept.wake);
        return;
      }
      // Make room: the oldest kept block goes first.
      oldest = g_kept.kept[0];
      erase_at(g_kept, 0);
    }
    unmap_block(oldest.p, oldest.bytes);
  }
  unmap_block(p, size);
}

void discard(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (heap_block(bytes)) {
    ::operator delete(p);
    return;
  }
  unmap_block(p, class_of(bytes));
}

std::size_t page_size() noexcept {
  // Constant-initialised, so no guard: the threads that find it first find
  // the same value.
  static std::atomic<std::size_t> cached{0};
  std::size_t size = cached.load(std::memory_order_relaxed);
  if (size == 0) {
    const long system = ::sysconf(_SC_PAGESIZE);
    size = system > 0 ? static_cast<std::size_t>(system) : 4096;
    cached.store(size, std::memory_order_relaxed);
  }
  return size;
}

Pages whole_pages(const void* begin, const void* end) noexcept {
  const std::uintptr_t page = page_size();
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  const auto e = reinterpret_cast<std::uintptr_t>(end);
  return {(b + page - 1) & ~(page - 1), e & ~(page - 1)};
}

void release_pages(void* p, std::size_t bytes, Pages pages) noexcept {
  if (p == nullptr || heap_block(bytes) || read_recently()) return;
  // Only pages of the block's own mapping.
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  pages.begin = std::max(pages.begin, base);
  pages.end = std::min(pages.end, base + class_of(bytes));
  if (pages.empty()) return;
  ::madvise(reinterpret_cast<void*>(pages.begin), pages.end - pages.begin, MADV_DONTNEED);
}

void release_pages(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  release_pages(p, bytes, Pages{base, base + class_of(bytes)});
}

void* reallocate(void* p, std::size_t old_bytes, std::size_t new_bytes) {
  if (p == nullptr) return allocate(new_bytes);
  if (!heap_block(old_bytes) && !heap_block(new_bytes) && new_bytes <= kLargestBlock) {
    const std::size_t from = class_of(old_bytes), to = class_of(new_bytes);
    if (from == to) return p;
    // Remapping moves page-table entries, not bytes; a block of the new
    // class kept here would save faults on the added pages only, at the
    // price of copying the old ones. GCC's ThreadSanitizer does not follow
    // mremap (moved pages would keep its view of an earlier mapping at the
    // new address), so under it the block is copied as below.
#if !defined(__SANITIZE_THREAD__)
    void* q = ::mremap(p, from, to, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
    return q;
#endif
  }
  void* q = allocate(new_bytes);
  std::memcpy(q, p, std::min(old_bytes, new_bytes));
  deallocate(p, old_bytes);
  return q;
}

// The size of a block for C goes in a header of this many bytes, which keeps
// a mapped block's 64-byte alignment for what follows it and a heap block's
// alignment for any scalar.
constexpr std::size_t kForCHeader = 64;

void* allocate_for_c(std::size_t bytes) noexcept {
  if (bytes > kLargestBlock) return nullptr;
  const std::size_t total = bytes + kForCHeader;
  try {
    auto* base = static_cast<unsigned char*>(allocate(total));
    std::memcpy(base, &total, sizeof total);
    return base + kForCHeader;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void deallocate_for_c(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* base = static_cast<unsigned char*>(p) - kForCHeader;
  std::size_t total = 0;
  std::memcpy(&total, base, sizeof total);
  deallocate(base, total);
}

bool read_recently() noexcept {
  Lock g(g_kept);
  return g_kept.read_ended_at != 0 && now_ns() - g_kept.read_ended_at < kIdleNs;
}

std::size_t kept_bytes() noexcept {
  Lock g(g_kept);
  return g_kept.total;
}

void release_kept() noexcept {
  release_while([](const Kept&) { return true; });
}

ReuseRound::ReuseRound() noexcept {
  Lock g(g_kept);
  began_ = ++g_kept.rounds;
  ++g_kept.active_rounds;
}

ReuseRound::~ReuseRound() {
  const std::uint64_t began = began_;
  release_while([began](const Kept& k) { return k.round < began; });
  Lock g(g_kept);
  // None is counted in a child forked while this read ran (see
  // fork_child_after).
  if (g_kept.active_rounds > 0) --g_kept.active_rounds;
  g_kept.read_ended_at = now_ns();
  // The read's plain heap allocations are free again by now or soon; once
  // no read has run for kIdleRelease, the releaser asks the C library to
  // give their pages back.
  if (!kHeapOnly && ensure_releaser()) {
    const bool was_idle = g_kept.trim_at == 0 && g_kept.count == 0;
    g_kept.trim_at = now_ns() + kIdleNs;
    if (was_idle) pthread_cond_signal(&g_kept.wake);
  }
}

}  // namespace vardle::kept_memory

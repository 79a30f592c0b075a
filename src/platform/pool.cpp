#include "platform/pool.hpp"

#include <cxxabi.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace vardle {

namespace {

std::size_t configured_size() {
  if (const char* env = std::getenv("VARDLE_NUM_THREADS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return static_cast<std::size_t>(std::min(v, 1024L));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

std::size_t page_size() noexcept {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// The thread-local block of the module that holds the runtime's exception
// state (libstdc++, found by the address of its own accessor): the malloc
// request with which the loader allocates it on a thread's first use, and
// whether the calling thread has it already. A module loaded with the
// program has its block in the static TLS that pthread_create allocates with
// the thread's stack. One that came in through dlopen (in a Python process
// libstdc++ does, with the first extension module in C++) has a
// global-dynamic block: glibc allocates it on the thread's first
// exception-related call and ends the process ("cannot allocate memory for
// thread-local data", exit status 127) when malloc fails there. glibc asks
// for the block's size when its alignment is one malloc gives, else for the
// size plus the alignment.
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

// Found once and kept, without a function-local static's guard: a fork
// while another thread held that guard would leave it held in the child.
// Threads that find it at the same time find the same value.
std::size_t exception_state_request() noexcept {
  constexpr std::size_t unknown = SIZE_MAX;
  static std::atomic<std::size_t> cached{unknown};  // constant-initialised: no guard
  std::size_t request = cached.load(std::memory_order_relaxed);
  if (request == unknown) {
    request = find_exception_state().request;
    cached.store(request, std::memory_order_relaxed);
  }
  return request;
}

// The first use on a thread is what allocates the state.
void use_exception_state() noexcept {
  // std::uncaught_exceptions is declared pure: without a use of its result
  // the call would be dropped.
  volatile int count = std::uncaught_exceptions();
  (void)count;
}

}  // namespace

namespace detail {

// A task group's shared state. Workers hold it through the tickets they
// take from the pool's queue, which may outlive the group's owner.
struct GroupCore {
  struct Task {
    TaskKey key;
    std::function<void()> fn;
  };
  std::mutex m;
  std::condition_variable cv;      // the waiting caller's: a task ended
  std::deque<Task> queue;          // the urgent tasks first, each part in add order
  std::size_t urgent = 0;          // urgent tasks at the front of the queue
  std::size_t unfinished = 0;      // queued plus running tasks
  std::size_t runners = 0;         // pool workers inside run_queued
  std::size_t tickets = 0;         // tickets in the pool's queue not yet taken
  std::atomic<bool> has_limit{false};
  TaskKey limit;                   // under m; tasks above it are skipped
  std::atomic<bool> halted{false}; // stop() or an exception: nothing starts
  std::exception_ptr exception;

  bool skipped(const TaskKey& key) {
    if (halted.load(std::memory_order_acquire)) return true;
    if (!has_limit.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> g(m);
    return limit < key;
  }

  // Runs queued tasks until the queue is empty; `lk` holds m on entry and
  // on return.
  void run_queued(std::unique_lock<std::mutex>& lk) {
    while (!queue.empty()) {
      Task task = std::move(queue.front());
      queue.pop_front();
      if (urgent > 0) --urgent;
      const bool skip = halted.load(std::memory_order_acquire) ||
                        (has_limit.load(std::memory_order_relaxed) && limit < task.key);
      if (!skip) {
        lk.unlock();
        try {
          task.fn();
        } catch (...) {
          lk.lock();
          if (!exception) exception = std::current_exception();
          halted.store(true, std::memory_order_release);
          lk.unlock();
        }
        task.fn = nullptr;  // whatever it holds goes before the count drops
        lk.lock();
      }
      if (--unfinished == 0) cv.notify_all();
    }
  }
};

}  // namespace detail

namespace {

// What a started worker tells the thread that is starting the pool.
enum class StartReport { pending, ready, gave_up };

class Pool {
 public:
  // Starts up to wanted - 1 threads, one at a time: the calling thread is one
  // of the workers of every group it waits on. Each new thread first makes sure it can
  // hold its exception state (see prepare_exception_state) and reports; one
  // that cannot ends at once. The first thread that cannot be started (a
  // thread or address-space limit, no memory for its stack) or that gives up
  // ends the start-up, and the pool runs with the threads that reported
  // ready, at the least the calling thread alone. A failed start throws
  // nothing: pthread_create reports it as a return code.
  explicit Pool(std::size_t wanted) {
    (void)exception_state_request();  // found once, before any worker asks
    try {
      threads_.reserve(wanted - 1);
    } catch (const std::bad_alloc&) {
      return;  // the calling thread alone
    }
    for (std::size_t i = 1; i < wanted; ++i) {
      {
        std::lock_guard<std::mutex> g(m_);
        report_ = StartReport::pending;
      }
      pthread_t t;
      if (pthread_create(&t, nullptr, &Pool::worker_main, this) != 0) break;
      StartReport report;
      {
        std::unique_lock<std::mutex> lk(m_);
        started_cv_.wait(lk, [&] { return report_ != StartReport::pending; });
        report = report_;
      }
      if (report != StartReport::ready) {
        // Memory ran short as it started: the threads after it would find
        // no more.
        pthread_join(t, nullptr);
        break;
      }
      threads_.push_back(t);  // within the reserved capacity
    }
    size_ = threads_.size() + 1;
  }
  // Stops the threads once they are idle and joins them. The process-wide
  // pool is never destroyed (see pool()).
  ~Pool() {
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
    }
    cv_.notify_all();
    for (const pthread_t t : threads_) pthread_join(t, nullptr);
  }

  std::size_t size() const { return size_; }

  // Around fork(): the queue is whole while the child is made (its tickets
  // stay reachable there, see fork_child).
  void lock_for_fork() { m_.lock(); }
  void unlock_after_fork() { m_.unlock(); }

  std::size_t helpers() const { return threads_.size(); }

  // Hands the group one more worker. A ticket that cannot be queued is one
  // helper fewer: the group still runs on the waiting caller.
  void post(std::shared_ptr<detail::GroupCore> core) noexcept {
    {
      std::lock_guard<std::mutex> g(m_);
      try {
        queue_.push_back(std::move(core));
      } catch (const std::bad_alloc&) {
        return;
      }
    }
    cv_.notify_one();
  }

 private:
  static void* worker_main(void* self) noexcept {
    Pool& pool = *static_cast<Pool*>(self);
    // Until this succeeds the thread touches nothing that glibc allocates
    // for it on first use and aborts on failure.
    const bool ready = prepare_exception_state();
    {
      std::lock_guard<std::mutex> g(pool.m_);
      pool.report_ = ready ? StartReport::ready : StartReport::gave_up;
    }
    pool.started_cv_.notify_one();
    if (ready) pool.loop();
    return nullptr;
  }

  void loop() {
    for (;;) {
      std::shared_ptr<detail::GroupCore> core;
      {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (quit_ && queue_.empty()) return;
        core = std::move(queue_.front());
        queue_.pop_front();
      }
      std::unique_lock<std::mutex> lk(core->m);
      --core->tickets;
      ++core->runners;
      core->run_queued(lk);
      --core->runners;
    }
  }

  std::size_t size_ = 1;
  std::vector<pthread_t> threads_;  // the workers that reported ready
  std::mutex m_;
  std::condition_variable cv_;          // workers wait on it for queued tickets
  std::condition_variable started_cv_;  // the starting thread waits on it for report_
  StartReport report_ = StartReport::pending;
  std::deque<std::shared_ptr<detail::GroupCore>> queue_;  // one ticket per helper a group asked for
  bool quit_ = false;

 public:
  Pool* forsaken_next = nullptr;  // in a forked child: the pool forsaken before this one
};

// ---------------------------------------------------------------------------
// The process-wide pool, made on first use and never destroyed (worker
// threads may outlive static destruction order), and what fork() does to it.
//
// Only the forking thread lives on in a forked child: the pool's workers do
// not, and a lock that another thread held when the process forked stays
// held there for good. So the handlers below take the pool's locks around
// fork(), and the child forsakes the pool it inherited and makes a fresh one,
// with fresh workers at the configured size, on its first use, as OpenBLAS
// and the kept-memory pool do. The forsaken pool is never touched again, nor
// destroyed: its queued tickets hold the groups of threads that are gone in
// the child (their owners, and the workers running their tasks), whose locks
// such a thread may have held and whose tasks and destructors would touch
// what those threads left halfway; it stays reachable from g_forsaken, so
// that it is not a leak. A group that another thread was running is thus
// reached by no one in the child. A group that the forking thread itself
// owns with tasks still to run (a fork from inside a task, or between add
// and wait) cannot end in the child: its running tasks' threads are gone.
//
// The pool is not made under a function-local static's guard, which a fork
// while another thread was making the pool would leave held in the child,
// but under g_make_m, which the handlers take too: a fork waits for a pool
// being made.
// ---------------------------------------------------------------------------

pthread_mutex_t g_make_m = PTHREAD_MUTEX_INITIALIZER;
std::atomic<Pool*> g_current{nullptr};  // null until made, and in a child until its first use
Pool* g_forsaken = nullptr;             // written by the child handler alone

void fork_prepare() {
  pthread_mutex_lock(&g_make_m);
  if (Pool* p = g_current.load(std::memory_order_relaxed)) p->lock_for_fork();
}

void fork_parent() {
  if (Pool* p = g_current.load(std::memory_order_relaxed)) p->unlock_after_fork();
  pthread_mutex_unlock(&g_make_m);
}

void fork_child() {
  // The inherited pool's lock stays taken: nothing uses that pool again.
  if (Pool* p = g_current.load(std::memory_order_relaxed)) {
    p->forsaken_next = g_forsaken;
    g_forsaken = p;
    g_current.store(nullptr, std::memory_order_relaxed);
  }
  // Taken by this same thread in fork_prepare.
  pthread_mutex_unlock(&g_make_m);
}

// Registered as the module loads, before any pool is made and so before
// g_make_m is first taken: registered later, beside a thread that holds
// that lock, they could miss a fork that leaves it held in the child. If
// registration fails (no memory), a forked child keeps the inherited pool,
// whose tasks then all run on the waiting caller.
[[maybe_unused]] const bool g_fork_handlers = pthread_atfork(fork_prepare, fork_parent, fork_child) == 0;

struct MakeLock {
  MakeLock() { pthread_mutex_lock(&g_make_m); }
  ~MakeLock() { pthread_mutex_unlock(&g_make_m); }
  MakeLock(const MakeLock&) = delete;
  MakeLock& operator=(const MakeLock&) = delete;
};

Pool& pool() {
  if (Pool* p = g_current.load(std::memory_order_acquire)) return *p;
  MakeLock lock;
  Pool* p = g_current.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new Pool(configured_size());  // may throw std::bad_alloc: made on a later use then
    g_current.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

bool prepare_exception_state() noexcept {
  const std::size_t request = exception_state_request();
  if (request > 0) {
    // glibc's malloc gives a freed heap block to the freeing thread's own
    // cache, and the next request of its size class on that thread takes it
    // back from there without a lock or a system call; the loader's request
    // for the thread-local block is the next one on this thread (nothing in
    // between allocates). A block that glibc had to map on its own (the
    // thread has no heap: too little address space was left for one) is
    // unmapped when freed, so nothing would be kept.
    void* block = std::malloc(request);
    const bool kept = block != nullptr && malloc_usable_size(block) < page_size() / 2;
    std::free(block);
    // A thread that had its state from an earlier use needs no block.
    if (!kept && !find_exception_state().allocated) return false;
  }
  use_exception_state();
  return true;
}

std::size_t pool_size() { return pool().size(); }

TaskGroupBase::TaskGroupBase() : core_(std::make_shared<detail::GroupCore>()) {}

TaskGroupBase::~TaskGroupBase() { drain(); }

void TaskGroupBase::drain() noexcept {
  if (waited_) return;
  stop();
  try {
    wait_all();
  } catch (...) {
    // The caller is already leaving through an exception or has its answer.
  }
}

bool TaskGroupBase::skipped(TaskKey key) const noexcept { return core_->skipped(key); }

bool TaskGroupBase::halted() const noexcept { return core_->halted.load(std::memory_order_acquire); }

void TaskGroupBase::stop() noexcept { core_->halted.store(true, std::memory_order_release); }

void TaskGroupBase::lower_limit(TaskKey key) noexcept {
  std::lock_guard<std::mutex> g(core_->m);
  if (!core_->has_limit.load(std::memory_order_relaxed) || key < core_->limit) core_->limit = key;
  core_->has_limit.store(true, std::memory_order_release);
}

void TaskGroupBase::add_task(TaskKey key, std::function<void()> fn, bool urgent) {
  Pool& p = pool();
  bool post = false;
  {
    std::lock_guard<std::mutex> g(core_->m);
    if (urgent) {
      core_->queue.insert(core_->queue.begin() + static_cast<std::ptrdiff_t>(core_->urgent), {key, std::move(fn)});
      ++core_->urgent;
    } else {
      core_->queue.push_back({key, std::move(fn)});
    }
    ++core_->unfinished;
    // One more worker while there are queued tasks no worker will reach:
    // each worker takes tasks until the queue is empty.
    if (core_->tickets + core_->runners < p.helpers() && core_->tickets < core_->queue.size()) {
      ++core_->tickets;
      post = true;
    }
  }
  core_->cv.notify_one();  // a caller waiting on running tasks may take this one
  if (post) p.post(core_);
}

void TaskGroupBase::wait_all() {
  waited_ = true;
  detail::GroupCore& c = *core_;
  std::unique_lock<std::mutex> lk(c.m);
  for (;;) {
    c.run_queued(lk);
    if (c.unfinished == 0) break;
    c.cv.wait(lk, [&] { return c.unfinished == 0 || !c.queue.empty(); });
  }
  if (c.exception) {
    std::exception_ptr e = std::exchange(c.exception, nullptr);
    lk.unlock();
    std::rethrow_exception(e);
  }
}

}  // namespace vardle

#include "platform/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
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

#include "platform/at_fork.hpp"
#include "platform/thread_start.hpp"

namespace vardle {

namespace {

std::size_t configured_size() {
  if (const char* env = std::getenv("VARDLE_NUM_THREADS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0)
      return std::min(static_cast<std::size_t>(v), kMaxPoolSize);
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

}  // namespace

namespace detail {

// What a pool worker checks between the tasks of a group: whether the pool
// has asked its workers to leave (before a fork), in which case the worker
// leaves the tasks still queued to the group's waiter.
struct LeaveSignal {
  const std::atomic<std::uint64_t>* epoch = nullptr;  // null: the group's waiter, which never leaves
  std::uint64_t mine = 0;                             // the pool's epoch when the worker started
  bool raised() const noexcept { return epoch != nullptr && epoch->load(std::memory_order_acquire) != mine; }
};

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
  std::uint64_t ticket_epoch = 0;  // the pool's queue epoch that `tickets` counts in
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

  // Runs queued tasks until the queue is empty or, on a pool worker, until
  // `leave` is raised: the worker ends the task it runs and leaves the rest
  // to the group's waiter, which runs them itself. `lk` holds m on entry and
  // on return.
  void run_queued(std::unique_lock<std::mutex>& lk, LeaveSignal leave = {}) {
    while (!queue.empty() && !leave.raised()) {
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

// ---------------------------------------------------------------------------
// The process-wide pool is made on first use, under g_make_m rather than a
// function-local static's guard (a fork while another thread was making the
// pool would leave that guard held in the child), and never destroyed: its
// workers may outlive static destruction order. g_make_m also orders the
// workers' starts against a fork's stop: the fork steps (below) hold it from
// the before step to the after steps.
// ---------------------------------------------------------------------------

pthread_mutex_t g_make_m = PTHREAD_MUTEX_INITIALIZER;

struct MakeLock {
  MakeLock() { pthread_mutex_lock(&g_make_m); }
  ~MakeLock() { pthread_mutex_unlock(&g_make_m); }
  MakeLock(const MakeLock&) = delete;
  MakeLock& operator=(const MakeLock&) = delete;
};

// A worker's name, as /proc/<pid>/task/<tid>/comm shows it.
constexpr char kWorkerName[] = "vardle-pool";

// What a started worker tells the thread that is starting it.
enum class StartReport { pending, ready, gave_up };

// A queue of tickets dropped in a forked child, kept from destruction.
struct DroppedTickets {
  std::deque<std::shared_ptr<detail::GroupCore>> tickets;
  DroppedTickets* older = nullptr;
};

class Pool {
 public:
  // Starts up to wanted - 1 workers (see start_workers); the size the pool
  // reaches is the one it keeps, and starts again after a fork. Made under
  // g_make_m.
  explicit Pool(std::size_t wanted) {
    (void)exception_state_request();  // found once, before any worker asks
    try {
      threads_.reserve(wanted - 1);
    } catch (const std::bad_alloc&) {
      return;  // the calling thread alone
    }
    start_workers(wanted - 1);
    size_ = threads_.size() + 1;
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The workers that started first, plus the caller: the same after a fork,
  // whatever a start after it reached.
  std::size_t size() const { return size_; }

  // The workers that take tickets now: none from the moment a fork begins
  // to stop them until they start again.
  std::size_t helpers() const { return helpers_.load(std::memory_order_acquire); }

  // Bumped in a forked child, whose queue lost the tickets it had: a group
  // counts its tickets in the epoch it posted them in.
  std::uint64_t queue_epoch() const { return queue_epoch_.load(std::memory_order_relaxed); }

  // Starts the workers again if a fork stopped them. A worker never waits
  // here, for the forking thread waits for it: while a fork is stopping the
  // workers they are not stopped yet (helpers() is 0 then, so an add posts
  // no ticket), and a start clears the mark before it starts any. A thread
  // that finds them stopped waits for a fork still under way to end, then
  // starts them.
  void resume() noexcept {
    if (!stopped_.load(std::memory_order_acquire)) return;
    MakeLock lock;
    if (!stopped_.load(std::memory_order_relaxed)) return;
    stopped_.store(false, std::memory_order_release);
    if (!stranded_) start_workers(size_ - 1);
  }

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

  // The before-fork step, under g_make_m: asks the workers to leave, waits
  // for each to end the task it runs and leave, then takes the queue's lock
  // for the fork.
  void stop_for_fork() noexcept {
    {
      std::lock_guard<std::mutex> g(m_);
      helpers_.store(0, std::memory_order_release);
      epoch_.fetch_add(1, std::memory_order_acq_rel);
    }
    cv_.notify_all();
    // A fork from inside a task (not supported, see pool.hpp) must not wait
    // for its own thread.
    const pthread_t self = pthread_self();
    for (const pthread_t t : threads_)
      if (!pthread_equal(t, self)) pthread_join(t, nullptr);
    threads_.clear();  // the capacity stays, for the next start
    if (size_ > 1) stopped_.store(true, std::memory_order_release);
    m_.lock();
    // The child drops the tickets still queued into a holder made here,
    // where memory may be asked for; the parent keeps it for a later fork.
    if (!queue_.empty() && spare_ == nullptr) {
      try {
        spare_ = new DroppedTickets;
      } catch (const std::bad_alloc&) {
        // The child, finding no holder, never starts workers.
      }
    }
  }

  // The parent-after step: the tickets stay queued, for the workers that
  // start on the next use.
  void unlock_after_fork() noexcept { m_.unlock(); }

  // The child-after step. The queued tickets are those of groups of threads
  // the child does not have; those groups are never touched there, not even
  // to drop a reference (the last one would destroy a group whose locks such
  // a thread may have held), so the queue is swapped into a holder that is
  // never destroyed. With no holder the tickets stay queued, and no worker,
  // which would take them, ever starts in this child.
  void drop_tickets_in_child() noexcept {
    if (!queue_.empty()) {
      if (spare_ != nullptr) {
        spare_->tickets.swap(queue_);
        spare_->older = dropped_;
        dropped_ = spare_;
        spare_ = nullptr;
      } else {
        stranded_ = true;
      }
    }
    queue_epoch_.fetch_add(1, std::memory_order_relaxed);
    m_.unlock();
  }

 private:
  // Starts up to `count` threads, one at a time: the calling thread is one
  // of the workers of every group it waits on. Each new thread first makes
  // sure it can hold its exception state (see prepare_exception_state) and
  // reports; one that cannot ends at once. The first thread that cannot be
  // started (a thread or address-space limit, no memory for its stack) or
  // that gives up ends the start-up, and the pool runs with the threads that
  // reported ready, at the least the calling thread alone. A failed start
  // throws nothing: pthread_create reports it as a return code. Under
  // g_make_m, with threads_ empty and its capacity reserved.
  void start_workers(std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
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
      helpers_.store(threads_.size(), std::memory_order_release);
    }
  }

  static void* worker_main(void* self) noexcept {
    Pool& pool = *static_cast<Pool*>(self);
    ::prctl(PR_SET_NAME, kWorkerName, 0, 0, 0);
    // Until this succeeds the thread touches nothing that glibc allocates
    // for it on first use and aborts on failure.
    const bool ready = prepare_exception_state();
    std::uint64_t mine = 0;
    {
      std::lock_guard<std::mutex> g(pool.m_);
      pool.report_ = ready ? StartReport::ready : StartReport::gave_up;
      mine = pool.epoch_.load(std::memory_order_relaxed);
    }
    pool.started_cv_.notify_one();
    if (ready) pool.loop(detail::LeaveSignal{&pool.epoch_, mine});
    return nullptr;
  }

  // Takes tickets until asked to leave; the tickets left in the queue then
  // are taken by the workers that start next.
  void loop(detail::LeaveSignal leave) {
    for (;;) {
      std::shared_ptr<detail::GroupCore> core;
      {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return leave.raised() || !queue_.empty(); });
        if (leave.raised()) return;
        core = std::move(queue_.front());
        queue_.pop_front();
      }
      std::unique_lock<std::mutex> lk(core->m);
      --core->tickets;
      ++core->runners;
      core->run_queued(lk, leave);
      --core->runners;
    }
  }

  std::size_t size_ = 1;
  std::vector<pthread_t> threads_;  // the workers that reported ready; under g_make_m
  std::atomic<std::size_t> helpers_{0};
  // Bumped under m_ when the workers are to leave; each compares it with
  // the value it started under.
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> queue_epoch_{0};
  std::atomic<bool> stopped_{false};  // a fork stopped the workers; the next use starts them
  bool stranded_ = false;             // a child that kept tickets it cannot drop: no workers there
  std::mutex m_;
  std::condition_variable cv_;          // workers wait on it for queued tickets
  std::condition_variable started_cv_;  // the starting thread waits on it for report_
  StartReport report_ = StartReport::pending;
  std::deque<std::shared_ptr<detail::GroupCore>> queue_;  // one ticket per helper a group asked for
  DroppedTickets* spare_ = nullptr;    // under m_
  DroppedTickets* dropped_ = nullptr;  // what forked children dropped, newest first
};

std::atomic<Pool*> g_current{nullptr};  // null until made

// ---------------------------------------------------------------------------
// The pool's fork steps; the whole protocol: docs/DEVELOPING.md, "Fork".
// Before: under g_make_m, the workers leave (each ends the task it runs; a
// group's waiter runs the tasks still queued) and are joined, then the
// queue's lock is taken. After, both locks are given back. The parent keeps
// the tickets still queued, for the workers that start on the next task
// added, so each group's count of its tickets holds there. In the child they
// belong to groups of threads it does not have, whose locks such a thread may
// have held: they are dropped without touching those groups
// (drop_tickets_in_child), and a group counts its tickets afresh there.
// ---------------------------------------------------------------------------

void fork_before() noexcept {
  pthread_mutex_lock(&g_make_m);
  if (Pool* p = g_current.load(std::memory_order_relaxed)) p->stop_for_fork();
}

void fork_parent_after() noexcept {
  if (Pool* p = g_current.load(std::memory_order_relaxed)) p->unlock_after_fork();
  pthread_mutex_unlock(&g_make_m);
}

void fork_child_after() noexcept {
  if (Pool* p = g_current.load(std::memory_order_relaxed)) p->drop_tickets_in_child();
  // Taken by this same thread in fork_before.
  pthread_mutex_unlock(&g_make_m);
}

constexpr at_fork::Steps kForkSteps{fork_before, fork_parent_after, fork_child_after};

// Installed as the module loads. Without the fork handlers (pthread_atfork
// found no memory) a fork could leave the queue's lock held in the child and
// would copy a process with live workers, so the pool starts none: every
// group runs on its waiter.
const bool g_fork_handlers = at_fork::install(at_fork::Owner::pool, kForkSteps);

Pool& pool() {
  if (Pool* p = g_current.load(std::memory_order_acquire)) return *p;
  MakeLock lock;
  Pool* p = g_current.load(std::memory_order_relaxed);
  if (p == nullptr) {
    // May throw std::bad_alloc: made on a later use then.
    p = new Pool(g_fork_handlers ? configured_size() : 1);
    g_current.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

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
  p.resume();  // the workers a fork stopped start again
  bool post = false;
  {
    std::lock_guard<std::mutex> g(core_->m);
    // A group of the forking thread's that outlived a fork into this child
    // counted tickets that the child dropped: it counts afresh.
    if (const std::uint64_t epoch = p.queue_epoch(); core_->ticket_epoch != epoch) {
      core_->ticket_epoch = epoch;
      core_->tickets = 0;
    }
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

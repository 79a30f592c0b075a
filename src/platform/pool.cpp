#include "platform/pool.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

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
  std::deque<Task> queue;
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

class Pool {
 public:
  // Starts up to wanted - 1 threads: the calling thread is one of the workers
  // of every group it waits on. A thread that cannot be started (a thread or
  // address-space limit, no memory for its stack) ends the start-up, and the
  // pool runs with the threads it has, at the least the calling thread alone.
  explicit Pool(std::size_t wanted) {
    try {
      threads_.reserve(wanted - 1);
      for (std::size_t i = 1; i < wanted; ++i) threads_.emplace_back([this] { loop(); });
    } catch (const std::exception&) {
      // std::system_error from the thread start, std::bad_alloc from the
      // thread's own state; the threads started so far keep running.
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
    for (auto& t : threads_) t.join();
  }

  std::size_t size() const { return size_; }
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
  void loop() {
    touch_exception_state();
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
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<detail::GroupCore>> queue_;
  bool quit_ = false;
};

Pool& pool() {
  // Never destroyed: worker threads may outlive static destruction order.
  static Pool* p = new Pool(configured_size());
  return *p;
}

}  // namespace

void touch_exception_state() noexcept {
  // std::uncaught_exceptions is declared pure: without a use of its result
  // the call would be dropped.
  volatile int count = std::uncaught_exceptions();
  (void)count;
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
    if (urgent) core_->queue.push_front({key, std::move(fn)});
    else core_->queue.push_back({key, std::move(fn)});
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

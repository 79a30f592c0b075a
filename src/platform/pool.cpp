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

// State of one stage, shared by the caller and the helper jobs it queued.
struct Stage {
  std::size_t n;
  const std::function<bool(std::size_t)>* body;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> done{false};
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;      // no helper may join after this
  std::size_t active = 0;   // helpers that joined and have not finished

  void work() {
    while (!done.load(std::memory_order_acquire)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      if (!(*body)(i)) {
        done.store(true, std::memory_order_release);
        break;
      }
    }
  }
};

class Pool {
 public:
  // Starts up to wanted - 1 threads: the calling thread is one of the workers
  // of every stage. A thread that cannot be started (a thread or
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

  void run(std::size_t n, const std::function<bool(std::size_t)>& body) {
    if (n == 0) return;
    auto stage = std::make_shared<Stage>();
    stage->n = n;
    stage->body = &body;
    const std::size_t helpers = std::min(n, size_) - 1;
    if (helpers > 0) {
      {
        std::lock_guard<std::mutex> g(m_);
        // A queue entry that cannot be allocated is one helper fewer: the
        // stage still runs, on the calling thread and the helpers queued.
        try {
          for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(stage);
        } catch (const std::bad_alloc&) {
        }
      }
      if (helpers == 1) cv_.notify_one();
      else cv_.notify_all();
    }
    stage->work();
    // Close the stage: helpers still queued will find it closed and leave at
    // once; wait only for those that already joined. This keeps nested or
    // concurrent stages from waiting on jobs that never got a thread.
    std::unique_lock<std::mutex> lk(stage->m);
    stage->closed = true;
    stage->cv.wait(lk, [&] { return stage->active == 0; });
  }

 private:
  void loop() {
    touch_exception_state();
    for (;;) {
      std::shared_ptr<Stage> stage;
      {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (quit_ && queue_.empty()) return;
        stage = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard<std::mutex> g(stage->m);
        if (stage->closed) continue;
        ++stage->active;
      }
      stage->work();
      {
        std::lock_guard<std::mutex> g(stage->m);
        --stage->active;
      }
      stage->cv.notify_all();
    }
  }

  std::size_t size_ = 1;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Stage>> queue_;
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

namespace detail {
void run_stage(std::size_t n, const std::function<bool(std::size_t)>& body) { pool().run(n, body); }
}  // namespace detail

}  // namespace vardle

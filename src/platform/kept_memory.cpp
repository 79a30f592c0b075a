#include "platform/kept_memory.hpp"

#include "platform/bzip2.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <mutex>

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

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHuge = std::size_t{2} << 20;
// Far beyond any grid; keeps the size arithmetic below from wrapping.
constexpr std::size_t kLargestBlock = std::size_t{1} << 46;
// Every kept block is at least kMinCachedBytes, so this many entries hold
// kMaxCachedBytes and the list never grows while a block is given back.
constexpr std::size_t kMaxKept = kMaxCachedBytes / kMinCachedBytes;

struct Kept {
  void* p;
  std::size_t bytes;
  std::uint64_t round;  // the rounds begun when it was given back
};

// Whole buffers kept for reuse, at most `count` of them and `bytes` of room
// in all, the largest first. The owner's lock guards it.
template <typename Buffer>
class Shelf {
 public:
  Shelf(std::size_t count, std::size_t bytes) : count_(count), bytes_(bytes) { items_.reserve(count); }

  // The kept buffer of the largest room, emptied (its room kept), or an
  // empty one.
  Buffer take(std::mutex& m) noexcept {
    std::lock_guard<std::mutex> g(m);
    if (items_.empty()) return {};
    auto it = std::max_element(items_.begin(), items_.end(), by_room);
    Buffer out = std::move(*it);
    items_.erase(it);
    held_ -= out.capacity();
    out.resize(0);
    return out;
  }

  // Keeps `buffer`, dropping smaller ones to make room; when it is the
  // smallest, or larger than all the room, it is the one freed.
  void keep(std::mutex& m, Buffer buffer) noexcept {
    const std::size_t room = buffer.capacity();
    if (room == 0 || room > bytes_) return;
    std::lock_guard<std::mutex> g(m);
    while (items_.size() == count_ || held_ + room > bytes_) {
      auto it = std::min_element(items_.begin(), items_.end(), by_room);
      if (it == items_.end() || it->capacity() >= room) return;
      held_ -= it->capacity();
      items_.erase(it);
    }
    held_ += room;
    items_.push_back(std::move(buffer));
  }

  void clear() noexcept {
    items_.clear();  // keeps the list's own room
    held_ = 0;
  }

 private:
  static bool by_room(const Buffer& a, const Buffer& b) { return a.capacity() < b.capacity(); }
  std::vector<Buffer> items_;
  std::size_t count_, bytes_, held_ = 0;
};

struct Cache {
  std::mutex m;
  std::vector<Kept> kept;  // oldest first
  std::size_t total = 0;
  std::uint64_t rounds = 0;
  Shelf<MallocBuffer> records{kMaxRecordBuffers, kMaxRecordBufferBytes};
  Shelf<Bytes> inputs{kMaxInputBuffers, kMaxInputBufferBytes};

  Cache() {
    kept.reserve(kMaxKept);
    // A fork while another thread holds the lock would leave the child's
    // copy locked for good; the lock is taken around the fork instead.
    pthread_atfork([] { instance().m.lock(); }, [] { instance().m.unlock(); },
                   [] { instance().m.unlock(); });
  }
  static Cache& instance() {
    // Never destroyed: grids may be freed while the process exits.
    static Cache* c = new Cache;
    return *c;
  }
};

std::size_t round_up(std::size_t x, std::size_t a) { return (x + a - 1) / a * a; }

// The mapped size of a block of `bytes`: whole pages, then up to the next
// of eight steps between two powers of two.
std::size_t class_of(std::size_t bytes) {
  const std::size_t pages = round_up(bytes, kPage);
  const unsigned top = static_cast<unsigned>(std::bit_width(pages)) - 1;
  const std::size_t step = std::max(kPage, std::size_t{1} << (top - 3));
  return round_up(pages, step);
}

// A fresh block of `size` bytes for a grid of `bytes`. A block of several
// huge pages starts on a huge-page boundary and has the huge pages that the
// grid wholly covers marked for transparent huge pages, so that its first
// touch takes one fault per 2 MiB instead of one per 4 KiB.
bool huge(std::size_t size) { return size >= 2 * kHuge; }

void* new_block(std::size_t size, std::size_t bytes) {
  if (!huge(size)) return ::operator new(size);
  void* p = ::operator new(size, std::align_val_t{kHuge});
  ::madvise(p, bytes / kHuge * kHuge, MADV_HUGEPAGE);
  return p;
}

void delete_block(void* p, std::size_t size) noexcept {
  if (huge(size)) ::operator delete(p, std::align_val_t{kHuge});
  else ::operator delete(p);
}

// Gives kept blocks back, oldest first, while `drop` says so of the oldest.
template <typename Drop>
void evict(Cache& c, Drop drop) {
  for (;;) {
    Kept victim{};
    {
      std::lock_guard<std::mutex> g(c.m);
      auto it = std::find_if(c.kept.begin(), c.kept.end(), [&](const Kept& k) { return drop(c, k); });
      if (it == c.kept.end()) return;
      victim = *it;
      c.kept.erase(it);
      c.total -= victim.bytes;
    }
    delete_block(victim.p, victim.bytes);
  }
}

}  // namespace

void* allocate(std::size_t bytes) {
  if (kHeapOnly || bytes < kMinCachedBytes) return ::operator new(bytes);
  if (bytes > kLargestBlock) throw std::bad_alloc();
  const std::size_t size = class_of(bytes);
  Cache& c = Cache::instance();
  {
    std::lock_guard<std::mutex> g(c.m);
    // The newest block of the class: the one most likely still in cache.
    for (auto it = c.kept.rbegin(); it != c.kept.rend(); ++it) {
      if (it->bytes != size) continue;
      void* p = it->p;
      c.kept.erase(std::next(it).base());
      c.total -= size;
      return p;
    }
  }
  return new_block(size, bytes);
}

void deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (kHeapOnly || bytes < kMinCachedBytes) {
    ::operator delete(p);
    return;
  }
  const std::size_t size = class_of(bytes);
  if (size > kMaxCachedBytes) {
    delete_block(p, size);
    return;
  }
  Cache& c = Cache::instance();
  bool over = false;
  {
    std::lock_guard<std::mutex> g(c.m);
    if (c.kept.size() < kMaxKept) {
      c.kept.push_back({p, size, c.rounds});
      c.total += size;
      over = c.total > kMaxCachedBytes;
      p = nullptr;
    }
  }
  if (p != nullptr) delete_block(p, size);
  if (over) evict(c, [](const Cache& cc, const Kept&) { return cc.total > kMaxCachedBytes; });
}

std::size_t cached_bytes() noexcept {
  Cache& c = Cache::instance();
  std::lock_guard<std::mutex> g(c.m);
  return c.total;
}

void release_cached() noexcept {
  Cache& c = Cache::instance();
  evict(c, [](const Cache&, const Kept&) { return true; });
  std::lock_guard<std::mutex> g(c.m);
  c.records.clear();
  c.inputs.clear();
}

MallocBuffer take_record_buffer() noexcept {
  Cache& c = Cache::instance();
  return c.records.take(c.m);
}

void keep_record_buffer(MallocBuffer buffer) noexcept {
  if (kHeapOnly) return;
  Cache& c = Cache::instance();
  c.records.keep(c.m, std::move(buffer));
}

Bytes take_input_buffer() noexcept {
  Cache& c = Cache::instance();
  return c.inputs.take(c.m);
}

void keep_input_buffer(Bytes buffer) noexcept {
  if (kHeapOnly) return;
  Cache& c = Cache::instance();
  c.inputs.keep(c.m, std::move(buffer));
}

ReuseRound::ReuseRound() noexcept {
  Cache& c = Cache::instance();
  std::lock_guard<std::mutex> g(c.m);
  began_ = ++c.rounds;
}

ReuseRound::~ReuseRound() {
  const std::uint64_t began = began_;
  evict(Cache::instance(), [began](const Cache&, const Kept& k) { return k.round < began; });
}

}  // namespace vardle::kept_memory

// Kept memory: freed large blocks are reused by requests of the same size
// class (grids, byte buffers and a C library's blocks alike), what is kept
// stays bounded, and what nobody takes goes back to the system.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "platform/array2d.hpp"
#include "platform/bytes.hpp"
#include "platform/kept_memory.hpp"

namespace {

using namespace vardle;
namespace km = vardle::kept_memory;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif

class KeptMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kKeeps) GTEST_SKIP() << "under AddressSanitizer every block comes from the ordinary heap";
    km::release_kept();
  }
  void TearDown() override { km::release_kept(); }
};

TEST_F(KeptMemory, FreedBlockIsReusedByTheSameSizeClass) {
  struct Case {
    const char* why;
    std::size_t first, second;
    bool reused;
  };
  const Case cases[] = {
      {"same size", 720 * 1832 * 4, 720 * 1832 * 4, true},
      {"one ray more, same class", 720 * 1832 * 4, 721 * 1832 * 4, true},
      {"half the size", 720 * 1832 * 4, 360 * 1832 * 4, false},
      {"twice the size", 360 * 1832 * 4, 720 * 1832 * 4, false},
      {"small blocks are not kept", 4096, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    void* a = km::allocate(c.first);
    std::memset(a, 0x5a, c.first);
    km::deallocate(a, c.first);
    const bool kept = km::kept_bytes() >= c.first;
    EXPECT_EQ(kept, c.first >= km::kMinKeptBytes);
    void* b = km::allocate(c.second);
    // The whole request is writable whatever the block's history.
    std::memset(b, 0xa5, c.second);
    // A small block may come back from the heap itself; only a kept one says.
    if (kept) {
      EXPECT_EQ(b == a, c.reused);
    }
    EXPECT_EQ(km::kept_bytes() == 0, c.reused || !kept);
    km::deallocate(b, c.second);
    km::release_kept();
    EXPECT_EQ(km::kept_bytes(), 0u);
  }
}

// A block given up part way goes back to the system, whatever its size,
// and takes no kept block's place: a buffer discarded with it as well.
TEST_F(KeptMemory, DiscardedBlocksAreNotKept) {
  for (std::size_t bytes : {std::size_t{4096}, km::kMinKeptBytes, std::size_t{5} << 20}) {
    SCOPED_TRACE(bytes);
    void* kept = km::allocate(std::size_t{3} << 20);
    km::deallocate(kept, std::size_t{3} << 20);
    const std::size_t before = km::kept_bytes();
    void* p = km::allocate(bytes);
    std::memset(p, 0x5a, bytes);
    km::discard(p, bytes);
    EXPECT_EQ(km::kept_bytes(), before);
    ByteBuffer buffer;
    buffer.resize(bytes);
    std::memset(buffer.data(), 0xa5, bytes);
    buffer.discard();
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(km::kept_bytes(), before);
    km::release_kept();
  }
}

// A block whose pages were given back early holds none of them resident,
// reads as zeros, and is still kept when handed back; a heap block is left
// as it is.
TEST_F(KeptMemory, ReleasedPagesLeaveTheBlockKeptButNotResident) {
  const std::size_t bytes = std::size_t{4} << 20;
  auto* p = static_cast<uint8_t*>(km::allocate(bytes));
  std::memset(p, 0x5a, bytes);
  const auto resident_pages = [&] {
    const std::size_t page = 4096, pages = bytes / page;
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(::mincore(p, bytes, in.data()), 0);
    return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
  };
  EXPECT_EQ(resident_pages(), bytes / 4096);
  km::release_pages(p, bytes);
  EXPECT_EQ(resident_pages(), 0u);
  EXPECT_TRUE(std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; }));
  const std::size_t before = km::kept_bytes();
  km::deallocate(p, bytes);
  EXPECT_EQ(km::kept_bytes(), before + km::usable_size(bytes));
  // A heap block keeps its bytes.
  auto* small = static_cast<uint8_t*>(km::allocate(1024));
  std::memset(small, 0x33, 1024);
  km::release_pages(small, 1024);
  EXPECT_TRUE(std::all_of(small, small + 1024, [](uint8_t b) { return b == 0x33; }));
  km::deallocate(small, 1024);
}

TEST_F(KeptMemory, LargeBlocksStartOnAHugePageBoundary) {
  const std::size_t bytes = std::size_t{9} << 20;
  void* p = km::allocate(bytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::size_t{2} << 20), 0u);
  std::memset(p, 1, bytes);
  km::deallocate(p, bytes);
}

TEST_F(KeptMemory, KeptBytesStayUnderTheCap) {
  // All allocated before any is freed, so nothing is reused: 100 blocks of
  // 3-6.5 MiB, about twice the cap in all.
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (std::size_t i = 0; i < 100; ++i) {
    const std::size_t bytes = (std::size_t{3} << 20) + i * (std::size_t{36} << 10);
    blocks.emplace_back(km::allocate(bytes), bytes);
  }
  for (auto [p, n] : blocks) {
    km::deallocate(p, n);
    EXPECT_LE(km::kept_bytes(), km::kMaxKeptBytes);
  }
  EXPECT_GT(km::kept_bytes(), km::kMaxKeptBytes / 2);
}

TEST_F(KeptMemory, ARoundGivesBackTheBlocksItDidNotTake) {
  const std::size_t big = std::size_t{5} << 20, other = std::size_t{1} << 20;
  void* kept_big = km::allocate(big);
  void* kept_other = km::allocate(other);
  km::deallocate(kept_big, big);
  km::deallocate(kept_other, other);
  {
    const km::ReuseRound round;
    void* again = km::allocate(big);  // takes the kept block of its class
    EXPECT_EQ(again, kept_big);
    EXPECT_LE(km::kept_bytes(), other * 2);
    // Freed within the round: kept beyond it.
    km::deallocate(again, big);
  }
  // The 1 MiB block was passed by; the 5 MiB one came back during the round.
  const std::size_t left = km::kept_bytes();
  EXPECT_GE(left, big);
  EXPECT_LT(left, big + other);
}

TEST_F(KeptMemory, GridCellsAreLeftUnwrittenUnlessAFillIsGiven) {
  // A grid of n cells (CellVector<T>(n)) takes a kept block as it is: its
  // maker writes every cell, so zeroing them first would be a second pass
  // over the grid. A grid with a fill value gets that value everywhere.
  const std::size_t rays = 720, gates = 1832, n = rays * gates;
  const float* old_cells = nullptr;
  {
    Array2D<float> a(rays, gates, 1.5f);
    old_cells = a.data();
  }
  {
    CellVector<float> unwritten(n);
    ASSERT_EQ(unwritten.data(), old_cells) << "the freed grid's block is the next one's";
    EXPECT_EQ(unwritten[0], 1.5f);
    EXPECT_EQ(unwritten[n - 1], 1.5f);
  }
  Array2D<float> b(rays + 1, gates, -2.0f);
  ASSERT_EQ(b.data(), old_cells);
  for (std::size_t r : {std::size_t{0}, std::size_t{360}, rays})
    for (std::size_t c : {std::size_t{0}, gates - 1}) EXPECT_EQ(b(r, c), -2.0f);
}

TEST_F(KeptMemory, OwnedBytesAreKeptAndTakenUnwritten) {
  // An input file's buffer is a kept block: dropped, it waits for the next
  // input of its size class (or the idle release) instead of staying in the
  // C heap. Sized anew it is taken as it is, since whoever sizes a byte
  // buffer fills it; a fill value or a copied range writes every byte.
  const std::size_t n = 3982637;  // a Level II volume file
  const uint8_t* old_bytes = nullptr;
  {
    const Bytes file(n, 0x5a);
    old_bytes = file.data();
  }
  EXPECT_EQ(km::kept_bytes(), km::usable_size(n));
  {
    const Bytes unwritten(n - 4096);
    ASSERT_EQ(unwritten.data(), old_bytes) << "the dropped file's block is the next one's";
    EXPECT_EQ(km::kept_bytes(), 0u);
    EXPECT_EQ(unwritten.front(), 0x5a);
    EXPECT_EQ(unwritten.back(), 0x5a);
  }
  std::vector<uint8_t> source(n);
  for (std::size_t i = 0; i < n; ++i) source[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
  const Bytes copy(source.begin(), source.end());
  ASSERT_EQ(copy.data(), old_bytes);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), copy.begin()));
  {
    const Bytes small(1000, 1);
  }
  EXPECT_EQ(km::kept_bytes(), 0u) << "a small buffer goes to the heap";
}

TEST_F(KeptMemory, BlocksForCKnowTheirOwnSize) {
  // A C library frees a block without its size: the block's size class
  // comes from what it recorded, so a large one is kept under its class and
  // the next request of the class takes it.
  struct Case {
    const char* why;
    std::size_t bytes;
    bool kept;
  };
  const Case cases[] = {
      {"a few bytes: the heap", 100, false},
      {"libbz2's decoder state: the heap", 64208, false},
      {"libbz2's table for 100 kB blocks", 400000, true},
      {"libbz2's table for 900 kB blocks", 3600000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    void* p = km::allocate_for_c(c.bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, 0xab, c.bytes);
    km::deallocate_for_c(p);
    EXPECT_EQ(km::kept_bytes() >= c.bytes, c.kept);
    void* q = km::allocate_for_c(c.bytes);
    ASSERT_NE(q, nullptr);
    if (c.kept) {
      EXPECT_EQ(q, p);
      EXPECT_EQ(km::kept_bytes(), 0u);
    }
    std::memset(q, 0xcd, c.bytes);
    km::deallocate_for_c(q);
    km::release_kept();
  }
}

TEST(KeptMemoryForC, NoMemoryIsNullNotAThrow) {
  // What a C library expects of its allocator: null, which it reports as
  // its own out-of-memory status.
  EXPECT_EQ(km::allocate_for_c(static_cast<std::size_t>(-1)), nullptr);
  EXPECT_EQ(km::allocate_for_c(static_cast<std::size_t>(-1) - 8), nullptr);
  km::deallocate_for_c(nullptr);
}

TEST_F(KeptMemory, ByteBufferGrowsKeepingItsBytes) {
  // Growth across the heap, a first mapped block and remapped ones keeps
  // every byte written so far; the capacity is the whole size class.
  const std::size_t steps[] = {100, 60000, 70000, 1 << 20, (1 << 20) + 1, 9 << 20, 40 << 20};
  ByteBuffer b;
  std::size_t written = 0;
  for (std::size_t n : steps) {
    SCOPED_TRACE(n);
    b.resize(n);
    EXPECT_EQ(b.capacity(), km::usable_size(n));
    EXPECT_GE(b.capacity(), n);
    for (std::size_t k = 0; k < written; k += 4093) ASSERT_EQ(b.data()[k], static_cast<uint8_t>(k * 7));
    for (std::size_t k = written; k < n; ++k) b.data()[k] = static_cast<uint8_t>(k * 7);
    written = n;
  }
  b.reset();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.data(), nullptr);
}

TEST_F(KeptMemory, AFreedByteBufferIsTakenByTheNextOfItsClass) {
  // Record buffers of one volume ask for the same room: each takes the
  // block an earlier one handed back, its pages mapped already.
  const std::size_t room = 1057440;
  const uint8_t* first = nullptr;
  {
    ByteBuffer a;
    a.reserve(room);
    first = a.data();
  }
  EXPECT_EQ(km::kept_bytes(), km::usable_size(room));
  ByteBuffer b;
  b.reserve(room - 1000);
  EXPECT_EQ(b.data(), first);
  EXPECT_EQ(km::kept_bytes(), 0u);
}

TEST_F(KeptMemory, AGrownByteBufferIsNotKept) {
  // A record buffer that grew is in a class that the next record, starting
  // from its own first guess, does not ask for: kept, its pages would stay
  // resident for no request until the idle release.
  const std::size_t room = 1057440;
  // (Where blocks are copied rather than remapped, under ThreadSanitizer,
  // the first block is handed back as the buffer grows, and kept.)
  ByteBuffer a;
  a.reserve(room);
  a.reserve(8 * room);
  ASSERT_EQ(a.capacity(), km::usable_size(8 * room));
  std::size_t kept = km::kept_bytes();
  a.reset();
  EXPECT_EQ(km::kept_bytes(), kept);
  ByteBuffer moved;
  {
    ByteBuffer b;
    b.reserve(room);
    b.reserve(2 * room);
    moved = std::move(b);
  }
  kept = km::kept_bytes();
  moved.reset();
  EXPECT_EQ(km::kept_bytes(), kept) << "a moved buffer keeps that it grew";
}

TEST_F(KeptMemory, BlocksNobodyTakesGoBackAfterTheIdleDelay) {
  const std::size_t bytes = std::size_t{3} << 20;
  km::deallocate(km::allocate(bytes), bytes);
  EXPECT_EQ(km::kept_bytes(), km::usable_size(bytes)) << "kept while a next read may still want it";
  const auto deadline = std::chrono::steady_clock::now() + km::kIdleRelease + std::chrono::seconds(3);
  while (km::kept_bytes() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(km::kept_bytes(), 0u) << "given back without any call once idle";
}

// A read's input keeps its pages when the program read a volume moments
// ago (the next input takes its block again), and gives them back otherwise.
TEST_F(KeptMemory, AReadIsRecentUntilTheIdleDelayHasPassedSinceItEnded) {
  { const km::ReuseRound read; }
  EXPECT_TRUE(km::read_recently());
  std::this_thread::sleep_for(km::kIdleRelease + std::chrono::milliseconds(200));
  EXPECT_FALSE(km::read_recently()) << "a program idle since its last read reads as a fresh one";
  { const km::ReuseRound read; }
  EXPECT_TRUE(km::read_recently());
}

}  // namespace

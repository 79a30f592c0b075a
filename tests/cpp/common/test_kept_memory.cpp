// Kept memory: freed large blocks are reused by grids of the same size
// class, record buffers by later records, and what is kept stays bounded.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/array2d.hpp"
#include "platform/bzip2.hpp"
#include "platform/file_io.hpp"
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
    if (!kKeeps) GTEST_SKIP() << "under AddressSanitizer every grid comes from the ordinary heap";
    km::release_cached();
  }
  void TearDown() override { km::release_cached(); }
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
    const bool kept = km::cached_bytes() >= c.first;
    EXPECT_EQ(kept, c.first >= km::kMinCachedBytes);
    void* b = km::allocate(c.second);
    // The whole request is writable whatever the block's history.
    std::memset(b, 0xa5, c.second);
    // A small block may come back from the heap itself; only a kept one says.
    if (kept) {
      EXPECT_EQ(b == a, c.reused);
    }
    EXPECT_EQ(km::cached_bytes() == 0, c.reused || !kept);
    km::deallocate(b, c.second);
    km::release_cached();
    EXPECT_EQ(km::cached_bytes(), 0u);
  }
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
    EXPECT_LE(km::cached_bytes(), km::kMaxCachedBytes);
  }
  EXPECT_GT(km::cached_bytes(), km::kMaxCachedBytes / 2);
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
    EXPECT_LE(km::cached_bytes(), other * 2);
    // Freed within the round: kept beyond it.
    km::deallocate(again, big);
  }
  // The 1 MiB block was passed by; the 5 MiB one came back during the round.
  const std::size_t left = km::cached_bytes();
  EXPECT_GE(left, big);
  EXPECT_LT(left, big + other);
}

TEST_F(KeptMemory, GridsOwnTheirCellsThroughTheAllocator) {
  // A grid freed and a grid of the next volume in the same class: the new
  // one's cells are its own values, not the old ones.
  {
    Array2D<float> a(720, 1832, 1.5f);
    EXPECT_EQ(a(719, 1831), 1.5f);
  }
  Array2D<float> b(721, 1832, -2.0f);
  for (std::size_t r : {std::size_t{0}, std::size_t{360}, std::size_t{720}})
    for (std::size_t c : {std::size_t{0}, std::size_t{1831}}) EXPECT_EQ(b(r, c), -2.0f);
}

MallocBuffer buffer_of(std::size_t capacity) {
  MallocBuffer b;
  b.resize(capacity);
  b.resize(1);  // the capacity stays
  return b;
}

TEST_F(KeptMemory, RecordBuffersAreKeptLargestFirstWithinBounds) {
  const std::size_t mib = std::size_t{1} << 20;
  // Taken largest first, with size 0 and the capacity kept.
  km::keep_record_buffer(buffer_of(1 * mib));
  km::keep_record_buffer(buffer_of(3 * mib));
  km::keep_record_buffer(buffer_of(2 * mib));
  for (std::size_t want : {3 * mib, 2 * mib, 1 * mib}) {
    MallocBuffer b = km::take_record_buffer();
    EXPECT_EQ(b.capacity(), want);
    EXPECT_EQ(b.size(), 0u);
  }
  EXPECT_EQ(km::take_record_buffer().capacity(), 0u);

  // One buffer over the byte bound is not kept at all.
  km::keep_record_buffer(buffer_of(km::kMaxRecordBufferBytes + 1));
  EXPECT_EQ(km::take_record_buffer().capacity(), 0u);

  // Past the count, the smallest go; past the bytes, smaller ones make room.
  for (std::size_t i = 0; i < km::kMaxRecordBuffers + 4; ++i) km::keep_record_buffer(buffer_of((i + 1) * 4096));
  std::vector<std::size_t> kept;
  while (true) {
    MallocBuffer b = km::take_record_buffer();
    if (b.capacity() == 0) break;
    kept.push_back(b.capacity());
  }
  ASSERT_EQ(kept.size(), km::kMaxRecordBuffers);
  EXPECT_EQ(kept.back(), 5u * 4096);  // the four smallest were dropped
  km::keep_record_buffer(buffer_of(4 * 4096));
  km::keep_record_buffer(buffer_of(km::kMaxRecordBufferBytes - 4096));
  EXPECT_EQ(km::take_record_buffer().capacity(), km::kMaxRecordBufferBytes - 4096);
  EXPECT_EQ(km::take_record_buffer().capacity(), 0u);  // the small one made room
}

TEST_F(KeptMemory, AFileIsReadIntoAKeptInputBuffer) {
  // A kept input buffer that held a larger file: the next file read takes
  // it, and holds exactly the new file's bytes.
  const std::string dir = ::testing::TempDir();
  const std::string big = dir + "/vardle_kept_big.bin", small = dir + "/vardle_kept_small.bin";
  const auto write = [](const std::string& path, std::size_t n, char c) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string bytes(n, c);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, n, f), n);
    std::fclose(f);
  };
  write(big, 3 << 20, 'a');
  write(small, 1000, 'b');
  auto first = read_whole_file(big);
  ASSERT_TRUE(first.ok());
  const uint8_t* pages = first.value().data();
  km::keep_input_buffer(std::move(first).value());
  auto second = read_whole_file(small);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().data(), pages);
  EXPECT_EQ(second.value(), Bytes(1000, 'b'));
  // Nothing is kept that is larger than the bound.
  km::keep_input_buffer(Bytes(km::kMaxInputBufferBytes + 1));
  EXPECT_EQ(km::take_input_buffer().capacity(), 0u);
  std::remove(big.c_str());
  std::remove(small.c_str());
}

}  // namespace

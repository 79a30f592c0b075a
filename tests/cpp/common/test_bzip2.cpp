// The bzip2 stream wrapper: output cap, end of stream, neutral failures.
#include <bzlib.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bzip2.hpp"
#include "platform/kept_memory.hpp"

namespace vardle {
namespace {

std::vector<uint8_t> compress(const std::vector<uint8_t>& in, int block_size_100k = 9) {
  std::vector<char> out(in.size() + in.size() / 100 + 700);
  unsigned n = static_cast<unsigned>(out.size());
  std::vector<char> src(in.begin(), in.end());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, src.data(), static_cast<unsigned>(src.size()), block_size_100k,
                                     0, 0),
            BZ_OK);
  return {out.begin(), out.begin() + n};
}

std::vector<uint8_t> sample(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31) ^ (i >> 7));
  return v;
}

TEST(Bzip2, CapEndAndFailures) {
  const std::vector<uint8_t> plain = sample(300000);
  const std::vector<uint8_t> packed = compress(plain);
  auto with = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<uint8_t> cut(packed.begin(), packed.end() - 5);
  std::vector<uint8_t> corrupt = packed;
  corrupt[corrupt.size() / 2] ^= 0x55;

  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::size_t cap;
    std::size_t initial;
    bool ok;
    Bzip2Fault fault;
    int status;
  };
  const std::vector<Case> cases = {
      {"exactly at the cap", packed, plain.size(), 1, true, {}, 0},
      {"room to spare, large start", packed, 1 << 24, 1 << 20, true, {}, 0},
      {"one byte over the cap", packed, plain.size() - 1, 4096, false, Bzip2Fault::TooLarge, 0},
      {"bytes after the stream", with(packed, {'X', 'Y', 'Z'}), 1 << 24, 4096, true, {}, 0},
      {"second stream not read", with(packed, packed), 1 << 24, 4096, true, {}, 0},
      {"cut short", cut, 1 << 24, 4096, false, Bzip2Fault::EndedEarly, 0},
      {"empty", {}, 1 << 24, 4096, false, Bzip2Fault::EndedEarly, 0},
      {"no signature", {'X', 'Y', 'Z', '9', 1, 2, 3, 4}, 1 << 24, 4096, false, Bzip2Fault::Library,
       BZ_DATA_ERROR_MAGIC},
      {"corrupt block", corrupt, 1 << 24, 4096, false, Bzip2Fault::Library, BZ_DATA_ERROR},
  };
  for (const Case& c : cases) {
    auto r = bzip2_decompress(c.input, c.cap, c.initial);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      const Bzip2Output& out = r.value();
      ASSERT_EQ(out.bytes.size(), plain.size()) << c.name;
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.bytes.data())) << c.name;
      EXPECT_EQ(out.consumed, packed.size()) << c.name;
    } else {
      EXPECT_EQ(r.error().fault, c.fault) << c.name;
      EXPECT_EQ(r.error().status, c.status) << c.name;
    }
  }
}

// A buffer handed back in is written over, whether larger or smaller than
// the stream.
TEST(Bzip2, ReusedBufferIsWrittenOver) {
  const std::vector<uint8_t> plain = sample(100000);
  const std::vector<uint8_t> packed = compress(plain);
  for (std::size_t spare : {std::size_t{16}, std::size_t{1} << 20}) {
    ByteBuffer reuse;
    reuse.resize(spare);
    std::fill(reuse.data(), reuse.data() + spare, uint8_t{0xEE});
    auto r = bzip2_decompress(packed, 1 << 24, 4096, std::move(reuse));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().bytes.size(), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), r.value().bytes.data())) << spare;
  }
}

// The progress hook hears 0 before any output, then the running count
// after every step, each of at most kBzip2Step bytes. The count it last
// hears of is what the stream produced before its end or its fault, the
// same however the initial capacity splits the steps (a capacity of 1 makes
// the first steps a byte each); a false return stops the stream less than a
// step past where it asked to.
TEST(Bzip2, ProgressHearsWhatWasProduced) {
  // Blocks of the smallest size take 99,981 bytes each of data with no run
  // of four equal bytes, as sample() has none.
  constexpr std::size_t kBlock = 99981;
  const std::vector<uint8_t> plain = sample(3'000'000);
  const std::vector<uint8_t> packed = compress(plain, 1);
  std::vector<uint8_t> bad_first_crc = packed;
  bad_first_crc[10] ^= 0x01;  // the first block's CRC: "BZh1", its 6-byte magic, then the CRC
  std::vector<uint8_t> corrupt = packed;
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  const std::size_t stop_at = 1'500'000;

  struct Case {
    const char* name;
    const std::vector<uint8_t>& input;
    std::size_t stop_at;                // the hook returns false once the count reaches it
    std::optional<Bzip2Fault> fault;    // none: the stream ends
    std::optional<std::size_t> last;    // the last count heard; none: the same at every capacity
  };
  const std::vector<Case> cases = {
      {"the whole stream", packed, kNever, std::nullopt, plain.size()},
      {"the first block's CRC wrong: its bytes come first", bad_first_crc, kNever, Bzip2Fault::Library, kBlock},
      {"a block corrupt midway", corrupt, kNever, Bzip2Fault::Library, std::nullopt},
      {"cut short: whole blocks only", cut, kNever, Bzip2Fault::EndedEarly, std::nullopt},
      {"stopped", packed, stop_at, Bzip2Fault::Stopped, std::nullopt},
      {"stopped before any output", packed, 0, Bzip2Fault::Stopped, 0},
  };
  for (const Case& c : cases) {
    std::optional<std::size_t> first_last;
    for (std::size_t initial : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20, std::size_t{8} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", initial capacity " + std::to_string(initial));
      std::vector<std::size_t> heard;
      const auto hook = [&](std::size_t produced) {
        heard.push_back(produced);
        return produced < c.stop_at;
      };
      auto r = bzip2_decompress(c.input, 1 << 24, initial, {}, hook);
      ASSERT_EQ(r.ok(), !c.fault.has_value());
      if (c.fault) {
        EXPECT_EQ(r.error().fault, *c.fault);
      }
      ASSERT_FALSE(heard.empty());
      EXPECT_EQ(heard.front(), 0u);
      for (std::size_t k = 1; k < heard.size(); ++k) {
        EXPECT_GT(heard[k], heard[k - 1]);
        EXPECT_LE(heard[k] - heard[k - 1], kBzip2Step);
      }
      if (r.ok()) {
        EXPECT_EQ(heard.back(), r.value().bytes.size());
      }
      if (c.last) {
        EXPECT_EQ(heard.back(), *c.last);
      }
      if (first_last) {
        EXPECT_EQ(heard.back(), *first_last);
      }
      first_last = heard.back();
      if (c.fault == Bzip2Fault::EndedEarly) {
        EXPECT_EQ(heard.back() % kBlock, 0u);
        EXPECT_GT(heard.back(), 0u);
      }
      if (c.stop_at != kNever && c.stop_at != 0) {
        EXPECT_GE(heard.back(), c.stop_at);
        EXPECT_LT(heard.back(), c.stop_at + kBzip2Step);
      }
    }
  }
}

// libbz2's state comes from kept memory: the 3.6 MB table of a stream of
// 900 kB blocks is kept for the next stream when the stream ends, instead
// of staying in the C heap of the thread that decompressed it.
TEST(Bzip2, StreamStateComesFromKeptMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer every block comes from the ordinary heap";
#endif
  const std::vector<uint8_t> packed = compress(sample(1000));
  kept_memory::release_kept();
  auto first = bzip2_decompress(packed, 1 << 20, 4096);
  ASSERT_TRUE(first.ok());
  const std::size_t kept = kept_memory::kept_bytes();
  EXPECT_GE(kept, std::size_t{100000} * 9 * 4);
  auto second = bzip2_decompress(packed, 1 << 20, 4096);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(kept_memory::kept_bytes(), kept) << "the next stream takes the same block";
  EXPECT_EQ(second.value().bytes.size(), 1000u);
  kept_memory::release_kept();
}

TEST(Bzip2, StatusTexts) {
  EXPECT_EQ(bzip2_status_text(BZ_DATA_ERROR), "bzip2: invalid data");
  EXPECT_EQ(bzip2_status_text(BZ_DATA_ERROR_MAGIC), "bzip2: bz2 header missing");
  EXPECT_EQ(bzip2_status_text(BZ_MEM_ERROR), "bzip2: out of memory");
  EXPECT_EQ(bzip2_status_text(-99), "bzip2: unexpected status -99");
}

}  // namespace
}  // namespace vardle

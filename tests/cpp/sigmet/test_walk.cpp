// The word stream, run-length-coded rays and the walk over the data records.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backends/sigmet/backend.hpp"
#include "backends/sigmet/decode.hpp"
#include "iris_builder.hpp"

using namespace vardle;
using namespace vardle::backends::sigmet;
namespace iris = vardle::testing::iris;

namespace {

ByteView view(const iris::Bytes& b) { return ByteView(b.data(), b.size()); }

// Words laid out from byte offset `at` (never a record boundary here).
iris::Bytes words_at(std::size_t at, const std::vector<uint16_t>& words) {
  iris::Bytes b(at, 0xEE);
  for (uint16_t w : words) iris::put16(b, b.size(), w);
  return b;
}

TEST(SigmetStream, WordsSkipTheBlockHeaderOfEveryRecord) {
  iris::Bytes b(6144 + 16, 0);
  iris::put16(b, 6140, 0x1111);
  iris::put16(b, 6142, 0x2222);
  for (std::size_t i = 6144; i < 6156; ++i) b[i] = 0xAB;  // block header
  iris::put16(b, 6156, 0x3333);
  iris::put16(b, 6158, 0x4444);
  StreamCursor c(view(b), 6140);
  EXPECT_EQ(c.read_word().value(), 0x1111);
  EXPECT_EQ(c.read_word().value(), 0x2222);
  EXPECT_EQ(c.position(), 6144u);
  EXPECT_EQ(c.peek_position(), 6156u);  // a peek does not move
  EXPECT_EQ(c.position(), 6144u);
  EXPECT_EQ(c.read_word().value(), 0x3333);
  EXPECT_EQ(c.position(), 6158u);

  // A literal run across the boundary reads the same words.
  StreamCursor d(view(b), 6140);
  std::vector<uint16_t> out(4);
  ASSERT_TRUE(d.read_words(4, out).ok());
  EXPECT_EQ(out, (std::vector<uint16_t>{0x1111, 0x2222, 0x3333, 0x4444}));
  EXPECT_EQ(d.position(), 6160u);
  auto eof = d.read_word();
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().message(), "Malformed record at offset 6160: unexpected EOF reading u16");
}

TEST(SigmetStream, OddByteAtTheEndIsEof) {
  iris::Bytes b = words_at(100, {7});
  b.push_back(0);
  StreamCursor c(view(b), 100);
  EXPECT_EQ(c.read_word().value(), 7);
  auto r = c.read_word();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::MalformedRecord);
  EXPECT_EQ(r.error().number(), 102u);
}

struct RayCase {
  const char* what;
  std::vector<uint16_t> words;
  std::size_t capacity;
  bool empty;
  std::vector<uint16_t> expected;  // the whole buffer
  std::size_t consumed;            // words read
};

TEST(SigmetRle, DecodeRayCases) {
  const RayCase cases[] = {
      {"literal, zero run, end", {0x8002, 0xA, 0xB, 0x0003, 1}, 8, false, {0xA, 0xB, 0, 0, 0, 0, 0, 0}, 5},
      {"end-of-ray alone is an empty ray", {1, 0x8001, 9}, 4, true, {0, 0, 0, 0}, 1},
      {"zero run of length 0", {0x0000, 0x8001, 5, 1}, 3, false, {5, 0, 0}, 4},
      {"literal longer than the buffer keeps what fits and reads the rest",
       {0x8005, 1, 2, 3, 4, 5, 1}, 3, false, {1, 2, 3}, 7},
      {"zero run ending 64 words past the buffer is tolerated", {0x0000 + 74, 1}, 10, false,
       std::vector<uint16_t>(10, 0), 2},
      {"literal after an overshooting zero run writes nothing", {0x0000 + 12, 0x8002, 7, 7, 1}, 10, false,
       std::vector<uint16_t>(10, 0), 5},
  };
  for (const auto& c : cases) {
    const auto b = words_at(100, c.words);
    StreamCursor cur(view(b), 100);
    std::vector<uint16_t> buf(c.capacity, 0);
    auto r = decode_ray(cur, buf);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.empty) << c.what;
    EXPECT_EQ(buf, c.expected) << c.what;
    EXPECT_EQ(cur.position(), 100 + 2 * c.consumed) << c.what;
  }
}

TEST(SigmetRle, PartialOutputCountsAgainstTheWholeRay) {
  // Only the first words are wanted; the ray's own size still governs which
  // literals are kept and how far a zero run may overshoot.
  const auto b = words_at(100, {0x8004, 5, 6, 7, 8, 0x0002, 1, 0x0000 + 73, 1});
  StreamCursor cur(view(b), 100);
  std::vector<uint16_t> out(2, 0xFFFF);
  auto r = decode_ray(cur, out, 8);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  EXPECT_EQ(out, (std::vector<uint16_t>{5, 6}));
  EXPECT_EQ(cur.position(), 114u);
  std::vector<uint16_t> more(3, 0xFFFF);
  auto bad = decode_ray(cur, more, 8);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Malformed record at offset 116: RLE decode wrote 65 past end of 8-word ray buffer");
  // Words no literal supplied read 0 without the caller zeroing them.
  const auto c = words_at(100, {0x8001, 9, 0x0001, 1});
  StreamCursor cur2(view(c), 100);
  std::vector<uint16_t> dirty(5, 0xFFFF);
  ASSERT_TRUE(decode_ray(cur2, dirty).ok());
  EXPECT_EQ(dirty, (std::vector<uint16_t>{9, 0, 0, 0, 0}));
}

TEST(SigmetRle, Failures) {
  struct Case {
    const char* what;
    std::vector<uint16_t> words;
    std::size_t capacity;
    const char* message;
  };
  const Case cases[] = {
      {"zero run ending 65 words past the buffer", {0x0000 + 75, 1}, 10,
       "Malformed record at offset 102: RLE decode wrote 65 past end of 10-word ray buffer"},
      {"overrun accumulated over two runs", {0x8002, 1, 2, 0x0000 + 80, 1}, 10,
       "Malformed record at offset 108: RLE decode wrote 72 past end of 10-word ray buffer"},
      {"stream ends inside a literal run", {0x8003, 1}, 10,
       "Malformed record at offset 104: unexpected EOF reading u16"},
      {"stream ends before the end-of-ray word", {0x8001, 1}, 10,
       "Malformed record at offset 104: unexpected EOF reading u16"},
  };
  for (const auto& c : cases) {
    const auto b = words_at(100, c.words);
    StreamCursor cur(view(b), 100);
    std::vector<uint16_t> buf(c.capacity, 0);
    auto r = decode_ray(cur, buf);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::MalformedRecord) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Whole files through the backend.

backends::sigmet::SigmetBackend backend;

Result<VolumeData> read(const iris::File& f) { return backend.read_bytes(f.build()); }

const MomentData& moment(const SweepData& s, const std::string& name) {
  static const MomentData none;
  auto it = s.moment_map.find(name);
  EXPECT_NE(it, s.moment_map.end()) << name;
  return it == s.moment_map.end() ? none : it->second;
}

std::vector<float> row(const MomentData& m, std::size_t r) {
  return std::vector<float>(m.data.row(r), m.data.row(r) + m.data.cols());
}

// Compares with NaN equal to NaN.
void expect_row(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] " << got[i];
    else EXPECT_EQ(got[i], want[i]) << what << " [" << i << "]";
  }
}

const float NaN = std::nanf("");

iris::DataHeader dbz8(int16_t rays) {
  iris::DataHeader h;
  h.type = 2;
  h.bits = 8;
  h.rays_expected = rays;
  return h;
}

TEST(SigmetWalk, OneByteRaysAnglesAndTimes) {
  iris::File f;
  f.gates = 5;
  iris::Sweep s{1, {dbz8(2)}, {}};
  // Odd gate count: three data words, the high byte of the third ignored.
  iris::append(s.words, iris::ray({iris::bin16(10), iris::bin16(0.5), iris::bin16(12), 0, 5, 3},
                                  iris::pack_bytes({64, 66, 0, 255, 100, 77})));
  // A ray across north: 359 to 1 degrees averages to about 0, not 180.
  iris::append(s.words, iris::ray({iris::bin16(359), iris::bin16(0.5), iris::bin16(1), 0, 5, 4},
                                  iris::pack_bytes({64, 64, 64, 64, 64})));
  f.sweeps.push_back(s);
  auto r = read(f);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SweepData& sw = r.value().sweeps.at(0);
  ASSERT_EQ(sw.coordinates.num_rays(), 2u);
  // Sorted by azimuth: the ray near north first.
  const float north = sw.coordinates.azimuth[0];
  EXPECT_TRUE(north < 0.01f || north > 359.99f) << north;
  EXPECT_NEAR(sw.coordinates.azimuth[1], 11.0f, 0.003);
  EXPECT_NEAR(sw.coordinates.elevation[1], 0.5f, 0.003);
  const MomentData& m = moment(sw, "DBZH");
  ASSERT_EQ(m.data.cols(), 5u);
  expect_row(row(m, 1), {0.0f, 1.0f, -32.0f, 95.5f, 18.0f}, "odd gates");
  expect_row(row(m, 0), {0, 0, 0, 0, 0}, "north ray");
  const double base = static_cast<double>(UtcDateTime::from_civil(2020, 6, 15, 12, 0, 0)->unix_seconds());
  EXPECT_EQ(sw.coordinates.time[0], base + 4);
  EXPECT_EQ(sw.coordinates.time[1], base + 3);
}

TEST(SigmetWalk, AzimuthAcrossNorthBothWays) {
  struct Case {
    double a0, a1, expected;
  };
  const Case cases[] = {{359, 1, 0}, {1, 359, 0}, {350, 20, 5}, {10, 12, 11}, {180, 182, 181}};
  for (const auto& c : cases) {
    iris::File f;
    f.gates = 2;
    iris::Sweep s{1, {dbz8(1)}, iris::ray({iris::bin16(c.a0), 0, iris::bin16(c.a1), 0, 2, 0}, {0})};
    f.sweeps.push_back(s);
    auto r = read(f);
    ASSERT_TRUE(r.ok());
    float az = r.value().sweeps[0].coordinates.azimuth[0];
    if (az > 359.9f) az -= 360.0f;
    EXPECT_NEAR(az, c.expected, 0.01) << c.a0 << " " << c.a1;
  }
}

TEST(SigmetWalk, EmptyRaysAndTheEndOfTheStream) {
  iris::File f;
  f.gates = 2;
  iris::Sweep s{1, {dbz8(4)}, {}};
  iris::append(s.words, iris::ray({iris::bin16(20), 0, iris::bin16(20), 0, 2, 1}, iris::pack_bytes({70, 72})));
  iris::append(s.words, iris::empty_ray());
  iris::append(s.words, iris::ray({iris::bin16(10), 0, iris::bin16(10), 0, 2, 2}, iris::pack_bytes({80, 82})));
  f.sweeps.push_back(s);
  auto bytes = f.build();
  // Cut the file right after the stream: the fourth ray is never reached.
  const std::size_t end = 12288 + 12 + 76 + 2 * s.words.size();
  bytes.resize(end);
  auto r = backend.read_bytes(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SweepData& sw = r.value().sweeps.at(0);
  ASSERT_EQ(sw.coordinates.num_rays(), 4u);
  // Rays without angles sort last, in stream order.
  EXPECT_NEAR(sw.coordinates.azimuth[0], 10.0f, 0.003);
  EXPECT_NEAR(sw.coordinates.azimuth[1], 20.0f, 0.003);
  EXPECT_TRUE(std::isnan(sw.coordinates.azimuth[2]));
  EXPECT_TRUE(std::isnan(sw.coordinates.azimuth[3]));
  EXPECT_TRUE(std::isnan(sw.coordinates.elevation[2]));
  // A ray without a header has time 0 after the sweep start.
  const double base = static_cast<double>(UtcDateTime::from_civil(2020, 6, 15, 12, 0, 0)->unix_seconds());
  EXPECT_EQ(sw.coordinates.time[2], base);
  const MomentData& m = moment(sw, "DBZH");
  expect_row(row(m, 0), {8.0f, 9.0f}, "third ray");
  expect_row(row(m, 1), {3.0f, 4.0f}, "first ray");
  expect_row(row(m, 2), {NaN, NaN}, "empty ray");
  expect_row(row(m, 3), {NaN, NaN}, "unreached ray");
}

TEST(SigmetWalk, WideTypesAndZeroWidthHeaders) {
  iris::File f;
  f.gates = 3;
  iris::DataHeader skipped;  // 0 bits per bin: no words in the stream
  skipped.type = 3;
  skipped.bits = 0;
  skipped.rays_expected = 1;
  iris::DataHeader dbz2;
  dbz2.type = 9;
  dbz2.bits = 16;
  iris::DataHeader unknown;  // no table row: its words are consumed and dropped
  unknown.type = 6;
  unknown.bits = 16;
  iris::DataHeader high_byte;  // only the low 8 bits name the type: 0x0105 is DB_ZDR
  high_byte.type = 0x0105;
  high_byte.bits = 8;
  iris::Sweep s{1, {skipped, dbz2, unknown, high_byte}, {}};
  iris::append(s.words, iris::ray({iris::bin16(5), 0, iris::bin16(5), 0, 3, 0}, {32768, 33768, 0}));
  iris::append(s.words, iris::ray({0, 0, 0, 0, 3, 0}, {1, 2, 3}));
  iris::append(s.words, iris::ray({0, 0, 0, 0, 3, 0}, iris::pack_bytes({128, 160, 96})));
  f.sweeps.push_back(s);
  auto r = read(f);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SweepData& sw = r.value().sweeps.at(0);
  // The first header carries no bins, so the ray's angles stay unset.
  EXPECT_TRUE(std::isnan(sw.coordinates.azimuth[0]));
  EXPECT_EQ(sw.moment_map.size(), 2u);
  expect_row(row(moment(sw, "DBZH"), 0), {0.0f, 10.0f, -327.68f}, "DB_DBZ2");
  expect_row(row(moment(sw, "ZDR"), 0), {0.0f, 2.0f, -2.0f}, "DB_ZDR from type 0x0105");
  EXPECT_EQ(sw.moment_map.count("VRADH"), 0u);
}

// The 16-bit hydrometeor class: codes as values, code 0 no class, a moment
// of its own IRIS name beside the 8-bit one.
TEST(SigmetWalk, SixteenBitHydrometeorClass) {
  iris::File f;
  f.gates = 3;
  iris::DataHeader hclass2;
  hclass2.type = 56;
  hclass2.bits = 16;
  hclass2.rays_expected = 1;
  iris::DataHeader hclass = dbz8(1);
  hclass.type = 55;
  iris::Sweep s{1, {hclass2, hclass}, {}};
  iris::append(s.words, iris::ray({iris::bin16(5), 0, iris::bin16(5), 0, 3, 0}, {0, 3, 300}));
  iris::append(s.words, iris::ray({0, 0, 0, 0, 3, 0}, iris::pack_bytes({0, 3, 9})));
  f.sweeps.push_back(s);
  auto r = read(f);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SweepData& sw = r.value().sweeps.at(0);
  const MomentData& m = moment(sw, "DB_HCLASS2");
  EXPECT_EQ(m.name, "DB_HCLASS2");
  EXPECT_EQ(m.units, "");
  EXPECT_FALSE(m.standard_name || m.long_name);
  expect_row(row(m, 0), {NaN, 3.0f, 300.0f}, "DB_HCLASS2");
  expect_row(row(moment(sw, "DB_HCLASS"), 0), {NaN, 3.0f, 9.0f}, "DB_HCLASS");
}

// A DB_HCLASS2 header of any width but 16 bits per bin is corrupt, wherever
// it stands among the headers; the same width is an ordinary type elsewhere.
TEST(SigmetWalk, HydrometeorClassHeaderOfAnotherWidthIsRefused) {
  struct Case {
    int16_t bits;
    std::size_t position;  // among the sweep's data headers
  };
  for (const Case c : {Case{8, 0}, Case{0, 0}, Case{32, 0}, Case{-16, 0}, Case{8, 1}}) {
    iris::File f;
    f.gates = 2;
    iris::DataHeader hclass2;
    hclass2.type = 56;
    hclass2.bits = c.bits;
    hclass2.rays_expected = 1;
    iris::Sweep s{1, {}, {}};
    if (c.position == 1) s.headers.push_back(dbz8(1));
    s.headers.push_back(hclass2);
    for (std::size_t k = 0; k < s.headers.size(); ++k) s.words.push_back(1);
    f.sweeps.push_back(s);
    auto r = read(f);
    ASSERT_FALSE(r.ok()) << c.bits;
    EXPECT_EQ(r.error().kind(), ErrorKind::MalformedRecord);
    EXPECT_EQ(r.error().message(),
              fmt::format("Malformed record at offset {}: data header of DB_HCLASS2 (type 56) declares {} bits "
                          "per bin; the type has 16",
                          12288 + 12 + 76 * c.position, c.bits))
        << c.bits;
  }
}

TEST(SigmetWalk, BinsPastTheRaysOwnCountAreNaN) {
  iris::File f;
  f.gates = 6;
  iris::Sweep s{1, {dbz8(1)}, {}};
  // Four bins collected; the recorded code 0 of bin 1 is a value.
  iris::append(s.words, iris::ray({0, 0, 0, 0, 4, 0}, iris::pack_bytes({66, 0, 70, 72, 90, 90})));
  f.sweeps.push_back(s);
  auto r = read(f);
  ASSERT_TRUE(r.ok());
  expect_row(row(moment(r.value().sweeps[0], "DBZH"), 0), {1.0f, -32.0f, 3.0f, 4.0f, NaN, NaN}, "bins");
}

TEST(SigmetWalk, ZeroRunsFillZeroCodes) {
  iris::File f;
  f.gates = 4;
  iris::Sweep s{1, {dbz8(1)}, {}};
  // Header words literal, then one data word, then a zero run for the rest.
  s.words = {0x8007, 0, 0, 0, 0, 4, 0, 0x4140, 0x0001 + 1, 1};
  f.sweeps.push_back(s);
  auto r = read(f);
  ASSERT_TRUE(r.ok()) << r.error().message();
  expect_row(row(moment(r.value().sweeps[0], "DBZH"), 0), {0.0f, 0.5f, -32.0f, -32.0f}, "zero run");
}

TEST(SigmetWalk, RayCountIsTheRaysExpectedField) {
  iris::File f;
  f.gates = 2;
  iris::DataHeader h = dbz8(3);
  h.rays_in_360 = 3600;  // an angular resolution, not a ray count
  iris::Sweep s{1, {h}, {}};
  for (int i = 0; i < 3; ++i)
    iris::append(s.words, iris::ray({iris::bin16(i), 0, iris::bin16(i), 0, 2, 0}, {0x4040}));
  f.sweeps.push_back(s);
  auto r = read(f);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().sweeps[0].coordinates.num_rays(), 3u);
}

iris::Sweep small_sweep(int16_t number, double fixed_deg, int rays = 1) {
  iris::DataHeader h = dbz8(static_cast<int16_t>(rays));
  h.fixed_angle = iris::bin16(fixed_deg);
  iris::Sweep s{number, {h}, {}};
  for (int i = 0; i < rays; ++i)
    iris::append(s.words, iris::ray({iris::bin16(i), 0, iris::bin16(i), 0, 2, static_cast<uint16_t>(i)}, {0x4040}));
  return s;
}

TEST(SigmetWalk, SweepBoundaries) {
  {
    // Sweep numbers 0 and s + 1 continue the volume; 3 where 2 is due ends it.
    iris::File f;
    f.sweeps = {small_sweep(1, 0.5), small_sweep(3, 1.5)};
    auto r = read(f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().sweeps.size(), 1u);
    f.sweeps = {small_sweep(1, 0.5), small_sweep(0, 1.5)};
    r = read(f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().sweeps.size(), 2u);
  }
  {
    // A file that ends 5 bytes past a record boundary ends the walk there.
    iris::File f;
    f.sweeps = {small_sweep(1, 0.5)};
    f.sweep_count = 2;
    auto b = f.build();
    b.resize(b.size() + 5, 0);
    auto r = backend.read_bytes(b);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().sweeps.size(), 1u);
    // So does the end of the file itself.
    b.resize(b.size() - 5);
    r = backend.read_bytes(b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().sweeps.size(), 1u);
  }
  {
    // A sweep whose last word ends exactly on a record boundary is followed
    // by a sweep that starts on that boundary.
    iris::File f;
    const std::size_t words_in_first_record = (6144 - 12 - 76) / 2;  // 3028
    const std::size_t data_words = words_in_first_record - 8;         // literal word, 6 header words, end word
    f.gates = static_cast<uint16_t>(data_words);
    iris::DataHeader wide;
    wide.type = 9;
    wide.bits = 16;
    wide.rays_expected = 1;
    iris::Sweep first{1, {wide}, iris::ray({0, 0, 0, 0, static_cast<uint16_t>(data_words), 0},
                                           std::vector<uint16_t>(data_words, 32768 + 100))};
    iris::Sweep second{2, {wide}, iris::ray({0, 0, 0, 0, static_cast<uint16_t>(data_words), 0},
                                            std::vector<uint16_t>(data_words, 32768 + 200))};
    ASSERT_EQ(first.words.size(), words_in_first_record);
    f.sweeps = {first, second};
    const auto b = f.build();
    ASSERT_EQ(b.size(), 4u * 6144);  // product, ingest, one record per sweep
    auto r = backend.read_bytes(b);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.value().sweeps.size(), 2u);
    EXPECT_EQ(moment(r.value().sweeps[1], "DBZH").data(0, data_words - 1), 2.0f);
  }
}

TEST(SigmetWalk, StreamContinuesAcrossRecords) {
  iris::File f;
  f.gates = 1000;
  iris::DataHeader wide;
  wide.type = 9;
  wide.bits = 16;
  wide.rays_expected = 8;
  iris::Sweep s{1, {wide}, {}};
  for (uint16_t i = 0; i < 8; ++i) {
    std::vector<uint16_t> data(1000);
    for (uint16_t g = 0; g < 1000; ++g) data[g] = static_cast<uint16_t>(32768 + i * 1000 + g);
    iris::append(s.words, iris::ray({iris::bin16(i * 10.0), 0, iris::bin16(i * 10.0), 0, 1000, i}, data));
  }
  iris::Sweep next{2, {wide}, iris::ray({0, 0, 0, 0, 1000, 0}, std::vector<uint16_t>(1000, 32768))};
  next.headers[0].rays_expected = 1;
  f.sweeps = {s, next};
  auto r = read(f);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().sweeps.size(), 2u);
  EXPECT_EQ(moment(r.value().sweeps[1], "DBZH").data(0, 999), 0.0f);
  const MomentData& m = moment(r.value().sweeps[0], "DBZH");
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t g = 0; g < 1000; g += 111)
      ASSERT_EQ(m.data(i, g), static_cast<float>(i * 1000 + g) / 100.0f) << i << " " << g;
}

TEST(SigmetWalk, Failures) {
  {
    // A ray cut by the end of the file.
    iris::File f;
    f.sweeps = {small_sweep(1, 0.5, 2)};
    auto b = f.build();
    b.resize(12288 + 12 + 76 + 2 * 5);
    auto r = backend.read_bytes(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Malformed record at offset 12386: unexpected EOF reading u16");
  }
  {
    // A data header with an invalid sweep start date.
    iris::File f;
    f.sweeps = {small_sweep(1, 0.5)};
    f.sweeps[0].headers[0].start = {0, 0, 2021, 2, 30};
    auto r = read(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Malformed record at offset 0: invalid YMDS date: 2021-2-30");
  }
  {
    // A zero run far past the ray buffer.
    iris::File f;
    f.sweeps = {small_sweep(1, 0.5)};
    f.sweeps[0].words = {0x0000 + 200, 1};
    auto r = read(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Malformed record at offset 12378: RLE decode wrote 190 past end of 10-word ray buffer");
  }
}

TEST(SigmetWalk, HostileSizesAreRefused) {
  {
    iris::File f;
    f.gates = 65535;
    iris::Sweep s = small_sweep(1, 0.5);
    s.headers[0].rays_expected = 2000;
    f.sweeps = {s};
    auto r = read(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFormat);
    EXPECT_EQ(r.error().message(),
              "Invalid file format: sweep 0 declares 2000 rays x 65535 gates = 131070000 cells per data "
              "type, above the limit of 67108864 cells");
  }
  {
    // Each type within the limit, the sweep's types together above the
    // volume limit.
    iris::File f;
    f.gates = 65535;
    iris::Sweep s{1, {}, {}};
    for (uint16_t type : {1, 2, 3, 4, 5, 14, 16, 18, 19}) {
      iris::DataHeader h;
      h.type = type;
      h.bits = 8;
      h.rays_expected = 1000;
      s.headers.push_back(h);
      s.words.push_back(1);
    }
    f.sweeps = {s};
    auto r = read(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Invalid file format: sweeps 0 to 0 declare 589815000 cells of moment data, above the "
              "limit of 536870912 cells");
  }
  {
    // Every sweep carries every moment of the volume: eight moments recorded
    // in the first sweep make the second sweep as large.
    iris::File f;
    f.gates = 65535;
    iris::Sweep s{1, {}, {}};
    for (uint16_t type : {1, 2, 3, 4, 5, 14, 16, 18}) {
      iris::DataHeader h;
      h.type = type;
      h.bits = 8;
      h.rays_expected = 1000;
      s.headers.push_back(h);
    }
    s.words.assign(8 * 1000, 1);  // every ray of every type empty
    // The second sweep records only a type without a table row.
    iris::Sweep t{2, {}, std::vector<uint16_t>(1000, 1)};
    t.headers.resize(8);
    t.headers[0].type = 6;
    t.headers[0].rays_expected = 1000;
    for (std::size_t k = 1; k < 8; ++k) t.headers[k].bits = 0;
    f.sweeps = {s, t};
    f.mask = {0x5403Eu, 0, 0, 0};  // the eight types of the first sweep
    auto bytes = f.build();
    SigmetBackend b;
    auto r = b.read_bytes(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Invalid file format: 2 sweeps x 8 moments need 1048560000 cells of moment data, above "
              "the limit of 536870912 cells");
  }
}

}  // namespace

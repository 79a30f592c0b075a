/*
 * Tests the program's shared foundations: error texts, number and date formatting, volume records,
 * the moment metadata table, argsort, file sniffing and the parallel_map pool. Each test stands
 * alone and checks only public results, mostly through case tables that pair an input with its
 * expected output. SniffTest alone has setup: a scratch directory per test, filled by write() and
 * removed afterwards. The pool tests use random failure points and sleeps to vary timing, then
 * check that results stay in index order, that failures are reported, and that exceptions reach
 * the caller.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "backends/common/metadata.hpp"
#include "backends/common/sniff.hpp"
#include "backends/common/sort.hpp"
#include "error.hpp"
#include "platform/datetime.hpp"
#include "platform/file_io.hpp"
#include "platform/numfmt.hpp"
#include "platform/pool.hpp"
#include "volume.hpp"

using namespace vardle;
namespace md = vardle::backends::common::metadata;
namespace sn = vardle::backends::common::sniff;
using vardle::backends::common::sort::argsort_by_key;

// Each constructor's message() puts its kind's label before the detail. The numeric NetCDF status
// (-51) does not appear in the text, while the record offset does.
TEST(Error, DisplayTexts) {
  struct Case {
    Error e;
    const char* text;
  };
  const Case cases[] = {
      {Error::io_message("failed to fill whole buffer"), "I/O error: failed to fill whole buffer"},
      {Error::netcdf(-51, "NetCDF: Unknown file format"), "NetCDF error: NetCDF: Unknown file format"},
      {Error::invalid_format("x"), "Invalid file format: x"},
      {Error::missing_attribute("a"), "Missing required attribute: a"},
      {Error::missing_variable("v"), "Missing required variable: v"},
      {Error::invalid_sweep_index(7), "Invalid sweep index: 7"},
      {Error::data_conversion("d"), "Data conversion error: d"},
      {Error::malformed_record(0, "sweep has no radials"), "Malformed record at offset 0: sweep has no radials"},
      {Error::decode("bzip2: invalid data"), "Decode error: bzip2: invalid data"},
      {Error::moment_encoding("m"), "Moment encoding error: m"},
      {Error::unsupported("cfradial1: in-memory bytes input not supported"),
       "Unsupported feature: cfradial1: in-memory bytes input not supported"},
      {Error::dealias("q"), "Dealiasing error: q"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// OS failures read as the strerror text followed by "(os error N)" with the errno value, so ENOENT
// shows as 2 and EISDIR as 21.
TEST(Error, OsErrorForm) {
  auto r = read_whole_file("/nonexistent/definitely/missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2)");
  auto d = read_whole_file("/");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "I/O error: Is a directory (os error 21)");
  // The string_view keeps all three bytes; a plain "a\0b" literal would stop at the NUL. A name
  // with an inner NUL is refused with its own message instead of being cut short.
  auto n = read_whole_file(std::string_view("a\0b", 3));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "I/O error: file name contained an unexpected NUL byte");
}

// Shortest text that reads back to the same value, never in exponent form: 1e21 is written out in
// full and 1e-7 as decimals. NaN loses its sign, while negative zero keeps it.
TEST(NumberFormat, Shortest) {
  struct Case {
    double v;
    bool as_float;
    const char* text;
  };
  const Case cases[] = {
      {16.0, false, "16"},
      {1e-7, false, "0.0000001"},
      {-0.0, false, "-0"},
      {0.0, false, "0"},
      {0.5, false, "0.5"},
      {-255.0, false, "-255"},
      {1e21, false, "1000000000000000000000"},
      {123.456, false, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), false, "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), false, "NaN"},
      {std::numeric_limits<double>::infinity(), false, "inf"},
      {-std::numeric_limits<double>::infinity(), false, "-inf"},
      {static_cast<float>(0.1), false, "0.10000000149011612"},
      {0.1, true, "0.1"},
      {-2.5, true, "-2.5"},
      {6553.5, true, "6553.5"},
      {1e-5, true, "0.00001"},
      {90.001, false, "90.001"},
  };
  for (const auto& c : cases) {
    // The float overload gives the shortest float text ("0.1"). A float widened to double instead
    // prints every digit that double needs (0.10000000149011612).
    const std::string got = c.as_float ? fmt_shortest(static_cast<float>(c.v)) : fmt_shortest(c.v);
    EXPECT_EQ(got, c.text) << c.v;
  }
}

// Halfway cases go to the even digit: 0.125 and 0.375 are exact in binary, so they become 0.12 and
// 0.38; 2.5 becomes 2 and 3.5 becomes 4.
TEST(NumberFormat, FixedTiesToEven) {
  EXPECT_EQ(fmt_fixed(0.125, 2), "0.12");
  EXPECT_EQ(fmt_fixed(0.375, 2), "0.38");
  EXPECT_EQ(fmt_fixed(2.5, 0), "2");
  EXPECT_EQ(fmt_fixed(3.5, 0), "4");
  EXPECT_EQ(fmt_fixed(10.0, 0), "10");
  EXPECT_EQ(fmt_fixed(1.25, 1), "1.2");
  EXPECT_EQ(fmt_fixed(std::nan(""), 1), "NaN");
}

TEST(DateTime, CivilRoundTripAndFormat) {
  // Day numbers count from 1970-01-01, so 2000-03-01 is day 11017.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // Round trips cover negative, zero, leap-day-adjacent and far-future day counts.
  for (int64_t d : {-719468LL, -1LL, 0LL, 59LL, 11016LL, 20000LL, 2932896LL}) {
    const auto c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_EQ(UtcDateTime::from_unix(1464793225).format(), "2016-06-01T15:00:25Z");
  // A negative time lands on the previous day, which shows the division rounds down, not toward
  // zero.
  EXPECT_EQ(UtcDateTime::from_unix(-1).format(), "1969-12-31T23:59:59Z");
  // The fraction is kept as nanoseconds (1.75 gives 750000000) but left out of format().
  EXPECT_EQ(UtcDateTime::from_unix_f64(1.75).format(), "1970-01-01T00:00:01Z");
  EXPECT_EQ(UtcDateTime::from_unix_f64(1.75).nanosecond(), 750000000u);
  auto t = UtcDateTime::parse_rfc3339("2011-10-11T22:36:02.712Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->format(), "2011-10-11T22:36:02Z");
  EXPECT_EQ(t->nanosecond(), 712000000u);
  // An offset is subtracted to reach UTC: 22:36:02 minus 01:30 is 21:06:02.
  auto o = UtcDateTime::parse_rfc3339("2011-10-11T22:36:02+01:30");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->format(), "2011-10-11T21:06:02Z");
  // Rejected in turn: empty text, month 13, 30 February, no zone, a wrong date/time separator, and
  // trailing text after the zone.
  for (const char* bad : {"", "2011-13-01T00:00:00Z", "2011-02-30T00:00:00Z", "2011-10-11T22:36:02",
                          "2011-10-11X22:36:02Z", "2011-10-11T22:36:02Zjunk"})
    EXPECT_FALSE(UtcDateTime::parse_rfc3339(bad)) << bad;
}

// new_ leaves institution and attributes empty, volume number 0 and the platform fixed.
TEST(Records, SweepGroupNamesAndDefaults) {
  auto m = VolumeMetadata::new_("KLBB", UtcDateTime{}, UtcDateTime{}, 1, 2, 3);
  EXPECT_TRUE(m.institution.empty());
  EXPECT_TRUE(m.attributes.empty());
  EXPECT_EQ(m.volume_number, 0u);
  EXPECT_EQ(platform_type_text(m.platform_type), "fixed");
  // Each call replaces the whole list with sweep_0..sweep_{n-1}: five names then three leaves
  // three, index 10 is not zero-padded, and 0 empties the list.
  m.set_sweep_group_names(5);
  m.set_sweep_group_names(3);
  EXPECT_EQ(m.sweep_group_names, (std::vector<std::string>{"sweep_0", "sweep_1", "sweep_2"}));
  m.set_sweep_group_names(12);
  EXPECT_EQ(m.sweep_group_names[10], "sweep_10");
  EXPECT_EQ(m.sweep_group_names[11], "sweep_11");
  m.set_sweep_group_names(0);
  EXPECT_TRUE(m.sweep_group_names.empty());
}

TEST(Records, EnumTextsAndMaps) {
  // An unset mode prints "not_set", and all three staggered variants share one text.
  EXPECT_EQ(prt_mode_text(std::nullopt), "not_set");
  EXPECT_EQ(follow_mode_text(std::nullopt), "not_set");
  for (auto p : {PrtMode::Staggered, PrtMode::Staggered2, PrtMode::Staggered3})
    EXPECT_EQ(prt_mode_text(p), "staggered");
  EXPECT_EQ(prt_mode_text(PrtMode::Dual), "dual");
  EXPECT_EQ(sweep_mode_text(SweepMode::VerticalPointing), "vertical_pointing");
  EXPECT_EQ(follow_mode_text(FollowMode::Manual), "manual");
  EXPECT_EQ(platform_type_text(PlatformType::Satellite), "satellite");

  MomentMap mm;
  MomentData a, b;
  a.units = "first";
  b.units = "second";
  // A second insert under an existing key replaces the earlier value; the map still holds one
  // entry.
  insert_moment(mm, "DBZH", std::move(a));
  insert_moment(mm, "DBZH", std::move(b));
  ASSERT_EQ(mm.size(), 1u);
  EXPECT_EQ(mm.at("DBZH").units, "second");
  StringMap<std::string> attrs;
  insert_attribute(attrs, "vcp", "12");
  insert_attribute(attrs, "vcp", "21");
  EXPECT_EQ(attrs.at("vcp"), "21");
  // Two maps draw different hashing keys.
  EXPECT_NE(SeededStringHash{}.seed, SeededStringHash{}.seed);
}

// The results fit offset + (code − 2) × 0.5: code 2 gives -32, 66 gives 0 and 300 gives 117, even
// though 300 exceeds 254. Codes 0 and 1 give no value.
TEST(Records, DeclaredScale) {
  const DeclaredScale s{-32.0f, 0.5f, 254, 2};
  EXPECT_EQ(s.decode_code(2), -32.0f);
  EXPECT_EQ(s.decode_code(66), 0.0f);
  EXPECT_FALSE(s.decode_code(0));
  EXPECT_FALSE(s.decode_code(1));
  EXPECT_EQ(s.decode_code(300), 117.0f);
}

// Lookup is exact and case-sensitive, with no trimming, and returns a pointer into TABLE or
// nullptr. DBTH carries dBZ units and the standard name of the first entry.
TEST(MomentTable, Lookup) {
  ASSERT_EQ(md::TABLE.size(), 11u);
  EXPECT_EQ(md::lookup_moment_metadata("DBZH"), &md::TABLE[0]);
  EXPECT_EQ(md::lookup_moment_metadata("KDP"), &md::TABLE[8]);
  EXPECT_EQ(md::lookup_moment_metadata("SNRH"), &md::TABLE[10]);
  for (const char* miss : {"dbzh", "DBZH ", "DBZ", "", "TH"}) EXPECT_EQ(md::lookup_moment_metadata(miss), nullptr);
  const auto* dbth = md::lookup_moment_metadata("DBTH");
  ASSERT_NE(dbth, nullptr);
  EXPECT_EQ(dbth->units, "dBZ");
  EXPECT_EQ(dbth->standard_name, md::TABLE[0].standard_name);
  EXPECT_EQ(md::lookup_moment_metadata("VRADH")->units, "meters per seconds");
  EXPECT_EQ(md::lookup_moment_metadata("WRADH")->units, "meters per seconds");
}

// The order is stable: equal keys keep their input order (10, 5, 10, 5 gives 1, 3, 0, 2). 0.0 and
// -0.0 count as equal, and the infinities go to the ends.
TEST(Argsort, Cases) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> keys;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {{}, {}},
      {{5.0f}, {0}},
      {{350.5f, 0.5f, 180.0f}, {1, 2, 0}},
      {{10.0f, 5.0f, 10.0f, 5.0f}, {1, 3, 0, 2}},
      {{0.0f, -0.0f}, {0, 1}},
      {{1.0f, inf, -inf}, {2, 0, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(argsort_by_key(c.keys, [](float k) { return k; }), c.order);
}

// Long descending and ascending inputs must come back exactly reversed and as the identity.
TEST(Argsort, LongListsAndNaN) {
  std::vector<float> desc(5000);
  for (std::size_t i = 0; i < desc.size(); ++i) desc[i] = static_cast<float>(desc.size() - i);
  auto order = argsort_by_key(desc, [](float k) { return k; });
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], desc.size() - 1 - i);
  std::vector<float> asc(3000);
  for (std::size_t i = 0; i < asc.size(); ++i) asc[i] = static_cast<float>(i) * 0.5f;
  auto ident = argsort_by_key(asc, [](float k) { return k; });
  for (std::size_t i = 0; i < ident.size(); ++i) EXPECT_EQ(ident[i], i);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 360);
  std::vector<float> mixed(4000);
  // About one key in seven is NaN. Only two things are checked: the result is a permutation, and
  // the non-NaN keys ascend; where the NaNs land is not checked.
  for (auto& k : mixed) k = (rng() % 7 == 0) ? std::nanf("") : u(rng);
  auto o = argsort_by_key(mixed, [](float k) { return k; });
  std::vector<bool> seen(mixed.size());
  for (auto i : o) {
    ASSERT_LT(i, mixed.size());
    EXPECT_FALSE(seen[i]);
    seen[i] = true;
  }
  // Non-NaN keys come out ascending.
  float last = -1;
  for (auto i : o) {
    if (std::isnan(mixed[i])) continue;
    EXPECT_GE(mixed[i], last);
    last = mixed[i];
  }
}

class SniffTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    // The random seed and the fixture's address keep this directory apart from those of other
    // runs.
    dir = std::filesystem::temp_directory_path() /
          ("vardle_sniff_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

// This matches on the final name component alone, so it works even for paths that do not exist.
static bool name_is_magic(std::string_view p) { return sn::file_name(p) == "MAGICNAME"; }
// This checks only the first three bytes and rejects any header shorter than that.
static bool header_is_xyz(sn::ByteView h) { return h.size() >= 3 && h[0] == 'x' && h[1] == 'y' && h[2] == 'z'; }

// Extensions match without regard to case and need no file on disk, using only the last dot; a
// leading-dot name like ".ar2v" has no extension. A magic must fit entirely: "AR2" is too short
// for "AR2V". A spec with no magics and null predicates falls back to extensions alone.
TEST_F(SniffTest, Table) {
  static constexpr std::string_view kExtensions[] = {"ar2", "ar2v"};
  static constexpr std::uint8_t kAr2v[] = {'A', 'R', '2', 'V'};
  static constexpr std::uint8_t kGzip[] = {0x1F, 0x8B};
  static constexpr sn::ByteView kMagics[] = {kAr2v, kGzip};
  static constexpr std::string_view kRaw[] = {"raw"};
  const sn::SniffSpec spec{kExtensions, kMagics, name_is_magic, header_is_xyz};
  const sn::SniffSpec none{kRaw, {}, nullptr, nullptr};
  const std::string ar2v = write("noext", "AR2V0006.123");
  const std::string gz = write("gzfile", std::string("\x1f\x8b", 2));
  const std::string shortf = write("short", "AR2");
  const std::string hdr = write("hdr.bin", "xyzabc");
  const std::string other = write("other.bin", "hello");
  const std::string hidden = write(".ar2v", "nothing");
  struct Case {
    std::string path;
    const sn::SniffSpec* spec;
    bool expect;
  };
  const Case cases[] = {
      {"/missing/dir/X.AR2V", &spec, true},
      {"/missing/dir/X.Ar2", &spec, true},
      {"/missing/dir/a.b.ar2v", &spec, true},
      {"/missing/dir/MAGICNAME", &spec, true},
      {ar2v, &spec, true},
      {gz, &spec, true},
      {shortf, &spec, false},
      {hdr, &spec, true},
      {other, &spec, false},
      {hidden, &spec, false},
      {other, &none, false},
      {"/missing/x.RAW", &none, true},
      {std::string(ar2v) + std::string("\0", 1), &spec, false},
      {"/missing/dir/x.ar2v/", &spec, true},
      {"/missing/dir/x.ar2v/.", &spec, true},
      {"/missing/dir/x.ar2v/..", &spec, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sn::sniff_file(c.path, *c.spec), c.expect) << c.path;
}

// path_extension reports an empty extension for "name.", and a dot in a directory name does not
// count.
TEST(Sniff, Extension) {
  std::string_view e;
  EXPECT_FALSE(sn::path_extension(".ar2v", &e));
  ASSERT_TRUE(sn::path_extension("a.b.ar2v", &e));
  EXPECT_EQ(e, "ar2v");
  ASSERT_TRUE(sn::path_extension("name.", &e));
  EXPECT_EQ(e, "");
  EXPECT_FALSE(sn::path_extension("dir.d/name", &e));
}

// Sleeps on every 97th item make some items finish late, yet the results stay at their own index,
// in every one of the 20 rounds.
TEST(Pool, OrderedResults) {
  for (int round = 0; round < 20; ++round) {
    auto r = parallel_map<int>(3000, [&](std::size_t i) -> Result<int> {
      if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
      return static_cast<int>(i * 3);
    });
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 3000u);
    for (std::size_t i = 0; i < r->size(); ++i) ASSERT_EQ((*r)[i], static_cast<int>(i * 3));
  }
}

// One random index fails, plus every 500th item in every third round. Whichever failures happen
// first, the stage fails with the Decode kind.
TEST(Pool, AnyFailureFailsTheStage) {
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 1 + rng() % 2000;
    const std::size_t bad = rng() % n;
    auto r = parallel_map<std::size_t>(n, [&](std::size_t i) -> Result<std::size_t> {
      if (i % 13 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
      if (i == bad || (round % 3 == 0 && i % 500 == 499)) return Error::decode("item " + std::to_string(i));
      return i;
    });
    ASSERT_FALSE(r.ok()) << "round " << round;
    EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
  }
}

// An execution order changes when items start, never where results go.
TEST(Pool, GivenOrderKeepsResultsInIndexOrder) {
  constexpr std::size_t n = 1500;
  std::vector<std::size_t> reversed(n), shuffled(n);
  for (std::size_t i = 0; i < n; ++i) reversed[i] = n - 1 - i, shuffled[i] = i;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const auto* order : {&reversed, &shuffled}) {
    std::vector<std::atomic<int>> runs(n);
    StageOptions options;
    options.order = *order;
    auto r = parallel_map<std::size_t>(
        n,
        [&](std::size_t i) -> Result<std::size_t> {
          runs[i].fetch_add(1);
          return i * 7;
        },
        options);
    ASSERT_TRUE(r.ok());
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ((*r)[i], i * 7);
      ASSERT_EQ(runs[i].load(), 1) << i;
    }
  }
}

// With earliest_error the stage reports the failure of the lowest failing
// index whatever the order and timing, and every item below it ran.
TEST(Pool, EarliestErrorIsTheLowestFailingIndex) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> failing;
  };
  const std::vector<Case> cases = {
      {1, {0}}, {50, {49}}, {50, {3, 4, 40}}, {600, {599, 10, 300}}, {600, {0, 599}}, {2000, {1999, 1000, 1500}},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    for (int round = 0; round < 30; ++round) {
      // round % 3 picks the identity, reversed or shuffled order, and the set of sleeping items
      // shifts with round % 7 to change the timing.
      std::vector<std::size_t> order(c.n);
      for (std::size_t i = 0; i < c.n; ++i) order[i] = i;
      if (round % 3 == 1) std::reverse(order.begin(), order.end());
      if (round % 3 == 2) std::shuffle(order.begin(), order.end(), rng);
      std::vector<std::atomic<int>> runs(c.n);
      StageOptions options;
      options.order = order;
      options.earliest_error = true;
      auto r = parallel_map<int>(
          c.n,
          [&](std::size_t i) -> Result<int> {
            runs[i].fetch_add(1);
            if (i % 7 == static_cast<std::size_t>(round % 7)) std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
            for (std::size_t f : c.failing)
              if (f == i) return Error::decode("item " + std::to_string(i));
            return 1;
          },
          options);
      const std::size_t lowest = *std::min_element(c.failing.begin(), c.failing.end());
      ASSERT_FALSE(r.ok());
      // The reported detail must name the lowest failing index, and every item up to and including
      // it must have run exactly once.
      ASSERT_EQ(r.error().detail(), "item " + std::to_string(lowest)) << c.n << " round " << round;
      for (std::size_t i = 0; i <= lowest; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    }
  }
}

// A throw inside an item escapes parallel_map as the same exception and is not turned into an
// Error.
TEST(Pool, ExceptionsReachTheCaller) {
  EXPECT_THROW((void)parallel_map<int>(100, [](std::size_t i) -> Result<int> {
                 if (i == 50) throw std::bad_alloc();
                 return 1;
               }),
               std::bad_alloc);
}

// Eight threads run stages at the same time, and every item runs an inner stage of its own. The
// inner sum of 0..15 is 120, so item 63 must be 183.
TEST(Pool, ConcurrentAndNestedStages) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto r = parallel_map<int>(64, [](std::size_t i) -> Result<int> {
        auto inner = parallel_map<int>(16, [](std::size_t j) -> Result<int> { return static_cast<int>(j); });
        if (!inner.ok()) return std::move(inner).error();
        int s = 0;
        for (int v : *inner) s += v;
        return s + static_cast<int>(i);
      });
      if (!r.ok() || r->size() != 64 || (*r)[63] != 120 + 63) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(pool_size(), 1u);
}

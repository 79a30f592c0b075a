// The one Level II read as every entry runs it: errors decided in stream
// order whatever the pool size (this program also runs with
// VARDLE_NUM_THREADS 1, 2 and 8, see CMakeLists), one volume budget for
// every entry, the input's hand-off, and the pattern number of legacy
// volumes.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/nexrad/backend.hpp"
#include "backends/nexrad/pipeline.hpp"
#include "nexrad/l2_fixtures.hpp"
#include "platform/bytes.hpp"
#include "platform/bzip2.hpp"
#include "platform/file_io.hpp"
#include "platform/kept_memory.hpp"
#include "platform/pool.hpp"
#include "test_data.hpp"

namespace vardle::nexrad {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Errors in stream order
// ---------------------------------------------------------------------------

constexpr std::size_t kFramesPerRecord = 100;
constexpr std::size_t kRecordBytes = kFramesPerRecord * kFrame;

// A record of kFramesPerRecord frames of a message type the reader skips.
// Random bodies make it slow to decompress next to zero ones.
Bytes filler_record(bool slow, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes stream;
  for (std::size_t f = 0; f < kFramesPerRecord; ++f) {
    Bytes body(kFrameBody, 0);
    if (slow)
      for (auto& b : body) b = static_cast<uint8_t>(rng());
    const Bytes frame = framed_message(13, body);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return bzip2(stream);
}

struct TwelveRecords {
  Bytes file;
  std::vector<std::size_t> offsets;  // control word of each record
};

// Twelve records of kRecordBytes decompressed each, record 9 the slowest to
// decompress; `damage` replaces some records' payloads.
TwelveRecords twelve_records(const std::vector<std::pair<std::size_t, Bytes>>& damage = {}) {
  TwelveRecords v;
  v.file = volume_header();
  for (std::size_t i = 0; i < 12; ++i) {
    Bytes payload = filler_record(i == 9, static_cast<unsigned>(i));
    for (const auto& [at, p] : damage)
      if (at == i) payload = p;
    v.offsets.push_back(v.file.size());
    const Bytes frame = ldm_frame(payload);
    v.file.insert(v.file.end(), frame.begin(), frame.end());
  }
  return v;
}

std::string cap_text(std::size_t offset, std::size_t cap) {
  return "Decode error: bzip2 decompression failed at record offset " + std::to_string(offset) +
         ": decompressed records exceed the " + std::to_string(cap) + "-byte volume limit (" +
         std::to_string(cap >> 20) + " MiB)";
}

std::string bzip2_text(std::size_t offset, const std::string& cause) {
  return "Decode error: bzip2 decompression failed at record offset " + std::to_string(offset) + ": " + cause;
}

// The entries a row of the table below runs.
enum Entry : unsigned { kRead = 1, kDecode = 2, kScan = 4 };

struct RankedInput {
  Bytes file;
  std::string expected;  // the error every entry of the row reports
};

struct RankCase {
  const char* what;
  std::function<RankedInput()> make;
  std::size_t cap;  // the volume cap
  unsigned entries;
  int rounds;
};

// A read reports the error of the earliest failing record in stream order:
// the volume cap, in stream order, however early later records finish next
// to a slow one; else a record's own decompression failure or messages;
// only then what the volume stage finds. Every row runs at every pool size
// (this program runs these with VARDLE_NUM_THREADS 1, 2 and 8) and over
// several rounds, so that records finish in different orders.
TEST(StreamOrder, TheEarliestFailingRecordDecides) {
  // Records 0..9 of twelve fit the cap; record 10 takes the volume past it.
  const std::size_t cap = 10 * kRecordBytes + kRecordBytes / 2;
  const Bytes bad_bzip2(60, 'x');
  // A record as large as the others whose stream ends in a frame cut short:
  // its messages fail, but only after the cap is charged.
  const Bytes broken_messages = bzip2(Bytes(kRecordBytes + 100, 0));
  const Bytes small_broken = bzip2(Bytes(100, 0));
  // Two records' bytes whose stream fails only at its end, on the stream's
  // CRC (the last byte holds some of its bits): the cap is passed within
  // the record well before its fault, where a worker may be stopped first.
  Bytes corrupt_at_end = bzip2(Bytes(2 * kRecordBytes, 0));
  corrupt_at_end.back() ^= 0xFF;
  // Two records' bytes in blocks of 99,981 (the smallest block size, bytes
  // with no run of four equal ones) whose first block's CRC is wrong: the
  // record fails after that block, with the volume still within the cap.
  Bytes no_runs(2 * kRecordBytes);
  for (std::size_t k = 0; k < no_runs.size(); ++k) no_runs[k] = static_cast<uint8_t>((k * 31) ^ (k >> 7));
  Bytes corrupt_early = bzip2(no_runs, 1);
  corrupt_early[10] ^= 0x01;  // after "BZh1" and the block's 6-byte magic
  using Damage = std::vector<std::pair<std::size_t, Bytes>>;
  const auto cap_at = [&](std::size_t at, Damage damage) {
    return [=] {
      TwelveRecords v = twelve_records(damage);
      return RankedInput{std::move(v.file), cap_text(v.offsets[at], cap)};
    };
  };
  const auto bzip2_at = [&](std::size_t at, Damage damage, std::string cause) {
    return [=] {
      TwelveRecords v = twelve_records(damage);
      return RankedInput{std::move(v.file), bzip2_text(v.offsets[at], "bzip2: " + cause)};
    };
  };
  // Records of MSG_31 radials: a sweep, a sweep without moments, and two
  // damaged records among them.
  MomentSpec ref;
  ref.gate_count = 40;
  const Bytes good = ldm_record(msg31_sweep(360, 1, 2, {ref}, 3, 2));
  const Bytes no_moments = ldm_record(msg31_sweep(360, 2, 2, {}, 0, 2));
  Bytes bad_a = ldm_record(msg31_sweep(360, 3, 2, {ref}, 0, 2));
  bad_a[bad_a.size() / 2] ^= 0x40;
  const Bytes bad_b = ldm_frame(Bytes{'B', 'Z', 'h', '9', 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Ten records of forty empty frames, each small alone: together they pass
  // a cap one byte short of their sum.
  const Bytes empty_frames = bzip2(Bytes(40 * 2432, 0));
  const std::size_t ten_records = 10 * 40 * 2432;
  const std::size_t no_cap = ReadLimits{}.volume_bytes;
  // Four records of a sweep each, then ten of empty frames: sweeps 0..2 are
  // built while later records still decompress, and the sixth record of
  // empty frames takes the volume past the cap (the read drops the sweeps
  // it built, and a grid task that finishes later drops its grid).
  std::vector<Bytes> sweeps_then_empty;
  std::size_t sweep_bytes = 0;
  for (uint8_t e = 1; e <= 4; ++e) {
    const Bytes stream = msg31_sweep(360, e, 2, {ref}, e == 1 ? 3 : 0, 2);
    sweep_bytes += stream.size();
    sweeps_then_empty.push_back(bzip2(stream));
  }
  sweeps_then_empty.resize(14, empty_frames);
  const std::size_t early_cap = sweep_bytes + 5 * 40 * 2432 + 1000;
  const std::vector<RankCase> cases = {
      {"the cap alone", cap_at(10, {}), cap, kRead | kDecode, 3},
      {"a bad record after the cap's", cap_at(10, {{11, bad_bzip2}}), cap, kRead | kDecode, 3},
      {"a bad record before the cap's", bzip2_at(4, {{4, bad_bzip2}}, "bz2 header missing"), cap, kRead | kDecode, 3},
      {"the slow record itself bad", bzip2_at(9, {{9, bad_bzip2}}, "bz2 header missing"), cap, kRead | kDecode, 3},
      {"broken messages in the cap's record", cap_at(10, {{10, broken_messages}}), cap, kRead | kDecode, 3},
      // A record of 100 zero bytes is an empty frame cut short; the record
      // after it is the first past the cap, but the messages come first.
      {"broken messages before the cap's record",
       [&] {
         return RankedInput{twelve_records({{10, small_broken}}).file,
                            "Decode error: unexpected EOF at offset 28: needed 2404 bytes, 72 available"};
       },
       cap, kRead | kDecode, 3},
      {"the cap passed within a record that fails later", cap_at(10, {{10, corrupt_at_end}}), cap, kRead | kDecode, 3},
      {"a record that fails before the cap is passed within it",
       bzip2_at(10, {{10, corrupt_early}}, "invalid data"), cap, kRead | kDecode, 3},
      // Within the cap the volume reads on, to its missing pattern (it has
      // no radials).
      {"twelve records within the cap",
       [&] {
         return RankedInput{twelve_records().file, "Decode error: MSG_5 (Volume Coverage Pattern) missing from file"};
       },
       12 * kRecordBytes, kRead, 1},
      {"the earliest of many failing records, whichever finishes first",
       bzip2_at(3, {{11, bad_bzip2}, {3, bad_bzip2}, {7, bad_bzip2}}, "bz2 header missing"), no_cap, kScan, 5},
      // A record that fails decides the error, the earliest one when
      // several fail, before anything a sweep could report.
      {"damaged records among sweeps",
       [&] {
         const Bytes input = cat({volume_header(), good, no_moments, good, bad_b, good, bad_a, good});
         const std::size_t at = split_ldm_records(input).value().at(3).control_offset;
         return RankedInput{input, bzip2_text(at, "bzip2: invalid data")};
       },
       no_cap, kRead, 10},
      // Without the damaged records the sweep without moments decides.
      {"a sweep without moments",
       [&] {
         return RankedInput{cat({volume_header(), good, no_moments, good}),
                            "Malformed record at offset 0: sweep 1 has no supported moments"};
       },
       no_cap, kRead, 1},
      {"one bad record of three",
       [] {
         auto payloads = numbered_records(3);
         payloads[1] = Bytes(50, 'x');
         return RankedInput{archive_of(payloads),
                            bzip2_text(as_records(payloads)[1].control_offset, "bzip2: bz2 header missing")};
       },
       no_cap, kDecode, 1},
      {"the first of several records cut short",
       [] {
         auto many = numbered_records(40);
         for (std::size_t i = 5; i < many.size(); i += 9) many[i] = Bytes(many[i].begin(), many[i].begin() + 20);
         return RankedInput{archive_of(many), bzip2_text(as_records(many)[5].control_offset,
                                                         "decompression not finished but EOF reached")};
       },
       no_cap, kDecode, 10},
      // Each record alone is small; together they pass the volume cap. They
      // hold no radials, so a volume within the cap fails on its missing
      // pattern instead.
      {"small records within their summed cap",
       [&] {
         return RankedInput{archive_of(std::vector<Bytes>(10, empty_frames)),
                            "Decode error: MSG_5 (Volume Coverage Pattern) missing from file"};
       },
       ten_records, kDecode, 1},
      {"sweeps built before the records that pass the cap",
       [&] {
         return RankedInput{archive_of(sweeps_then_empty),
                            cap_text(as_records(sweeps_then_empty)[9].control_offset, early_cap)};
       },
       early_cap, kRead | kScan, 10},
      // The tenth record is the first past the cap.
      {"small records one byte over their summed cap",
       [&] {
         return RankedInput{archive_of(std::vector<Bytes>(10, empty_frames)),
                            bzip2_text(24 + 9 * (4 + empty_frames.size()),
                                       "decompressed records exceed the 972799-byte volume limit (0 MiB)")};
       },
       ten_records - 1, kDecode, 10},
  };
  SCOPED_TRACE("pool size " + std::to_string(pool_size()));
  for (const RankCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RankedInput in = c.make();
    const ReadLimits limits{.volume_bytes = c.cap};
    for (int round = 0; round < c.rounds; ++round) {
      if (c.entries & kRead) {
        auto read = read_volume(Bytes(in.file), kBytesSourceLabel, IncompleteSweepPolicy::Keep, limits);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), in.expected);
      }
      if (c.entries & kDecode) {
        auto decoded = decode_volume(in.file, limits);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().message(), in.expected);
      }
      if (c.entries & kScan) {
        auto scan = scan_volume(Bytes(in.file), kBytesSourceLabel, limits);
        ASSERT_FALSE(scan.ok());
        EXPECT_EQ(scan.error().message(), in.expected);
      }
    }
  }
  EXPECT_EQ(ReadLimits{}.volume_bytes, std::size_t{512} << 20);
}

// ---------------------------------------------------------------------------
// The volume cap holds while records run
// ---------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;  // shadow memory, quarantine, blocks copied not remapped
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// A size field of /proc/self/status ("VmRSS", "VmHWM") in bytes, or 0.
std::size_t status_bytes(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// Sets the peak resident size back to the current one; false where the
// system does not let it.
bool reset_peak_resident_size() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

// Sixteen records of 16 MiB each (empty frames, a few hundred bytes
// compressed) under a cap of two and a half records: at every pool size the
// read's peak holds the cap's bytes and, per worker, less than a step of
// output, libbz2's state and a huge page of rounding, and its error is the
// cap's at record 2. A read that decompresses a record whole before it
// charges it holds a whole record per worker past the cap: 128 MiB at eight.
TEST(VolumeCap, RunningRecordsStopAtTheCap) {
  if (!kResidentSizeMeaningful) GTEST_SKIP() << "resident size means nothing under the sanitizers";
  constexpr std::size_t kRecord = 6898 * kFrame;  // just under 16 MiB
  const Bytes frame = ldm_frame(bzip2(Bytes(kRecord, 0)));
  Bytes file = volume_header();
  std::vector<std::size_t> offsets;
  for (int i = 0; i < 16; ++i) {
    offsets.push_back(file.size());
    file.insert(file.end(), frame.begin(), frame.end());
  }
  const std::size_t cap = 2 * kRecord + kRecord / 2;
  // The first read starts the pool and the workers' heaps; kept blocks
  // would hide what the measured read touches.
  const ReadLimits limits{.volume_bytes = cap};
  ASSERT_FALSE(read_volume(Bytes(file), kBytesSourceLabel, IncompleteSweepPolicy::Keep, limits).ok());
  kept_memory::release_kept();
  malloc_trim(0);
  if (!reset_peak_resident_size()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::size_t before = status_bytes("VmRSS");
  auto read = read_volume(Bytes(file), kBytesSourceLabel, IncompleteSweepPolicy::Keep, limits);
  const std::size_t peak = status_bytes("VmHWM");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), cap_text(offsets[2], cap));
  ASSERT_GT(before, 0u);
  const std::size_t per_worker = kBzip2Step + (std::size_t{3} << 20);
  EXPECT_LE(peak - before, cap + pool_size() * per_worker + (std::size_t{8} << 20))
      << "pool size " << pool_size() << ", peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
}

// ---------------------------------------------------------------------------
// One budget for every entry
// ---------------------------------------------------------------------------

// Two records: sweep 0, of 1024 radials whose first carries 65534 gates of
// every moment (the rest one gate each), takes 1024 x 65534 cells a moment,
// as many as a grid may; sweep 1 is `records` more records of
// `per_record` radials of one gate. A file of a few hundred kilobytes.
Bytes huge_volume(std::size_t records, std::size_t per_record) {
  Bytes first = msg5_frame(vcp_body(21, 2));
  for (unsigned i = 0; i < 1024; ++i) {
    Msg31Spec s;
    s.azimuth_number = static_cast<uint16_t>(i + 1);
    s.azimuth = 360.0f * static_cast<float>(i) / 1024.0f;
    s.radial_status = i == 0 ? 0 : (i + 1 == 1024 ? 2 : 1);
    s.elv = false;
    s.rad = false;
    if (i != 0) s.vol.reset();
    for (const MomentInfo& info : kMoments)
      s.moments.push_back(MomentSpec::of(std::string(info.block_name), i == 0 ? 65534 : 1));
    const Bytes m = msg31_message(s);
    first.insert(first.end(), m.begin(), m.end());
  }
  Msg31Spec bare;
  bare.elevation_number = 2;
  bare.vol.reset();
  bare.elv = false;
  bare.rad = false;
  bare.moments = {MomentSpec::ref(1)};
  const Bytes one = msg31_message(bare);
  Bytes second;
  second.reserve(one.size() * per_record);
  for (std::size_t i = 0; i < per_record; ++i) second.insert(second.end(), one.begin(), one.end());
  Bytes out = cat({volume_header(), ldm_record(first)});
  const Bytes rest = ldm_record(second);
  for (std::size_t r = 0; r < records; ++r) out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The budget charges every decoded radial and the sweeps an entry builds:
// one sweep may stay within every grid's cap and still, with the volume's
// radials, be over the budget; read_sweep refuses it as the read does,
// before allocating its grids.
TEST(VolumeBudget, ReadSweepChargesTheRadialsAndItsSweep) {
  constexpr std::size_t kMany = 6 * 91'000;
  const fs::path dir = fs::temp_directory_path() / ("vardle-l2-budget-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Bytes file = huge_volume(6, kMany / 6);
  EXPECT_LT(file.size(), std::size_t{1} << 20);
  const fs::path path = dir / "huge.ar2v";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const std::size_t radials = 1024 + kMany;
  const std::size_t total = radials * kRadialCells + std::size_t{1024} * 65534 * kMoments.size();
  ASSERT_GT(total, ReadLimits{}.budget_cells);
  ASSERT_LT(std::size_t{1024} * 65534 * kMoments.size(), ReadLimits{}.budget_cells);
  const std::string text = "Data conversion error: Level II volume over its budget of 536870912 cells: the "
                           "1024 x 65534 cells of each of the 7 moment grids of sweep 0 bring it to " +
                           std::to_string(total) + " cells";
  auto sweep = NexradLevel2Backend().read_sweep(path.string(), 0);
  ASSERT_FALSE(sweep.ok());
  EXPECT_EQ(sweep.error().message(), text);
  auto read = read_nexrad_file(path.string(), IncompleteSweepPolicy::Keep);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), text);
  // Sweep 1 and the radials are within the budget.
  auto other = NexradLevel2Backend().read_sweep(path.string(), 1);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other.value().coordinates.num_rays(), kMany);
  // Past the sweep count, the index error.
  auto past = NexradLevel2Backend().read_sweep(path.string(), 2);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), ErrorKind::InvalidSweepIndex);
  // The metadata builds no grid and passes.
  auto scan = scan_nexrad_file(path.string());
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  EXPECT_EQ(scan.value().sweep_group_names.size(), 2u);
  fs::remove_all(dir);
}

// Pad returns a sweep larger than it was built: the budget charges it, and
// the limit of every grid holds, at that size, before the padded grids are
// allocated. Keep and Drop read the same bytes as before.
TEST(VolumeBudget, PaddedSweepsAreChargedAtTheSizeTheyAreReturnedIn) {
  struct Case {
    const char* what;
    Bytes file;
    std::size_t sweeps;
    const char* pad_error;  // nullptr: the read succeeds
  };
  const std::size_t per_sweep = std::size_t{360} * 65534 * 7;
  const std::string over_budget =
      "Data conversion error: Level II volume over its budget of 536870912 cells: the 360 x 65534 cells of each "
      "of the 7 moment grids of sweep 3 bring it to " +
      std::to_string(16 * kRadialCells + 4 * per_sweep) + " cells";
  const std::vector<Case> cases = {
      {"three sweeps padded to 360 rays fit", open_two_radial_sweeps(3, 2, 1.0f, 1000), 3, nullptr},
      {"eight sweeps padded to 360 rays pass the budget at the fourth", open_two_radial_sweeps(8, 2, 1.0f), 8,
       over_budget.c_str()},
      {"one sweep padded to 1440 rays passes the limit of a grid", open_two_radial_sweeps(1, 0, 0.25f), 1,
       "Data conversion error: array shape 1440 x 65534 exceeds the limit of 67108864 cells per moment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(c.file.size(), std::size_t{16} << 10);  // a few KB ask for gigabytes
    auto keep = read_nexrad_buffer(Bytes(c.file), IncompleteSweepPolicy::Keep);
    ASSERT_TRUE(keep.ok()) << keep.error().message();
    ASSERT_EQ(keep.value().sweeps.size(), c.sweeps);
    for (const SweepData& s : keep.value().sweeps) EXPECT_EQ(s.coordinates.num_rays(), 2u);
    auto drop = read_nexrad_buffer(Bytes(c.file), IncompleteSweepPolicy::Drop);
    ASSERT_TRUE(drop.ok()) << drop.error().message();
    EXPECT_TRUE(drop.value().sweeps.empty());
    auto pad = read_nexrad_buffer(Bytes(c.file), IncompleteSweepPolicy::Pad);
    if (c.pad_error) {
      ASSERT_FALSE(pad.ok());
      EXPECT_EQ(pad.error().message(), c.pad_error);
      continue;
    }
    ASSERT_TRUE(pad.ok()) << pad.error().message();
    ASSERT_EQ(pad.value().sweeps.size(), c.sweeps);
    for (const SweepData& s : pad.value().sweeps) {
      EXPECT_EQ(s.coordinates.num_rays(), 360u);
      for (const auto& [name, m] : s.moment_map) EXPECT_EQ(m.data.rows(), 360u) << name;
    }
  }
}

// ---------------------------------------------------------------------------
// Uncompressed volumes cut short
// ---------------------------------------------------------------------------

// What a read of a cut volume gives: its sweeps, rays in all, and the
// incomplete ones; or its error.
struct CutOutcome {
  std::size_t sweeps = 0;
  std::size_t rays = 0;
  std::vector<std::size_t> incomplete;
  std::string error;  // when not empty, every entry fails with it
};

struct CutRow {
  const char* what;
  std::size_t keep;  // bytes kept of the input
  CutOutcome expect;
};

// Reads the first `keep` bytes of `input` through every entry: bytes under
// each policy, the scan, one sweep, a file, and chunks.
void check_cut(const Bytes& input, const CutRow& row, const fs::path& dir) {
  SCOPED_TRACE(row.what);
  const Bytes cut(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(row.keep));
  const CutOutcome& e = row.expect;
  auto keep = read_nexrad_buffer(Bytes(cut), IncompleteSweepPolicy::Keep);
  auto scan = scan_nexrad_buffer(Bytes(cut));
  auto last = read_volume_sweep(Bytes(cut), e.sweeps == 0 ? 0 : e.sweeps - 1);
  const fs::path path = dir / "cut.ar2v";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
  auto file = read_nexrad_file(path.string(), IncompleteSweepPolicy::Keep);
  const std::size_t half = cut.size() / 2;
  std::vector<Bytes> chunks;
  chunks.emplace_back(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(half));
  chunks.emplace_back(cut.begin() + static_cast<std::ptrdiff_t>(half), cut.end());
  auto joined = read_nexrad_chunks(std::move(chunks), IncompleteSweepPolicy::Keep);
  if (!e.error.empty()) {
    for (const Error* err : {keep.ok() ? nullptr : &keep.error(), scan.ok() ? nullptr : &scan.error(),
                             last.ok() ? nullptr : &last.error(), file.ok() ? nullptr : &file.error(),
                             joined.ok() ? nullptr : &joined.error()}) {
      ASSERT_NE(err, nullptr) << "an entry read a volume that should fail";
      EXPECT_EQ(err->message(), e.error);
    }
    return;
  }
  ASSERT_TRUE(keep.ok()) << keep.error().message();
  const std::vector<SweepData>& sweeps = keep.value().sweeps;
  ASSERT_EQ(sweeps.size(), e.sweeps);
  std::size_t rays = 0;
  std::vector<std::size_t> incomplete;
  for (std::size_t k = 0; k < sweeps.size(); ++k) {
    rays += sweeps[k].coordinates.num_rays();
    if (!sweeps[k].is_complete) incomplete.push_back(k);
  }
  EXPECT_EQ(rays, e.rays);
  EXPECT_EQ(incomplete, e.incomplete);
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  EXPECT_EQ(scan.value().sweep_group_names.size(), e.sweeps);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last.value().coordinates.num_rays(), sweeps.back().coordinates.num_rays());
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file.value().sweeps.size(), e.sweeps);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ(joined.value().sweeps.size(), e.sweeps);
  // Drop leaves the incomplete sweeps out; Pad regrids them, and keeps the
  // rest as they are.
  auto drop = read_nexrad_buffer(Bytes(cut), IncompleteSweepPolicy::Drop);
  ASSERT_TRUE(drop.ok()) << drop.error().message();
  EXPECT_EQ(drop.value().sweeps.size(), e.sweeps - e.incomplete.size());
  auto pad = read_nexrad_buffer(Bytes(cut), IncompleteSweepPolicy::Pad);
  ASSERT_TRUE(pad.ok()) << pad.error().message();
  ASSERT_EQ(pad.value().sweeps.size(), e.sweeps);
  for (std::size_t k = 0; k < e.sweeps; ++k) {
    const std::size_t n = pad.value().sweeps[k].coordinates.num_rays();
    if (sweeps[k].is_complete) EXPECT_EQ(n, sweeps[k].coordinates.num_rays()) << "sweep " << k;
    else EXPECT_GE(n, std::size_t{360}) << "sweep " << k;
  }
}

// An uncompressed volume (MSG_1 frames, or MSG_31 messages behind the
// metadata frames) whose download stopped early reads the messages before
// the cut, as a compressed volume cut short reads its whole records; the
// sweep the cut falls in is incomplete. A message whose declared bytes are
// all there is read even when the padding of its frame is cut. A cut in the
// volume header or before the first whole message fails as it always did.
TEST(CutShortVolume, UncompressedStreamsReadWhatTheyHold) {
  VARDLE_REQUIRE_DATA(legacy_path, "nexrad_level2/KVWX_20050626_221551.gz");
  VARDLE_REQUIRE_DATA(msg31_path, "nexrad_level2/example_nexrad_archive_msg31.bz2");
  const fs::path dir = fs::temp_directory_path() / ("vardle-l2-cut-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string header_error =
      "Decode error: unsupported NEXRAD record format (LDM expected; CTM not yet supported)";
  // Frames of 2432 bytes; the last one is a MSG_2 of 96 declared bytes
  // after its 12-byte prefix, and the radial before it ends its volume.
  const Bytes legacy = vardle::testing::gunzip(legacy_path);
  ASSERT_EQ(legacy.size(), 24 + std::size_t{4087} * kFrame);
  const std::size_t L = legacy.size();
  const std::vector<CutRow> legacy_rows = {
      {"inside the volume header", 20, {0, 0, {}, header_error}},
      // The first frame is a segment of a MSG_15 of 2400 body bytes.
      {"inside the first message", 24 + 1000,
       {0, 0, {}, "Decode error: unexpected EOF at offset 28: needed 2400 bytes, 972 available"}},
      {"in the padding of the first frame", 24 + 2430,
       {0, 0, {}, "Decode error: unexpected EOF at offset 2428: needed 4 bytes, 2 available"}},
      {"one byte short", L - 1, {11, 4027, {}, ""}},
      {"4 bytes short, in the padding of the last frame", L - 4, {11, 4027, {}, ""}},
      {"at a frame boundary", L - kFrame, {11, 4027, {}, ""}},
      {"in the padding of the last radial's frame", L - kFrame - 2, {11, 4027, {}, ""}},
      {"inside the last radial", L - kFrame - 1000, {11, 4026, {10}, ""}},
      {"at 60%", L * 6 / 10, {7, 2393, {6}, ""}},
  };
  for (const CutRow& row : legacy_rows) check_cut(legacy, row, dir);

  // MSG_31 messages of their declared size, without padding; the last one
  // (2020 bytes) ends the volume.
  const Bytes msg31 = bunzip2(read_whole_file(msg31_path.string()).value());
  const std::size_t M = msg31.size();
  const std::vector<CutRow> msg31_rows = {
      {"inside the first message", 24 + 1000,
       {0, 0, {}, "Decode error: unexpected EOF at offset 28: needed 2400 bytes, 972 available"}},
      {"one byte short", M - 1, {16, 7199, {15}, ""}},
      {"inside the last radial", M - 1000, {16, 7199, {15}, ""}},
      {"at a message boundary", M - 2020, {16, 7199, {15}, ""}},
      {"at 60%", M * 6 / 10, {6, 3583, {5}, ""}},
  };
  for (const CutRow& row : msg31_rows) check_cut(msg31, row, dir);
  fs::remove_all(dir);
}

// Only the end of the whole input is forgiven: inside a decompressed LDM
// record, a frame that runs past the record's end stays an error.
TEST(CutShortVolume, AFrameCutInsideARecordIsAnError) {
  const Bytes frames = cat({msg2_frame(), msg1_frame(Msg1Spec::with_moments(460, 920))});
  const Bytes stream(frames.begin(), frames.end() - 4);
  const Bytes file = cat({volume_header(), ldm_record(stream)});
  auto v = read_nexrad_buffer(Bytes(file), IncompleteSweepPolicy::Keep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "Decode error: unexpected EOF at offset 2460: needed 2404 bytes, 2400 available");
  // The same frames as an uncompressed stream read the radial.
  auto plain = read_nexrad_buffer(cat({volume_header(), stream}), IncompleteSweepPolicy::Keep);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_EQ(plain.value().sweeps.size(), 1u);
  EXPECT_EQ(plain.value().sweeps[0].coordinates.num_rays(), 1u);
}

// ---------------------------------------------------------------------------
// The input's hand-off
// ---------------------------------------------------------------------------

// A compressed read gives its input back once every record is decompressed
// and still reports what it read from the input: the station of the volume
// header and the offsets of its records. Under AddressSanitizer a view of
// the input used after that is a fault.
TEST(InputHandOff, WhatTheReadNeedsOfTheInputOutlivesIt) {
  const auto sweep = [](uint8_t elev, unsigned n) {
    Bytes out;
    for (unsigned i = 0; i < n; ++i) {
      Msg31Spec s;
      s.vol.reset();
      s.elevation_number = elev;
      s.azimuth = static_cast<float>(i);
      s.radial_status = i == 0 ? 0 : (i + 1 == n ? 2 : 1);
      s.moments = {MomentSpec::ref(50)};
      const Bytes m = msg31_message(s);
      out.insert(out.end(), m.begin(), m.end());
    }
    return out;
  };
  Bytes file = volume_header("KXYZ");
  for (uint8_t e = 1; e <= 6; ++e) {
    const Bytes r = ldm_record(sweep(e, 40));
    file.insert(file.end(), r.begin(), r.end());
  }
  for (int round = 0; round < 5; ++round) {
    auto v = read_nexrad_buffer(Bytes(file), IncompleteSweepPolicy::Keep);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v.value().metadata.instrument_name, "KXYZ");
    ASSERT_EQ(v.value().sweeps.size(), 6u);
    auto m = scan_nexrad_buffer(Bytes(file));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().instrument_name, "KXYZ");
  }
  // The error of a record past the cap names its offset after the input went.
  auto capped = read_volume(Bytes(file), kBytesSourceLabel, IncompleteSweepPolicy::Keep, ReadLimits{.volume_bytes = 1});
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(), cap_text(24, 1));
}

// ---------------------------------------------------------------------------
// Pattern numbers of legacy volumes
// ---------------------------------------------------------------------------

// The legacy sample volumes carry no MSG_5 (KVWX and KLIX hold one frame
// typed 5 whose body is empty) and no VOL block; the header of
// every MSG_1 radial names the pattern (the halfword at body offset 44), and
// the read reports it.
TEST(LegacyPattern, SampleVolumesNameThePatternOfTheirRadials) {
  struct Case {
    const char* file;
    uint16_t pattern;
    const char* description;
  };
  const Case cases[] = {
      {"nexrad_level2/KVWX_20050626_221551.gz", 21, "Convective precipitation, mid-range"},
      {"nexrad_level2/KLIX20050828_180149.gz", 11, "Convective precipitation, severe weather"},
      {"nexrad_level2/KTLX19990503_235621.gz", 11, "Convective precipitation, severe weather"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    VARDLE_REQUIRE_DATA(path, c.file);
    const Bytes bytes = vardle::testing::gunzip(path);
    ASSERT_GT(bytes.size(), 24u);
    // Every MSG_1 of an uncompressed stream sits in a 2432-byte frame after
    // the 24-byte volume header: 12 bytes of prefix, the 16-byte header
    // (type at its second byte), then the body.
    std::size_t msg1 = 0, other_patterns = 0, msg5 = 0;
    for (std::size_t at = 24; at + kFrame <= bytes.size(); at += kFrame) {
      const uint8_t type = bytes[at + 12 + 3];
      // A frame typed 5 whose body declares no size and pattern number 0
      // names no pattern.
      if (type == 5 && (be_u16(bytes, at + 28) != 0 || be_u16(bytes, at + 28 + 4) != 0)) ++msg5;
      if (type != 1) continue;
      ++msg1;
      if (be_u16(bytes, at + 12 + 16 + 44) != c.pattern) ++other_patterns;
    }
    ASSERT_GT(msg1, 1000u);
    EXPECT_EQ(msg5, 0u);
    EXPECT_EQ(other_patterns, 0u);

    auto m = scan_nexrad_buffer(Bytes(bytes));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m.value().attributes.at("vcp"), std::to_string(c.pattern));
    EXPECT_EQ(m.value().attributes.at("scan_name"), "VCP-" + std::to_string(c.pattern));
    EXPECT_EQ(m.value().attributes.at("vcp_description"), c.description);
  }
}

}  // namespace
}  // namespace vardle::nexrad

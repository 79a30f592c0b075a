// The real Level II sample files, and decode results that do not depend on
// the size of the worker pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>
#include <bit>
#include <string>

#include "backends/nexrad/decode/decode.hpp"
#include "backends/nexrad/pipeline.hpp"
#include "nexrad/l2_fixtures.hpp"
#include "platform/file_io.hpp"
#include "test_data.hpp"

namespace vardle::nexrad {
namespace {

using namespace fixtures;
using testing::gunzip;

// Reports a read failure to gtest and returns empty bytes, so the calling test goes on and fails
// at its own checks instead of stopping here.
Bytes read_file(const std::filesystem::path& p) {
  auto r = read_whole_file(p.string());
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? std::move(r).value() : Bytes{};
}

// One entry per sweep, in sweep order, so a test can compare the whole layout with one vector.
std::vector<std::size_t> sweep_sizes(const Level2Volume& v) {
  std::vector<std::size_t> out;
  for (const auto& s : v.sweeps) out.push_back(s.radials.size());
  return out;
}

std::size_t radial_count(const Level2Volume& v) {
  std::size_t n = 0;
  for (const auto& s : v.sweeps) n += s.radials.size();
  return n;
}

bool all_complete(const Level2Volume& v) {
  return std::all_of(v.sweeps.begin(), v.sweeps.end(), [](const Level2Sweep& s) { return s.is_complete; });
}

// Gathers the short names of every moment kind found on any radial of any sweep; the set drops
// duplicates and sorts the names, so tests compare against a sorted literal.
std::set<std::string_view> moments_present(const Level2Volume& v) {
  std::set<std::string_view> out;
  for (const auto& s : v.sweeps)
    for (const auto& r : s.radials)
      for (auto k : kAllMomentKinds)
        if (r.moment(k)) out.insert(moment_short_name(k));
  return out;
}

TEST(Level2Samples, KLBB2016) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/KLBB20160601_150025_V06");
  const Bytes file = read_file(path);
  // The file splits into 46 LDM records before any decoding is done.
  EXPECT_EQ(split_ldm_records(file).value().size(), 46u);
  auto v = decode_volume(file);
  ASSERT_TRUE(v.ok()) << v.error().message();
  // 4 sweeps of 720 plus 7 of 360 give 2880 + 2520 = 5400, matching the sizes checked next.
  EXPECT_EQ(radial_count(*v), 5400u);
  EXPECT_EQ(sweep_sizes(*v), (std::vector<std::size_t>{720, 720, 720, 720, 360, 360, 360, 360, 360, 360, 360}));
  EXPECT_TRUE(all_complete(*v));
  EXPECT_EQ(v->vcp.pattern_number, 21);
  EXPECT_EQ(v->vcp.cuts.size(), 11u);
  EXPECT_FALSE(v->synthetic_vcp);
  EXPECT_FALSE(v->truncated);
  ASSERT_TRUE(v->site);
  EXPECT_EQ(v->site->radar_id_view(), "KLBB");
  EXPECT_NEAR(v->site->latitude, 33.6541, 1e-3);
  EXPECT_NEAR(v->site->longitude, -101.8142, 1e-3);
  EXPECT_TRUE(v->rda_status);
  // Elevation numbers run 1 to 11 in file order, one per sweep.
  for (std::size_t i = 0; i < v->sweeps.size(); ++i) EXPECT_EQ(v->sweeps[i].elevation_number, i + 1);
  EXPECT_EQ(moments_present(*v), (std::set<std::string_view>{"PHI", "REF", "RHO", "SW", "VEL", "ZDR"}));
  const Radial& first = v->sweeps[0].radials[0];
  EXPECT_EQ(first.time->format(), "2016-06-01T15:00:25Z");
  // The time format shows whole seconds, so the fraction is checked on its own.
  EXPECT_EQ(first.time->nanosecond(), 232000000u);
  const auto& ref = first.moment(MomentKind::Reflectivity);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->scale, 2.0f);
  EXPECT_EQ(ref->offset, 66.0f);
  EXPECT_EQ(ref->first_gate_km, 2.125f);
  // Reflectivity here uses one byte per gate, so its data length equals its gate count.
  EXPECT_EQ(ref->data.size(), ref->gate_count);
  const auto& phi = first.moment(MomentKind::DifferentialPhase);
  ASSERT_TRUE(phi);
  EXPECT_EQ(phi->data_word_size, 16);
  // A 16-bit word takes two bytes per gate, hence twice the gate count.
  EXPECT_EQ(phi->data.size(), 2u * phi->gate_count);
}

TEST(Level2Samples, KLIX2005LegacyMsg1) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/KLIX20050828_180149.gz");
  const Bytes file = gunzip(path);
  // The gunzipped bytes must be taken as an uncompressed archive for the legacy MSG_1 path to be
  // the one tested.
  ASSERT_TRUE(is_uncompressed_archive2(file));
  auto v = decode_volume(file);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(radial_count(*v), 5855u);
  EXPECT_EQ(v->sweeps.size(), 16u);
  EXPECT_TRUE(all_complete(*v));  // legacy radials: a started, closed sweep is whole
  // Its MSG_5 is all zero, so the pattern is derived from the radials.
  EXPECT_TRUE(v->synthetic_vcp);
  EXPECT_EQ(v->vcp.number_of_elevation_cuts, 16);
  EXPECT_EQ(v->vcp.doppler_velocity_resolution, 2);
  // No site block turns up among these legacy radials, so the volume carries no site.
  EXPECT_FALSE(v->site);
  EXPECT_EQ(moments_present(*v), (std::set<std::string_view>{"REF", "SW", "VEL"}));
  for (const auto& s : v->sweeps)
    for (const auto& r : s.radials) {
      // Every legacy radial must have an azimuth in [0, 360) and azimuth resolution code 0; ASSERT
      // stops at the first bad radial instead of flooding the log.
      ASSERT_GE(r.azimuth, 0.0f);
      ASSERT_LT(r.azimuth, 360.0f);
      ASSERT_EQ(r.azimuth_resolution, 0);
    }
  const Radial& first = v->sweeps[0].radials[0];
  EXPECT_EQ(first.time->format(), "2005-08-28T18:01:29Z");
  EXPECT_EQ(first.time->nanosecond(), 465000000u);
  EXPECT_TRUE(first.moment(MomentKind::Reflectivity));
  // The first cut of this file carries reflectivity but no velocity.
  EXPECT_FALSE(first.moment(MomentKind::Velocity));
}

TEST(Level2Samples, KVWX2005LegacyMsg1) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/KVWX_20050626_221551.gz");
  auto v = decode_volume(gunzip(path));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(radial_count(*v), 4027u);
  EXPECT_EQ(v->sweeps.size(), 11u);
  // No site is decoded, but the station name still comes from bytes of the volume header.
  EXPECT_FALSE(v->site);
  ASSERT_TRUE(v->header_station);
  EXPECT_EQ(std::string_view(v->header_station->data(), 4), "KVWX");
}

TEST(Level2Samples, GzipFilesAreRefusedAsTheyAre) {
  // Both files go in still gzipped, to show that decode_volume does not unwrap gzip itself.
  for (const char* rel : {"nexrad_level2/KLIX20050828_180149.gz", "nexrad_level2/KTLX19990503_235621.gz"}) {
    VARDLE_REQUIRE_DATA(path, rel);
    const Bytes file = read_file(path);
    auto v = decode_volume(file);
    ASSERT_FALSE(v.ok()) << rel;
    // Without an "AR2V" header the first four bytes are taken as a control
    // word, which promises far more than the file holds.
    const uint32_t word = (uint32_t{file[0]} << 24) | (uint32_t{file[1]} << 16) | (uint32_t{file[2]} << 8) | file[3];
    // The expected count is that word plus four, and the available count is the whole file length,
    // since reading starts at offset 0.
    EXPECT_EQ(v.error().detail(), "unexpected EOF at offset 0: needed " + std::to_string(uint64_t{word} + 4) +
                                      " bytes, " + std::to_string(file.size()) + " available")
        << rel;
  }
}

// The 1999 file unwrapped: its "ARCHIVE2.031" header is a volume header, and
// an uncompressed MSG_1 stream follows it. Its station bytes are zero.
TEST(Level2Samples, KTLX1999LegacyHeader) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/KTLX19990503_235621.gz");
  const Bytes file = gunzip(path);
  // The first 12 bytes must be the legacy magic, or the checks below would test a different
  // header.
  ASSERT_EQ(std::string(file.begin(), file.begin() + 12), "ARCHIVE2.031");
  EXPECT_TRUE(starts_with_volume_header(file));
  EXPECT_TRUE(is_uncompressed_archive2(file));
  // The station bytes are zero, so no station is reported, neither here nor in the decoded volume.
  EXPECT_FALSE(volume_header_station(file));
  auto v = decode_volume(file);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(radial_count(*v), 5855u);
  ASSERT_EQ(v->sweeps.size(), 16u);
  EXPECT_TRUE(all_complete(*v));
  EXPECT_TRUE(v->synthetic_vcp);
  EXPECT_FALSE(v->site);
  EXPECT_FALSE(v->header_station);
  // Expected radial count per sweep. The last sweeps hold fewer rays, and the eight 367s plus the
  // rest sum to 5855, the total checked above.
  const std::vector<std::size_t> rays = {367, 367, 367, 367, 367, 367, 367, 367,
                                         366, 367, 366, 366, 365, 364, 363, 362};
  for (std::size_t i = 0; i < rays.size(); ++i) {
    EXPECT_EQ(v->sweeps[i].radials.size(), rays[i]) << i;
    EXPECT_EQ(v->sweeps[i].elevation_number, i + 1) << i;
  }
  EXPECT_EQ(moments_present(*v), (std::set<std::string_view>{"REF", "SW", "VEL"}));
  // Velocity is missing from the first sweep but present in the sixteenth.
  EXPECT_FALSE(v->sweeps[0].radials[0].moment(MomentKind::Velocity));
  EXPECT_TRUE(v->sweeps[15].radials[0].moment(MomentKind::Velocity));
  const Radial& first = v->sweeps[0].radials[0];
  EXPECT_EQ(first.time->format(), "1999-05-03T23:56:21Z");
  EXPECT_EQ(first.time->nanosecond(), 579000000u);
}

TEST(Level2Samples, KatxUncompressedMsg31) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/example_nexrad_archive_msg31.bz2");
  // The sample is bzip2 as a whole, so it is unwrapped first and then decoded as an uncompressed
  // archive.
  const Bytes file = bunzip2(read_file(path));
  ASSERT_TRUE(is_uncompressed_archive2(file));
  auto v = decode_volume(file);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(radial_count(*v), 7200u);
  EXPECT_EQ(v->sweeps.size(), 16u);
  EXPECT_EQ(v->vcp.pattern_number, 11);
  EXPECT_EQ(v->vcp.cuts.size(), 16u);
  EXPECT_EQ(v->site->radar_id_view(), "KATX");
}

TEST(Level2Samples, KatxTwoRecordsPartialSweep) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/example_nexrad_archive_msg31_compressed.ar2v");
  const Bytes file = read_file(path);
  // Only two LDM records: too few radials to finish even the first sweep.
  EXPECT_EQ(split_ldm_records(file).value().size(), 2u);
  auto v = decode_volume(file);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->sweeps.size(), 1u);
  EXPECT_EQ(v->sweeps[0].radials.size(), 120u);
  // 120 radials fall short of a full turn, so the single sweep stays incomplete.
  EXPECT_FALSE(v->sweeps[0].is_complete);
  EXPECT_EQ(v->vcp.pattern_number, 11);
}

TEST(Level2Samples, KjklMetadataOnly) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/KJKL_20240227_102059");
  auto v = decode_volume(read_file(path));
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The file holds only metadata messages, so the volume has no sweeps, yet its pattern comes from
  // a real MSG_5 rather than a synthetic one.
  EXPECT_TRUE(v->sweeps.empty());
  EXPECT_FALSE(v->synthetic_vcp);
  EXPECT_TRUE(v->rda_status);
}

std::vector<Bytes> klot_chunks(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path());
  // directory_iterator gives no set order, so the names are sorted to put the chunks back in
  // file-name order.
  std::sort(names.begin(), names.end());
  std::vector<Bytes> chunks;
  for (const auto& n : names) {
    // Every file in the chunk directory must pass is_level2_file_name.
    EXPECT_TRUE(is_level2_file_name(n.string())) << n;
    chunks.push_back(read_file(n));
  }
  return chunks;
}

TEST(Level2Samples, KlotChunkStream) {
  VARDLE_REQUIRE_DATA(dir, "nexrad_level2_chunks/KLOT_20260328-201457");
  auto chunks = klot_chunks(dir);
  ASSERT_EQ(chunks.size(), 55u);
  // A later chunk with a volume header: the list is refused.
  auto swapped = chunks;
  std::swap(swapped[0], swapped[3]);
  auto bad = join_chunks(std::move(swapped));
  ASSERT_FALSE(bad.ok());
  // 46 is a byte count: "chunk 3 starts with an AR2V volume header " is 42 bytes, the dash takes
  // three bytes in UTF-8, and a space follows it; the text after that is not checked.
  EXPECT_EQ(bad.error().detail().substr(0, 46), "chunk 3 starts with an AR2V volume header — ");

  auto joined = join_chunks(std::move(chunks));
  ASSERT_TRUE(joined.ok());
  // 3125420 bytes is the length of all 55 chunks joined.
  EXPECT_EQ(joined->size(), 3125420u);
  auto v = decode_volume(*joined);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(radial_count(*v), 6480u);
  EXPECT_EQ(v->sweeps.size(), 12u);
  EXPECT_EQ(v->vcp.pattern_number, 35);
  EXPECT_TRUE(all_complete(*v));
  // At least one radial carries the CFP moment.
  EXPECT_TRUE(moments_present(*v).count("CFP"));
  EXPECT_EQ(v->site->radar_id_view(), "KLOT");
}

TEST(Level2Samples, EveryFileEndsInAVolumeOrADecodeError) {
  VARDLE_REQUIRE_DATA(dir, "nexrad_level2");
  // Files that decode are not checked further; only the kind of any failure is.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto v = decode_volume(read_file(e.path()));
    if (!v.ok()) {
      EXPECT_EQ(v.error().kind(), ErrorKind::Decode) << e.path();
    }
  }
}

// ---------------------------------------------------------------------------
// Independence from the pool size
// ---------------------------------------------------------------------------

// Every field of the volume, in order, as bytes.
void put(Bytes& out, uint64_t v, int n) {
  // Writes the low n bytes of v, most significant first; put(o, 0x0102, 2) appends 01 02, and bits
  // above n bytes are dropped.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The raw bit pattern is written, so two floats match only if their bits are identical, with -0
// and +0 or different NaN payloads counted as different.
void putf(Bytes& out, float f) { put(out, std::bit_cast<uint32_t>(f), 4); }

Bytes serialize(const Level2Volume& v) {
  Bytes o;
  put(o, v.vcp.pattern_number, 2);
  put(o, v.vcp.number_of_elevation_cuts, 2);
  for (const auto& c : v.vcp.cuts) put(o, c.elevation_angle_code, 2);
  put(o, v.site.has_value(), 1);
  // Only the halfword at index 10 of the RDA status is kept; 0 stands in when there is no status.
  put(o, v.rda_status ? v.rda_status->halfword(10) : 0, 2);
  put(o, v.truncated, 1);
  for (const auto& s : v.sweeps) {
    // Each sweep's radial count is written before its radials, so a shift between sweeps changes
    // the bytes even when the radials are the same.
    put(o, s.radials.size(), 8);
    put(o, s.is_complete, 1);
    put(o, s.elevation_number, 1);
    for (const auto& r : s.radials) {
      putf(o, r.azimuth);
      putf(o, r.elevation);
      put(o, static_cast<uint64_t>(r.time->unix_seconds()), 8);
      put(o, r.time->nanosecond(), 4);
      put(o, r.azimuth_number, 2);
      put(o, r.radial_status, 1);
      for (MomentKind kind : kAllMomentKinds) {
        const RadialMoment* m = r.moment(kind);
        // A presence byte per moment kind, in kAllMomentKinds order, so a moment that is missing
        // in one run and present in another shows up.
        put(o, m != nullptr, 1);
        if (!m) continue;
        put(o, m->gate_count, 2);
        putf(o, m->scale);
        putf(o, m->offset);
        put(o, m->data_word_size, 1);
        // The gate data bytes are appended as decoded, with no length prefix beyond the gate count
        // above.
        o.insert(o.end(), m->data.begin(), m->data.end());
      }
    }
  }
  return o;
}

// Not a test of its own: DecodeDeterminism below runs it in child processes
// with different pool sizes, and it writes the serialized volumes to
// VARDLE_DECODE_DIGEST_OUT.
TEST(DecodeDigest, DISABLED_WriteSerializedVolumes) {
  // Run by hand without the variable, the test fails here instead of writing somewhere.
  const char* out_path = std::getenv("VARDLE_DECODE_DIGEST_OUT");
  ASSERT_NE(out_path, nullptr);
  Bytes all;
  // A synthetic volume of many small records of different sizes.
  std::vector<Bytes> streams = {cat({msg5_frame(vcp_body(21, 2)), msg2_frame(msg2_body())})};
  // Sixty sweeps of 1 to 9 radials; i / 6 + 1 gives elevation numbers 1 to 10, six sweeps each.
  // The first of each six opens with status 0 and the last ends with status 2, and each sweep gets
  // its own reflectivity value 40 + i.
  for (unsigned i = 0; i < 60; ++i)
    streams.push_back(msg31_sweep(i % 9 + 1, static_cast<uint8_t>(i / 6 + 1), 2,
                                  {MomentSpec::ref(static_cast<uint16_t>(40 + i))}, i % 6 == 0 ? 0 : 1,
                                  i % 6 == 5 ? 2 : 1));
  Bytes file = volume_header();
  for (const auto& s : streams) file = cat({file, ldm_record(s)});
  auto synthetic = decode_volume(file);
  ASSERT_TRUE(synthetic.ok()) << synthetic.error().message();
  all = serialize(*synthetic);
  // The real sample is appended only when the data file is found, so the digest still covers the
  // synthetic volume without it.
  if (auto p = ::vardle::testing::data_file("nexrad_level2/KLBB20160601_150025_V06"); !p.empty()) {
    auto v = decode_volume(read_file(p));
    ASSERT_TRUE(v.ok());
    const Bytes s = serialize(*v);
    all.insert(all.end(), s.begin(), s.end());
  }
  // A temporary stream, closed at the end of the statement, so the file is complete before the
  // child exits.
  std::ofstream(out_path, std::ios::binary).write(reinterpret_cast<const char*>(all.data()),
                                                  static_cast<std::streamsize>(all.size()));
}

TEST(DecodeDeterminism, PoolSizes1And2And8GiveIdenticalVolumes) {
  // The test binary runs itself again; /proc/self/exe ties this test to Linux.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto tmp = std::filesystem::temp_directory_path();
  std::vector<Bytes> results;
  for (int n : {1, 2, 8}) {
    // The pid keeps concurrent test runs from sharing an output file, and n keeps the three runs
    // apart.
    const auto out = tmp / ("vardle_decode_digest_" + std::to_string(::getpid()) + "_" + std::to_string(n));
    // Each child gets VARDLE_NUM_THREADS as 1, 2 or 8 and the output path. The paths are
    // single-quoted for the shell, and --gtest_also_run_disabled_tests is needed because the
    // digest test is disabled.
    const std::string cmd = "VARDLE_NUM_THREADS=" + std::to_string(n) + " VARDLE_DECODE_DIGEST_OUT='" +
                            out.string() + "' '" + self.string() +
                            "' --gtest_also_run_disabled_tests --gtest_filter=DecodeDigest.DISABLED_WriteSerializedVolumes"
                            " > /dev/null 2>&1";
    // A non-zero status means the child failed or never ran; its output is sent to /dev/null, so
    // the command is shown instead.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    results.push_back(read_file(out));
    std::filesystem::remove(out);
  }
  // read_file returns empty bytes on failure, and two empty results would compare equal, so
  // emptiness is ruled out first.
  ASSERT_FALSE(results[0].empty());
  EXPECT_TRUE(results[0] == results[1]) << "pool sizes 1 and 2 differ";
  EXPECT_TRUE(results[0] == results[2]) << "pool sizes 1 and 8 differ";
}

}  // namespace
}  // namespace vardle::nexrad

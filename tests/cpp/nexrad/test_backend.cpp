// The Level II backend and file entries: the backend operations, sniffing, the
// documented errors, and whole reads of the real sample files (with cut-down
// variants derived in the tests) under the three policies.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "backends/nexrad/backend.hpp"
#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "l2_fixtures.hpp"
#include "platform/file_io.hpp"
#include "test_data.hpp"
#include "volume_digest.hpp"

namespace vardle::nexrad {
namespace {

namespace fs = std::filesystem;
using Policy = IncompleteSweepPolicy;
using testing::digest;
using testing::gunzip;

// Exercises the NEXRAD Level II backend from its outer entry points: the backend's name, sniff,
// read, scan and read_sweep calls, the buffer and file readers, and the lower decode steps
// (split_ldm_records, decode_volume, adapt_volume) that the tests use to build inputs and
// reference results. Real sample volumes are cut at byte offsets taken from split_ldm_records, or
// have chunk files left out, and each result is read under the Keep, Drop and Pad policies. An
// independent byte walk of the messages (the oracle functions) checks the overlapped reader, and
// that reader is also compared digest for digest with decode-then-adapt. A final test reruns this
// binary in child processes with different thread counts and compares the digests they write.
constexpr const char* kKlbb = "nexrad_level2/KLBB20160601_150025_V06";
// Gzip-compressed. The backend does not unpack gzip, so the tests that read it call gunzip
// themselves first.
constexpr const char* kKlix = "nexrad_level2/KLIX20050828_180149.gz";
// A directory of chunk files rather than one file. chunk_files reads it in sorted name order.
constexpr const char* kKlot = "nexrad_level2_chunks/KLOT_20260328-201457";

// Reads a whole file. On failure it records a non-fatal failure and returns empty Bytes, so the
// test goes on and fails on its own later checks.
Bytes file_bytes(const fs::path& p) {
  auto r = read_whole_file(p.string());
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : Bytes{};
}

// directory_iterator gives no defined order. Sorting the paths puts the chunk files in name order,
// which the stream tests rely on: they drop chunks by index, as in gap.begin() + 9 for 010-I.
std::vector<Bytes> chunk_files(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  std::vector<Bytes> out;
  for (const auto& p : names) out.push_back(file_bytes(p));
  return out;
}

// Joins the chunk files into one volume buffer with join_chunks. A join failure is recorded as a
// non-fatal failure.
Bytes joined(std::vector<Bytes> chunks) {
  auto r = join_chunks(std::move(chunks));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Unwraps read_nexrad_buffer. The error message is attached to the failure, and an empty
// VolumeData is returned so that later sweep-count assertions fail instead of touching a missing
// value.
VolumeData read_buffer(Bytes data, Policy p) {
  auto r = read_nexrad_buffer(std::move(data), p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : VolumeData{};
}

// Counts rows in which every column is NaN; in these tests those are the rays that Pad inserted. A
// grid with zero columns counts every row, because all_of over an empty range is true.
std::size_t nan_rows(const Array2D<float>& a) {
  std::size_t n = 0;
  for (std::size_t r = 0; r < a.rows(); ++r)
    n += std::all_of(a.row(r), a.row(r) + a.cols(), [](float v) { return std::isnan(v); });
  return n;
}

// --- the backend operations and sniffing ------------------------------------

TEST(NexradBackend, NamesAndExtensions) {
  const NexradLevel2Backend b;
  // The short name is also the backend's identity string; the description is free text.
  EXPECT_EQ(b.name(), "nexrad_level2");
  EXPECT_EQ(b.description(), "NOAA NEXRAD Level II (Archive II / AR2V)");
  const auto ext = b.extensions();
  // Compared as an ordered vector, so both the order and the absence of a leading dot are part of
  // the contract.
  EXPECT_EQ(std::vector<std::string_view>(ext.begin(), ext.end()), (std::vector<std::string_view>{"ar2", "ar2v"}));
}

TEST(NexradBackend, SniffBytes) {
  const NexradLevel2Backend b;
  // Builds a buffer from a literal byte list.
  auto head = [](std::initializer_list<uint8_t> v) { return Bytes(v); };
  // Builds the start of an LDM record: a signed control word followed by the bzip2 signature
  // "BZh9".
  auto ldm = [](int32_t control) {
    fixtures::BeWriter w;
    w.i32(control).text("BZh9");
    return w.out;
  };
  struct Case { const char* what; Bytes head; bool want; };
  // Each signature must be present in full: a lone 0x1F, three bytes of AR2V and seven bytes of
  // ARCHIVE2 are rejected, but a longer prefix such as ARCHIVE2.031 still matches. For LDM, 5000
  // passes and 40 fails, so the control word's size is bounded from below, and a negative word of
  // 5000 passes as well.
  const Case cases[] = {
      {"one byte", head({0x1F}), false},
      {"gzip signature alone", head({0x1F, 0x8B}), true},
      {"three bytes of AR2V", head({'A', 'R', '2'}), false},
      {"AR2V", head({'A', 'R', '2', 'V'}), true},
      {"ARCHIVE2", head({'A', 'R', 'C', 'H', 'I', 'V', 'E', '2'}), true},
      {"ARCHIVE2.031", head({'A', 'R', 'C', 'H', 'I', 'V', 'E', '2', '.', '0', '3', '1'}), true},
      {"seven bytes of ARCHIVE2", head({'A', 'R', 'C', 'H', 'I', 'V', 'E'}), false},
      {"ARCHIVE1", head({'A', 'R', 'C', 'H', 'I', 'V', 'E', '1'}), false},
      {"LDM record of 5000 bytes", ldm(5000), true},
      {"LDM record of 40 bytes", ldm(40), false},
      {"negative control word", ldm(-5000), true},
      {"text", head({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}), false},
  };
  // The case label is streamed into the failure message, so the one failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(b.sniff_bytes(c.head), c.want) << c.what;
}

TEST(NexradBackend, SniffPathByNameExtensionAndContent) {
  // The process id in the directory name keeps parallel test runs from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("l2sniff_" + std::to_string(getpid()));
  // A directory named like a chunk stream, used below to show that sniff_path judges it by its
  // name alone.
  fs::create_directories(dir / "20260328-201457-001-S");
  // Writes the bytes to a file in the temporary directory and returns its full path for
  // sniff_path.
  auto write = [&](const std::string& name, const Bytes& b) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return (dir / name).string();
  };
  const NexradLevel2Backend b;
  // An upper-case extension matches the lower-case extension list even though the single content
  // byte would not sniff, so the extension check ignores case here.
  EXPECT_TRUE(b.sniff_path(write("volume.AR2V", Bytes{'x'})));
  // An Archive II style station-and-time name is enough on its own.
  EXPECT_TRUE(b.sniff_path(write("KTLX20130520_201643_V06", Bytes{'x'})));
  // A name with no cue: the content decides, here a fixture volume header.
  EXPECT_TRUE(b.sniff_path(write("blob.bin", fixtures::volume_header())));
  EXPECT_TRUE(b.sniff_path(write("legacy.bin", Bytes{'A', 'R', 'C', 'H', 'I', 'V', 'E', '2', '.', '0', '3', '1'})));
  // Seven bytes of ARCHIVE2 fail by content, the same as in SniffBytes.
  EXPECT_FALSE(b.sniff_path(write("short.bin", Bytes{'A', 'R', 'C', 'H', 'I', 'V', 'E'})));
  EXPECT_TRUE(b.sniff_path(write("blob.gz", Bytes{0x1F, 0x8B, 8, 0})));
  EXPECT_FALSE(b.sniff_path(write("notes.txt", Bytes{'n', 'o', 't', 'e', 's'})));
  EXPECT_TRUE(b.sniff_path((dir / "20260328-201457-001-S").string()));  // judged by its name
  // A missing path sniffs false; sniff_path reports no error.
  EXPECT_FALSE(b.sniff_path((dir / "missing.bin").string()));
  // Every check in this test is an EXPECT, so cleanup always runs.
  fs::remove_all(dir);
}

// --- documented errors ---------------------------------------------------------

TEST(NexradBackend, MissingFileDirectoryGzipAndGarbageGiveTheirErrors) {
  const NexradLevel2Backend b;
  auto missing = b.read("/nonexistent/KLBB20160601_150025_V06");
  ASSERT_FALSE(missing.ok());
  // Operating-system failures use the form "I/O error: <system text> (os error N)".
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
  // A directory passed as a file fails when it is read, with the operating system's "Is a
  // directory" error.
  auto dir = read_nexrad_file(fs::temp_directory_path().string(), Policy::Keep);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "I/O error: Is a directory (os error 21)");
  // The metadata entry and the single-sweep entry report the same Io kind for a missing path.
  EXPECT_EQ(b.scan("/nonexistent/x").error().kind(), ErrorKind::Io);
  EXPECT_EQ(b.read_sweep("/nonexistent/x", 0).error().kind(), ErrorKind::Io);
  // A three-byte view with an embedded NUL cannot be passed to the operating system; it is
  // rejected with its own message.
  auto nul = read_nexrad_file(std::string_view("a\0b", 3), Policy::Keep);
  EXPECT_EQ(nul.error().message(), "I/O error: file name contained an unexpected NUL byte");

  struct Case { const char* what; Bytes data; const char* text; };
  // Three bytes are too short to hold a control word and are reported as an unsupported format.
  // Text is read as a control word: its first four bytes, plus four for the word itself, ask for
  // far more than the 11 bytes present. A bare volume header falls into the same
  // unsupported-format error as the three bytes.
  const Case cases[] = {
      {"three bytes", Bytes{'x', 'y', 'z'},
       "Decode error: unsupported NEXRAD record format (LDM expected; CTM not yet supported)"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
       "Decode error: unexpected EOF at offset 0: needed 1751477360 bytes, 11 available"},
      {"volume header and nothing else", fixtures::volume_header(),
       "Decode error: unsupported NEXRAD record format (LDM expected; CTM not yet supported)"},
  };
  for (const Case& c : cases) {
    // Keep is used throughout; the policy only matters once sweeps exist.
    auto r = read_nexrad_buffer(c.data, Policy::Keep);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Decode) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
  }
}

TEST(NexradBackend, GzipFileIsDetectedButNotRead) {
  VARDLE_REQUIRE_DATA(path, kKlix);
  const NexradLevel2Backend b;
  EXPECT_TRUE(b.sniff_path(path.string()));
  const Bytes head = file_bytes(path);
  // The gzip signature read as a control word promises far more than the file.
  const uint32_t control = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  auto r = b.read(path.string());
  ASSERT_FALSE(r.ok());
  // The sum is formed in 64 bits so that a control word near the 32-bit limit plus 4 cannot wrap.
  // The whole file counts as available, since file_bytes read all of it.
  EXPECT_EQ(r.error().message(), "Decode error: unexpected EOF at offset 0: needed " +
                                     std::to_string(uint64_t{control} + 4) + " bytes, " +
                                     std::to_string(head.size()) + " available");
}

// --- real files ---------------------------------------------------------------

TEST(NexradRead, ArchiveFileKLBB) {
  VARDLE_REQUIRE_DATA(path, kKlbb);
  auto r = read_nexrad_file(path.string(), Policy::Keep);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const VolumeData& v = r.value();
  const VolumeMetadata& m = v.metadata;
  EXPECT_EQ(m.instrument_name, "KLBB");
  EXPECT_NEAR(m.latitude, 33.6541, 1e-4);
  EXPECT_NEAR(m.longitude, -101.8142, 1e-4);
  // The sample is a complete volume, so Keep reports nothing.
  EXPECT_TRUE(m.incomplete_sweeps.empty());
  EXPECT_EQ(m.attributes.at("vcp"), "21");
  EXPECT_EQ(m.attributes.at("scan_name"), "VCP-21");
  EXPECT_EQ(m.attributes.at("vcp_description"), "Convective precipitation, mid-range");
  EXPECT_EQ(m.time_coverage_start.format(), "2016-06-01T15:00:25Z");
  EXPECT_EQ(m.time_coverage_end.format(), "2016-06-01T15:06:06Z");
  ASSERT_TRUE(m.nexrad_attrs);
  // Cuts declared by the pattern and cuts actually seen agree; the volume without radials (KJKL)
  // shows them differ.
  EXPECT_EQ(m.nexrad_attrs->number_elevation_cuts, 11u);
  EXPECT_EQ(m.nexrad_attrs->actual_elevation_cuts, 11u);
  EXPECT_EQ(m.nexrad_attrs->sweep_attrs.size(), 11u);
  // Two sweeps share each of the two lowest angles, and their moment counts in the table below
  // differ.
  const double cut_angles[] = {0.48, 0.48, 1.45, 1.45, 2.42, 3.38, 4.31, 6.02, 9.89, 14.59, 19.51};
  ASSERT_EQ(v.sweeps.size(), 11u);
  ASSERT_EQ(m.sweep_fixed_angles.size(), 11u);
  const std::size_t moments[] = {4, 3, 4, 3, 6, 6, 6, 6, 6, 6, 6};
  for (std::size_t i = 0; i < 11; ++i) {
    const SweepData& s = v.sweeps[i];
    const Coordinates& c = s.coordinates;
    // The four lowest sweeps have 720 rays and the rest 360.
    EXPECT_EQ(c.azimuth.size(), i < 4 ? 720u : 360u) << i;
    EXPECT_TRUE(s.is_complete) << i;
    // sweep_number counts from 1 while the vector index counts from 0.
    EXPECT_EQ(s.sweep_number, i + 1);
    EXPECT_NEAR(s.fixed_angle, cut_angles[i], 0.01) << i;
    // Exact equality: the metadata list holds the same doubles as the sweeps.
    EXPECT_EQ(s.fixed_angle, m.sweep_fixed_angles[i]);
    EXPECT_TRUE(s.nexrad_attrs) << i;
    EXPECT_EQ(s.moment_map.size(), moments[i]) << i;
    EXPECT_TRUE(std::is_sorted(c.azimuth.begin(), c.azimuth.end())) << i;
    // Gate centres start at 2125 m and step 250 m. ASSERT stops at the first bad gate instead of
    // flooding the log.
    for (std::size_t g = 0; g < c.range.size(); ++g) ASSERT_EQ(c.range[g], 2125.0f + 250.0f * g) << i;
    for (const auto& [name, md] : s.moment_map) {
      // Every moment's grid spans the full common range axis and one row per ray.
      EXPECT_EQ(md.data.rows(), c.azimuth.size());
      EXPECT_EQ(md.data.cols(), c.range.size());
    }
    // Ray times are seconds since the epoch and must fall inside a fixed window.
    EXPECT_TRUE(std::all_of(c.time.begin(), c.time.end(), [](double t) { return t > 1464793200 && t < 1464793600; }));
  }
  // 1832 gates on the lowest sweep put the last centre at 2125 + 250 × 1831 = 459875 m.
  EXPECT_EQ(v.sweeps[0].coordinates.range.size(), 1832u);
  // A sample of physical values: reflectivity in dBZ, correlation in 0..1.05.
  const Array2D<float>& rho = v.sweeps[4].moment_map.at("RHOHV").data;
  std::size_t finite = 0;
  // NaN marks missing gates, so only finite values are range-checked.
  for (float x : rho.values())
    if (std::isfinite(x)) {
      ++finite;
      // The upper bound sits a little above 1.05 to allow for float rounding.
      ASSERT_TRUE(x >= 0.2f && x <= 1.06f) << x;
    }
  // Requiring more than 1000 finite gates stops the range check from passing on an almost empty
  // grid.
  EXPECT_GT(finite, 1000u);
}

TEST(NexradRead, ScanAndReadSweepAgreeWithRead) {
  VARDLE_REQUIRE_DATA(path, kKlbb);
  const NexradLevel2Backend b;
  auto v = b.read(path.string());
  ASSERT_TRUE(v.ok());
  auto m = b.scan(path.string());
  ASSERT_TRUE(m.ok());
  // scan must give the same metadata as a full read, field by field.
  EXPECT_EQ(m->instrument_name, v->metadata.instrument_name);
  EXPECT_EQ(m->sweep_fixed_angles, v->metadata.sweep_fixed_angles);
  EXPECT_EQ(m->sweep_group_names, v->metadata.sweep_group_names);
  EXPECT_EQ(m->time_coverage_start, v->metadata.time_coverage_start);
  EXPECT_EQ(m->time_coverage_end, v->metadata.time_coverage_end);
  EXPECT_EQ(m->nexrad_attrs, v->metadata.nexrad_attrs);
  EXPECT_EQ(m->attributes, v->metadata.attributes);
  // Indices are zero-based: the first, an inner and the last sweep.
  for (std::size_t i : {0u, 3u, 10u}) {
    auto s = b.read_sweep(path.string(), i);
    ASSERT_TRUE(s.ok());
    // The digest covers the whole sweep, so the single-sweep read matches the full read bit for
    // bit.
    EXPECT_EQ(digest(s.value()), digest(v->sweeps[i])) << i;
    EXPECT_EQ(s->nexrad_attrs, v->sweeps[i].nexrad_attrs);
  }
  // 11 equals the sweep count, so it is one past the end.
  auto past = b.read_sweep(path.string(), 11);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), ErrorKind::InvalidSweepIndex);
  EXPECT_EQ(past.error().message(), "Invalid sweep index: 11");
  // read_bytes: the same volume, but no station from a name.
  auto bytes = b.read_bytes(file_bytes(path));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->metadata.instrument_name, "KLBB");  // from the VOL blocks
  // Equal digests show that for this file the file name adds nothing the bytes lack.
  EXPECT_EQ(digest(bytes.value()), digest(v.value()));
}

TEST(NexradRead, TruncatedFileUnderTheThreePolicies) {
  VARDLE_REQUIRE_DATA(path, kKlbb);
  const Bytes whole = file_bytes(path);
  // Splitting into records gives the byte offsets at which records start, which are used here as
  // cut points.
  auto records = split_ldm_records(whole);
  ASSERT_TRUE(records.ok());
  // Record 0 holds the metadata messages and every later record 120 radials:
  // keeping records 0..9 leaves sweep 0 whole and 360 of sweep 1's 720.
  const std::size_t cut_at = records.value()[10].control_offset;
  const Bytes at_boundary(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut_at));
  // The same cut partway into record 10 (an interrupted download).
  const Bytes mid_record(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut_at + 5000));

  for (const Bytes* input : {&at_boundary, &mid_record}) {
    const VolumeData keep = read_buffer(*input, Policy::Keep);
    ASSERT_EQ(keep.sweeps.size(), 2u);
    // incomplete_sweeps holds zero-based indices: 1 here is the second sweep, whose sweep_number
    // is 2.
    EXPECT_EQ(keep.metadata.incomplete_sweeps, (std::vector<uint32_t>{1}));
    EXPECT_EQ(keep.sweeps[1].coordinates.azimuth.size(), 360u);
    EXPECT_FALSE(keep.sweeps[1].is_complete);

    // Drop removes the short sweep from the sweeps but still lists its index as incomplete.
    const VolumeData drop = read_buffer(*input, Policy::Drop);
    ASSERT_EQ(drop.sweeps.size(), 1u);
    // Group names are numbered over the sweeps that remain.
    EXPECT_EQ(drop.metadata.sweep_group_names, (std::vector<std::string>{"sweep_0"}));
    EXPECT_EQ(drop.metadata.incomplete_sweeps, (std::vector<uint32_t>{1}));
    // Earlier sweeps are not changed by the policy.
    EXPECT_EQ(digest(drop.sweeps[0]), digest(keep.sweeps[0]));

    // Pad fills the short sweep out to its full ray count.
    const VolumeData pad = read_buffer(*input, Policy::Pad);
    ASSERT_EQ(pad.sweeps.size(), 2u);
    const SweepData& padded = pad.sweeps[1];
    ASSERT_EQ(padded.coordinates.azimuth.size(), 720u);
    // Padded azimuths lie on a regular half-degree grid centred in each bin: 0.25 for the first
    // ray and 0.25 + 0.5 × 719 = 359.75 for the last.
    EXPECT_FLOAT_EQ(padded.coordinates.azimuth[0], 0.25f);
    EXPECT_FLOAT_EQ(padded.coordinates.azimuth[719], 359.75f);
    // The 360 inserted rays hold NaN in every gate, and the 360 real ones keep their data.
    EXPECT_EQ(nan_rows(padded.moment_map.at("DBZH").data), 360u);
    // Inserted rays still receive finite times.
    EXPECT_TRUE(std::all_of(padded.coordinates.time.begin(), padded.coordinates.time.end(),
                            [](double t) { return std::isfinite(t); }));
    EXPECT_EQ(digest(pad.sweeps[0]), digest(keep.sweeps[0]));
  }
}

TEST(NexradRead, ChunkStreamWholeAndCutDown) {
  VARDLE_REQUIRE_DATA(dir, kKlot);
  const std::vector<Bytes> chunks = chunk_files(dir);
  // The count guards the chunk indices used below.
  ASSERT_EQ(chunks.size(), 55u);

  const VolumeData whole = read_buffer(joined(chunks), Policy::Keep);
  ASSERT_EQ(whole.sweeps.size(), 12u);
  EXPECT_TRUE(whole.metadata.incomplete_sweeps.empty());
  EXPECT_EQ(whole.metadata.instrument_name, "KLOT");
  EXPECT_EQ(whole.metadata.attributes.at("vcp"), "35");
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_EQ(whole.sweeps[i].coordinates.azimuth.size(), i < 6 ? 720u : 360u) << i;
  // Here the moment CCORH is present in the lowest sweep.
  EXPECT_EQ(whole.sweeps[0].moment_map.count("CCORH"), 1u);

  // Without the end chunk the last sweep stops 120 radials short.
  std::vector<Bytes> no_end(chunks.begin(), chunks.end() - 1);
  const VolumeData keep = read_buffer(joined(no_end), Policy::Keep);
  ASSERT_EQ(keep.sweeps.size(), 12u);
  EXPECT_EQ(keep.metadata.incomplete_sweeps, (std::vector<uint32_t>{11}));
  // 240 rays of 360: 120 are missing.
  EXPECT_EQ(keep.sweeps[11].coordinates.azimuth.size(), 240u);
  const VolumeData drop = read_buffer(joined(no_end), Policy::Drop);
  EXPECT_EQ(drop.sweeps.size(), 11u);
  // Index 11 is dropped, so the last remaining group is sweep_10.
  EXPECT_EQ(drop.metadata.sweep_group_names.back(), "sweep_10");
  EXPECT_EQ(drop.metadata.incomplete_sweeps, (std::vector<uint32_t>{11}));
  const VolumeData pad = read_buffer(joined(no_end), Policy::Pad);
  ASSERT_EQ(pad.sweeps.size(), 12u);
  EXPECT_EQ(pad.sweeps[11].coordinates.azimuth.size(), 360u);
  // Padding brings the sweep back to 360 rays, and the 120 inserted rows are all NaN.
  EXPECT_EQ(nan_rows(pad.sweeps[11].moment_map.at("DBZH").data), 120u);
  // Padding touches only the short sweep; every earlier one matches the whole read.
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(digest(pad.sweeps[i]), digest(whole.sweeps[i])) << i;

  // One intermediate chunk missing: its sweep is closed but 120 radials short.
  std::vector<Bytes> gap = chunks;
  // After the sort, index 9 is chunk 010-I.
  gap.erase(gap.begin() + 9);  // 010-I, inside elevation 2
  const VolumeData with_gap = read_buffer(joined(gap), Policy::Pad);
  EXPECT_EQ(with_gap.metadata.incomplete_sweeps, (std::vector<uint32_t>{1}));
  // The sweep still closes, and Pad restores its 720 rays, 120 of them empty.
  EXPECT_EQ(with_gap.sweeps[1].coordinates.azimuth.size(), 720u);
  EXPECT_EQ(nan_rows(with_gap.sweeps[1].moment_map.at("VRADH").data), 120u);

  // Every chunk of elevation 2 missing: later sweeps keep their own cuts.
  std::vector<Bytes> no_elev2 = chunks;
  // Indices 7 to 12 are six chunks, 008-I through 013-I.
  no_elev2.erase(no_elev2.begin() + 7, no_elev2.begin() + 13);  // 008-I .. 013-I
  const VolumeData shifted = read_buffer(joined(no_elev2), Policy::Keep);
  ASSERT_EQ(shifted.sweeps.size(), 11u);
  // A sweep that is missing altogether is not listed as incomplete.
  EXPECT_TRUE(shifted.metadata.incomplete_sweeps.empty());
  // Sweep numbers follow the radials' elevation numbers, so the gap shows as a jump from 1 to 3.
  EXPECT_EQ(shifted.sweeps[1].sweep_number, 3u);
  for (std::size_t i = 1; i < 11; ++i) {
    // Each later sweep takes the angle and attributes of its own elevation number, not of its new
    // position.
    EXPECT_EQ(shifted.metadata.sweep_fixed_angles[i], whole.metadata.sweep_fixed_angles[i + 1]) << i;
    EXPECT_EQ(shifted.sweeps[i].nexrad_attrs, whole.sweeps[i + 1].nexrad_attrs) << i;
  }
  EXPECT_NEAR(shifted.sweeps[1].fixed_angle, 0.88, 0.01);

  // Without the start chunk there is no MSG_5 and no MSG_2: a synthetic
  // pattern, whose cut angles read back within half a code step of the
  // median elevations, and whose number comes from the radials' VOL block.
  std::vector<Bytes> no_start(chunks.begin() + 1, chunks.end());
  const VolumeData synthetic = read_buffer(joined(no_start), Policy::Keep);
  ASSERT_EQ(synthetic.sweeps.size(), 12u);
  // The pattern number still reads back, taken from the radials' VOL block.
  EXPECT_EQ(synthetic.metadata.attributes.at("vcp"), whole.metadata.attributes.at("vcp"));
  EXPECT_EQ(synthetic.metadata.attributes.at("vcp"), "35");
  EXPECT_EQ(synthetic.metadata.attributes.at("scan_name"), "VCP-35");
  EXPECT_EQ(synthetic.metadata.attributes.at("vcp_description"), "Clear-air mode, dual-pol (high res)");
  // With no pattern message, the cut count equals the 12 sweeps seen.
  EXPECT_EQ(synthetic.metadata.nexrad_attrs->number_elevation_cuts, 12u);  // the synthetic cut count
  EXPECT_EQ(synthetic.metadata.instrument_name, "KLOT");
  for (std::size_t i = 0; i < 12; ++i) {
    std::vector<float> e = synthetic.sweeps[i].coordinates.elevation;
    std::sort(e.begin(), e.end());
    // The fixed angle is compared with the upper median of the ray elevations, within half of a
    // 180/4096-degree step (about 0.022 degrees), plus a small margin for rounding.
    EXPECT_NEAR(synthetic.sweeps[i].fixed_angle, e[e.size() / 2], 180.0 / 4096 / 2 + 1e-9) << i;
    // The synthetic pattern has no waveform to report.
    EXPECT_EQ(synthetic.sweeps[i].nexrad_attrs->waveform_type, "not_applicable");
    // Range axes do not depend on the pattern messages.
    EXPECT_EQ(synthetic.sweeps[i].coordinates.range, whole.sweeps[i].coordinates.range);
  }
}

// Legacy MSG_1 volume: reflectivity on 1 km gates from 0 m, velocity and
// width on 250 m gates from -375 m, laid on one axis by range.
TEST(NexradRead, LegacyFileKLIXPlacesReflectivityByRange) {
  VARDLE_REQUIRE_DATA(path, kKlix);
  // The backend does not read gzip, so the test unpacks the file first.
  const Bytes data = gunzip(path);
  ASSERT_GT(data.size(), 1000000u);
  // The decoded but not yet adapted sweeps serve as the reference for each gate.
  auto decoded = decode_volume(data);
  ASSERT_TRUE(decoded.ok());
  const VolumeData v = read_buffer(data, Policy::Keep);
  ASSERT_EQ(v.sweeps.size(), 16u);
  EXPECT_TRUE(v.metadata.incomplete_sweeps.empty());
  // The station comes from the volume header because there is no VOL block.
  EXPECT_EQ(v.metadata.instrument_name, "KLIX");  // no VOL block: the volume header's station

  // Reflectivity alone: its own 1 km axis from 0 m.
  const Coordinates& c0 = v.sweeps[0].coordinates;
  // 460 one-kilometre gates whose centres start at 0 m.
  ASSERT_EQ(c0.range.size(), 460u);
  EXPECT_EQ(c0.range[0], 0.0f);
  EXPECT_EQ(c0.range[1], 1000.0f);
  // Doppler moments alone: 250 m from -375 m, the sign kept.
  const Coordinates& c1 = v.sweeps[1].coordinates;
  // 920 Doppler gates at 250 m, and the first centre stays negative.
  ASSERT_EQ(c1.range.size(), 920u);
  EXPECT_EQ(c1.range[0], -375.0f);
  EXPECT_EQ(c1.range[1], -125.0f);

  for (std::size_t i : {4u, 9u, 15u}) {
    const SweepData& s = v.sweeps[i];
    const Level2Sweep& src = decoded->sweeps[i];
    // Where both kinds of moment are present, the shared axis is the Doppler one.
    EXPECT_EQ(s.coordinates.range[0], -375.0f) << i;
    EXPECT_EQ(s.coordinates.range[1] - s.coordinates.range[0], 250.0f) << i;
    const Array2D<float>& ref = s.moment_map.at("DBZH").data;
    const Array2D<float>& vel = s.moment_map.at("VRADH").data;
    // Rays follow the stable azimuth order of the source radials.
    std::vector<std::size_t> order(src.radials.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return src.radials[a].azimuth < src.radials[b].azimuth; });
    std::size_t checked = 0;
    for (std::size_t r = 0; r < order.size(); ++r) {
      const Radial& rad = src.radials[order[r]];
      const auto& rm = rad.moment(MomentKind::Reflectivity);
      ASSERT_TRUE(rm);
      for (std::size_t col = 0; col < ref.cols(); ++col) {
        const double centre = s.coordinates.range[col];
        // Maps each axis centre to the nearest reflectivity gate. For example, −375 m gives
        // floor(0.125) = 0, gate 0; 625 m gives floor(1.125) = 1, gate 1.
        const auto j = static_cast<long>(std::floor(centre / 1000.0 + 0.5));  // gate j: [j - 0.5, j + 0.5) km
        float want = NAN;
        // Words below 2 carry no value and must read NaN. Other words decode as (w − 66) / 2, so
        // 64 gives −1 dBZ. Gates past the end of the reflectivity data are NaN as well.
        if (j >= 0 && static_cast<std::size_t>(j) < rm->data.size() && rm->data[j] >= 2)
          want = (static_cast<float>(rm->data[j]) - 66.0f) / 2.0f;
        if (std::isnan(want)) {
          ASSERT_TRUE(std::isnan(ref(r, col))) << i << " " << r << " " << col;
        } else {
          ASSERT_EQ(ref(r, col), want) << i << " " << r << " " << col;
          ++checked;
        }
      }
      const auto& vm = rad.moment(MomentKind::Velocity);
      ASSERT_TRUE(vm);
      // Velocity columns map one to one onto the Doppler axis, with offset 129 and the moment's
      // own scale.
      for (std::size_t col = 0; col < vm->data.size(); ++col) {
        const uint8_t w = vm->data[col];
        if (w >= 2) {
          ASSERT_EQ(vel(r, col), (static_cast<float>(w) - 129.0f) / vm->scale);
        }
      }
    }
    // Guards against a sweep whose reflectivity is almost all missing, which would make the gate
    // check pass on nothing.
    EXPECT_GT(checked, 1000u) << i;
  }
}

// KVWX: reflectivity from 500 m on 1 km gates, Doppler from 125 m on 250 m
// gates; each reflectivity gate fills four axis gates.
TEST(NexradRead, LegacyFileKVWXPositiveFirstGates) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/KVWX_20050626_221551.gz");
  const VolumeData v = read_buffer(gunzip(path), Policy::Keep);
  ASSERT_EQ(v.sweeps.size(), 11u);
  // No VOL block, and "KVWX_20050626_221551" is no Archive II name: the
  // station comes from the volume header.
  EXPECT_EQ(v.metadata.instrument_name, "KVWX");
  // A reflectivity-only sweep starts at its own first gate, 500 m.
  EXPECT_EQ(v.sweeps[0].coordinates.range[0], 500.0f);
  const SweepData& s = v.sweeps[1];
  EXPECT_EQ(s.coordinates.range[0], 125.0f);
  EXPECT_EQ(s.coordinates.range[1], 375.0f);
  const Array2D<float>& ref = s.moment_map.at("DBZH").data;
  std::size_t finite = 0;
  for (std::size_t r = 0; r < ref.rows(); ++r)
    for (std::size_t col = 0; col + 4 <= ref.cols(); col += 4) {
      const float v0 = ref(r, col);
      for (std::size_t k = 1; k < 4; ++k) {
        if (std::isnan(v0)) {
          ASSERT_TRUE(std::isnan(ref(r, col + k)));
        } else {
          ASSERT_EQ(ref(r, col + k), v0);
        }
      }
      // Counts one finite value per group.
      finite += !std::isnan(v0);
    }
  EXPECT_GT(finite, 1000u);
}

TEST(NexradRead, LegacyDopplerFirstGateKeepsItsSign) {
  using namespace fixtures;
  Bytes file = volume_header();
  for (int k = 0; k < 3; ++k) {
    // The comment at the range check below reads the first argument as the four reflectivity
    // gates; this volume also has a 16-gate Doppler axis.
    Msg1Spec s = Msg1Spec::with_moments(4, 16);
    // Gives the three radials distinct azimuths.
    s.azimuth_code = static_cast<uint16_t>(k * 182);
    // Statuses 0, 1 and 2: the first radial opens the sweep, the second continues it, and the
    // third closes it.
    s.radial_status = k == 0 ? 0 : k == 2 ? 2 : 1;
    const Bytes f = msg1_frame(s);
    file.insert(file.end(), f.begin(), f.end());
  }
  const VolumeData v = read_buffer(file, Policy::Keep);
  ASSERT_EQ(v.sweeps.size(), 1u);
  const std::vector<float>& range = v.sweeps[0].coordinates.range;
  // Sixteen centres from −375 m at 250 m end at −375 + 15 × 250 = 3375 m, inside the 3.5 km the
  // four reflectivity gates cover.
  ASSERT_EQ(range.size(), 16u);  // 4 reflectivity gates of 1 km reach 3.5 km
  EXPECT_EQ(range[0], -375.0f);
  const Array2D<float>& ref = v.sweeps[0].moment_map.at("DBZH").data;
  // Gate −375 m maps to reflectivity gate 0 and is not dropped as negative. The fixture word 0x40
  // reads (64 − 66) / 2 = −1 dBZ.
  EXPECT_EQ(ref(0, 0), (0x40 - 66.0f) / 2.0f);
  EXPECT_EQ(ref(0, 15), (0x40 - 66.0f) / 2.0f);
}

// Corrupted message streams (single bytes changed in a real decompressed
// record, read as an uncompressed volume) either read or fail with an
// error; they never crash or read out of bounds.
TEST(NexradRead, CorruptedStreamsFailCleanly) {
  VARDLE_REQUIRE_DATA(dir, kKlot);
  std::vector<Bytes> chunks = chunk_files(dir);
  ASSERT_GE(chunks.size(), 3u);
  Bytes stream;
  // Only the first two chunks are used, to keep the stream small.
  for (std::size_t c : {0u, 1u}) {
    const Bytes& chunk = chunks[c];
    auto records = split_ldm_records(chunk);
    ASSERT_TRUE(records.ok());
    for (const LdmRecord& rec : records.value()) {
      // Each record is unpacked, and the plain message bytes are concatenated into one
      // uncompressed stream.
      auto plain = decompress_ldm_record(rec);
      ASSERT_TRUE(plain.ok());
      stream.insert(stream.end(), plain->view().begin(), plain->view().end());
    }
  }
  // The 24-byte volume header comes first, which is why the byte changes below write at offset 24
  // + at.
  Bytes clean = fixtures::volume_header();
  clean.insert(clean.end(), stream.begin(), stream.end());
  // The unchanged stream must read, so that any failure later comes from the changed bytes.
  ASSERT_TRUE(read_nexrad_buffer(clean, Policy::Pad).ok());
  // A fixed seed makes every run change the same bytes.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // A 64-bit linear congruential step; unsigned arithmetic wraps modulo 2^64.
  auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
  std::size_t failed = 0;
  // Aim at the headers, block pointers and block descriptors at the front
  // of each message, where a changed byte moves things rather than values.
  auto messages = read_messages(stream);
  ASSERT_TRUE(messages.ok());
  std::vector<std::size_t> starts;
  // Offsets of the messages within the plain stream, without the header.
  for (const Message& m : messages.value()) starts.push_back(m.offset);
  for (int round = 0; round < 150; ++round) {
    Bytes bad = clean;
    // One to four bytes are changed per round, cycling with the round number.
    for (int k = 0; k < 1 + round % 4; ++k) {
      // The high bits of the generator pick a message start and then an offset under 200 bytes
      // into it.
      const std::size_t at = starts[(next() >> 20) % starts.size()] + (next() >> 24) % 200;
      // Offsets that run past the stream are skipped and leave that change undone.
      if (at < stream.size()) bad[24 + at] = static_cast<uint8_t>(next() >> 56);
    }
    // Cycles through the three policies, which relies on the enum values being 0, 1 and 2.
    const Policy policy = static_cast<Policy>(round % 3);
    auto r = read_nexrad_buffer(std::move(bad), policy);
    if (!r.ok()) {
      ++failed;
      // A failure must be a Decode or MalformedRecord error, never any other kind.
      EXPECT_TRUE(r.error().kind() == ErrorKind::Decode || r.error().kind() == ErrorKind::MalformedRecord)
          << r.error().message();
    }
  }
  // Most changed bytes land in moment words and the volume still reads, so
  // the adapter sees the damage too; some break the framing.
  EXPECT_GT(failed, 0u);
  // Not every round may fail, and not every round may read.
  EXPECT_LT(failed, 150u);
  std::printf("corrupted streams: %zu of 150 failed to decode\n", failed);
}

// A volume without a VOL block (MSG_1 radials) takes its station from the
// volume header when bytes 20-23 are four ASCII letters or digits, else from
// an Archive II file name, else "UNKN"; files and buffers alike.
TEST(NexradRead, StationWithoutAVolumeBlock) {
  using namespace fixtures;
  struct Case {
    const char* what;
    // Four raw bytes written into the header, so NUL and non-ASCII bytes can be tested.
    std::string_view header_station;  // bytes 20-23 of the volume header
    const char* file_name;
    const char* from_file;
    const char* from_bytes;
  };
  const Case cases[] = {
      {"header station first", "KTST", "KABC20050828_180149", "KTST", "KTST"},
      {"digits and lower case count", "k1x9", "KABC20050828_180149", "k1x9", "k1x9"},
      {"zero bytes: the file name", std::string_view("\0\0\0\0", 4), "KABC20050828_180149", "KABC", "UNKN"},
      {"blanks: the file name", "    ", "KABC20050828_180149", "KABC", "UNKN"},
      {"punctuation: the file name", "KT-X", "KABC20050828_180149_V03", "KABC", "UNKN"},
      {"one byte not ASCII", "KT\xC3\x89", "KABC20050828_180149", "KABC", "UNKN"},
      {"nothing to go by", std::string_view("\0\0\0\0", 4), "volume.bin", "UNKN", "UNKN"},
  };
  const fs::path dir = fs::temp_directory_path() / ("l2name_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const NexradLevel2Backend b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = volume_header(c.header_station);
    for (int k = 0; k < 2; ++k) {
      Msg1Spec s = Msg1Spec::with_moments(4, 0);
      // One radial opens a sweep and one closes it, the smallest complete sweep.
      s.radial_status = k == 0 ? 0 : 2;
      const Bytes f = msg1_frame(s);
      file.insert(file.end(), f.begin(), f.end());
    }
    const fs::path named = dir / c.file_name;
    std::ofstream(named, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    auto v = b.read(named.string());
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->metadata.instrument_name, c.from_file);
    // scan names the station by the same rules as read.
    EXPECT_EQ(b.scan(named.string())->instrument_name, c.from_file);
    // read_bytes has no file name, so only the header can name the station.
    EXPECT_EQ(b.read_bytes(file)->metadata.instrument_name, c.from_bytes);
    fs::remove(named);
  }
  fs::remove_all(dir);
}

TEST(NexradRead, VolumeWithoutRadialsHasNoSweeps) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/KJKL_20240227_102059");
  const NexradLevel2Backend b;
  auto v = b.read(path.string());
  ASSERT_TRUE(v.ok()) << v.error().message();
  // A volume with pattern messages but no radials reads successfully, with no sweeps.
  EXPECT_TRUE(v->sweeps.empty());
  EXPECT_TRUE(v->metadata.sweep_group_names.empty());
  EXPECT_EQ(v->metadata.attributes.at("vcp"), "35");
  EXPECT_EQ(v->metadata.nexrad_attrs->number_elevation_cuts, 12u);
  // The pattern declares 12 cuts, but none are present.
  EXPECT_EQ(v->metadata.nexrad_attrs->actual_elevation_cuts, 0u);
  auto s = b.read_sweep(path.string(), 0);
  ASSERT_FALSE(s.ok());
  // With no sweeps, index 0 is out of range.
  EXPECT_EQ(s.error().message(), "Invalid sweep index: 0");
}

// --- the overlapped read against the two-step read -----------------------------

// What the messages of a volume say of its sweeps, read here without the
// reader's own code: each radial's elevation number, status and azimuth, and
// its first reflectivity word with that moment's scale, offset and gate
// layout. Records are unwrapped with the fixtures' bzip2; frames are walked
// by their declared sizes (MSG_31 by its message size, the rest 2432 bytes).
struct OracleRadial {
  // Raw values from the message; MSG_1 frames give 16-bit words, MSG_31 frames single bytes.
  unsigned elevation_number = 0;
  unsigned status = 0;
  float azimuth = 0;
  bool has_ref = false;
  // The raw first-gate word before scale and offset are applied.
  unsigned ref_word = 0;
  float ref_scale = 0, ref_offset = 0;
  // First gate centre and gate spacing in metres, read from the message.
  float ref_first_m = 0, ref_spacing_m = 0;
};

std::vector<OracleRadial> oracle_radials(const Bytes& volume) {
  // Big-endian readers for 16 and 32 bits; f32 reinterprets the 32 bits as a float.
  const auto u16 = [](const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; };
  const auto u32 = [](const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; };
  const auto f32 = [&](const uint8_t* p) { return std::bit_cast<float>(u32(p)); };
  std::vector<Bytes> streams;
  // The four bytes after the 24-byte header are all zero. The record loop below treats a zero word
  // as the end, so this case is read as one uncompressed message stream.
  if (std::all_of(volume.begin() + 24, volume.begin() + 28, [](uint8_t b) { return b == 0; })) {
    streams.emplace_back(volume.begin() + 24, volume.end());
  } else {
    for (std::size_t q = 24; q + 4 <= volume.size();) {
      // The absolute value of the signed control word is the length of the record body.
      const auto n = static_cast<std::size_t>(std::abs(static_cast<int32_t>(u32(&volume[q]))));
      // Stops at a zero length or a record that runs past the end, so a partial last record adds
      // nothing, as in the reader's truncation test.
      if (n == 0 || q + 4 + n > volume.size()) break;
      streams.push_back(fixtures::bunzip2(Bytes(volume.begin() + static_cast<std::ptrdiff_t>(q + 4),
                                                volume.begin() + static_cast<std::ptrdiff_t>(q + 4 + n))));
      q += 4 + n;
    }
  }
  std::vector<OracleRadial> out;
  for (const Bytes& st : streams) {
    for (std::size_t p = 0; p + 28 <= st.size();) {
      // The message size, in 2-byte units after a 12-byte prefix, is at offset 12, and the type
      // byte is at offset 15; the message body starts at 28.
      const unsigned size = u16(&st[p + 12]), type = st[p + 15];
      const uint8_t* body = &st[p + 28];
      const std::size_t left = st.size() - p - 28;
      // MSG_31: azimuth as a float at body offset 12, status at 21, elevation number at 22, and up
      // to 10 block pointers from 32.
      if (type == 31 && size >= 8 && left >= 68) {
        OracleRadial r;
        r.azimuth = f32(body + 12);
        r.status = body[21];
        r.elevation_number = body[22];
        for (unsigned b = 0; b < std::min(u16(body + 30), 10u); ++b) {
          const uint32_t at = u32(body + 32 + 4 * b);
          // Skips pointers that would read past the frame, and any block whose name is not DREF.
          if (at + 29 > left || std::string(reinterpret_cast<const char*>(body + at), 4) != "DREF") continue;
          const uint8_t* m = body + at;
          r.has_ref = u16(m + 8) > 0;
          // A 16-bit word size is read as two bytes; any other size is read as one byte.
          r.ref_word = m[19] == 16 ? u16(m + 28) : m[28];
          r.ref_scale = f32(m + 20);
          r.ref_offset = f32(m + 24);
          r.ref_first_m = static_cast<float>(u16(m + 10));
          r.ref_spacing_m = static_cast<float>(u16(m + 12));
        }
        out.push_back(r);
        // Advances by the declared size, and by at least 28 bytes so that a tiny size still moves
        // forward.
        p += std::max<std::size_t>(12 + 2 * std::size_t{size}, 28);
        continue;
      }
      // MSG_1: a fixed layout, with the reflectivity gate count at body offset 26 and its data
      // pointer at 36.
      if (type == 1 && size >= 8 && left >= 100) {
        OracleRadial r;
        // The code is in units of 180/32768 degrees, so 16384 gives 90.
        r.azimuth = static_cast<float>(u16(body + 8)) * 180.0f / 32768.0f;
        r.status = u16(body + 12);
        r.elevation_number = u16(body + 16);
        const unsigned gates = u16(body + 26), at = u16(body + 36);
        // Reflectivity counts as present only with a positive gate count below 0x8000 and a
        // pointer inside the frame.
        r.has_ref = gates > 0 && gates < 0x8000 && at > 0 && at < left;
        if (r.has_ref) r.ref_word = body[at];
        // Fixed scale 2 and offset 66, so a word decodes as (w − 66) / 2.
        r.ref_scale = 2.0f;
        r.ref_offset = 66.0f;
        // Signed 16-bit values, so negative first gates are preserved.
        r.ref_first_m = static_cast<float>(static_cast<int16_t>(u16(body + 18)));
        r.ref_spacing_m = static_cast<float>(static_cast<int16_t>(u16(body + 22)));
        out.push_back(r);
      }
      // Every other frame, including MSG_1 and a type-31 frame that fails its checks, advances by
      // the fixed 2432 bytes.
      p += 2432;
    }
  }
  return out;
}

// The sweeps of those radials: a new sweep at a change of elevation number,
// at an opening status (0, 3, 5), and after a closing one (2, 4).
std::vector<std::vector<OracleRadial>> oracle_sweeps(const std::vector<OracleRadial>& radials) {
  std::vector<std::vector<OracleRadial>> out;
  // Starting closed opens a sweep at the first radial, so out.back() is only reached once a sweep
  // exists.
  bool closed = true;
  for (const OracleRadial& r : radials) {
    const bool opens = r.status == 0 || r.status == 3 || r.status == 5;
    if (closed || out.back().front().elevation_number != r.elevation_number || opens) out.emplace_back();
    out.back().push_back(r);
    // A closing status forces the next radial into a new sweep, whatever its own status.
    closed = r.status == 2 || r.status == 4;
  }
  return out;
}

// A read under Keep against those sweeps: their count, each one's rays, and
// the first reflectivity gate of its first radial (where the range axis
// starts at that gate, on its spacing) in the row of that radial's azimuth.
// Returns the number of sweeps whose gate was checked.
std::size_t check_against_messages(const std::string& name, const Bytes& input, const VolumeData& read) {
  SCOPED_TRACE(name);
  std::size_t checked = 0;
  const std::vector<std::vector<OracleRadial>> sweeps = oracle_sweeps(oracle_radials(input));
  EXPECT_EQ(read.sweeps.size(), sweeps.size());
  // Stops before indexing when the counts differ; the EXPECT above has already reported it.
  if (read.sweeps.size() != sweeps.size()) return 0;
  for (std::size_t k = 0; k < sweeps.size(); ++k) {
    const SweepData& s = read.sweeps[k];
    EXPECT_EQ(s.coordinates.num_rays(), sweeps[k].size()) << "sweep " << k;
    const OracleRadial& first = sweeps[k].front();
    const auto ref = s.moment_map.find("DBZH");
    // Checks only sweeps whose first radial has reflectivity, that have a DBZH grid, and that have
    // at least two gates, so the spacing can be measured.
    if (!first.has_ref || ref == s.moment_map.end() || s.coordinates.range.size() < 2) continue;
    // Skipped unless the axis starts on the reflectivity gates: legacy sweeps on the Doppler axis
    // do not match.
    if (s.coordinates.range[0] != first.ref_first_m ||
        s.coordinates.range[1] - s.coordinates.range[0] != first.ref_spacing_m)
      continue;
    const float want = first.ref_word < 2 ? std::numeric_limits<float>::quiet_NaN()
                                          : (static_cast<float>(first.ref_word) - first.ref_offset) / first.ref_scale;
    bool seen = false;
    // Rows are sorted by azimuth, so the radial's row has to be searched for. Any row at that
    // azimuth whose first gate matches is enough.
    for (std::size_t row = 0; row < s.coordinates.num_rays(); ++row) {
      if (s.coordinates.azimuth[row] != first.azimuth) continue;
      const float got = ref->second.data(row, 0);
      seen = seen || got == want || (std::isnan(got) && std::isnan(want));
    }
    EXPECT_TRUE(seen) << "sweep " << k << ": no ray at azimuth " << first.azimuth << " with gate 0 " << want;
    ++checked;
  }
  return checked;
}

// A read builds sweeps while records still decode and fills grids straight
// from the record bytes. It must give what the messages say of the sweeps
// (checked above, by a walk of its own); and decoding the volume first and
// adapting its sweeps after must give the same volume, bit for bit, under
// every policy, and the same metadata as the metadata-only entry.
TEST(NexradRead, OverlappedReadEqualsDecodeThenAdapt) {
  using namespace fixtures;
  struct Input {
    std::string name;
    Bytes bytes;
  };
  std::vector<Input> inputs;
  // Synthetic: no MSG_5 (synthetic pattern), a sweep split across records,
  // a sweep that never ends, legacy-style missing moments.
  {
    MomentSpec ref, vel;
    ref.gate_count = 40;
    vel.name = "VEL";
    vel.gate_count = 30;
    vel.scale = 2.0f;
    vel.offset = 129.0f;
    const Bytes s1 = msg31_sweep(360, 1, 2, {ref, vel}, 3, 2, 0.5f);
    const Bytes s2 = msg31_sweep(200, 2, 2, {ref}, 0, 1, 1.5f);
    // Splitting at the byte midpoint makes a message straddle two LDM records.
    const Bytes half1(s1.begin(), s1.begin() + static_cast<std::ptrdiff_t>(s1.size() / 2));
    const Bytes half2(s1.begin() + static_cast<std::ptrdiff_t>(s1.size() / 2), s1.end());
    inputs.push_back({"synthetic split", cat({volume_header(), ldm_record(half1), ldm_record(half2), ldm_record(s2)})});
    // The same sweeps without LDM wrapping.
    inputs.push_back({"synthetic uncompressed", cat({volume_header(), s1, s2})});
  }
  // Real inputs are added only when their data files exist.
  if (auto p = testing::data_file(kKlbb); !p.empty()) {
    const Bytes whole = file_bytes(p);
    inputs.push_back({"KLBB", whole});
    auto records = split_ldm_records(whole);
    ASSERT_TRUE(records.ok());
    // Cut at record 17's start, so the volume ends early.
    inputs.push_back({"KLBB cut", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(
                                                                         records->at(17).control_offset))});
  }
  if (auto p = testing::data_file(kKlix); !p.empty()) inputs.push_back({"KLIX", gunzip(p)});
  if (auto p = testing::data_file(kKlot); !p.empty()) {
    std::vector<Bytes> chunks = chunk_files(p);
    // The first 20 chunks are copied before the whole list is moved away.
    std::vector<Bytes> first(chunks.begin(), chunks.begin() + 20);
    inputs.push_back({"KLOT", joined(std::move(chunks))});
    inputs.push_back({"KLOT first 20 chunks", joined(std::move(first))});
  }
  for (const Input& in : inputs) {
    auto two_step_meta = decode_volume(in.bytes);
    ASSERT_TRUE(two_step_meta.ok()) << in.name;
    // The metadata that the two-step path yields serves as the reference for the metadata-only
    // entry.
    const VolumeMetadata want_meta = build_nexrad_metadata(two_step_meta.value(), kBytesSourceLabel);
    auto scanned = scan_nexrad_buffer(in.bytes);
    ASSERT_TRUE(scanned.ok()) << in.name;
    EXPECT_EQ(digest(scanned.value()), digest(want_meta)) << in.name;
    EXPECT_EQ(scanned->nexrad_attrs, want_meta.nexrad_attrs) << in.name;
    EXPECT_EQ(scanned->time_coverage_start, want_meta.time_coverage_start) << in.name;
    EXPECT_EQ(scanned->time_coverage_end, want_meta.time_coverage_end) << in.name;
    for (Policy policy : {Policy::Keep, Policy::Drop, Policy::Pad}) {
      // Decoded again for each policy, since adapt_volume takes the decoded volume by value.
      auto decoded = decode_volume(in.bytes);
      ASSERT_TRUE(decoded.ok()) << in.name;
      auto two_step = adapt_volume(std::move(decoded).value(), kBytesSourceLabel, policy);
      auto overlapped = read_nexrad_buffer(in.bytes, policy);
      // The message oracle is checked only under Keep and only when the read succeeds.
      if (policy == Policy::Keep && overlapped.ok()) {
        // Every input has sweeps whose axis starts at the reflectivity gates.
        EXPECT_GT(check_against_messages(in.name, in.bytes, overlapped.value()), 0u) << in.name;
      }
      // Both paths must fail together, and with the same message.
      ASSERT_EQ(two_step.ok(), overlapped.ok()) << in.name;
      if (!two_step.ok()) {
        EXPECT_EQ(two_step.error().message(), overlapped.error().message()) << in.name;
        continue;
      }
      EXPECT_EQ(digest(overlapped.value()), digest(two_step.value()))
          << in.name << " " << incomplete_sweep_policy_text(policy);
      EXPECT_EQ(overlapped->metadata.nexrad_attrs, two_step->metadata.nexrad_attrs) << in.name;
      ASSERT_EQ(overlapped->sweeps.size(), two_step->sweeps.size());
      for (std::size_t i = 0; i < overlapped->sweeps.size(); ++i)
        EXPECT_EQ(overlapped->sweeps[i].nexrad_attrs, two_step->sweeps[i].nexrad_attrs) << in.name << i;
    }
  }
}

// --- determinism across pool sizes ---------------------------------------------

// Run by the test below in child processes with a given pool size: the
// whole file read as it is, and its truncated copy padded.
TEST(NexradReadChild, DISABLED_WriteDigest) {
  const char* out = std::getenv("VARDLE_DIGEST_OUT");
  const char* in = std::getenv("VARDLE_DIGEST_IN");
  const char* cut = std::getenv("VARDLE_DIGEST_CUT");
  // All three paths come from the parent through the environment.
  ASSERT_TRUE(out && in && cut);
  auto whole = read_nexrad_file(in, Policy::Keep);
  auto padded = read_nexrad_file(cut, Policy::Pad);
  ASSERT_TRUE(whole.ok() && padded.ok());
  // The cut copy must really produce an incomplete sweep, or its padded digest would test nothing.
  ASSERT_FALSE(padded->metadata.incomplete_sweeps.empty());
  // Writes both digests joined by a dash as one token, read back by the parent with >>.
  std::ofstream(out) << digest(whole.value()) << "-" << digest(padded.value());
}

TEST(NexradRead, SweepsAreByteIdenticalForPoolSizes1To8) {
  VARDLE_REQUIRE_DATA(path, kKlbb);
  char self[4096];
  // The test binary's own path, so it can be rerun as a child (Linux /proc).
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink does not add a NUL terminator; one byte was left free for it.
  self[n] = '\0';
  const Bytes whole = file_bytes(path);
  auto records = split_ldm_records(whole);
  ASSERT_TRUE(records.ok());
  const fs::path cut = fs::temp_directory_path() / ("l2cut_" + std::to_string(getpid()));
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(records->at(10).control_offset));
  std::vector<std::string> digests;
  // Thread counts 1, 2 and 8.
  for (const char* threads : {"1", "2", "8"}) {
    const fs::path out = fs::temp_directory_path() / ("l2digest_" + std::to_string(getpid()) + "_" + threads);
    // The paths are single-quoted for the shell, and the child's output is discarded.
    const std::string cmd = std::string("VARDLE_NUM_THREADS=") + threads + " VARDLE_DIGEST_OUT='" + out.string() +
                            "' VARDLE_DIGEST_IN='" + path.string() + "' VARDLE_DIGEST_CUT='" + cut.string() + "' '" + self +
                            "' --gtest_also_run_disabled_tests --gtest_filter=NexradReadChild.DISABLED_WriteDigest"
                            " > /dev/null 2>&1";
    // A non-zero status means the child test failed or could not run.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << threads;
    std::ifstream f(out);
    std::string d;
    f >> d;
    fs::remove(out);
    // An empty token means the child wrote nothing.
    ASSERT_FALSE(d.empty());
    digests.push_back(d);
  }
  fs::remove(cut);
  // Every thread count must give the same digests as one thread.
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[0], digests[2]);
}

}  // namespace
}  // namespace vardle::nexrad

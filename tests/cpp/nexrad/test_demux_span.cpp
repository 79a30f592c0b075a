// The span entry of the moment demultiplexer: framing, record order, the
// shared radial counter, encodings across records and the azimuth sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>

#include "backends/nexrad/demux.hpp"
#include "l2_fixtures.hpp"

namespace vardle::nexrad {
namespace {

using fixtures::Block;
using fixtures::Bytes;
using fixtures::Radial31;
using fixtures::ref8;

// Sets only the fields these tests vary; with no target the words come out in their on-wire
// encoding, and a wide request without a target is refused for 8-bit moments (see the
// equal-azimuth test).
DemuxRequest request(std::size_t rows, std::size_t gates, bool wide = false, uint16_t fill = 0,
                     std::optional<TargetGrid> target = std::nullopt) {
  DemuxRequest r;
  r.rows = rows;
  r.gates = gates;
  r.wide = wide;
  r.fill_value = fill;
  r.target = target;
  return r;
}

// Radials whose single REF word is their running number, so every row can be
// traced back to its radial.
std::vector<Radial31> numbered(uint16_t first, std::size_t count, float scale = 2.0f) {
  // Radial i gets azimuth i and the single REF word (first + i) % 256, which keeps each word below
  // 256 as 8-bit blocks need; numbered(254, 3) yields words 254, 255, 0.
  std::vector<Radial31> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(Radial31{.azimuth = static_cast<float>(i),
                           .blocks = {ref8({static_cast<uint16_t>((first + i) % 256)}, scale)}});
  return out;
}

// Packs the radials into one bzip2-compressed LDM record, so each call adds exactly one record to
// a span.
Bytes record_of(const std::vector<Radial31>& radials) {
  return fixtures::ldm_record(fixtures::stream_of(radials));
}

// Takes the first word of each row by stepping through the flat row-major output in strides of
// `gates`; with 7 rows of 2 gates it reads indices 0, 2, …, 12.
std::vector<uint16_t> column0(const RawWords& out, std::size_t gates) {
  std::vector<uint16_t> v;
  for (std::size_t i = 0; i < out.size(); i += gates) v.push_back(out.at(i));
  return v;
}

TEST(DemuxSpan, RowsInRecordOrderWithOrWithoutVolumeHeader) {
  const Bytes r1 = record_of(numbered(1, 3));
  const Bytes r2 = record_of(numbered(4, 2));
  const Bytes bare = fixtures::cat({r1, r2});
  const Bytes with_header = fixtures::cat({fixtures::volume_header(), r1, r2});
  Bytes legacy_header = {'A', 'R', 'C', 'H', 'I', 'V', 'E', '2', '.', '0', '3', '1'};
  legacy_header.resize(24, 0);
  const Bytes with_legacy_header = fixtures::cat({legacy_header, r1, r2});
  for (const Bytes* span : {&bare, &with_header, &with_legacy_header}) {
    // Five radials fill rows 0–4 with 1–5; rows 5 and 6 have no radial and take the fill value 99.
    auto out = decode_sweep_moment(*span, request(7, 2, false, 99), false);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(column0(*out, 2), (std::vector<uint16_t>{1, 2, 3, 4, 5, 99, 99}));
    // Each radial carries one gate, so gate 1 of a radial row is padded with 0 rather than with
    // the fill value.
    EXPECT_EQ(out->at(1), 0);    // padding of a radial row
    // Index 13 is row 6, gate 1: inside a fill row, so every gate there is 99.
    EXPECT_EQ(out->at(13), 99);  // fill row
  }
}

TEST(DemuxSpan, UncompressedArchiveIsOneMessageStream) {
  const Bytes stream = fixtures::stream_of(numbered(10, 3));  // starts with 12 zero bytes
  // The messages follow the 24-byte header directly, with no control words between them.
  const Bytes archive = fixtures::cat({fixtures::volume_header(), stream});
  auto out = decode_sweep_moment(archive, request(3, 1), false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(column0(*out, 1), (std::vector<uint16_t>{10, 11, 12}));
  // The older "ARCHIVE2" header opens an uncompressed volume the same way.
  Bytes legacy = archive;
  const std::string_view magic = "ARCHIVE2.031";
  std::copy(magic.begin(), magic.end(), legacy.begin());
  auto from_legacy = decode_sweep_moment(legacy, request(3, 1), false);
  ASSERT_TRUE(from_legacy.ok()) << from_legacy.error().message();
  EXPECT_EQ(column0(*from_legacy, 1), (std::vector<uint16_t>{10, 11, 12}));

  // A non-zero word at byte 24 makes the same bytes a run of LDM records: the
  // stream's own bytes are then read as a control word and fail to frame.
  Bytes not_archive = archive;
  // Index 27 is the low byte of the big-endian word at 24, so that word now reads 1.
  not_archive[27] = 1;
  auto framed = decode_sweep_moment(not_archive, request(3, 1), false);
  ASSERT_FALSE(framed.ok());
  EXPECT_EQ(framed.error().kind(), ErrorKind::Decode);
}

TEST(DemuxSpan, FramingAndDecompressionFailures) {
  const Bytes header_only = fixtures::volume_header();
  // A header with no record after it fails before any radial is read.
  auto a = decode_sweep_moment(header_only, request(1, 1), false);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(),
            "Decode error: unsupported NEXRAD record format (LDM expected; CTM not yet supported)");

  const Bytes good = record_of(numbered(1, 2));
  Bytes corrupt = good;
  // Byte 20 lies past the 4-byte control word, so only the compressed data is damaged; the message
  // names good.size(), the offset where the second record begins.
  corrupt[20] ^= 0xFF;  // inside the compressed payload
  const Bytes span = fixtures::cat({good, corrupt});
  auto b = decode_sweep_moment(span, request(4, 1), false);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message().rfind("Decode error: bzip2 decompression failed at record offset " +
                                          std::to_string(good.size()) + ": ",
                                      0),
            0u)
      << b.error().message();

  Bytes truncated = good;
  // With 5 bytes gone the control word promises more payload than remains, so framing fails at the
  // record's own offset 0.
  truncated.resize(truncated.size() - 5);
  auto c = decode_sweep_moment(truncated, request(4, 1), false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("Decode error: unexpected EOF at offset 0: needed ", 0), 0u)
      << c.error().message();
}

TEST(DemuxSpan, StartChunkContributesNoRows) {
  // A record holding only MSG_2 and MSG_5 frames decompresses but has no MSG_31, so it adds no
  // rows.
  const Bytes start = fixtures::ldm_record(fixtures::cat({fixtures::frame(2), fixtures::frame(5)}));
  const Bytes span =
      fixtures::cat({fixtures::volume_header(), start, record_of(numbered(1, 2)), record_of(numbered(3, 1))});
  auto out = decode_sweep_moment(span, request(3, 1), false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(column0(*out, 1), (std::vector<uint16_t>{1, 2, 3}));
}

TEST(DemuxSpan, LegacyRecordInSpan) {
  const Bytes span = fixtures::cat(
      {record_of(numbered(1, 2)), fixtures::ldm_record(fixtures::cat({fixtures::frame(1)}))});
  auto out = decode_sweep_moment(span, request(5, 1), false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::Unsupported);
}

TEST(DemuxSpan, RowCountIsExact) {
  const Bytes span = fixtures::cat(
      {record_of(numbered(0, 100)), record_of(numbered(100, 100)), record_of(numbered(200, 100))});
  // Words wrap at 256, so radial 256 carries word 0; `want` mirrors that wrap.
  auto full = decode_sweep_moment(span, request(300, 1), false);
  ASSERT_TRUE(full.ok()) << full.error().message();
  std::vector<uint16_t> want(300);
  for (std::size_t i = 0; i < 300; ++i) want[i] = static_cast<uint16_t>(i % 256);
  EXPECT_EQ(column0(*full, 1), want);

  // One row fewer than the 300 radials is an error, never a silent drop.
  auto short_by_one = decode_sweep_moment(span, request(299, 1), false);
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_EQ(short_by_one.error().kind(), ErrorKind::MomentEncoding);
  EXPECT_EQ(short_by_one.error().detail(),
            "input holds 300 MSG_31 radials but the requested out_shape only has 299 rays — widen "
            "the ray dimension (vardle never drops radials silently)");
}

TEST(DemuxSpan, RunningTotalNamesTheRecordThatCrossedTheLimit) {
  // Record totals 300, 100, 200 against 450 rows: 300 + 100 stays under the limit, so the first
  // total to cross is 500 if the third record is counted before the second, or 600 if all three
  // are; the test accepts either and repeats to meet both orders.
  const Bytes span = fixtures::cat(
      {record_of(numbered(0, 300)), record_of(numbered(0, 100)), record_of(numbered(0, 200))});
  for (int round = 0; round < 5; ++round) {
    auto out = decode_sweep_moment(span, request(450, 1), false);
    ASSERT_FALSE(out.ok());
    const std::string msg = out.error().detail();
    EXPECT_TRUE(msg.rfind("input holds 500 MSG_31", 0) == 0 || msg.rfind("input holds 600 MSG_31", 0) == 0)
        << msg;
  }
  // A single record above the rows fails on its own count.
  auto single = decode_sweep_moment(record_of(numbered(0, 300)), request(299, 1), false);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().detail().rfind("input holds 300 MSG_31 radials", 0), 0u);
}

TEST(DemuxSpan, EncodingsMustAgreeAcrossRecordsWithoutTarget) {
  // The middle record has only a VEL block, so it adds a row without REF, and the two REF
  // encodings (scale 2, scale 1) still clash.
  const Bytes span = fixtures::cat({record_of(numbered(10, 2, 2.0f)),
                                          record_of({Radial31{.blocks = {Block{"VEL", 8, 2, 129, {1}}}}}),
                                          record_of(numbered(20, 2, 1.0f))});
  auto out = decode_sweep_moment(span, request(5, 1), false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().detail(),
            "REF mixes on-wire encodings within one call — (word_size=8, scale=2, offset=66) and "
            "(word_size=8, scale=1, offset=66). A single output array carries one "
            "scale_factor/add_offset, so these cannot share it. Pass scale=/offset= to remap both "
            "onto a common grid.");

  // Target (2, 132): k = 1, c = 66 for scale 2; k = 2, c = 0 for scale 1.
  auto remapped = decode_sweep_moment(span, request(5, 1, true, 7, TargetGrid{2, 132}), false);
  ASSERT_TRUE(remapped.ok()) << remapped.error().message();
  // Scale 2: value (w − 66) / 2 maps to 2·value + 132 = w + 66, so 10 → 76, 11 → 77; the VEL-only
  // row takes fill 7; scale 1: value w − 66 maps to 2w, so 20 → 40, 21 → 42.
  EXPECT_EQ(column0(*remapped, 1), (std::vector<uint16_t>{76, 77, 7, 40, 42}));
}

TEST(DemuxSpan, ManyRecordsKeepTheirOrderAcrossBatches) {
  // More records than one pool batch, every third one without radials.
  Bytes span;
  std::vector<uint16_t> want;
  // Every record with i % 3 == 1 holds one MSG_2 frame and no radials, so `want` skips it; one
  // extra row checks that the fill value follows the last radial.
  const std::size_t n = 2 * kSpanBatchRecords + 50;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes rec = i % 3 == 1 ? fixtures::ldm_record(fixtures::frame(2)) : record_of(numbered(uint16_t(i % 256), 1));
    if (i % 3 != 1) want.push_back(static_cast<uint16_t>(i % 256));
    span.insert(span.end(), rec.begin(), rec.end());
  }
  auto out = decode_sweep_moment(span, request(want.size() + 1, 1, false, 7), false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  want.push_back(7);
  EXPECT_EQ(column0(*out, 1), want);
}

TEST(DemuxSpan, SpanOfEmptyRecordsFailsOnTheFirstBatch) {
  // A million zero control words: empty records, none of which decompresses.
  const Bytes zeros(std::size_t{4} << 20, 0);
  auto out = decode_sweep_moment(zeros, request(10, 10), false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::Decode);
  EXPECT_NE(out.error().message().find("decompression not finished but EOF reached"), std::string::npos)
      << out.error().message();
}

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

TEST(DemuxSpan, SortByAzimuthKeepsFillRowsLast) {
  const float nan = std::nanf("");
  std::vector<Radial31> radials;
  // Sorted order is 0.5 (word 3), 180 (word 4), 350.5 (word 1), then NaN (word 2), with the two
  // fill rows after every radial.
  const float az[] = {350.5f, nan, 0.5f, 180.0f};
  for (uint16_t i = 0; i < 4; ++i) radials.push_back(Radial31{.azimuth = az[i], .blocks = {ref8({uint16_t(i + 1)})}});
  const Bytes span = record_of(radials);
  auto sorted = decode_sweep_moment(span, request(6, 1, false, 200), true);
  ASSERT_TRUE(sorted.ok()) << sorted.error().message();
  EXPECT_EQ(column0(*sorted, 1), (std::vector<uint16_t>{3, 4, 1, 2, 200, 200}));
  auto unsorted = decode_sweep_moment(span, request(6, 1, false, 200), false);
  ASSERT_TRUE(unsorted.ok());
  EXPECT_EQ(column0(*unsorted, 1), (std::vector<uint16_t>{1, 2, 3, 4, 200, 200}));
}

TEST(DemuxSpan, EqualAzimuthsKeepRecordOrderAcrossRecords) {
  // Each radial carries two REF gates, w and w + 100, so moving a whole row can be checked through
  // gate 1.
  const auto at = [](float a, uint16_t w) { return Radial31{.azimuth = a, .blocks = {ref8({w, uint16_t(w + 100)})}}; };
  const Bytes span = fixtures::cat({record_of({at(5, 1), at(1, 2)}), record_of({at(5, 3), at(1, 4), at(-0.0f, 5)}),
                                          record_of({at(0.0f, 6)})});
  auto out = decode_sweep_moment(span, request(6, 2, true), true);
  // Not uint16-compatible without a target: 8-bit words.
  ASSERT_FALSE(out.ok());
  auto narrow = decode_sweep_moment(span, request(6, 2), true);
  ASSERT_TRUE(narrow.ok()) << narrow.error().message();
  // Stream azimuths 5, 1, 5, 1, −0, 0 sort stably with −0 equal to +0 into −0 (5), 0 (6), 1 (2), 1
  // (4), 5 (1), 5 (3).
  EXPECT_EQ(column0(*narrow, 2), (std::vector<uint16_t>{5, 6, 2, 4, 1, 3}));
  // The whole row moves, not just its first word.
  EXPECT_EQ(narrow->at(1), 105);
  // Index 11 is row 5, gate 1: the radial with word 3, whose second gate is 103.
  EXPECT_EQ(narrow->at(11), 103);
}

TEST(DemuxSort, ArgsortMatchesAStableReference) {
  std::mt19937 rng(7);
  const float nan = std::nanf("");
  for (std::size_t n = 0; n <= 60; ++n) {
    std::vector<float> keys(n);
    for (float& k : keys) {
      const unsigned pick = rng() % 10;
      // Per key: one chance in ten of NaN, one in ten of −0, else a multiple of 0.5 from 0 to 3,
      // so ties are frequent.
      k = pick == 0 ? nan : pick == 1 ? -0.0f : static_cast<float>(rng() % 7) * 0.5f;
    }
    // Reference: non-NaN keys stably by value (with -0 == +0), then NaNs in order.
    std::vector<std::size_t> want;
    std::vector<std::size_t> finite, nans;
    for (std::size_t i = 0; i < n; ++i) (std::isnan(keys[i]) ? nans : finite).push_back(i);
    // `<` treats −0 and +0 as equal, so stable_sort keeps their input order, which is the tie rule
    // the argsort must match.
    std::stable_sort(finite.begin(), finite.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    want = finite;
    want.insert(want.end(), nans.begin(), nans.end());
    EXPECT_EQ(argsort_azimuth_nan_last(keys), want) << "n=" << n;
  }
}

TEST(DemuxSpan, HostileSpansNeverCrash) {
  const Bytes good = fixtures::cat(
      {fixtures::volume_header(), record_of(numbered(1, 3)), record_of(numbered(4, 2))});
  std::mt19937 rng(99);
  for (int round = 0; round < 400; ++round) {
    Bytes b = good;
    if (round % 2) {
      // Odd rounds truncate to a random length, including 0.
      b.resize(rng() % good.size());
    } else {
      // Even rounds keep the full length, so b.size() is never zero here.
      for (int f = 0; f < 3; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    }
    // Every third round also takes the sorting path.
    auto out = decode_sweep_moment(b, request(8, 4), round % 3 == 0);
    if (out.ok()) {
      // Any success must still be the full 8 rows × 4 gates.
      EXPECT_EQ(out->size(), 32u);
    } else {
      const ErrorKind k = out.error().kind();
      EXPECT_TRUE(k == ErrorKind::Decode || k == ErrorKind::MomentEncoding || k == ErrorKind::Unsupported)
          << out.error().message();
    }
  }
}

}  // namespace
}  // namespace vardle::nexrad

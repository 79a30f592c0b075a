// The moment encoding report of a record and its fold over a span.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "backends/nexrad/demux.hpp"
#include "backends/nexrad/encoding.hpp"
#include "l2_fixtures.hpp"

namespace vardle::nexrad {
namespace {

using fixtures::Block;
using fixtures::Bytes;
using fixtures::Radial31;
using fixtures::ref8;

// Decodes the radials as one message stream. When that fails, it records a test failure with the
// error's message and returns an empty report, so later checks fail on its contents rather than on
// a bad access.
MomentEncodingReport report_of(const std::vector<Radial31>& radials) {
  auto r = record_moment_encoding(fixtures::stream_of(radials));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : MomentEncodingReport{};
}

// A record holding only frames 2 and 5 decodes without error to a report with no radials: every
// per-radial vector is empty and no moment slot is set.
TEST(EncodingReport, RecordWithoutRadials) {
  auto r = record_moment_encoding(fixtures::cat({fixtures::frame(2), fixtures::frame(5)}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->radial_count, 0u);
  EXPECT_TRUE(r->azimuth.empty() && r->elevation.empty() && r->azimuth_number.empty() &&
              r->elevation_number.empty() && r->collection_time_ms.empty() && r->modified_julian_date.empty());
  for (const auto& m : r->moments) EXPECT_FALSE(m.has_value());
}

// A record of legacy frames alone is refused as Unsupported, and rfind with position 0 checks that
// the detail begins with the quoted text.
TEST(EncodingReport, LegacyAndMixedLegacyRecords) {
  auto legacy = record_moment_encoding(fixtures::cat({fixtures::frame(1)}));
  ASSERT_FALSE(legacy.ok());
  EXPECT_EQ(legacy.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(legacy.error().detail().rfind("this input carries legacy MSG_1 radials", 0), 0u);

  // When the same record also carries one radial, the legacy frame no longer refuses it, and only
  // that radial is counted.
  auto both = record_moment_encoding(
      fixtures::cat({fixtures::frame(1), fixtures::stream_of({Radial31{.blocks = {ref8({1})}}})}));
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->radial_count, 1u);
}

// Header fields come back per radial, in input order, as given; a radial with no blocks still
// counts toward radial_count.
TEST(EncodingReport, PerRadialHeadersAsStored) {
  const auto r = report_of({Radial31{.azimuth = 12.5f, .elevation = 0.48f, .azimuth_number = 26, .elevation_number = 3,
                                     .collection_time_ms = 123456, .modified_julian_date = 19000, .blocks = {}},
                            Radial31{.azimuth = 13.0f, .elevation = 0.5f, .azimuth_number = 27, .elevation_number = 3,
                                     .collection_time_ms = 123500, .modified_julian_date = 19001, .blocks = {}}});
  EXPECT_EQ(r.radial_count, 2u);
  EXPECT_EQ(r.azimuth, (std::vector<float>{12.5f, 13.0f}));
  EXPECT_EQ(r.elevation, (std::vector<float>{0.48f, 0.5f}));
  EXPECT_EQ(r.azimuth_number, (std::vector<uint16_t>{26, 27}));
  EXPECT_EQ(r.elevation_number, (std::vector<uint8_t>{3, 3}));
  EXPECT_EQ(r.collection_time_ms, (std::vector<uint32_t>{123456, 123500}));
  EXPECT_EQ(r.modified_julian_date, (std::vector<uint16_t>{19000, 19001}));
}

// Only the first block of a moment sets gate_count, first gate and interval, while every later
// block can raise max_gate_count: 719 blocks of 1840 gates give a maximum of 1840 beside a
// gate_count of 1832, and 2125 m and 250 m read back as 2.125 km and 0.25 km.
TEST(EncodingReport, FirstValuesAndMaxima) {
  std::vector<Radial31> radials;
  Block first = ref8(std::vector<uint16_t>(1832, 5));
  first.first_gate_m = 2125;
  first.gate_interval_m = 250;
  radials.push_back(Radial31{.blocks = {first}});
  for (int i = 1; i < 720; ++i) {
    Block b = ref8(std::vector<uint16_t>(1840, 5));
    b.first_gate_m = 1000;  // later blocks never change the first values
    radials.push_back(Radial31{.blocks = {b}});
  }
  const auto r = report_of(radials);
  ASSERT_TRUE(r.moment(MomentKind::Reflectivity));
  const MomentEncodingStats& s = *r.moment(MomentKind::Reflectivity);
  EXPECT_EQ(s.radials_present, 720u);
  EXPECT_EQ(s.gate_count, 1832);
  EXPECT_EQ(s.max_gate_count, 1840);
  EXPECT_FLOAT_EQ(s.first_gate_km, 2.125f);
  EXPECT_FLOAT_EQ(s.gate_interval_km, 0.25f);
  // ref8 builds 8-bit REF blocks, hence a word size of 8.
  EXPECT_EQ(s.word_size, 8);
  EXPECT_TRUE(s.uniform);
}

// Radials without blocks still count toward radial_count (10) but not toward a moment's
// radials_present.
TEST(EncodingReport, MomentCarriedBySomeRadialsAndKeyOrder) {
  std::vector<Radial31> radials(10);
  // Blocks in wire order CFP then VEL; the map still visits VEL before CFP.
  radials[5].blocks = {Block{"CFP", 8, 1, 8, {1, 2, 3}}, Block{"VEL", 8, 2, 129, {1, 2}}};
  radials[9].blocks = {Block{"VEL", 8, 2, 129, {1, 2, 3, 4}}};
  radials[5].blocks[1].first_gate_m = 3000;
  const auto r = report_of(radials);
  EXPECT_EQ(r.radial_count, 10u);
  for (MomentKind k : kAllMomentKinds) {
    const bool want = k == MomentKind::Velocity || k == MomentKind::ClutterFilterPower;
    EXPECT_EQ(r.moment(k).has_value(), want) << moment_short_name(k);
  }
  // VEL's first block is radial 5's: 2 gates, 3000 m becoming 3.0 km, scale 2 and offset 129;
  // radial 9's 4 gates only raise the maximum.
  const MomentEncodingStats& vel = *r.moment(MomentKind::Velocity);
  EXPECT_EQ(vel.radials_present, 2u);
  EXPECT_EQ(vel.gate_count, 2);
  EXPECT_EQ(vel.max_gate_count, 4);
  EXPECT_FLOAT_EQ(vel.first_gate_km, 3.0f);
  EXPECT_EQ(vel.scale, 2.0f);
  EXPECT_EQ(vel.offset, 129.0f);
}

// Uniformity follows float ==, so signed zeros match and NaN matches nothing; gate counts take no
// part, as the last case shows.
TEST(EncodingReport, UniformUsesIeeeEquality) {
  const float nan = std::nanf("");
  const struct {
    const char* why;
    Block a, b;
    bool uniform;
  } cases[] = {
      {"different scales", ref8({1}, 2.0f), ref8({1}, 1.0f), false},
      {"0.0 and -0.0 are equal", ref8({1}, 0.0f, 1), ref8({1}, -0.0f, 1), true},
      {"NaN never equals", ref8({1}, nan), ref8({1}, nan), false},
      {"different offsets", ref8({1}, 2, 66), ref8({1}, 2, 65), false},
      {"different word sizes", ref8({1}), Block{"REF", 16, 2, 66, {1}}, false},
      {"identical", ref8({1}), ref8({2, 3}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = report_of({Radial31{.blocks = {c.a}}, Radial31{.blocks = {c.b}}});
    ASSERT_TRUE(r.moment(MomentKind::Reflectivity));
    EXPECT_EQ(r.moment(MomentKind::Reflectivity)->uniform, c.uniform);
    // bit_cast compares bit patterns, so the reported scale is exactly the first radial's, +0.0
    // and not -0.0 in the signed-zero case.
    EXPECT_EQ(std::bit_cast<uint32_t>(r.moment(MomentKind::Reflectivity)->scale), std::bit_cast<uint32_t>(c.a.scale));
  }
}

// Cutting two bytes off the stream's end gives a Decode error, not a partial report.
TEST(EncodingReport, DecodeFailure) {
  Bytes rec = fixtures::stream_of({Radial31{.blocks = {ref8({1, 2, 3})}}});
  rec.resize(rec.size() - 2);
  auto r = record_moment_encoding(rec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
}

// ---------------------------------------------------------------------------
// Spans
// ---------------------------------------------------------------------------

Bytes record_of(const std::vector<Radial31>& radials) {
  // Wraps a radial stream as one LDM record, the unit a span is made of.
  return fixtures::ldm_record(fixtures::stream_of(radials));
}

// Three records after a volume header fold in record order: azimuths 1 to 4, REF first values from
// record 1 (3 gates, 2000 m) with record 2's 5 gates raising the maximum, and a uniform scale of
// 2.
TEST(EncodingSpan, FoldInRecordOrder) {
  Block ref_a = ref8({1, 2, 3}, 2.0f);
  ref_a.first_gate_m = 2000;
  Block ref_b = ref8({1, 2, 3, 4, 5}, 2.0f);
  ref_b.first_gate_m = 4000;
  const Bytes r1 = record_of({Radial31{.azimuth = 1, .blocks = {ref_a}}, Radial31{.azimuth = 2, .blocks = {ref_a}}});
  const Bytes r2 = record_of({Radial31{.azimuth = 3, .blocks = {ref_b}}});
  // A RHO block with one gate, scale 300 and offset -60.5, seen in no earlier record.
  const Bytes r3 = record_of({Radial31{.azimuth = 4, .blocks = {Block{"RHO", 8, 300, -60.5f, {9}}, ref_b}}});
  const Bytes span = fixtures::cat({fixtures::volume_header(), r1, r2, r3});
  for (int round = 0; round < 5; ++round) {  // whatever order the records finish in
    auto r = sweep_moment_encoding(span);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->radial_count, 4u);
    EXPECT_EQ(r->azimuth, (std::vector<float>{1, 2, 3, 4}));
    const MomentEncodingStats& ref = *r->moment(MomentKind::Reflectivity);
    EXPECT_EQ(ref.radials_present, 4u);
    EXPECT_EQ(ref.gate_count, 3);
    EXPECT_EQ(ref.max_gate_count, 5);
    EXPECT_FLOAT_EQ(ref.first_gate_km, 2.0f);
    EXPECT_TRUE(ref.uniform);
    // First carried by the third record: all its first values from there.
    const MomentEncodingStats& rho = *r->moment(MomentKind::CorrelationCoefficient);
    EXPECT_EQ(rho.radials_present, 1u);
    EXPECT_EQ(rho.scale, 300.0f);
    EXPECT_EQ(rho.offset, -60.5f);
  }
}

// The second record changes scale, gates and spacing: only max_gate_count rises to 3 and uniform
// clears, while every first value stays with the first record.
TEST(EncodingSpan, EncodingChangeBetweenRecordsIsNotUniform) {
  Block a = ref8({1, 2}, 2.0f);
  a.first_gate_m = 2125;
  a.gate_interval_m = 250;
  Block b = ref8({1, 2, 3}, 1.0f);
  b.first_gate_m = 100;
  b.gate_interval_m = 1000;
  auto r = sweep_moment_encoding(fixtures::cat({record_of({Radial31{.blocks = {a}}}), record_of({Radial31{.blocks = {b}}})}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const MomentEncodingStats& ref = *r->moment(MomentKind::Reflectivity);
  EXPECT_FALSE(ref.uniform);
  EXPECT_EQ(ref.scale, 2.0f);
  EXPECT_EQ(ref.gate_count, 2);
  EXPECT_EQ(ref.max_gate_count, 3);
  EXPECT_FLOAT_EQ(ref.first_gate_km, 2.125f);
  EXPECT_FLOAT_EQ(ref.gate_interval_km, 0.25f);
}

// Ten records past one batch force a second batch; azimuth i marks record i, so the azimuth check
// shows order is kept across the batch boundary, and only the last record's scale of 1 breaks
// uniformity.
TEST(EncodingSpan, ManyRecordsFoldInOrderAcrossBatches) {
  Bytes span;
  const std::size_t n = kSpanBatchRecords + 10;
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes rec = record_of({Radial31{.azimuth = static_cast<float>(i), .blocks = {ref8({1}, i == n - 1 ? 1.0f : 2.0f)}}});
    span.insert(span.end(), rec.begin(), rec.end());
  }
  auto r = sweep_moment_encoding(span);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->radial_count, n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(r->azimuth[i], static_cast<float>(i));
  EXPECT_EQ(r->moment(MomentKind::Reflectivity)->radials_present, n);
  EXPECT_FALSE(r->moment(MomentKind::Reflectivity)->uniform);  // the last record, in the second batch
}

// A volume header followed by a bare stream, with no LDM records, is also read: the block-less
// second radial still counts, giving 2.
TEST(EncodingSpan, UncompressedArchiveAndFailures) {
  const Bytes archive = fixtures::cat(
      {fixtures::volume_header(), fixtures::stream_of({Radial31{.blocks = {ref8({1})}}, Radial31{}})});
  auto r = sweep_moment_encoding(archive);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->radial_count, 2u);

  // Two bytes are too short for any header and give a Decode error.
  auto short_input = sweep_moment_encoding(Bytes{1, 2});
  ASSERT_FALSE(short_input.ok());
  EXPECT_EQ(short_input.error().kind(), ErrorKind::Decode);

  // Unlike a single record mixing legacy frames with radials, a span with one record of legacy
  // frames alone is refused as a whole, even though its first record carries a radial.
  auto legacy = sweep_moment_encoding(fixtures::cat(
      {record_of({Radial31{}}), fixtures::ldm_record(fixtures::frame(1))}));
  ASSERT_FALSE(legacy.ok());
  EXPECT_EQ(legacy.error().kind(), ErrorKind::Unsupported);
}

}  // namespace
}  // namespace vardle::nexrad

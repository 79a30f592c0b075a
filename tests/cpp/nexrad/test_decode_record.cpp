// Record decompression, the conversion of messages into radials, and the
// parallel decode of a record list.
#include <gtest/gtest.h>

#include <bzlib.h>

#include <cmath>
#include <limits>
#include <vector>

#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "backends/nexrad/decode/volume.hpp"
#include "backends/nexrad/pipeline.hpp"
#include "nexrad/l2_fixtures.hpp"

namespace vardle::nexrad {
namespace {

using namespace fixtures;

// Pairs a payload with the record offset that decompression errors quote.
LdmRecord record_at(const Bytes& payload, std::size_t offset) { return LdmRecord{payload, offset}; }

// The bytes a decompressed record's buffer views.
Bytes bytes_of(const ByteBuffer& buffer) { return Bytes(buffer.view().begin(), buffer.view().end()); }

// ---------------------------------------------------------------------------
// decompress_ldm_record
// ---------------------------------------------------------------------------

TEST(DecompressLdmRecord, FirstStreamOnly) {
  // Two bzip2 streams back to back: only the first is decompressed, and the second is ignored.
  const Bytes a(5000, 'a'), b(300, 'b');
  const Bytes two = cat({bzip2(a), bzip2(b)});
  EXPECT_EQ(bytes_of(decompress_ldm_record(record_at(two, 0)).value()), a);
  // Output far beyond 4x the input grows as needed.
  const Bytes zeros(3 << 20, 0);
  const Bytes packed = bzip2(zeros);
  // Guards the premise: the 3 MiB of zeros must compress to under a quarter of their size for the
  // growth path to run.
  ASSERT_LT(packed.size() * 4, zeros.size());
  EXPECT_EQ(bytes_of(decompress_ldm_record(record_at(packed, 0)).value()), zeros);
}

TEST(DecompressLdmRecord, FailuresNameTheRecordOffset) {
  Bytes good = bzip2(Bytes(20000, 7));
  for (std::size_t i = 0; i < 2000; ++i) good.push_back(static_cast<uint8_t>(i * 37));
  // Varied bytes keep the compressed stream long, so that a flipped middle byte and a stream cut
  // in half both land inside compressed data.
  Bytes text(20000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>((i * 7919) % 251);
  const Bytes valid = bzip2(text);
  Bytes corrupt = valid;
  corrupt[corrupt.size() / 2] ^= 0x55;
  Bytes cut = valid;
  cut.resize(cut.size() / 2);
  struct Case {
    const char* what;
    Bytes payload;
    std::string cause;
  };
  // The empty payload and the stream cut in half both stop before decompression finishes, and they
  // share one text. The corrupt stream and the bytes without the bzip2 signature get the library's
  // own status texts.
  const std::vector<Case> cases = {
      {"empty record", {}, "decompression not finished but EOF reached"},
      {"cut-short stream", cut, "decompression not finished but EOF reached"},
      {"corrupt stream", corrupt, "bzip2: invalid data"},
      {"no signature", Bytes(64, 'x'), "bzip2: bz2 header missing"},
  };
  for (const auto& c : cases) {
    // Every failure is prefixed with the record offset given here, 1234.
    auto r = decompress_ldm_record(record_at(c.payload, 1234));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), NexradDecodeErrorKind::DecompressionFailed) << c.what;
    EXPECT_EQ(r.error().display(), "bzip2 decompression failed at record offset 1234: " + c.cause) << c.what;
    // Damaged data is no allocation failure: it must not become MemoryError.
    EXPECT_FALSE(r.error().is_out_of_memory()) << c.what;
    EXPECT_FALSE(r.error().to_error().is_out_of_memory()) << c.what;
  }
}

// These are the fixed texts for bzlib status codes, including the two that the decompression
// failures above report.
TEST(DecompressLdmRecord, LibraryStatusTexts) {
  EXPECT_EQ(bzip2_error_text(BZ_SEQUENCE_ERROR), "bzip2: sequence of operations invalid");
  EXPECT_EQ(bzip2_error_text(BZ_PARAM_ERROR), "bzip2: invalid parameters");
  EXPECT_EQ(bzip2_error_text(BZ_DATA_ERROR), "bzip2: invalid data");
  EXPECT_EQ(bzip2_error_text(BZ_DATA_ERROR_MAGIC), "bzip2: bz2 header missing");
}

TEST(DecompressLdmRecord, OutputIsCapped) {
  const Bytes data(10000, 3);
  const Bytes packed = bzip2(data);
  // A cap equal to the output size, 10000, still succeeds, so the limit is inclusive.
  EXPECT_EQ(bytes_of(decompress_ldm_record(record_at(packed, 0), 10000).value()), data);
  // One byte under the output size, the record is refused. 9999 bytes shown in MiB round down to
  // 0.
  auto r = decompress_ldm_record(record_at(packed, 28), 9999);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "bzip2 decompression failed at record offset 28: decompressed record exceeds the 9999-byte limit (0 MiB)");
}

TEST(DecompressLdmRecord, RealCapRefusesABomb) {
  // 65 MiB of zeros packs into a few kilobytes; the record is refused at
  // the 64 MiB cap instead of being inflated.
  const Bytes bomb = bzip2(Bytes((std::size_t{65} << 20), 0));
  // Guards the premise that the input is tiny while its output exceeds the cap.
  ASSERT_LT(bomb.size(), 100000u);
  auto r = decompress_ldm_record(record_at(bomb, 24));
  ASSERT_FALSE(r.ok());
  // 67108864 is 64 × 1048576, the cap applied when no limit is passed.
  EXPECT_EQ(r.error().display(),
            "bzip2 decompression failed at record offset 24: decompressed record exceeds the 67108864-byte limit "
            "(64 MiB)");
}

// ---------------------------------------------------------------------------
// MSG_1 and MSG_31 to Radial
// ---------------------------------------------------------------------------

Msg1Spec msg1_with(uint16_t az, uint16_t el) {
  Msg1Spec m;
  m.azimuth_code = az;
  m.elevation_code = el;
  return m;
}

// The record of one message, which keeps what its radial views.
DecodedRecord record_of(const Bytes& message) {
  // Exactly one radial is expected per message. Callers keep the returned record for as long as
  // they read that radial.
  DecodeResult<DecodedRecord> rec = decode_record(ByteBuffer::copy_of(message));
  EXPECT_TRUE(rec.ok());
  EXPECT_EQ(rec.value().radials.size(), 1u);
  return std::move(rec).value();
}

// Azimuth codes are read unsigned and elevation codes signed, both at 180/32768 degrees per count.
// 0x4000 = 16384 gives 90; 0x0058 = 88 gives 0.4833984375; 0xFFFF gives 359.9945…; and 0xFFF8,
// read as -8, gives -0.0439453125.
TEST(Msg1Radials, AnglesInZeroTo360) {
  struct Case {
    uint16_t az, el;
    float azimuth, elevation;
  };
  const Case cases[] = {
      {0x0000, 0x0000, 0.0f, 0.0f},
      {0x4000, 0x0058, 90.0f, 0.4833984375f},
      {0x8000, 0x0000, 180.0f, 0.0f},  // read unsigned: not -180
      {0xC000, 0x0000, 270.0f, 0.0f},
      {0xFFFF, 0xFFF8, 359.994506835937f, -0.0439453125f},
  };
  for (const auto& c : cases) {
    const DecodedRecord rec = record_of(msg1_frame(msg1_with(c.az, c.el)));
    const Radial& r = rec.radials.at(0);
    EXPECT_FLOAT_EQ(r.azimuth, c.azimuth) << c.az;
    EXPECT_FLOAT_EQ(r.elevation, c.elevation) << c.el;
    EXPECT_GE(r.azimuth, 0.0f);
    EXPECT_LT(r.azimuth, 360.0f);
  }
}

TEST(Msg1Radials, NumbersAndMoments) {
  Msg1Spec m = Msg1Spec::with_moments(460, 920);
  m.sw_pointer = 0;  // no spectrum width bytes
  // Out-of-range numbers become 0: elevation number 300, radial status 256 and azimuth number
  // 0xFFFF all read 0 below, while 255 and 361, tried at the end, pass through.
  m.elevation_number = 300;
  m.radial_status = 256;
  m.azimuth_number = 0xFFFF;
  // Signed gate geometry: -500 m becomes -0.5 km, and the negative Doppler interval of -250 yields
  // a VEL gate interval of 0.
  m.surveillance_first_gate_m = -500;
  m.surveillance_gate_interval_m = 1000;
  m.doppler_first_gate_m = -375;
  m.doppler_gate_interval_m = -250;
  // Velocity resolution 4 gives a VEL scale of 1.0, and resolution 2, tried at the end, gives 2.0.
  m.doppler_velocity_resolution = 4;
  m.ref_fill = 1;
  m.vel_fill = 2;
  const DecodedRecord rec = record_of(msg1_frame(m));
  const Radial& r = rec.radials.at(0);
  EXPECT_EQ(r.elevation_number, 0);
  EXPECT_EQ(r.radial_status, 0);
  EXPECT_EQ(r.azimuth_number, 0);
  EXPECT_EQ(r.azimuth_resolution, 0);
  const RadialMoment* ref = r.moment(MomentKind::Reflectivity);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->gate_count, 460);
  EXPECT_FLOAT_EQ(ref->first_gate_km, -0.5f);
  EXPECT_FLOAT_EQ(ref->gate_interval_km, 1.0f);
  EXPECT_EQ(ref->scale, 2.0f);
  EXPECT_EQ(ref->offset, 66.0f);
  EXPECT_EQ(ref->data_word_size, 8);
  // MSG_1 carries no TOVER, SNR threshold or control flags.
  EXPECT_EQ(ref->tover, 0.0f);
  EXPECT_EQ(ref->snr_threshold, 0.0f);
  EXPECT_EQ(ref->control_flags, 0);
  // REF's bytes equal the fill value set above, 1 for each of the 460 gates.
  EXPECT_EQ(std::vector<uint8_t>(ref->data.begin(), ref->data.end()), std::vector<uint8_t>(460, 1));
  const RadialMoment* vel = r.moment(MomentKind::Velocity);
  ASSERT_TRUE(vel);
  EXPECT_FLOAT_EQ(vel->first_gate_km, -0.375f);
  EXPECT_EQ(vel->gate_interval_km, 0.0f);
  EXPECT_EQ(vel->scale, 1.0f);
  EXPECT_EQ(vel->offset, 129.0f);
  EXPECT_FALSE(r.moment(MomentKind::SpectrumWidth));  // no bytes, no slot
  for (auto k : {MomentKind::DifferentialReflectivity, MomentKind::DifferentialPhase,
                 MomentKind::CorrelationCoefficient, MomentKind::ClutterFilterPower})
    EXPECT_FALSE(r.moment(k));
  m.doppler_velocity_resolution = 2;
  EXPECT_EQ(record_of(msg1_frame(m)).radials.at(0).moment(MomentKind::Velocity)->scale, 2.0f);
  m.elevation_number = 255;
  m.azimuth_number = 361;
  EXPECT_EQ(record_of(msg1_frame(m)).radials.at(0).elevation_number, 255);
  EXPECT_EQ(record_of(msg1_frame(m)).radials.at(0).azimuth_number, 361);
}

TEST(RadialTimes, ExactSignedArithmetic) {
  struct Case {
    const char* what;
    int64_t days;  // MSG_1 day field (signed), MSG_31 (unsigned)
    int64_t ms;
    std::string expected;
    uint32_t nanos;
  };
  // MSG_1 fields are signed: a negative millisecond count lies before the
  // day's midnight, exactly.
  const Case msg1_cases[] = {
      {"plain", 13024, 54025465, "2005-08-28T15:00:25Z", 465000000},
      {"negative ms", 13024, -1500, "2005-08-27T23:59:58Z", 500000000},
      {"day 0", 0, 0, "1969-12-31T00:00:00Z", 0},
      {"negative day", -1, 1, "1969-12-30T00:00:00Z", 1000000},
  };
  // Day 1 is 1970-01-01, so day 13024 is 13023 days on, 2005-08-28. 54025465 ms is 15:00:25.465,
  // and -1500 ms lands 1.5 s before that day's midnight. The casts store the signed values in the
  // unsigned spec fields.
  for (const auto& c : msg1_cases) {
    Msg1Spec m;
    m.modified_julian_date = static_cast<uint16_t>(c.days);
    m.collection_time_ms = static_cast<uint32_t>(static_cast<int32_t>(c.ms));
    const Radial r = record_of(msg1_frame(m)).radials.at(0);
    ASSERT_TRUE(r.time) << c.what;
    EXPECT_EQ(r.time->format(), c.expected) << c.what;
    EXPECT_EQ(r.time->nanosecond(), c.nanos) << c.what;
  }
  // MSG_31: a zero date is the day before the epoch, not the far future.
  const Case msg31_cases[] = {
      {"plain", 16954, 54025232, "2016-06-01T15:00:25Z", 232000000},
      {"zero date", 0, 1000, "1969-12-31T00:00:01Z", 0},
      {"last ms of day", 1, 86399999, "1970-01-01T23:59:59Z", 999000000},
      {"ms beyond a day", 1, 4294967295, "1970-02-19T17:02:47Z", 295000000},
  };
  // 4294967295 ms is 49 days plus 61367295 ms, which is 17:02:47.295 on 1970-02-19, so a MSG_31
  // time runs on past one day instead of wrapping.
  for (const auto& c : msg31_cases) {
    Msg31Spec m;
    m.modified_julian_date = static_cast<uint16_t>(c.days);
    m.collection_time_ms = static_cast<uint32_t>(c.ms);
    const Radial r = record_of(msg31_message(m)).radials.at(0);
    ASSERT_TRUE(r.time) << c.what;
    EXPECT_EQ(r.time->format(), c.expected) << c.what;
    EXPECT_EQ(r.time->nanosecond(), c.nanos) << c.what;
  }
}

// Each radial's Nyquist velocity and unambiguous range, from the fields the
// message stores them in: the MSG_1 header (halfwords at body offsets 60 and
// 6) or the MSG_31 radial data block, hundredths of m/s and tenths of a
// kilometre, signed.
TEST(RadialConstants, FromTheFieldsOfEachMessage) {
  struct Case {
    const char* what;
    Bytes message;
    float nyquist, unambiguous_range_m;  // NaN: none
  };
  // NaN marks a case in which both constants must be absent.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Msg1Spec doppler;
  doppler.unambiguous_range = 1480;
  Msg1Spec surveillance;  // a cut without Doppler data stores 0 there
  surveillance.unambiguous_range = 4660;
  surveillance.nyquist_velocity = 0;
  Msg1Spec negative;
  // -150 hundredths, read signed, give -1.5 m/s, although parse_msg1 alone returns that field
  // unsigned. -20 tenths of a kilometre is -2000 m.
  negative.nyquist_velocity = -150;
  negative.unambiguous_range = static_cast<uint16_t>(-20);
  Msg31Spec rad;
  Msg31Spec short_rad;
  short_rad.rad_block_size = 20;
  short_rad.rad_nyquist_velocity = 3108;
  short_rad.rad_unambiguous_range = 1270;
  // 3276.7 km times 1000 in single precision is 3276699.75: the metres
  // come from the stored tenths, not from the kilometres.
  Msg31Spec widest;
  // 32767 tenths times 100 gives exactly 3276700 m, and -32768 hundredths is -327.68 m/s.
  widest.rad_unambiguous_range = 32767;
  widest.rad_nyquist_velocity = -32768;
  Msg31Spec no_rad;
  no_rad.rad = false;
  const std::vector<Case> cases = {
      {"MSG_1 Doppler cut", msg1_frame(doppler), 25.37f, 148000.0f},
      {"MSG_1 surveillance cut", msg1_frame(surveillance), 0.0f, 466000.0f},
      {"MSG_1 signed fields", msg1_frame(negative), -1.5f, -2000.0f},
      {"MSG_31 RAD block", msg31_message(rad), 26.83f, 466000.0f},
      {"MSG_31 RAD block without calibration", msg31_message(short_rad), 31.08f, 127000.0f},
      {"MSG_31 extreme codes", msg31_message(widest), -327.68f, 3276700.0f},
      {"MSG_31 without RAD block", msg31_message(no_rad), nan, nan},
  };
  for (const auto& c : cases) {
    const Radial r = record_of(c.message).radials.at(0);
    // NaN never compares equal, so the absent case is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(c.nyquist)) {
      EXPECT_TRUE(std::isnan(r.nyquist_velocity)) << c.what;
      EXPECT_TRUE(std::isnan(r.unambiguous_range_m)) << c.what;
    } else {
      EXPECT_EQ(r.nyquist_velocity, c.nyquist) << c.what;
      EXPECT_EQ(r.unambiguous_range_m, c.unambiguous_range_m) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// decode_record
// ---------------------------------------------------------------------------

TEST(DecodeRecord, MetadataOnlyRecord) {
  // A type-15 frame, a MSG_5 and a MSG_2 give the pattern and the status but no radials. With no
  // MSG_31 VOL block there is no site.
  const Bytes stream = cat({framed_message(15, {}), msg5_frame(vcp_body(21, 3)), msg2_frame(msg2_body({{10, 99}}))});
  auto rec = decode_record(stream).value();
  EXPECT_TRUE(rec.radials.empty());
  ASSERT_TRUE(rec.vcp);
  EXPECT_EQ(rec.vcp->pattern_number, 21);
  ASSERT_TRUE(rec.rda_status);
  EXPECT_EQ(rec.rda_status->halfword(10), 99);
  EXPECT_FALSE(rec.site);
}

TEST(DecodeRecord, FirstOfEachKeptAndRadialsInOrder) {
  Msg31Spec no_vol;
  no_vol.vol.reset();
  no_vol.azimuth = 10.0f;
  no_vol.moments = {MomentSpec::ref(8)};
  Msg31Spec with_vol;
  with_vol.radar_id = "KABC";
  with_vol.azimuth = 11.0f;
  with_vol.vol->latitude = 12.5f;
  with_vol.vol->site_height_m = static_cast<uint16_t>(-10);
  Msg31Spec other_vol = with_vol;
  other_vol.radar_id = "KXYZ";
  other_vol.azimuth = 12.0f;
  // MSG_5, MSG_2 and VOL-bearing MSG_31 each appear twice, and the first of each must win. Pattern
  // 12 beats 35, the status built from 100 (halfword 1 reads 101) beats the one from 200, and site
  // KABC beats KXYZ. The very first MSG_31 has no VOL block, so it supplies no site.
  const Bytes stream =
      cat({msg5_frame(vcp_body(12, 2)), msg31_message(no_vol), msg1_frame(Msg1Spec::with_moments(10, 10)),
           msg2_frame(msg2_body({}, 100)), msg31_message(with_vol), msg5_frame(vcp_body(35, 4)),
           msg2_frame(msg2_body({}, 200)), msg31_message(other_vol)});
  auto rec = decode_record(stream).value();
  ASSERT_EQ(rec.radials.size(), 4u);
  EXPECT_EQ(rec.radials[0].azimuth, 10.0f);
  EXPECT_EQ(rec.radials[1].azimuth_resolution, 0);  // the MSG_1 radial
  EXPECT_EQ(rec.radials[2].azimuth, 11.0f);
  EXPECT_EQ(rec.radials[3].azimuth, 12.0f);
  EXPECT_EQ(rec.vcp->pattern_number, 12);
  EXPECT_EQ(rec.rda_status->halfword(1), 101);
  ASSERT_TRUE(rec.site);
  EXPECT_EQ(rec.site->radar_id_view(), "KABC");
  EXPECT_EQ(rec.site->latitude, 12.5f);
  // The height was stored as the unsigned form of -10, and casting back recovers it.
  EXPECT_EQ(static_cast<int16_t>(rec.site->site_height_m), -10);
  EXPECT_EQ(rec.site->feedhorn_height_m, 20);
  // Moment words are owned copies.
  const auto& ref = rec.radials[0].moment(MomentKind::Reflectivity);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->data.size(), 8u);
  EXPECT_EQ(ref->data[0], 2);
  EXPECT_EQ(ref->scale, 2.0f);
}

// A MSG_31 moment is its block's descriptor as the reader gives it, every
// member, its words viewing the bytes the record keeps.
TEST(DecodeRecord, Msg31MomentsAreTheirBlocksAsRead) {
  MomentSpec ref = MomentSpec::ref(12);
  ref.tover = 55;
  ref.snr_threshold = -20;
  ref.control_flags = 0x13;
  Msg31Spec spec;
  // ZDR has 6 gates of 16-bit words, so its data is 12 bytes.
  spec.moments = {ref, MomentSpec::of("ZDR", 6, 16, 32, 418)};
  const Bytes message = msg31_message(spec);
  auto messages = read_messages(message);
  ASSERT_TRUE(messages.ok());
  const Msg31Radial* read = messages.value().at(0).msg31();
  ASSERT_TRUE(read);
  // The record decodes its own copy, so block words and radial words are compared by value, and
  // the radial's words must lie inside rec.stream.
  const DecodedRecord rec = record_of(message);
  for (MomentKind kind : {MomentKind::Reflectivity, MomentKind::DifferentialReflectivity}) {
    SCOPED_TRACE(moment_short_name(kind));
    ASSERT_TRUE(read->moment(kind));
    const MomentDescriptor& block = *read->moment(kind);
    const RadialMoment* m = rec.radials.at(0).moment(kind);
    ASSERT_TRUE(m);
    // Every member by name: one added to the descriptor stops this test
    // building until it is checked here.
    const auto& [gate_count, first_gate_km, gate_interval_km, tover, snr_threshold, control_flags, data_word_size,
                 scale, offset, data] = *m;
    EXPECT_EQ(gate_count, block.gate_count);
    EXPECT_EQ(first_gate_km, block.first_gate_km);
    EXPECT_EQ(gate_interval_km, block.gate_interval_km);
    EXPECT_EQ(tover, block.tover);
    EXPECT_EQ(snr_threshold, block.snr_threshold);
    EXPECT_EQ(control_flags, block.control_flags);
    EXPECT_EQ(data_word_size, block.data_word_size);
    EXPECT_EQ(scale, block.scale);
    EXPECT_EQ(offset, block.offset);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()),
              std::vector<uint8_t>(block.data.begin(), block.data.end()));
    EXPECT_GE(data.data(), rec.stream.data());
    EXPECT_LE(data.data() + data.size(), rec.stream.data() + rec.stream.size());
  }
  const RadialMoment& r = *rec.radials.at(0).moment(MomentKind::Reflectivity);
  // Tover 55 is 5.5 and SNR threshold -20 is -2.5, as in the reader; the control flags pass
  // through unchanged.
  EXPECT_EQ(r.tover, 5.5f);
  EXPECT_EQ(r.snr_threshold, -2.5f);
  EXPECT_EQ(r.control_flags, 0x13);
  EXPECT_EQ(rec.radials.at(0).moment(MomentKind::DifferentialReflectivity)->data.size(), 12u);
}

// One MSG_31 with 12-bit words fails the whole record, even after a MSG_5 that decoded fine.
TEST(DecodeRecord, MessageFailureFailsTheRecord) {
  Msg31Spec bad;
  bad.moments = {MomentSpec::of("VEL", 4, 12)};
  auto r = decode_record(cat({msg5_frame(vcp_body(21, 1)), msg31_message(bad)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "malformed header at offset 0: MSG_31 moment data_word_size must be 8 or 16");
}

// ---------------------------------------------------------------------------
// The record stage of decode_volume
// ---------------------------------------------------------------------------

// The records of a volume are decoded on the pool and their radials kept in
// stream order, whatever order the records finish in.
TEST(DecodeVolumeRecords, KeepsRecordOrder) {
  // Record i carries i % 7 + 1 radials, whose azimuth numbers continue from the previous record.
  // Numbering that runs without a gap across all sweeps therefore shows the records were joined in
  // stream order.
  const auto payloads = numbered_records(64);
  const Level2Volume v = decode_volume(archive_of(payloads)).value();
  uint16_t expect = 1;
  std::size_t count = 0;
  for (const auto& sweep : v.sweeps) {
    for (const auto& r : sweep.radials) {
      EXPECT_EQ(r.azimuth_number, expect++);
      ++count;
    }
  }
  std::size_t want = 0;
  // Records 0 to 6, for instance, hold 1 to 7 radials, 28 in all.
  for (std::size_t i = 0; i < 64; ++i) want += i % 7 + 1;
  EXPECT_EQ(count, want);
  // A record with no radials and no pattern.
  auto none = decode_volume(archive_of({bzip2(msg2_frame())}));
  ASSERT_FALSE(none.ok());
  // The error must mention MSG_5, the pattern message this volume lacks.
  EXPECT_NE(none.error().message().find("MSG_5"), std::string::npos) << none.error().message();
}

}  // namespace
}  // namespace vardle::nexrad

// Volume assembly: merging records, the synthetic coverage pattern, the
// sweep split with its completeness rules, the medians, truncated inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backends/nexrad/decode/decode.hpp"
#include "backends/nexrad/pipeline.hpp"
#include "nexrad/l2_fixtures.hpp"

namespace vardle::nexrad {
namespace {

using namespace fixtures;

// An Archive II file of compressed records, one per stream.
Bytes ldm_volume(const std::vector<Bytes>& streams) {
  // The 24-byte volume header comes first, then each stream compressed into its own LDM record, in
  // the given order.
  Bytes out = volume_header();
  for (const auto& s : streams) {
    const Bytes r = ldm_record(s);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// Sets only the fields that split_sweeps and the medians read; everything else keeps its default.
Radial radial(uint8_t elev_number, uint8_t status, uint8_t az_res = 2, float elevation = 0.5f) {
  Radial r;
  r.elevation_number = elev_number;
  r.radial_status = status;
  r.azimuth_resolution = az_res;
  r.elevation = elevation;
  return r;
}

// ---------------------------------------------------------------------------
// Sweep split and completeness
// ---------------------------------------------------------------------------

struct SweepShape {
  // Number of radials in the sweep.
  std::size_t radials;
  bool complete;
  uint8_t elevation_number;
  bool operator==(const SweepShape&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SweepShape& s) {
  return os << "{" << s.radials << ", " << (s.complete ? "complete" : "incomplete") << ", #"
            << int(s.elevation_number) << "}";
}

std::vector<SweepShape> shapes(const std::vector<Level2Sweep>& sweeps) {
  std::vector<SweepShape> out;
  for (const auto& s : sweeps) out.push_back({s.radials.size(), s.is_complete, s.elevation_number});
  return out;
}

// `n` radials of one elevation number: status `first`, then 1s, then `last`.
std::vector<Radial> run(std::size_t n, uint8_t elev, uint8_t az_res, uint8_t first, uint8_t last) {
  std::vector<Radial> v;
  for (std::size_t i = 0; i < n; ++i)
    v.push_back(radial(elev, i == 0 ? first : (i + 1 == n ? last : 1), az_res));
  return v;
}

std::vector<Radial> join(std::initializer_list<std::vector<Radial>> parts) {
  std::vector<Radial> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SplitSweeps, StatusAndCompletenessRules) {
  struct Case {
    const char* what;
    std::vector<Radial> radials;
    std::vector<SweepShape> expected;
  };
  // Status 0, 3 or 5 opens a sweep and 2 or 4 closes it. Azimuth resolution code 2 needs 360
  // radials and code 1 needs 720 for a sweep to be complete, while legacy code 0 only needs the
  // sweep to be opened and closed. A new elevation number or a new start status ends the open
  // sweep.
  const std::vector<Case> cases = {
      {"3,1,1,2 with code 2: too few for 360", run(4, 1, 2, 3, 2), {{4, false, 1}}},
      {"3,1,1,2 with legacy code 0", run(4, 1, 0, 3, 2), {{4, true, 1}}},
      {"720 radials of code 1, 0..2", run(720, 1, 1, 0, 2), {{720, true, 1}}},
      {"719 radials of code 1", run(719, 1, 1, 0, 2), {{719, false, 1}}},
      {"opened by status 1 reaches 720", run(720, 1, 1, 1, 2), {{720, false, 1}}},
      {"status 4 closes, 5 opens", join({run(3, 1, 0, 0, 4), run(2, 2, 0, 5, 2)}), {{3, true, 1}, {2, true, 2}}},
      {"elevation change without start status",
       join({run(3, 1, 0, 0, 1), run(3, 2, 0, 1, 2)}),
       {{3, true, 1}, {3, false, 2}}},
      {"start status inside an open sweep", join({run(3, 1, 0, 0, 1), run(2, 1, 0, 0, 2)}),
       {{3, true, 1}, {2, true, 1}}},
      {"status 2 opening a sweep leaves it open",
       {radial(1, 2, 0), radial(1, 1, 0), radial(1, 2, 0)},
       {{3, false, 1}}},
      {"last sweep never closed", join({run(2, 1, 0, 0, 2), run(5, 2, 0, 0, 1)}), {{2, true, 1}, {5, false, 2}}},
      {"unknown status acts as intermediate", {radial(1, 0, 0), radial(1, 9, 0), radial(1, 2, 0)}, {{3, true, 1}}},
      {"first coded radial decides the count",
       {radial(1, 0, 0), radial(1, 1, 2), radial(1, 1, 1), radial(1, 2, 1)},
       {{4, false, 1}}},
      {"no radials", {}, {}},
  };
  // An empty input gives an empty vector, per the last case.
  for (const auto& c : cases) EXPECT_EQ(shapes(split_sweeps(c.radials)), c.expected) << c.what;
}

// ---------------------------------------------------------------------------
// Synthetic coverage pattern
// ---------------------------------------------------------------------------

TEST(SyntheticVcp, MedianPerElevationNumber) {
  // Radials of elevation number 2 come first, but cuts come out in elevation-number order.
  std::vector<Radial> r = {radial(2, 1, 2, 0.5f), radial(1, 1, 2, 1.5f), radial(2, 1, 2, 0.52f)};
  const auto v = synthetic_vcp(r);
  EXPECT_EQ(v.number_of_elevation_cuts, 2);
  EXPECT_EQ(v.doppler_velocity_resolution, 2);
  EXPECT_EQ(v.pattern_number, 0);
  ASSERT_EQ(v.cuts.size(), 2u);
  // Elevation number 1 at 1.5 degrees: 1.5 × 32768 / 180 ≈ 273.07, which rounds to 273.
  EXPECT_EQ(v.cuts[0].elevation_angle_code, 273);
  // For {0.5, 0.52} the upper middle value is taken, not the mean: 0.52 × 32768 / 180 ≈ 94.66,
  // which gives 95. The mean 0.51 would give 93.
  EXPECT_EQ(v.cuts[1].elevation_angle_code, 95);
  EXPECT_EQ(v.cuts[1].waveform_type, 0);
  EXPECT_EQ(v.cuts[1].supplemental_data(), 0);
}

TEST(SyntheticVcp, AngleCodes) {
  struct Case {
    float angle;
    uint16_t code;
  };
  // Codes are angle × 32768 / 180, rounded: 19.5 → 3549.87 → 3550, and 0.48339844 → 88.0. Negative
  // values, -0 and NaN clamp to 0; values above 65535, such as 400 → 72817 or infinity, clamp to
  // 65535.
  const Case cases[] = {
      {19.5f, 3550},
      {200.0f, 36409},
      {-0.5f, 0},
      {-0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {400.0f, 65535},
      {std::numeric_limits<float>::infinity(), 65535},
      {0.48339844f, 88},
  };
  for (const auto& c : cases) EXPECT_EQ(synthetic_angle_code(c.angle), c.code) << c.angle;
}

TEST(SyntheticVcp, TotalOrderPutsNegativeNaNFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Sorted: -NaN, 1, 2, +NaN: index 2 is 2.0 (code 364).
  std::vector<Radial> r = {radial(1, 1, 2, nan), radial(1, 1, 2, 2.0f), radial(1, 1, 2, -nan),
                           radial(1, 1, 2, 1.0f)};
  // 2.0 × 32768 / 180 ≈ 364.09, which gives 364.
  EXPECT_EQ(synthetic_vcp(r).cuts.at(0).elevation_angle_code, 364);
}

// ---------------------------------------------------------------------------
// Medians
// ---------------------------------------------------------------------------

TEST(Medians, ElevationAndSelection) {
  auto elevs = [](std::vector<float> e) {
    std::vector<Radial> r;
    for (float x : e) r.push_back(radial(1, 1, 2, x));
    return r;
  };
  // An empty input gives no value instead of NaN.
  EXPECT_FALSE(median_elevation({}).has_value());
  EXPECT_EQ(median_elevation(elevs({0.5f})), 0.5);
  EXPECT_EQ(median_elevation(elevs({3.0f, 1.0f, 2.0f})), 2.0);
  // Unlike select_median, an even count gives the mean of the middle pair: (2 + 3) / 2 = 2.5.
  EXPECT_EQ(median_elevation(elevs({1.0f, 2.0f, 3.0f, 4.0f})), 2.5);
  // The mean of the middle pair is formed in single precision.
  EXPECT_EQ(median_elevation(elevs({0.1f, 0.2f})), static_cast<double>((0.1f + 0.2f) * 0.5f));

  // select_median returns NaN for an empty input rather than an empty optional.
  EXPECT_TRUE(std::isnan(select_median({})));
  const std::vector<float> four = {4.0f, 1.0f, 3.0f, 2.0f};
  // Sorted {1, 2, 3, 4}: the upper middle element, index 2, is 3.
  EXPECT_EQ(select_median(four), 3.0);
  const std::vector<float> one = {5.0f};
  EXPECT_EQ(select_median(one), 5.0);
  const std::vector<float> same(1001, 0.5f);
  EXPECT_EQ(select_median(same), 0.5);
  // NaNs may land anywhere, but must not break the selection.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only the absence of a crash or out-of-bounds read is checked; the results are discarded.
  std::vector<float> with_nan = {nan, 3.0f, nan, 1.0f, 2.0f, nan, 0.0f};
  (void)select_median(with_nan);
  (void)median_elevation(elevs(with_nan));
}

// ---------------------------------------------------------------------------
// decode_volume
// ---------------------------------------------------------------------------

Bytes metadata_stream(uint16_t vcp_number, uint16_t rda_base = 0) {
  // Messages 15, 5 and 2 in that order; rda_base sets the RDA status words, so tests can tell
  // which MSG_2 was kept.
  return cat({framed_message(15, {}), msg5_frame(vcp_body(vcp_number, 2)), msg2_frame(msg2_body({}, rda_base))});
}

TEST(DecodeVolume, UncompressedAndLdmPaths) {
  // Exactly 28 bytes, zero word at 24: uncompressed, no message at all.
  Bytes tiny = cat({volume_header(), Bytes(4, 0)});
  // Header plus a zero control word takes the uncompressed path, which finds no MSG_5 and no
  // radials.
  auto r = decode_volume(tiny);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
  EXPECT_EQ(r.error().detail(), "MSG_5 (Volume Coverage Pattern) missing from file");
  // Fewer than 28 bytes with a zero word at 24: split, too short.
  tiny.resize(27);
  // At 27 bytes the word at 24 is incomplete, so the input goes to the record split and is refused
  // as an unknown format.
  r = decode_volume(tiny);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "unsupported NEXRAD record format (LDM expected; CTM not yet supported)");

  // The same sweep, uncompressed after the header and as LDM records.
  const Bytes sweep = msg31_sweep(360, 1, 2, {MomentSpec::ref(20)});
  const Bytes plain = cat({volume_header(), metadata_stream(21), sweep});
  const Bytes packed = ldm_volume({metadata_stream(21), sweep});
  // Dropping the 24-byte volume header leaves bare LDM records, which must decode the same.
  const Bytes headerless(packed.begin() + 24, packed.end());
  for (const Bytes* input : {&plain, &packed, &headerless}) {
    auto v = decode_volume(*input);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->vcp.pattern_number, 21);
    EXPECT_FALSE(v->synthetic_vcp);
    ASSERT_EQ(v->sweeps.size(), 1u);
    EXPECT_TRUE(v->sweeps[0].is_complete);
    EXPECT_EQ(v->sweeps[0].radials.size(), 360u);
    // Azimuth numbers start at 1, so the 360th radial is number 360.
    EXPECT_EQ(v->sweeps[0].radials[359].azimuth_number, 360);
    ASSERT_TRUE(v->site);
    EXPECT_EQ(v->site->radar_id_view(), "KTST");
    EXPECT_TRUE(v->rda_status);
    EXPECT_FALSE(v->truncated);
  }
}

TEST(DecodeVolume, FirstPatternSiteAndStatusWin) {
  Msg31Spec a;
  a.radar_id = "KAAA";
  Msg31Spec b;
  b.radar_id = "KBBB";
  Msg31Spec novol;
  novol.vol.reset();
  {
    // The first stream's radial has no VOL block, so the site comes from the second stream's
    // radial. Pattern 12 and status from base 100 come from the first metadata, and the later
    // pattern 35 does not replace them.
    auto v = decode_volume(ldm_volume({cat({metadata_stream(12, 100), msg31_message(novol)}),
                                       cat({metadata_stream(35, 200), msg31_message(a)}), msg31_message(b)}))
                 .value();
    EXPECT_EQ(v.vcp.pattern_number, 12);
    // Halfword 1 reads rda_base + 1 here: 100 + 1 = 101.
    EXPECT_EQ(v.rda_status->halfword(1), 101);
    EXPECT_EQ(v.site->radar_id_view(), "KAAA");
  }
  {
    // With no metadata before it, the first pattern and status come from the second stream.
    auto v = decode_volume(ldm_volume({msg31_message(novol), cat({metadata_stream(35, 200), msg31_message(b)})}))
                 .value();
    EXPECT_EQ(v.vcp.pattern_number, 35);
    EXPECT_EQ(v.rda_status->halfword(1), 201);
    EXPECT_EQ(v.site->radar_id_view(), "KBBB");
  }
  {
    // A pattern and no radials: no sweeps, no error.
    auto v = decode_volume(ldm_volume({metadata_stream(21)})).value();
    EXPECT_TRUE(v.sweeps.empty());
    // The site comes only from a radial's VOL block, so without radials there is none.
    EXPECT_FALSE(v.site);
  }
}

TEST(DecodeVolume, SyntheticPatternWithoutMsg5) {
  Bytes stream;
  for (auto [num, elev] : {std::pair{2, 0.5f}, {1, 1.5f}, {2, 0.52f}}) {
    Msg1Spec s = Msg1Spec::with_moments(10, 0);
    s.elevation_number = static_cast<uint16_t>(num);
    // The elevation code is the angle × 32768 / 180, rounded, the inverse of synthetic_angle_code:
    // 1.5 gives 273.
    s.elevation_code = static_cast<uint16_t>(std::lround(elev * 32768.0 / 180.0));
    stream = cat({stream, msg1_frame(s)});
  }
  auto v = decode_volume(cat({volume_header(), stream})).value();
  EXPECT_TRUE(v.synthetic_vcp);
  EXPECT_EQ(v.vcp.number_of_elevation_cuts, 2);
  ASSERT_EQ(v.vcp.cuts.size(), 2u);
  EXPECT_EQ(v.vcp.cuts[0].elevation_angle_code, 273);
  EXPECT_EQ(v.sweeps.size(), 3u);  // the elevation number changes twice
}

// Without a MSG_5 the cuts are synthetic, but the pattern number is that of
// the first VOL block, else of the first MSG_1 radial's header; a MSG_5,
// wherever it comes, still names the pattern.
TEST(DecodeVolume, SyntheticPatternNumberFromTheVolBlock) {
  auto radial31 = [](std::optional<uint16_t> vcp_number, uint8_t status) {
    Msg31Spec s;
    s.radial_status = status;
    s.moments = {MomentSpec::ref(10)};
    if (vcp_number) {
      s.vol->vcp_number = *vcp_number;
    } else {
      s.vol.reset();
    }
    return msg31_message(s);
  };
  const auto legacy = [](uint16_t vcp_number, uint16_t elevation_number) {
    Msg1Spec s = Msg1Spec::with_moments(10, 0);
    s.vcp_number = vcp_number;
    s.elevation_number = elevation_number;
    return s;
  };
  struct Case {
    const char* what;
    Bytes stream;
    uint16_t pattern;
    bool synthetic;
  };
  // Each case lists the stream, the pattern number decode_volume must report, and whether the cuts
  // must be synthetic; every stream holds radials of one elevation number.
  const Case cases[] = {
      {"VOL block alone", cat({radial31(221, 0), radial31(221, 2)}), 221, true},
      {"first VOL block wins", cat({radial31(std::nullopt, 0), radial31(211, 1), radial31(12, 2)}), 211, true},
      {"no VOL block", cat({radial31(std::nullopt, 0), radial31(std::nullopt, 2)}), 0, true},
      // Legacy radials name the pattern in their own header (21 in the
      // fixture), read after MSG_5 and the VOL block.
      {"MSG_1 radials", cat({msg1_frame(Msg1Spec::with_moments(10, 0))}), 21, true},
      {"first MSG_1 wins", cat({msg1_frame(legacy(11, 1)), msg1_frame(legacy(31, 1))}), 11, true},
      {"MSG_1 of pattern 0", cat({msg1_frame(legacy(0, 1))}), 0, true},
      {"VOL block over MSG_1", cat({msg1_frame(legacy(11, 1)), radial31(221, 1)}), 221, true},
      {"MSG_5 before MSG_1", cat({msg1_frame(legacy(11, 1)), metadata_stream(12)}), 12, false},
      {"MSG_5 after the radials", cat({radial31(221, 0), radial31(221, 2), metadata_stream(12)}), 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = decode_volume(cat({volume_header(), c.stream}));
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->synthetic_vcp, c.synthetic);
    EXPECT_EQ(v->vcp.pattern_number, c.pattern);
    if (c.synthetic) {
      // All radials in these cases share one elevation number, so one synthetic cut.
      ASSERT_EQ(v->vcp.cuts.size(), 1u);  // one elevation number
      EXPECT_EQ(v->vcp.number_of_elevation_cuts, 1);
      EXPECT_EQ(v->vcp.vcp_supplemental, 0);
    }
  }
}

// The volume header opens with "AR2V" or, in volumes of the 1990s and early
// 2000s, "ARCHIVE2"; either is skipped, on the uncompressed and on the LDM
// path, and bytes 20-23 may name the station.
TEST(DecodeVolume, LegacyArchive2Header) {
  // The magic is padded with '.' up to byte 20, and the station takes bytes 20–23, for a 24-byte
  // header.
  auto header = [](std::string_view magic, std::string_view station) {
    Bytes h(magic.begin(), magic.end());
    h.resize(20, '.');
    h.insert(h.end(), station.begin(), station.end());
    return h;
  };
  const Bytes sweep = msg31_sweep(360, 1, 2, {MomentSpec::ref(20)});
  const Bytes record_a = ldm_record(metadata_stream(21));
  const Bytes record_b = ldm_record(sweep);
  // Four zero bytes count as no station, not as a station name.
  const std::string_view zeros("\0\0\0\0", 4);
  struct Case {
    const char* what;
    Bytes input;
    std::optional<std::string_view> station;
  };
  const Case cases[] = {
      {"ARCHIVE2, uncompressed", cat({header("ARCHIVE2.031", "KTLX"), metadata_stream(21), sweep}), "KTLX"},
      {"ARCHIVE2, LDM records", cat({header("ARCHIVE2.001", "KTLX"), record_a, record_b}), "KTLX"},
      {"ARCHIVE2, station bytes zero", cat({header("ARCHIVE2.031", zeros), metadata_stream(21), sweep}),
       std::nullopt},
      {"AR2V, uncompressed", cat({header("AR2V0001.639", "KVWX"), metadata_stream(21), sweep}), "KVWX"},
      {"AR2V, LDM records", cat({header("AR2V0006.736", "KLBB"), record_a, record_b}), "KLBB"},
      {"no header", cat({record_a, record_b}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = decode_volume(c.input);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->vcp.pattern_number, 21);
    ASSERT_EQ(v->sweeps.size(), 1u);
    EXPECT_EQ(v->sweeps[0].radials.size(), 360u);
    ASSERT_EQ(v->header_station.has_value(), c.station.has_value());
    if (c.station) {
      EXPECT_EQ(std::string_view(v->header_station->data(), 4), *c.station);
    }
  }
  // Only the whole word "ARCHIVE2" opens a volume header: "ARCHIVE1" is read
  // as a control word and fails as before.
  auto other = decode_volume(cat({header("ARCHIVE1.031", "KTLX"), metadata_stream(21), sweep}));
  ASSERT_FALSE(other.ok());
  // The figure is "ARCH" read big-endian plus four, 1095910216 + 4, as for the gzip files; rfind
  // at 0 checks a prefix only.
  EXPECT_EQ(other.error().detail().rfind("unexpected EOF at offset 0: needed 1095910220 bytes", 0), 0u)
      << other.error().detail();
}

TEST(DecodeVolume, ErrorsComeThroughAsDecodeErrors) {
  struct Case {
    const char* what;
    Bytes input;
    std::string text;
  };
  // Three LDM records after the header: metadata, then two ten-radial sweeps with no moments.
  Bytes corrupt_mid = ldm_volume({metadata_stream(21), msg31_sweep(10, 1, 2, {}), msg31_sweep(10, 2, 2, {})});
  // Equals 24 plus the size of the first record, which is where the second record starts.
  const std::size_t second = 24 + 4 + ldm_record(metadata_stream(21)).size() - 4;
  // Skips the second record's 4-byte control word and 4 more bytes, so the damage lands in its
  // compressed data; the error names the record's start offset.
  corrupt_mid[second + 4 + 4] ^= 0xFF;  // inside the second record's stream
  Msg31Spec bad;
  bad.moments = {MomentSpec::of("REF", 4, 12)};
  std::vector<Case> cases = {
      {"damaged middle record", corrupt_mid,
       "bzip2 decompression failed at record offset " + std::to_string(second) + ": bzip2: invalid data"},
      {"bad moment word size", cat({volume_header(), metadata_stream(21), msg31_message(bad)}),
       "malformed header at offset 0: MSG_31 moment data_word_size must be 8 or 16"},
      // A cut later on gives the messages before it (CutShortVolume).
      {"uncompressed file cut inside its first message",
       [] {
         Bytes b = cat({volume_header(), metadata_stream(21)});
         b.resize(24 + 1000);
         return b;
       }(),
       "unexpected EOF at offset 28: needed 2404 bytes, 972 available"},
      {"no header, no records", Bytes{1, 2}, "unsupported NEXRAD record format (LDM expected; CTM not yet supported)"},
  };
  for (const auto& c : cases) {
    auto r = decode_volume(c.input);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Decode) << c.what;
    EXPECT_EQ(r.error().detail(), c.text) << c.what;
    // message() is the detail prefixed with "Decode error: ".
    EXPECT_EQ(r.error().message(), "Decode error: " + c.text) << c.what;
  }
}

TEST(DecodeVolume, TruncatedFileKeepsCompleteRecords) {
  // Sweep 1 whole in record 1; sweep 2 split over records 2 and 3.
  const std::vector<MomentSpec> m = {MomentSpec::ref(50)};
  const Bytes s1 = msg31_sweep(360, 1, 2, m);
  // The second sweep uses elevation number 2, start status 0, end status 4 and 1.5 degrees, so it
  // closes properly when whole.
  const Bytes s2 = msg31_sweep(360, 2, 2, m, 0, 4, 1.5f);
  // s2 is 360 equal-sized messages, so s2.size() / 360 is one message; half is rounded down to
  // whole messages, 180 of them.
  const std::size_t half = s2.size() / 2 / (s2.size() / 360) * (s2.size() / 360);  // whole messages
  const Bytes s2a(s2.begin(), s2.begin() + static_cast<std::ptrdiff_t>(half));
  const Bytes s2b(s2.begin() + static_cast<std::ptrdiff_t>(half), s2.end());
  const Bytes whole = ldm_volume({metadata_stream(21), s1, s2a, s2b});

  auto full = decode_volume(whole).value();
  EXPECT_EQ(shapes(full.sweeps), (std::vector<SweepShape>{{360, true, 1}, {360, true, 2}}));
  EXPECT_FALSE(full.truncated);

  Bytes cut = whole;
  // Cutting 100 bytes damages only the last record; the first three still decode, leaving sweep 2
  // with 180 radials and unclosed.
  cut.resize(whole.size() - 100);
  auto partial = decode_volume(cut).value();
  EXPECT_TRUE(partial.truncated);
  EXPECT_EQ(shapes(partial.sweeps), (std::vector<SweepShape>{{360, true, 1}, {180, false, 2}}));

  // Trailing zero bytes mark the volume truncated but do not change its sweeps.
  auto padded = decode_volume(cat({whole, Bytes(10000, 0)})).value();
  EXPECT_TRUE(padded.truncated);
  EXPECT_EQ(shapes(padded.sweeps), shapes(full.sweeps));
}

}  // namespace
}  // namespace vardle::nexrad

namespace vardle::nexrad {
namespace {

using namespace fixtures;

// Damaged copies of small volumes: every cut and a spread of byte changes
// either decode or fail with a decode error; none may crash or read out of
// bounds (the sanitizer build runs this too).
TEST(DecodeVolume, DamagedCopiesFailCleanly) {
  Msg31Spec r;
  r.moments = {MomentSpec::ref(30), MomentSpec::of("PHI", 20, 16, 2.8f, 2)};
  // The stream mixes a 16-bit moment, a legacy MSG_1 and a segmented MSG_5, so the damage reaches
  // several message parsers.
  const Bytes stream = cat({framed_message(15, {}), msg5_frame(vcp_body(21, 2)), msg2_frame(msg2_body()),
                            msg31_message(r), msg1_frame(Msg1Spec::with_moments(40, 40)), msg31_message(r),
                            segmented_message(5, vcp_body(21, 3), 2)});
  const Bytes plain = cat({volume_header(), stream});
  // The same stream split over two LDM records at a fixed offset, so damage also reaches the
  // record splitting and decompression.
  const Bytes packed = cat({volume_header(), ldm_record(Bytes(stream.begin(), stream.begin() + 7296)),
                            ldm_record(Bytes(stream.begin() + 7296, stream.end()))});
  // A fixed seed makes the damaged copies the same on every run, so a failure can be reproduced.
  uint32_t seed = 12345;
  auto next = [&] {
    // A 32-bit linear congruential step; the low 8 bits, the weakest, are shifted away.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::size_t decoded = 0, failed = 0;
  for (const Bytes* base : {&plain, &packed}) {
    // About 400 evenly spaced cut lengths per input, with a step of at least one byte for small
    // inputs.
    for (std::size_t cut = 0; cut < base->size(); cut += std::max<std::size_t>(1, base->size() / 400)) {
      auto v = decode_volume(ByteView(*base).first(cut));
      if (v.ok()) ++decoded;
      else {
        ++failed;
        ASSERT_EQ(v.error().kind(), ErrorKind::Decode);
      }
    }
    for (int i = 0; i < 400; ++i) {
      Bytes copy = *base;
      // Each copy gets 1 to 4 random bytes overwritten, cycling with i.
      for (int k = 0; k < 1 + i % 4; ++k) copy[next() % copy.size()] = static_cast<uint8_t>(next());
      auto v = decode_volume(copy);
      if (v.ok()) ++decoded;
      else {
        ++failed;
        ASSERT_EQ(v.error().kind(), ErrorKind::Decode);
      }
    }
  }
  // Both counts must be non-zero: damage must neither always pass unseen nor always be refused.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace vardle::nexrad

// The record entry of the moment demultiplexer: request validation, row
// layout, the exact remap and its refusals, legacy input and hostile bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// Tests for the moment demultiplexer's record entry. The request is checked before any byte is
// parsed. Each MSG_31 radial fills one row of a flat row-major buffer with its gates, and any
// moment whose on-wire encoding differs from the requested output is refused unless a target grid
// allows an exact integer remap. Legacy-only input and truncated or mutated bytes must end in a
// typed error and never a crash. The helpers build a DemuxRequest from positional defaults, cut
// one row out of the flat output and pull the MomentEncoding detail text from a failed result.
DemuxRequest request(std::size_t rows, std::size_t gates, bool wide = false, uint16_t fill = 0,
                     MomentKind moment = MomentKind::Reflectivity,
                     std::optional<TargetGrid> target = std::nullopt) {
  DemuxRequest r;
  r.rows = rows;
  r.gates = gates;
  r.wide = wide;
  r.fill_value = fill;
  r.moment = moment;
  r.target = target;
  return r;
}

// The output is one flat row-major array, so word (r, g) sits at r * gates + g; with 6 gates, row
// 1 is indices 6 to 11.
std::vector<uint16_t> row_of(const RawWords& out, std::size_t gates, std::size_t r) {
  std::vector<uint16_t> v;
  for (std::size_t g = 0; g < gates; ++g) v.push_back(out.at(r * gates + g));
  return v;
}

// Records a failure if the result succeeded or has the wrong kind. On success it returns an empty
// string, so the caller's comparison against refusal text fails too instead of passing silently.
// It compares detail() rather than message(), because message() carries a prefix, as the decode
// test shows.
std::string moment_error(const Result<RawWords>& r) {
  EXPECT_FALSE(r.ok());
  if (r.ok()) return {};
  EXPECT_EQ(r.error().kind(), ErrorKind::MomentEncoding) << r.error().message();
  return r.error().detail();
}

// ---------------------------------------------------------------------------
// validate_output_spec
// ---------------------------------------------------------------------------

struct SpecCase {
  // Label handed to SCOPED_TRACE, so a failing case can be identified in the output.
  const char* why;
  std::size_t rows, gates;
  bool wide;
  uint16_t fill;
  const char* text;  // nullptr: accepted
};

// The first case has both zero gates and an out-of-range narrow fill, and the gate text wins, so
// the zero-gate check runs first. The word cap is inclusive: 32768 * 32768 = 1073741824 passes,
// while 32768 * 32769 = 1073774592 is refused. Zero rows are legal, and a wide output accepts any
// uint16 fill.
TEST(DemuxValidation, RefusalsInOrderWithTheirTexts) {
  const SpecCase cases[] = {
      {"zero gates first, even with a bad fill value", 5, 0, false, 300,
       "out_shape gate dimension must be non-zero"},
      {"narrow fill at 256", 1, 10, false, 256, "fill_value 256 does not fit uint8"},
      {"wide output takes any fill", 1, 10, true, 65535, nullptr},
      {"gate cap before size checks", 1, 65536, false, 0,
       "out_shape gate dimension 65536 exceeds the u16 the wire format uses for gate counts (65535) "
       "— NEXRAD moments top out at 1840 gates"},
      {"word cap", 32768, 32769, false, 0,
       "out_shape (32768, 32769) requests 1073774592 words, above the 1073741824 limit — vardle "
       "refuses rather than risking an allocation abort"},
      {"exactly the cap passes", 32768, 32768, false, 0, nullptr},
      {"zero rows pass", 0, 10, false, 0, nullptr},
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.why);
    const Status s = validate_output_spec(request(c.rows, c.gates, c.wide, c.fill));
    // A null text means the spec must be accepted; the error message is printed only if it
    // unexpectedly fails.
    if (!c.text) {
      EXPECT_TRUE(s.ok()) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::MomentEncoding);
    EXPECT_EQ(s.error().detail(), c.text);
  }
}

// Half of SIZE_MAX times 3 does not fit in size_t. The check must report an overflow naming both
// dimensions instead of testing a wrapped product against the word cap.
TEST(DemuxValidation, OverflowingShapeNamesBothDimensions) {
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  const Status s = validate_output_spec(request(huge, 3));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::MomentEncoding);
  EXPECT_NE(s.error().detail().find("(" + std::to_string(huge) + ", 3)"), std::string::npos)
      << s.error().detail();
  EXPECT_NE(s.error().detail().find("overflow"), std::string::npos);
}

// These bytes do not form a valid record, yet both entry points return the zero-gate refusal,
// which shows the request is validated before parsing starts.
TEST(DemuxValidation, RequestIsCheckedBeforeTheRecordIsParsed) {
  const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3};
  EXPECT_EQ(moment_error(decode_record_moment(garbage, request(5, 0))),
            "out_shape gate dimension must be non-zero");
  EXPECT_EQ(moment_error(decode_sweep_moment(garbage, request(5, 0), false)),
            "out_shape gate dimension must be non-zero");
}

// ---------------------------------------------------------------------------
// Row layout
// ---------------------------------------------------------------------------

TEST(DemuxRecord, RowsFollowRadialsAndPaddingIsRawZeroOrFill) {
  // Row 0 holds 4 gates, row 1 holds 2, and gates past a block's end are raw 0 rather than the
  // fill. Row 2 is a radial with no REF block, and rows 3 and 4 have no radial at all; all three
  // get the fill value 7. Five rows of six gates gives 30 words.
  Radial31 a{.blocks = {ref8({10, 11, 12, 13})}};
  Radial31 b{.blocks = {ref8({20, 21})}};
  Radial31 none{.blocks = {Block{"VEL", 8, 2, 129, {5, 5}}}};  // no REF block
  const Bytes rec = fixtures::stream_of({a, b, none});
  auto out = decode_record_moment(rec, request(5, 6, false, 7));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 30u);
  EXPECT_FALSE(out->wide());
  EXPECT_EQ(row_of(*out, 6, 0), (std::vector<uint16_t>{10, 11, 12, 13, 0, 0}));
  EXPECT_EQ(row_of(*out, 6, 1), (std::vector<uint16_t>{20, 21, 0, 0, 0, 0}));
  for (std::size_t r : {2, 3, 4}) EXPECT_EQ(row_of(*out, 6, r), std::vector<uint16_t>(6, 7)) << r;
}

// With no radials, every word of the 3 x 4 wide output is the fill 999; with zero rows the result
// is a valid empty buffer.
TEST(DemuxRecord, RecordWithoutRadials) {
  const Bytes start_chunk = fixtures::cat({fixtures::frame(2), fixtures::frame(15)});
  auto out = decode_record_moment(start_chunk, request(3, 4, true, 999));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->wide());
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(out->at(i), 999);
  auto empty = decode_record_moment(start_chunk, request(0, 10));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

// Radials with no blocks still count toward the row total, so three radials need three rows even
// though only one carries REF.
TEST(DemuxRecord, MoreRadialsThanRows) {
  const Bytes rec = fixtures::stream_of({Radial31{.blocks = {ref8({1})}}, Radial31{}, Radial31{}});
  EXPECT_EQ(moment_error(decode_record_moment(rec, request(0, 10))),
            "input holds 3 MSG_31 radials but the requested out_shape only has 0 rays — widen the "
            "ray dimension (vardle never drops radials silently)");
  EXPECT_TRUE(decode_record_moment(rec, request(3, 10)).ok());
}

// A block with 10 gates fails against 8 output gates but fits exactly into 10; the gate bound is
// inclusive.
TEST(DemuxRecord, GateCountAboveRequest) {
  const Bytes rec = fixtures::stream_of({Radial31{.blocks = {ref8(std::vector<uint16_t>(10, 3))}}});
  EXPECT_EQ(moment_error(decode_record_moment(rec, request(1, 8))),
            "moment has 10 gates but the requested out_shape only has 8 — widen the gate dimension "
            "(vardle never truncates gates silently)");
  EXPECT_TRUE(decode_record_moment(rec, request(1, 10)).ok());
}

TEST(DemuxRecord, RemapFailureIsReportedBeforeGateFailureOfTheSameRadial) {
  // 8-bit block, 10 gates, requested as uint16 with 8 gates and no target.
  const Bytes rec = fixtures::stream_of({Radial31{.blocks = {ref8(std::vector<uint16_t>(10, 3))}}});
  // This one radial breaks both the word-size rule and the gate count, and the word-size text is
  // reported. rfind with position 0 is a prefix test.
  const std::string msg = moment_error(decode_record_moment(rec, request(1, 8, true)));
  EXPECT_EQ(msg.rfind("REF is encoded at word_size=8", 0), 0u) << msg;
}

// ---------------------------------------------------------------------------
// Word sizes, masks and the remap
// ---------------------------------------------------------------------------

TEST(DemuxRemap, WordSizeMustMatchWithoutTarget) {
  // An 8-bit block requested as uint16 with no target is refused. Passing the source grid (2, 66)
  // as the target gives k = 1 and c = 0, so the words come through unchanged.
  const Bytes rec = fixtures::stream_of({Radial31{.blocks = {ref8({2, 100, 255})}}});
  EXPECT_EQ(moment_error(decode_record_moment(rec, request(1, 3, true))),
            "REF is encoded at word_size=8 (scale=2, offset=66) but uint16 output was requested. "
            "Pass scale=/offset= to remap onto the target grid, or request uint8 to take the source "
            "encoding as-is.");
  auto widened = decode_record_moment(rec, request(1, 3, true, 0, MomentKind::Reflectivity, TargetGrid{2, 66}));
  ASSERT_TRUE(widened.ok()) << widened.error().message();
  EXPECT_EQ(row_of(*widened, 3, 0), (std::vector<uint16_t>{2, 100, 255}));

  // The reverse mismatch, a 16-bit block into narrow output, is refused the same way, and the hint
  // suggests the other width.
  const Bytes phi = fixtures::stream_of(
      {Radial31{.blocks = {Block{"PHI", 16, 2.8361f, 2, {0x0FFF, 5}}}}});
  EXPECT_EQ(moment_error(decode_record_moment(phi, request(1, 2, false, 0, MomentKind::DifferentialPhase))),
            "PHI is encoded at word_size=16 (scale=2.8361, offset=2) but uint8 output was requested. "
            "Pass scale=/offset= to remap onto the target grid, or request uint16 to take the "
            "source encoding as-is.");
}

// Each 16-bit word is masked to its moment's width. PHI keeps 10 bits (0x0FFF becomes 0x03FF), ZDR
// keeps 11 (0xFFFF becomes 0x07FF) and RHO keeps all 16. The third gate is padding, so it is 0 and
// not the fill 9.
TEST(DemuxRemap, SixteenBitWordsKeepTheirMomentsBits) {
  const Bytes rec = fixtures::stream_of({Radial31{
      .blocks = {Block{"PHI", 16, 2.8361f, 2, {0x0FFF, 0x0123}}, Block{"ZDR", 16, 32, 418, {0xFFFF, 0x0101}},
                 Block{"RHO", 16, 300, -60.5f, {0xFFFF, 0x0100}}}}});
  const struct {
    MomentKind kind;
    std::vector<uint16_t> want;
  } cases[] = {
      {MomentKind::DifferentialPhase, {0x03FF, 0x0123}},
      {MomentKind::DifferentialReflectivity, {0x07FF, 0x0101}},
      {MomentKind::CorrelationCoefficient, {0xFFFF, 0x0100}},  // big-endian, full 16 bits
  };
  for (const auto& c : cases) {
    auto out = decode_record_moment(rec, request(1, 3, true, 9, c.kind));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(row_of(*out, 3, 0), (std::vector<uint16_t>{c.want[0], c.want[1], 0}));
  }
  // The other moments keep all 16 bits of their words.
  const Bytes full = fixtures::stream_of({Radial31{
      .blocks = {Block{"REF", 16, 2, 66, {0xFFFF, 0x8001}}, Block{"VEL", 16, 2, 129, {0xFFFF, 0x8001}},
                 Block{"SW ", 16, 2, 129, {0xFFFF, 0x8001}}, Block{"CFP", 16, 2, 8, {0xFFFF, 0x8001}}}}});
  // REF, VEL, SW and CFP apply no mask, so 0xFFFF and 0x8001 come through whole.
  for (MomentKind kind : {MomentKind::Reflectivity, MomentKind::Velocity, MomentKind::SpectrumWidth,
                          MomentKind::ClutterFilterPower}) {
    auto out = decode_record_moment(full, request(1, 3, true, 9, kind));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(row_of(*out, 3, 0), (std::vector<uint16_t>{0xFFFF, 0x8001, 0})) << moment_short_name(kind);
  }
}

// Each case decodes one radial holding just its block, with the target grid passed explicitly.
struct RemapCase {
  const char* why;
  Block block;
  MomentKind kind;
  bool wide;
  TargetGrid target;
  std::vector<uint16_t> want;  // first words of row 0 on success
  const char* text;            // refusal text, nullptr on success
};

// The refusal texts show how the remap is derived: k = target scale / source scale, c = target
// offset - source offset * k, and raw_t = raw_s * k + c. For ZDR (16, 128) onto (32, 256): k = 2,
// c = 0, so 200, 0 and 255 become 400, 0 and 510. The remap is refused if k is fractional or below
// 1, if c is negative, or if 255 * k + c exceeds the moment's grid, for example 255 * 5 = 1275
// against PHI's 1023 while RHO takes it. It is also refused if either scale is zero or not finite.
TEST(DemuxRemap, ExactRemapsAndTheirRefusals) {
  const Block zdr8{"ZDR", 8, 16, 128, {200, 0, 255}};
  const Block ref{"REF", 8, 2, 66, {255, 2, 0}};
  const Block phi8{"PHI", 8, 1, 0, {200, 0, 255}};
  const Block rho8{"RHO", 8, 1, 0, {200, 0, 255}};
  const RemapCase cases[] = {
      {"k = 2, c = 0 onto uint16", zdr8, MomentKind::DifferentialReflectivity, true, {32, 256},
       {400, 0, 510}, nullptr},
      {"fractional k", zdr8, MomentKind::DifferentialReflectivity, true, {24, 256}, {},
       "ZDR source (word_size=8, scale=16, offset=128) -> target (uint16, scale=24, offset=256) "
       "needs raw_t = raw_s * 1.5 + 64, which is not an exact integer >= 1 — the remap would be "
       "lossy"},
      {"negative c", zdr8, MomentKind::DifferentialReflectivity, true, {32, 1}, {},
       "ZDR source (word_size=8, scale=16, offset=128) -> target (uint16, scale=32, offset=1) "
       "needs raw_t = raw_s * 2 + -255, which is not an exact non-negative integer — the remap "
       "would be lossy"},
      {"k below 1", ref, MomentKind::Reflectivity, false, {1, 33}, {},
       "REF source (word_size=8, scale=2, offset=66) -> target (uint8, scale=1, offset=33) needs "
       "raw_t = raw_s * 0.5 + 0, which is not an exact integer >= 1 — the remap would be lossy"},
      {"widest value over uint8", ref, MomentKind::Reflectivity, false, {4, 132}, {},
       "REF source (word_size=8, scale=2, offset=66) -> target (uint8, scale=4, offset=132) needs "
       "raw_t = raw_s * 2 + 0, whose widest value 510 overflows the uint8 REF grid (max 255)"},
      {"widest value over the 11-bit ZDR grid", zdr8, MomentKind::DifferentialReflectivity, true,
       {16 * 9, 128 * 9}, {},
       "ZDR source (word_size=8, scale=16, offset=128) -> target (uint16, scale=144, offset=1152) "
       "needs raw_t = raw_s * 9 + 0, whose widest value 2295 overflows the uint16 ZDR grid (max "
       "2047)"},
      {"widest value within the 10-bit PHI grid", phi8, MomentKind::DifferentialPhase, true, {4, 0},
       {800, 0, 1020}, nullptr},
      {"widest value over the 10-bit PHI grid", phi8, MomentKind::DifferentialPhase, true, {5, 0}, {},
       "PHI source (word_size=8, scale=1, offset=0) -> target (uint16, scale=5, offset=0) needs "
       "raw_t = raw_s * 5 + 0, whose widest value 1275 overflows the uint16 PHI grid (max 1023)"},
      {"the same remap within the 16-bit RHO grid", rho8, MomentKind::CorrelationCoefficient, true, {5, 0},
       {1000, 0, 1275}, nullptr},
      {"zero target scale", ref, MomentKind::Reflectivity, true, {0, 0}, {},
       "REF scale must be finite and non-zero (source=2, target=0)"},
      {"NaN target scale", ref, MomentKind::Reflectivity, true, {std::nanf(""), 0}, {},
       "REF scale must be finite and non-zero (source=2, target=NaN)"},
      {"zero source scale", Block{"REF", 8, 0, 66, {1}}, MomentKind::Reflectivity, true, {2, 66}, {},
       "REF scale must be finite and non-zero (source=0, target=2)"},
      {"infinite source scale", Block{"REF", 8, INFINITY, 66, {1}}, MomentKind::Reflectivity, true,
       {2, 66}, {}, "REF scale must be finite and non-zero (source=inf, target=2)"},
  };
  for (const RemapCase& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes rec = fixtures::stream_of({Radial31{.blocks = {c.block}}});
    // One gate more than the block has, so the last word shows what padding becomes after the
    // remap.
    const std::size_t gates = c.block.words.size() + 1;
    auto out = decode_record_moment(rec, request(1, gates, c.wide, 0, c.kind, c.target));
    if (c.text) {
      EXPECT_EQ(moment_error(out), c.text);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().message();
    std::vector<uint16_t> want = c.want;
    // Padding is a raw 0 mapped to c, and c is 0 in every accepted case, so the expected row ends
    // in 0.
    want.push_back(0);  // c = 0 in the successful cases
    EXPECT_EQ(row_of(*out, gates, 0), want);
  }
}

TEST(DemuxRemap, OffsetShiftAppliesToPaddingToo) {
  // REF (2, 66) onto uint16 (2, 76): k = 1, c = 10. Padding past the block is what
  // a raw 0 becomes, 10; rows without the moment keep the fill value.
  const Bytes rec = fixtures::stream_of({Radial31{.blocks = {ref8({0, 2, 245})}}, Radial31{}});
  auto out = decode_record_moment(rec, request(2, 5, true, 200, MomentKind::Reflectivity, TargetGrid{2, 76}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(row_of(*out, 5, 0), (std::vector<uint16_t>{10, 12, 255, 10, 10}));
  // The second radial has no REF block, so its whole row keeps the fill 200 and is not shifted by
  // c.
  EXPECT_EQ(row_of(*out, 5, 1), std::vector<uint16_t>(5, 200));
}

TEST(DemuxRemap, MixedEncodingsInOneRecord) {
  const Bytes rec = fixtures::stream_of({Radial31{.blocks = {ref8({10, 20}, 2, 66)}},
                                            Radial31{.blocks = {ref8({30}, 1, 33)}}});
  // Two radials carrying REF at (2, 66) and (1, 33) cannot share one output scale/offset, so
  // without a target the call is refused.
  EXPECT_EQ(moment_error(decode_record_moment(rec, request(2, 2))),
            "REF mixes on-wire encodings within one call — (word_size=8, scale=2, offset=66) and "
            "(word_size=8, scale=1, offset=33). A single output array carries one "
            "scale_factor/add_offset, so these cannot share it. Pass scale=/offset= to remap both "
            "onto a common grid.");
  // (2, 66) is exact for both: k = 1 for the first, k = 2, c = 0 for the second.
  auto out = decode_record_moment(rec, request(2, 2, true, 0, MomentKind::Reflectivity, TargetGrid{2, 66}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(row_of(*out, 2, 0), (std::vector<uint16_t>{10, 20}));
  // The second radial has one gate: 30 * 2 + 0 = 60, and its padding, raw 0, maps to c = 0.
  EXPECT_EQ(row_of(*out, 2, 1), (std::vector<uint16_t>{60, 0}));
}

// Float equality would treat 0.0 and -0.0 as equal and NaN as unequal to itself. The outcomes here
// are the opposite, so encodings must be compared by bit pattern. A NaN source scale with no
// target is also accepted, because the scale is only checked when remapping.
TEST(DemuxRemap, EncodingsCompareBitForBit) {
  // -0.0 and 0.0 offsets are different encodings without a target...
  const Bytes zeros = fixtures::stream_of({Radial31{.blocks = {Block{"CFP", 8, 1, 0.0f, {3}}}},
                                              Radial31{.blocks = {Block{"CFP", 8, 1, -0.0f, {4}}}}});
  const std::string msg =
      moment_error(decode_record_moment(zeros, request(2, 1, false, 0, MomentKind::ClutterFilterPower)));
  EXPECT_NE(msg.find("(word_size=8, scale=1, offset=0) and (word_size=8, scale=1, offset=-0)"),
            std::string::npos)
      << msg;
  // ...while one NaN scale repeated is one encoding.
  const Bytes nans = fixtures::stream_of({Radial31{.blocks = {Block{"SW ", 8, std::nanf(""), 129, {3}}}},
                                             Radial31{.blocks = {Block{"SW ", 8, std::nanf(""), 129, {4}}}}});
  auto out = decode_record_moment(nans, request(2, 1, false, 0, MomentKind::SpectrumWidth));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->at(0), 3);
  EXPECT_EQ(out->at(1), 4);
}

// ---------------------------------------------------------------------------
// Legacy input, decode failures, hostile bytes
// ---------------------------------------------------------------------------

constexpr const char* kLegacy =
    "this input carries legacy MSG_1 radials (pre-Build-12, before March 2012); the per-moment "
    "demultiplexer only supports MSG_31. Use vardle.open_datatree() for these files.";

// Input with legacy frames but no MSG_31 radial is Unsupported and carries the fixed text above.
TEST(DemuxRecord, LegacyMsg1) {
  const Bytes legacy = fixtures::cat({fixtures::frame(2), fixtures::frame(1), fixtures::frame(1)});
  auto out = decode_record_moment(legacy, request(10, 10));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(out.error().detail(), kLegacy);

  // Once a MSG_31 radial is also present, a leading legacy frame no longer blocks decoding and the
  // radial fills row 0.
  const Bytes both = fixtures::cat(
      {fixtures::frame(1), fixtures::stream_of({Radial31{.blocks = {ref8({42})}}})});
  auto ok = decode_record_moment(both, request(1, 1));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->at(0), 42);
}

TEST(DemuxRecord, MessageFailureIsADecodeError) {
  Bytes rec = fixtures::stream_of({Radial31{.blocks = {ref8({1, 2, 3, 4})}}});
  // Cutting the last three bytes truncates the radial mid-block, so parsing fails with a Decode
  // error and not a MomentEncoding refusal.
  rec.erase(rec.end() - 3, rec.end());
  auto out = decode_record_moment(rec, request(1, 4));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::Decode);
  EXPECT_EQ(out.error().message().rfind("Decode error: unexpected EOF at offset ", 0), 0u)
      << out.error().message();
}

// Every prefix of a valid two-radial record is tried, then 3000 copies with 1 to 4 random bytes
// overwritten; the fixed seed makes runs repeat. Each input is decoded at both widths and must
// either fail with Decode, MomentEncoding or Unsupported, or return the full 4 x 8 = 32 words.
TEST(DemuxRecord, HostileBytesNeverCrash) {
  const Bytes good = fixtures::stream_of(
      {Radial31{.blocks = {ref8({1, 2, 3, 4}), Block{"PHI", 16, 2.8361f, 2, {7, 8, 9}}}},
       Radial31{.azimuth = 1, .blocks = {ref8({5, 6})}}});
  std::mt19937 rng(1234);
  const auto check = [](const Bytes& input) {
    for (bool wide : {false, true}) {
      auto out = decode_record_moment(input, request(4, 8, wide));
      if (!out.ok()) {
        const ErrorKind k = out.error().kind();
        EXPECT_TRUE(k == ErrorKind::Decode || k == ErrorKind::MomentEncoding || k == ErrorKind::Unsupported)
            << out.error().message();
      } else {
        EXPECT_EQ(out->size(), 32u);
      }
    }
  };
  for (std::size_t len = 0; len <= good.size(); ++len) check(Bytes(good.begin(), good.begin() + len));
  for (int round = 0; round < 3000; ++round) {
    Bytes b = good;
    const int flips = 1 + round % 4;
    // good is non-empty, so the modulo is defined; the random value is cut to a byte.
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    check(b);
  }
}

TEST(DemuxAllocate, FillsEveryWord) {
  // allocate_output(wide, count, fill) sets every word to the fill: 0xAB narrow, 0xBEEF wide.
  auto narrow = allocate_output(false, 5, 0xAB);
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(narrow->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(narrow->at(i), 0xAB);
  auto wide = allocate_output(true, 3, 0xBEEF);
  ASSERT_TRUE(wide.ok());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(wide->at(i), 0xBEEF);
  // Releasing a wide buffer yields a uint16 vector of the same length.
  EXPECT_EQ(wide->release_u16().size(), 3u);
  // A zero-length allocation gives an empty buffer.
  EXPECT_EQ(allocate_output(true, 0, 1)->size(), 0u);
}

}  // namespace
}  // namespace vardle::nexrad

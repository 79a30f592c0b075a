// Payload decompression, the symbology block and the radial packets 16,
// AF1F and 28.
#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backends/nexrad_level3/decode/symbology.hpp"
#include "fixtures.hpp"

using namespace vardle;
using namespace vardle::level3_test;
namespace sym = vardle::backends::nexrad_level3::decode::symbology;

namespace {

// Returns the decode error's detail text after checking that its kind is Decode, so tests can
// compare exact messages. A successful decode returns "<ok>", which no expected message equals, so
// an unexpected success fails the comparison.
std::string payload_error(const Bytes& p) {
  auto r = sym::decode_payload(p);
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
  return r.error().detail();
}

// Same pattern as payload_error, applied to parse_symbology.
std::string symbology_error(const Bytes& s) {
  auto r = sym::parse_symbology(s);
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
  return r.error().detail();
}

// On failure, or when the parsed variant holds another packet type, a default Radial8 is returned.
// The caller's checks then fail on empty data instead of std::get throwing bad_variant_access.
sym::Radial8 radial8(const Bytes& s) {
  auto r = sym::parse_symbology(s);
  // The ternary keeps error() from being called on a successful result.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok() || !std::holds_alternative<sym::Radial8>(r.value())) return {};
  return std::get<sym::Radial8>(std::move(r).value());
}

// Same guard as radial8, for the Generic16 alternative.
sym::Generic16 generic16(const Bytes& s) {
  auto r = sym::parse_symbology(s);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok() || !std::holds_alternative<sym::Generic16>(r.value())) return {};
  return std::get<sym::Generic16>(std::move(r).value());
}

// a is taken by value, so the caller's buffer is untouched and the copy is returned with b
// appended.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Cell values depend on both lambda indices (i + g), so any reordering or truncation inside the
// block changes the bytes under comparison.
Bytes some_block() {
  return digital_block(3, 7, [](std::size_t i, std::size_t g) { return static_cast<uint8_t>(i + g); });
}

}  // namespace

// ---------------------------------------------------------------------------
// decode_payload

TEST(DecodePayload, Uncompressed) {
  // An empty payload decodes to an empty result rather than an error.
  EXPECT_TRUE(sym::decode_payload({}).value().empty());
  // A lone 0x42 passes through as raw data. The two bytes 0x42 0x5A in Bzip2Failures are instead
  // taken as the start of a bzip2 stream.
  EXPECT_EQ(sym::decode_payload(Bytes{0x42}).value(), Bytes{0x42});
  const Bytes block = some_block();
  EXPECT_EQ(sym::decode_payload(block).value(), block);
  // The cap is inclusive: kPayloadCap bytes (8388608) pass unchanged. One more byte, 8388609, is
  // rejected with both sizes in the message.
  Bytes at_cap(sym::kPayloadCap, 0xAB);
  EXPECT_EQ(sym::decode_payload(at_cap).value().size(), sym::kPayloadCap);
  at_cap.push_back(0);
  EXPECT_EQ(payload_error(at_cap),
            "uncompressed payload of 8388609 bytes exceeds the 8388608-byte decompression cap");
}

TEST(DecodePayload, Bzip2Trailers) {
  const Bytes block = some_block();
  const Bytes stream = bzip2(block);
  ASSERT_FALSE(stream.empty());
  struct Case {
    Bytes tail;
    const char* error;  // nullptr: decodes
  };
  // Accepted tails are empty, a single 0x03, the four bytes 0x0D 0x0D 0x0A 0x03 optionally
  // followed by zeros, or zeros alone. Any other tail fails, and the message counts every trailing
  // byte; for example, 0x00 plus the four-byte tail gives 5.
  const Case cases[] = {
      {{}, nullptr},
      {{0x03}, nullptr},
      {{0x0D, 0x0D, 0x0A, 0x03}, nullptr},
      {{0x0D, 0x0D, 0x0A, 0x03, 0x00, 0x00}, nullptr},
      {{0x00, 0x00, 0x00}, nullptr},
      {{0x0D, 0x0A, 0x03}, "3 unexpected bytes after the bzip2 stream"},
      {{0x00, 0x0D, 0x0D, 0x0A, 0x03}, "5 unexpected bytes after the bzip2 stream"},
      {{0x03, 0x03}, "2 unexpected bytes after the bzip2 stream"},
  };
  for (const auto& c : cases) {
    const Bytes p = concat(stream, c.tail);
    if (c.error == nullptr) {
      auto r = sym::decode_payload(p);
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is never
      // called on a success.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), block);
    } else {
      EXPECT_EQ(payload_error(p), c.error);
    }
  }
  // A second stream after the first is not decompressed: it is trailing data.
  EXPECT_EQ(payload_error(concat(concat(stream, stream), {0x03})),
            std::to_string(stream.size() + 1) + " unexpected bytes after the bzip2 stream");
}

TEST(DecodePayload, Bzip2Failures) {
  const Bytes stream = bzip2(some_block());
  // Dropping the last 12 bytes and giving only the two leading bytes both end the input before the
  // stream finishes, and they share one message.
  EXPECT_EQ(payload_error(Bytes(stream.begin(), stream.end() - 12)), "bzip2 stream ends mid-payload");
  EXPECT_EQ(payload_error(Bytes{0x42, 0x5A}), "bzip2 stream ends mid-payload");
  // libbz2's own error text follows the "corrupt bzip2 payload: " prefix, here for a bad third
  // header byte and below for a flipped block byte.
  EXPECT_EQ(payload_error(Bytes{'B', 'Z', 'x', '9', 1, 2, 3, 4}),
            "corrupt bzip2 payload: bzip2: bz2 header missing");
  Bytes flipped = stream;
  flipped[10] ^= 0xFF;  // inside the first block header
  EXPECT_EQ(payload_error(flipped), "corrupt bzip2 payload: bzip2: invalid data");
}

TEST(DecodePayload, DecompressionCap) {
  // Zeros compress to almost nothing: a tiny payload claiming over 8 MiB.
  const Bytes big(sym::kPayloadCap + 4096, 0);
  const Bytes bomb = bzip2(big);
  // Bounding the compressed size shows the cap is enforced on decompressed output, not input:
  // fewer than 10000 input bytes expand past kPayloadCap.
  ASSERT_LT(bomb.size(), 10000u);
  // Unlike the uncompressed case, this message carries no byte count.
  EXPECT_EQ(payload_error(bomb), "payload exceeds the 8388608-byte decompression cap");
  // Well below the cap, many output chunks join up exactly.
  Bytes mixed(3 * sym::kBzChunk + 17);
  // The pattern varies, so a chunk placed at the wrong offset would not compare equal.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>((i * 7919) >> 5);
  EXPECT_EQ(sym::decode_payload(bzip2(mixed, 1)).value(), mixed);
}

// ---------------------------------------------------------------------------
// Symbology block header and radial packets

TEST(ParseSymbology, HeaderAndRouting) {
  // block_header() is 16 bytes, so one extra byte makes a 17-byte block that is still reported as
  // truncated.
  Bytes b17 = block_header();
  b17.push_back(0);
  struct Case {
    Bytes block;
    const char* error;
  };
  // Padded to 40 bytes so that length is not what fails; code 17 itself is rejected as
  // unsupported.
  Bytes packet17 = block_header();
  put_u16(packet17, 17);
  packet17.resize(40, 0);
  // At 18 bytes (header plus code) the unsupported-code check is already reached. Codes print
  // signed, so 0x8000 shows as -32768.
  Bytes packet8000 = block_header();
  put_u16(packet8000, 0x8000);
  // 29 bytes for packet 16 and 23 for packet 28 are both too short, and the message reports the
  // whole block length.
  Bytes short16 = block_header();
  put_u16(short16, 16);
  short16.resize(29, 0);
  Bytes short28 = block_header();
  put_u16(short28, 28);
  short28.resize(23, 0);
  const Case cases[] = {
      {{}, "symbology block truncated (0 bytes)"},
      {b17, "symbology block truncated (17 bytes)"},
      {concat(block_header(0xFFFE, 1), {0, 16}), "bad symbology header (divider=-2, block_id=1)"},
      {concat(block_header(0xFFFF, 0x8001), {0, 16}), "bad symbology header (divider=-1, block_id=-32767)"},
      {packet17, "unsupported symbology packet code 17 (0x0011)"},
      {packet8000, "unsupported symbology packet code -32768 (0x8000)"},
      {short16, "symbology block truncated (29 bytes)"},
      {short28, "symbology block truncated (23 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(symbology_error(c.block), c.error);
}

// Start angles and widths are in tenths of a degree, and each azimuth is the start plus half the
// width. For example, 0 + 1.0/2 = 0.5, 359.5 + 0.5 = 360.0 (not wrapped to 0), and 180.0 + 0.25 =
// 180.25.
TEST(ParseSymbology, DigitalRadials) {
  std::vector<RadialSpec> rs(3);
  rs[0] = {0, 10, {1, 2, 3, 4}};
  rs[1] = {3595, 10, {5, 6, 7, 8, 0xEE, 0xEE}};  // two padding bytes, skipped
  rs[2] = {1800, 5, {9, 10, 11, 12}};
  const auto r = radial8(radial_block(16, 4, 999, rs));
  ASSERT_EQ(r.code_grid.rows(), 3u);
  ASSERT_EQ(r.code_grid.cols(), 4u);
  // The grid is row-major, one row per radial in block order, keeping only the first 4 bytes of
  // each radial.
  EXPECT_EQ(r.code_grid.values(), (CellVector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(r.azimuths, (std::vector<double>{0.5, 360.0, 180.25}));
  EXPECT_EQ(r.range_scale, 999);
}

TEST(ParseSymbology, RunLengthRadials) {
  struct Case {
    Bytes runs;
    std::vector<uint8_t> row;  // empty: the RLE error
    // filled is the bin count named in the error. For example, 0x35 0x37 reaches 3 before a second
    // run of three would pass 5, and 0x31 0x12 stops at 3 + 1 = 4. Once a row is full, later runs
    // such as 0x17 or 0x13 are ignored.
    std::size_t filled;
  };
  // Each run byte holds a count in its high nibble and a level in its low nibble: 0x35 is three 5s
  // and 0x27 is two 7s, giving the five bins. 0x00 is an empty run.
  const Case cases[] = {
      {{0x35, 0x27}, {5, 5, 5, 7, 7}, 0},
      {{0x35, 0x00, 0x27}, {5, 5, 5, 7, 7}, 0},  // zero byte between runs changes nothing
      {{0x55, 0x17}, {5, 5, 5, 5, 5}, 0},        // the run past the end is ignored
      {{0x35, 0x37}, {}, 3},                     // a run too long ends the radial short
      {{0x31, 0x12}, {}, 4},
      {{0x35, 0x27, 0x13}, {5, 5, 5, 7, 7}, 0},  // full row, then a run too long
  };
  for (const auto& c : cases) {
    std::vector<RadialSpec> rs(1);
    rs[0] = {100, 10, c.runs};
    // First range bin 7: not read for this packet.
    const Bytes block = radial_block(0xAF1F, 5, 2000, rs, 7);
    if (c.row.empty()) {
      EXPECT_EQ(symbology_error(block),
                "radial 0 RLE runs expand to " + std::to_string(c.filled) + " bins, expected 5");
    } else {
      const auto r = radial8(block);
      EXPECT_EQ(std::vector<uint8_t>(r.code_grid.values().begin(), r.code_grid.values().end()), c.row);
      // Start 100 with width 10 gives 10.0 + 0.5 = 10.5 degrees.
      EXPECT_EQ(r.azimuths, std::vector<double>{10.5});
      EXPECT_EQ(r.range_scale, 2000);
    }
  }
}

TEST(ParseSymbology, RadialFailures) {
  // Builds a one-radial block with range scale 1000 for the per-radial checks.
  auto one = [](uint16_t packet, uint16_t bins, RadialSpec r) {
    return radial_block(packet, bins, 1000, {std::move(r)});
  };
  struct Case {
    Bytes block;
    std::string error;
  };
  std::vector<RadialSpec> ten(10);
  for (auto& r : ten) r = {0, 10, Bytes(8, 1)};  // each declares bins + 4 bytes
  // Each radial takes 14 bytes, a 6-byte radial header plus 8 data bytes, while the up-front check
  // asks only bins + 6 = 10 per radial. The 100 bytes pass that check (10 x 10) but hold only 7 x
  // 14 + 2, so reading fails at radial 7.
  Bytes truncated = radial_block(16, 4, 1000, ten);
  truncated.resize(30 + 100);  // (4 + 6) x 10 bytes: seven radials and 2 bytes
  // The up-front need is radials x (bins + 6), e.g. 2 x (10 + 6) = 32 against 16 present. The gate
  // cap is checked with no radial data at all. Widths are in tenths: 0 and 101 fail, while 100
  // passes.
  const Case cases[] = {
      {radial_block(16, 0, 1000, {{0, 10, {}}}), "empty sweep (1 radials x 0 bins)"},
      {radial_block(0xAF1F, 4, 1000, {}), "empty sweep (0 radials x 4 bins)"},
      {radial_block(16, 2000, 1000, {}, 0, 2001), "2001x2000 = 4002000 gates exceeds the 4000000-gate cap"},
      {radial_block(16, 4, 1000, {{0, 10, {1, 2, 3, 4}}}, 3), "first range bin 3 is not 0; unsupported"},
      {radial_block(16, 10, 1000, {{0, 10, Bytes(10, 1)}}, 0, 2), "2x10 needs 32 bytes, only 16 remain"},
      {truncated, "truncated at radial 7/10"},
      {one(16, 4, {0, 0, {1, 2, 3, 4}}), "radial 0 has an implausible width 0 deg"},
      {one(16, 4, {0, 101, {1, 2, 3, 4}}), "radial 0 has an implausible width 10.1 deg"},
      {one(16, 4, {0, 65535, {1, 2, 3, 4}}), "radial 0 has an implausible width 6553.5 deg"},
      {one(16, 4, {0, 10, {1, 2, 3, 0}, 3}), "radial 0 declares 3 bytes for 4 bins"},
      {one(0xAF1F, 4, {0, 10, {0x41, 0x00}, 5}), "radial 0 declares 5 bytes for 4 bins"},
  };
  for (const auto& c : cases) EXPECT_EQ(symbology_error(c.block), c.error);

  // A declared length beyond the block for packet 16 (up-front size passes).
  Bytes over = radial_block(16, 4, 1000, {{0, 10, {1, 2, 3, 4}, 40}, {0, 10, {1, 2, 3, 4}}});
  EXPECT_EQ(symbology_error(over), "radial 0 declares 40 bytes for 4 bins");
  // The widest plausible radial is accepted.
  EXPECT_EQ(radial8(one(16, 4, {0, 100, {1, 2, 3, 4}})).azimuths, std::vector<double>{5.0});
}

TEST(ParseSymbology, GateCapBoundary) {
  // 400 x 10000 cells is exactly the cap; run-length radials keep it small.
  Bytes runs;
  // 0xF3 is a run of 15 threes, so 666 x 15 = 9990, and 0xA3 adds 10 more. That fills 10000 bins
  // with 667 run bytes per radial.
  for (int k = 0; k < 666; ++k) runs.push_back(0xF3);
  runs.push_back(0xA3);  // 666 x 15 + 10 = 10000
  std::vector<RadialSpec> rs(400);
  // Radials start 9 tenths (0.9 degrees) apart, each with width 9.
  for (std::size_t i = 0; i < rs.size(); ++i) rs[i] = {static_cast<uint16_t>(9 * i), 9, runs};
  // 400 x 10000 = 4000000 gates equals the cap and is accepted; 401 radials exceed it.
  const auto r = radial8(radial_block(0xAF1F, 10000, 250, rs));
  EXPECT_EQ(r.code_grid.size(), 4000000u);
  EXPECT_EQ(r.code_grid(399, 9999), 3);
  EXPECT_EQ(symbology_error(radial_block(0xAF1F, 10000, 250, rs, 0, 401)),
            "401x10000 = 4010000 gates exceeds the 4000000-gate cap");
}

// ---------------------------------------------------------------------------
// Generic data packet

TEST(GenericPacket, WellFormed) {
  auto rs = generic_radials(3, 4, [](int k, int g) { return k * 1000 + g; });
  // 359.9 + 0.5 x 1.0 = 360.4, which fmod wraps to about 0.4. The comparison is exact, so the
  // parser computes the azimuth the same way in double precision.
  rs[0].azimuth = 359.9f;
  rs[0].width = 1.0f;
  // A negative start is not wrapped: -1.0 + 0.5 gives -0.5.
  rs[1].azimuth = -1.0f;
  rs[1].width = 1.0f;
  // The top u16 level, 65535, is kept.
  rs[2].values[3] = 65535;
  const auto g = generic16(generic_block(generic_xdr(250.0f, 0.0f, rs).bytes()));
  ASSERT_EQ(g.code_grid.rows(), 3u);
  ASSERT_EQ(g.code_grid.cols(), 4u);
  // Values are k * 1000 + g, so radial 1, gate 2 is 1002.
  EXPECT_EQ(g.code_grid(1, 2), 1002);
  EXPECT_EQ(g.code_grid(2, 3), 65535);
  EXPECT_EQ(g.bin_size, 250.0f);
  EXPECT_EQ(g.first_range, 0.0f);
  EXPECT_EQ(g.azimuths[0], std::fmod(359.9f + 0.5 * 1.0, 360.0));
  EXPECT_NEAR(g.azimuths[0], 0.4, 1e-4);
  EXPECT_EQ(g.azimuths[1], -0.5);
  EXPECT_EQ(g.azimuths[2], 2.5);
}

TEST(GenericPacket, ParameterListsAndLeadingWords) {
  auto rs = generic_radials(2, 3, [](int, int g) { return g; });
  // Counts of -1 and 0 both parse as an empty list, and the word after the count (77) is consumed
  // either way.
  for (int32_t count : {-1, 0}) {
    Xdr x;
    xdr_product_header(x);
    x.i(count).i(77);  // no element: exactly the two words
    x.i(1).i(0);
    xdr_radial_component(x, 1000.0f, 500.0f, rs);
    EXPECT_EQ(generic16(generic_block(x.bytes())).code_grid.rows(), 2u) << count;
  }
  Xdr x;
  xdr_product_header(x);
  // The 0 before pair 1 and the 123 before pair 2 are both skipped, whatever their value.
  x.i(2).i(0).s("id1").s("attrs1").i(123).s("id2").s("attrs2");  // leading word before pair 2
  x.i(1).i(0);
  xdr_radial_component(x, 1000.0f, 500.0f, rs);
  const auto g = generic16(generic_block(x.bytes()));
  EXPECT_EQ(g.first_range, 500.0f);
  EXPECT_EQ(g.code_grid(1, 2), 2);
}

TEST(GenericPacket, Failures) {
  const auto good = generic_xdr(250.0f, 0.0f, generic_radials(2, 4, [](int, int g) { return g; }));
  // d is the exact XDR length, used to build declared lengths just past it.
  const std::size_t d = good.size();

  const auto& with_components = generic_with_components;
  const auto& one_component = generic_one_component;
  auto radials = [](int32_t r, int32_t b) {
    return generic_radials(r, b, [](int, int g) { return g; });
  };

  std::vector<GenericRadial> mismatch = radials(2, 4);
  mismatch[1].bins = 5;
  mismatch[1].values.push_back(0);
  std::vector<GenericRadial> short_array = radials(1, 4);
  short_array[0].values.pop_back();
  std::vector<GenericRadial> b_zero = radials(2, 4);
  b_zero[0].bins = 0;
  std::vector<GenericRadial> b_negative = radials(2, 4);
  b_negative[0].bins = -1;
  std::vector<GenericRadial> too_high = radials(1, 4);
  too_high[0].values[2] = 65536;
  std::vector<GenericRadial> negative = radials(1, 4);
  negative[0].values[1] = -1;

  Xdr padding;  // a string of 5 bytes with only 1 padding byte left
  // A 5-byte string pads to 8, so 3 padding bytes are needed and only 1 is present.
  padding.u(5).raw({'a', 'b', 'c', 'd', 'e', 0});
  Xdr big_string;
  // 4097 is one past the 4096-byte string cap and is rejected before its body is read.
  big_string.u(4097).raw(Bytes(4100, 'x'));
  Xdr short_body;
  short_body.u(10).raw({1, 2, 3, 4});
  Xdr half_header;
  // After the two strings and the int, the next int read finds only 2 bytes.
  half_header.s("DPR").s("x").i(1);
  half_header.raw({0, 0});

  struct Case {
    Bytes block;
    std::string error;
  };
  // Negative component counts are reported as 0 components. A type-3 second component produces the
  // type error rather than the count error, so each component's type is checked as the list is
  // read. Geometry comes from the declared radial count and radial 0's bin count, and the 100000 x
  // 41 gate cap fires before any missing radial is read.
  const Case cases[] = {
      {generic_block(good.bytes(), static_cast<int32_t>(d + 1)),
       fmt::format("truncated XDR payload while reading generic data packet body ({} bytes, need {})", d, d + 1)},
      {generic_block(good.bytes(), -1),
       fmt::format("truncated XDR payload while reading generic data packet body ({} bytes, need 0)", d)},
      {generic_block({}), "truncated XDR payload while reading uint (0 bytes, need 4)"},
      {generic_block(padding.bytes()), "truncated XDR payload while reading string padding (1 bytes, need 3)"},
      {generic_block(big_string.bytes()), "XDR string length 4097 exceeds the 4096-byte cap"},
      {generic_block(short_body.bytes()), "truncated XDR payload while reading string body (4 bytes, need 10)"},
      {generic_block(half_header.bytes()), "truncated XDR payload while reading int (2 bytes, need 4)"},
      {with_components([](Xdr& x) { x.i(10001).i(0); }), "XDR list length 10001 exceeds the 10000-element cap"},
      {with_components([](Xdr& x) { x.i(0).i(0); }), "generic data packet declares 0 components, expected exactly 1"},
      {with_components([](Xdr& x) { x.i(-5).i(0); }), "generic data packet declares 0 components, expected exactly 1"},
      {with_components([&](Xdr& x) {
         x.i(2).i(0);
         xdr_radial_component(x, 250.0f, 0.0f, radials(1, 2));
         x.i(0);
         xdr_radial_component(x, 250.0f, 0.0f, radials(1, 3));
       }),
       "generic data packet declares 2 components, expected exactly 1"},
      {with_components([&](Xdr& x) {
         x.i(2).i(0);
         xdr_radial_component(x, 250.0f, 0.0f, radials(1, 2));
         x.i(0).i(3);
       }),
       "unsupported generic-data-packet component type 3 (only radial/1 is decoded)"},
      {one_component([](Xdr& x) { x.i(-2); }),
       "unsupported generic-data-packet component type -2 (only radial/1 is decoded)"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, {}, 0); }),
       "generic data packet geometry 0x0 is implausible (both must be positive)"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, {}, -3); }),
       "generic data packet geometry -3x0 is implausible (both must be positive)"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, {}, 100001); }),
       "generic data packet declares 100001 radials, exceeding the 100000-radial cap"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, b_zero); }),
       "generic data packet geometry 2x0 is implausible (both must be positive)"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, b_negative); }),
       "generic data packet geometry 2x-1 is implausible (both must be positive)"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, mismatch); }),
       "radial 1 declares 5 bins, expected 4 (from radial 0)"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, short_array); }),
       "radial 0 data array has 3 elements, expected 4 (its own num_bins)"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, radials(1, 41), 100000); }),
       "100000x41 = 4100000 gates exceeds the 4000000-gate cap"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, too_high); }),
       "radial 0 gate 2 raw level 65536 is outside u16 range"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, negative); }),
       "radial 0 gate 1 raw level -1 is outside u16 range"},
      {one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, radials(3, 4), 4); }),
       "truncated XDR payload while reading float (0 bytes, need 4)"},
      {generic_block(Xdr(good).raw({0, 0, 0, 0}).bytes()),
       "XDR payload has 4 bytes left over after parsing (expected 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(symbology_error(c.block), c.error);
}

TEST(GenericPacket, ArrayCapsAndBodies) {
  // count is written both as the radial's bin count and as its array length. bytes_present sets
  // how much of the 4-byte-per-element array body follows.
  auto block_with_radial = [](uint32_t count, std::size_t bytes_present) {
    Xdr x;
    xdr_product_header(x);
    x.i(0).i(0).i(1).i(0);
    x.i(1).s("c").f(250).f(0).i(0).i(0).i(1);
    x.f(0).f(0.5f).f(1).i(static_cast<int32_t>(count)).s("a").u(count);
    x.raw(Bytes(bytes_present, 0));
    return generic_block(x.bytes());
  };
  EXPECT_EQ(symbology_error(block_with_radial(100001, 0)),
            "XDR int array length 100001 exceeds the 100000-element cap");
  // 10 elements need 10 x 4 = 40 bytes, but only 12 are present.
  EXPECT_EQ(symbology_error(block_with_radial(10, 12)),
            "truncated XDR payload while reading int array body (12 bytes, need 40)");
  // The largest array is accepted when its values are present.
  const auto g = generic16(block_with_radial(100000, 400000));
  // One radial of 100000 bins is 100000 gates, well under the 4000000-gate cap, so only the array
  // cap limits it.
  EXPECT_EQ(g.code_grid.cols(), 100000u);
}

TEST(GenericPacket, DeclaredCountBoundsTheData) {
  const auto x = generic_xdr(250.0f, 0.0f, generic_radials(1, 2, [](int, int g) { return g; }));
  // Bytes after the declared XDR data are not looked at.
  Bytes block = generic_block(x.bytes());
  // These bytes lie outside the XDR data handed to generic_block. This differs from the
  // leftover-bytes case in Failures, where the extra four bytes are part of that data and fail.
  block.insert(block.end(), {0xDE, 0xAD});
  EXPECT_EQ(generic16(block).code_grid.values(), (CellVector<uint16_t>{0, 1}));
}

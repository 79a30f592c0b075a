// The product decoder: check order and messages of every step, record
// assembly, and the backend operations.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "backends/nexrad_level3/backend.hpp"
#include "backends/nexrad_level3/decode.hpp"
#include "fixtures.hpp"

using namespace vardle;
using namespace vardle::level3_test;
namespace l3 = vardle::backends::nexrad_level3;
using l3::decode::decode_product;

namespace {

// The clock defaults to the fixed test time, so the future-scan-time check gives the same answer
// on every run.
Result<VolumeData> decode(const Product& p, const l3::decode::Clock& now = fixed_now) {
  return decode_product(p.bytes(), now);
}

// Returns "<ok>" on success so an unexpected success shows up as a message mismatch. Every failure
// must also be of kind Decode.
std::string decode_error(const Bytes& b, const l3::decode::Clock& now = fixed_now) {
  auto r = decode_product(b, now);
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
  return r.error().detail();
}

std::string decode_error(const Product& p, const l3::decode::Clock& now = fixed_now) {
  return decode_error(p.bytes(), now);
}

// code() sets HW 1 and HW 16 together, so the product-code check agrees unless a test changes one
// of them.
Product with_payload(uint16_t code, Bytes payload) {
  Product p;
  p.code(code);
  p.payload = std::move(payload);
  return p;
}

// A product of code 176 (u16 rate codes, scale 1000, offset 0) over a
// generic packet.
Product rate_product(Bytes generic) {
  Product p = with_payload(176, std::move(generic));
  // HW 31..32 and 33..34 each hold a float across two halfwords. HW 36 = 65535 and HW 37 and 38
  // are zero.
  p.set_f32(31, 1000.0f).set_f32(33, 0.0f).set_hw(36, 65535).set_hw(37, 0).set_hw(38, 0);
  return p;
}

std::vector<GenericRadial> radials(int32_t r, int32_t b) {
  // A value of k + g makes radial 1, gate 2 hold 3, which the axis test reads back.
  return generic_radials(r, b, [](int k, int g) { return k + g; });
}

UtcDateTime at_unix(int64_t s, uint32_t ns = 0) { return UtcDateTime::from_unix(s, ns); }

// Unix seconds of the default fixture's scan time.
int64_t fixture_scan_time() {
  // days_for counts the epoch day as 1, so one is subtracted before turning days into seconds.
  // Adding 73003 s gives the time of day set in HW 22..23.
  return (days_for(2013, 5, 20) - 1) * 86400 + 20 * 3600 + 16 * 60 + 43;
}

// The same text as in the header tests; a decode error surfaces the header-search message
// unchanged.
constexpr const char* kNoHeader =
    "no digital radial message header found (known message codes [19, 20, 25, 27, 28, 30, 56, 78, "
    "79, 80, 94, 99, 153, 154, 155, 159, 161, 163, 165, 170, 172, 173, 174, 175, 176, 177])";

}  // namespace

TEST(DecodeProduct, AssemblesOneSweepVolume) {
  auto r = decode(Product{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const VolumeData& v = r.value();
  const VolumeMetadata& m = v.metadata;
  // Instrument and site both come from the last three characters of the AWIPS id, not from the
  // KOUN heading.
  EXPECT_EQ(m.instrument_name, "TLX");
  EXPECT_EQ(m.site_id, "TLX");
  EXPECT_EQ(m.institution, "");
  // HW 11..12 and 13..14 hold thousandths of a degree: 35333 gives 35.333 and -97278 gives
  // -97.278.
  EXPECT_EQ(m.latitude, 35.333);
  EXPECT_EQ(m.longitude, -97.278);
  // HW 15 holds feet, so 1277 ft becomes 389.2296 m.
  EXPECT_EQ(m.altitude, 1277 * 0.3048);
  EXPECT_FALSE(m.altitude_agl);
  EXPECT_FALSE(m.frequency);
  // HW 21 gives the day count and HW 22..23 the seconds 73003 = 20·3600 + 16·60 + 43; start and
  // end are the same instant.
  EXPECT_EQ(m.time_coverage_start.format(), "2013-05-20T20:16:43Z");
  EXPECT_EQ(m.time_coverage_end, m.time_coverage_start);
  EXPECT_EQ(m.sweep_group_names, std::vector<std::string>{"sweep_0"});
  // HW 30 = 5 is read as tenths of a degree, giving 0.5.
  EXPECT_EQ(m.sweep_fixed_angles, std::vector<double>{0.5});
  EXPECT_TRUE(m.incomplete_sweeps.empty());
  EXPECT_TRUE(m.attributes.empty());
  EXPECT_EQ(m.volume_number, 0u);
  EXPECT_EQ(m.platform_type, PlatformType::Fixed);
  EXPECT_FALSE(m.nexrad_attrs);
  EXPECT_FALSE(m.sigmet_attrs);

  ASSERT_EQ(v.sweeps.size(), 1u);
  const SweepData& s = v.sweeps[0];
  EXPECT_EQ(s.sweep_number, 0u);
  EXPECT_EQ(s.fixed_angle, 0.5);
  EXPECT_EQ(s.sweep_mode, SweepMode::AzimuthSurveillance);
  EXPECT_FALSE(s.prt_mode);
  EXPECT_FALSE(s.follow_mode);
  EXPECT_TRUE(s.is_complete);
  EXPECT_FALSE(s.nexrad_attrs);
  EXPECT_FALSE(s.sigmet_attrs);
  ASSERT_TRUE(s.level3_attrs);
  // The false and 0 for N0Q match what classify_awips_category returns for N0Q in the header
  // tests; 94 is the code and 12 is HW 18.
  EXPECT_EQ(*s.level3_attrs, (NexradLevel3SweepAttrs{"TLX", "N0Q", false, 0, 94, 12}));

  const Coordinates& c = s.coordinates;
  const double t = static_cast<double>(fixture_scan_time());
  EXPECT_EQ(c.time, std::vector<double>(4, t));
  // digital_block starts radial i at i degrees with a width of 1 degree, and the azimuth is the
  // middle of each radial: i + 0.5.
  EXPECT_EQ(c.azimuth, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
  EXPECT_EQ(c.elevation, std::vector<float>(4, 0.5f));
  // Gate centres are 1000 m apart and offset by half a gate: 500 + 1000·g.
  EXPECT_EQ(c.range, (std::vector<float>{500, 1500, 2500, 3500, 4500, 5500}));
  // A product gives no Nyquist velocity or unambiguous range; every ray
  // has the scan time.
  ASSERT_EQ(c.nyquist_velocity.size(), 4u);
  ASSERT_EQ(c.unambiguous_range.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::isnan(c.nyquist_velocity[i])) << i;
    EXPECT_TRUE(std::isnan(c.unambiguous_range[i])) << i;
  }
  EXPECT_EQ(c.time_utc, std::vector<int64_t>(4, fixture_scan_time() * 1'000'000'000));
  EXPECT_TRUE(c.time_utc_error.empty());

  ASSERT_EQ(s.moment_map.size(), 1u);
  const MomentData& mo = s.moment_map.at("DBZH");
  EXPECT_EQ(mo.name, "DBZH");
  EXPECT_EQ(mo.units, "dBZ");
  EXPECT_EQ(mo.standard_name, "radar_equivalent_reflectivity_factor_h");
  EXPECT_EQ(mo.long_name, "Equivalent reflectivity factor H");
  EXPECT_FALSE(mo.cf_fill_value);
  EXPECT_FALSE(mo.cf_scale_factor);
  EXPECT_FALSE(mo.cf_add_offset);
  // The scale comes from HW 31 = -320 (-32.0), HW 32 = 5 (0.5 per code) and HW 33 = 254; the last
  // field marks code 2 as the first code that carries a value.
  EXPECT_EQ(mo.declared_scale, (DeclaredScale{-32.0f, 0.5f, 254, 2}));
  ASSERT_TRUE(mo.raw_codes);
  EXPECT_FALSE(mo.raw_codes_u16);
  EXPECT_EQ(mo.raw_codes->rows(), 4u);
  EXPECT_EQ(mo.raw_codes->cols(), 6u);
  // The fixture's code is i·10 + g, so radial 3, gate 5 holds 35.
  EXPECT_EQ((*mo.raw_codes)(3, 5), 35);
  EXPECT_EQ(mo.data.rows(), 4u);
  EXPECT_TRUE(std::isnan(mo.data(0, 0)));  // codes 0 and 1 carry no value
  EXPECT_TRUE(std::isnan(mo.data(0, 1)));
  EXPECT_EQ(mo.data(0, 2), -32.0f);
  // value = (code − 2)·0.5 − 32: code 35 gives 33·0.5 − 32 = −15.5, and code 2 gives exactly −32.
  EXPECT_EQ(mo.data(3, 5), 33 * 0.5f - 32.0f);
}

TEST(DecodeProduct, GenericPacketAxes) {
  auto rs = radials(2, 3);
  // Bin size 250 m and first range 0; the rate product supplies scale 1000, offset 0 and u16
  // codes.
  const Product p = rate_product(generic_block(generic_xdr(250.0f, 0.0f, rs).bytes()));
  auto r = decode(p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SweepData& s = r.value().sweeps[0];
  EXPECT_EQ(s.coordinates.range, (std::vector<float>{0, 250, 500}));  // no half-gate offset
  EXPECT_EQ(s.coordinates.azimuth, (std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(s.fixed_angle, 0.0);  // rate products belong to no elevation
  const MomentData& m = s.moment_map.at("RATE");
  EXPECT_EQ(m.units, "");
  EXPECT_FALSE(m.standard_name);
  EXPECT_FALSE(m.long_name);
  // Generic packets fill only the 16-bit code grid, never the 8-bit one.
  EXPECT_FALSE(m.raw_codes);
  ASSERT_TRUE(m.raw_codes_u16);
  EXPECT_EQ((*m.raw_codes_u16)(1, 2), 3);
  const float g = 25.4f / 1000.0f;
  // Code 3 (k + g = 1 + 2) times 25.4/1000, plus the zero offset times the same factor.
  EXPECT_EQ(m.data(1, 2), 3.0f * g + 0.0f * g);
  EXPECT_EQ(m.declared_scale, (DeclaredScale{0.0f, g, 65535, 0}));
}

TEST(DecodeProduct, RangeAxisAndElevationFromTable) {
  // An accumulation product has no table spacing: the packet's range scale
  // gives the axis, and HW 30 is ignored.
  Product acc = with_payload(78, digital_block(2, 3, [](std::size_t, std::size_t g) {
                               return static_cast<uint8_t>(g);
                             }, 1000));
  // An HW 30 of 55 would mean 5.5 degrees; the expected fixed angle 0 shows the field is not used
  // for code 78.
  acc.set_hw(30, 55);
  auto r = decode(acc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SweepData& s = r.value().sweeps[0];
  // With range scale 1000 the gates are 1000 m apart, with centres at 500, 1500 and 2500.
  EXPECT_EQ(s.coordinates.range, (std::vector<float>{500, 1500, 2500}));
  EXPECT_EQ(s.fixed_angle, 0.0);
  EXPECT_EQ(s.coordinates.elevation, std::vector<float>(2, 0.0f));
  EXPECT_EQ(r.value().metadata.sweep_fixed_angles, std::vector<double>{0.0});
  EXPECT_TRUE(s.moment_map.contains("ACCUM"));

  // A table spacing overrides the packet's range scale; negative elevations.
  Product vel = with_payload(154, digital_block(1, 2, [](std::size_t, std::size_t) { return 2; }, 999));
  // -5 is stored as a two's-complement halfword and read back as -0.5 degrees.
  vel.set_hw(30, static_cast<uint16_t>(-5));
  auto rv = decode(vel);
  ASSERT_TRUE(rv.ok()) << rv.error().message();
  EXPECT_EQ(rv.value().sweeps[0].coordinates.range, (std::vector<float>{125, 375}));
  EXPECT_EQ(rv.value().sweeps[0].fixed_angle, -0.5);
  EXPECT_EQ(rv.value().sweeps[0].moment_map.at("VRADH").units, "meters per seconds");

  // Moment names outside the moment table have no CF texts.
  for (uint16_t code : {56, 165}) {
    Product p = with_payload(code, digital_block(1, 2, [](std::size_t, std::size_t) { return 3; }));
    auto rp = decode(p);
    ASSERT_TRUE(rp.ok()) << rp.error().message();
    // begin() is used because the moment name for these codes is not spelled out here; each
    // product has one moment.
    const MomentData& m = rp.value().sweeps[0].moment_map.begin()->second;
    EXPECT_EQ(m.units, "") << code;
    EXPECT_FALSE(m.standard_name) << code;
  }
}

// Every message the decoder can carry, each raised where its check sits.
TEST(DecodeProduct, StepMessages) {
  // A valid packet-16 block with 8-bit codes is reused below, both plain and bzip2-compressed.
  const Bytes block = digital_block(2, 3, [](std::size_t, std::size_t g) { return static_cast<uint8_t>(g); });
  const Bytes stream = bzip2(block);
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto mutate = [](auto f) {
    Product p;
    f(p);
    return p;
  };
  std::vector<GenericRadial> b_mismatch = radials(2, 3);
  // Radial 1 claims 4 bins while radial 0 sets the expected count at 3.
  b_mismatch[1].bins = 4;
  b_mismatch[1].values.push_back(0);
  std::vector<GenericRadial> a_mismatch = radials(1, 3);
  // Stored count and values agree at 2, but the radial's own bin count is still 3.
  a_mismatch[0].array_count = 2;
  a_mismatch[0].values.pop_back();
  std::vector<GenericRadial> out_of_range = radials(1, 3);
  // 70000 is above 65535, the largest 16-bit code.
  out_of_range[0].values[1] = 70000;
  // An AF1F radial of two bytes whose runs decode, per the expected message, to 3 bins, one short
  // of the 4 declared.
  Bytes short_radial = radial_block(0xAF1F, 4, 1000, {{0, 10, {0x31, 0x00}}});

  struct Case {
    Product product;
    std::string message;
  };
  // Each case breaks one field of an otherwise valid product. The 0xFFFFFFFF seconds are shown as
  // -1, so the field is read as signed. A scan one second past two days after the test clock gives
  // 172801 s, about 2.00001 days, reported as 2. 60000 bins times 67 radials is 4020000 gates,
  // over the 4000000 cap. Eighteen bytes are needed for 2 radials of 3 bytes plus their 6-byte
  // headers, and only 9 remain.
  const Case cases[] = {
      // text and message headers
      {mutate([](Product& p) { p.set_hw(10, 0); }), kNoHeader},
      {mutate([](Product& p) { p.text = "SDUS54 KOUN 202016\r\r\n"; }), "no AWIPS product id in the text header"},
      // product description block
      {mutate([](Product& p) { p.set_hw(21, 0); }), "implausible scan date/time (days=0, seconds=73003)"},
      {mutate([](Product& p) { p.set_hw32(22, 86400); }), "implausible scan date/time (days=15846, seconds=86400)"},
      {mutate([](Product& p) { p.set_hw32(22, 0xFFFFFFFF); }), "implausible scan date/time (days=15846, seconds=-1)"},
      {mutate([](Product& p) { p.set_hw(21, static_cast<uint16_t>(days_for(2024, 1, 3))).set_hw32(22, 1); }),
       "scan time is 2 days in the future"},
      {mutate([](Product& p) { p.set_hw(16, 95); }), "product code 95 disagrees with message code 94"},
      {mutate([](Product& p) { p.set_hw(16, 0xFFFE); }), "product code -2 disagrees with message code 94"},
      {mutate([](Product& p) { p.set_hw32(11, 90001); }), "site position (90.001, -97.278) is not on Earth"},
      {mutate([](Product& p) { p.set_hw32(13, static_cast<uint32_t>(-180500)); }),
       "site position (35.333, -180.5) is not on Earth"},
      // payload
      {with_payload(94, {'B', 'Z', 'x', '9', 0, 0, 0, 0}), "corrupt bzip2 payload: bzip2: bz2 header missing"},
      {with_payload(94, bzip2(Bytes(8388608 + 1000, 0))), "payload exceeds the 8388608-byte decompression cap"},
      {with_payload(94, Bytes(stream.begin(), stream.end() - 5)), "bzip2 stream ends mid-payload"},
      {with_payload(94, concat(stream, {0x0D, 0x0A, 0x03})), "3 unexpected bytes after the bzip2 stream"},
      {with_payload(94, Bytes(8388609, 1)),
       "uncompressed payload of 8388609 bytes exceeds the 8388608-byte decompression cap"},
      // symbology block, packets 16 and AF1F
      {with_payload(94, {}), "symbology block truncated (0 bytes)"},
      {with_payload(94, concat(block_header(0xFFFF, 2), {0, 16})), "bad symbology header (divider=-1, block_id=2)"},
      {with_payload(94, concat(block_header(), {0x00, 0x11})), "unsupported symbology packet code 17 (0x0011)"},
      {with_payload(94, radial_block(16, 3, 1000, {}, 0, 0)), "empty sweep (0 radials x 3 bins)"},
      {with_payload(94, radial_block(16, 60000, 1000, {}, 0, 67)), "67x60000 = 4020000 gates exceeds the 4000000-gate cap"},
      {with_payload(94, radial_block(16, 3, 1000, {{0, 10, {1, 2, 3}}}, 1)), "first range bin 1 is not 0; unsupported"},
      {with_payload(94, radial_block(16, 3, 1000, {{0, 10, {1, 2, 3}}}, 0, 2)), "2x3 needs 18 bytes, only 9 remain"},
      {with_payload(94, radial_block(16, 3, 1000, {{0, 10, Bytes(13, 1)}}, 0, 2)),
       "truncated at radial 1/2"},
      {with_payload(94, radial_block(16, 3, 1000, {{0, 101, {1, 2, 3}}})), "radial 0 has an implausible width 10.1 deg"},
      {with_payload(94, radial_block(16, 3, 1000, {{0, 10, {1, 2, 3}, 4}})), "radial 0 declares 4 bytes for 3 bins"},
      {with_payload(19, short_radial), "radial 0 RLE runs expand to 3 bins, expected 4"},
      // generic data packet
      {rate_product(generic_block({})), "truncated XDR payload while reading uint (0 bytes, need 4)"},
      {rate_product(generic_block(Xdr().u(5000).raw(Bytes(5000, 0)).bytes())),
       "XDR string length 5000 exceeds the 4096-byte cap"},
      {rate_product(generic_one_component([](Xdr& x) {
         // Radial component with one radial declaring 200000 bins and an array count of 200000.
         // The count alone trips the 100000-element cap, so no element data is written.
         x.i(1).s("c").f(250).f(0).i(0).i(0).i(1).f(0).f(0).f(1).i(200000).s("a").u(200000);
       })),
       "XDR int array length 200000 exceeds the 100000-element cap"},
      {rate_product(generic_with_components([](Xdr& x) { x.i(20000).i(0); })),
       "XDR list length 20000 exceeds the 10000-element cap"},
      {rate_product(generic_one_component([](Xdr& x) { x.i(7); })),
       "unsupported generic-data-packet component type 7 (only radial/1 is decoded)"},
      {rate_product(generic_one_component([](Xdr& x) { xdr_radial_component(x, 1, 0, {}, 0); })),
       "generic data packet geometry 0x0 is implausible (both must be positive)"},
      {rate_product(generic_one_component([](Xdr& x) { xdr_radial_component(x, 1, 0, {}, 200000); })),
       "generic data packet declares 200000 radials, exceeding the 100000-radial cap"},
      {rate_product(generic_one_component([](Xdr& x) { xdr_radial_component(x, 1, 0, radials(1, 50), 90000); })),
       "90000x50 = 4500000 gates exceeds the 4000000-gate cap"},
      {rate_product(generic_one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, b_mismatch); })),
       "radial 1 declares 4 bins, expected 3 (from radial 0)"},
      {rate_product(generic_one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, a_mismatch); })),
       "radial 0 data array has 2 elements, expected 3 (its own num_bins)"},
      {rate_product(generic_one_component([&](Xdr& x) { xdr_radial_component(x, 1, 0, out_of_range); })),
       "radial 0 gate 1 raw level 70000 is outside u16 range"},
      {rate_product(generic_with_components([](Xdr& x) { x.i(0).i(0); })),
       "generic data packet declares 0 components, expected exactly 1"},
      {rate_product(generic_block(Xdr(generic_xdr(250, 0, radials(1, 2))).raw({0, 0, 0, 0, 0, 0, 0, 0}).bytes())),
       "XDR payload has 8 bytes left over after parsing (expected 0)"},
      // decode schemes
      {with_payload(176, block), "decode scheme produced unexpected raw-code width (expected u16, got u8)"},
      {with_payload(94, generic_block(generic_xdr(250, 0, radials(1, 2)).bytes())),
       "decode scheme produced unexpected raw-code width (expected u8, got u16)"},
      {mutate([&](Product& p) {
         // Code 159 with a zero scale; the u8 packet 16 passes the width check, so the scale check
         // is the one reached.
         p.code(159).set_f32(31, 0.0f).set_f32(33, 0.0f);
         p.payload = block;
       }),
       "non-finite or zero value scale 0"},
      {mutate([&](Product& p) {
         // Scale 1 is valid, so only the infinite offset can be reported.
         p.code(170).set_f32(31, 1.0f).set_f32(33, std::numeric_limits<float>::infinity());
         p.payload = block;
       }),
       "non-finite value offset inf"},
      {mutate([&](Product& p) { p.set_hw(32, static_cast<uint16_t>(-5)); }), "non-positive value increment -0.5"},
  };
  // The whole message must match, which also pins the numbers formatted into it.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.product), c.message);
}

// Each case breaks two checks and expects the message of the one that runs first.
TEST(DecodeProduct, CheckOrder) {
  struct Case {
    std::function<void(Product&)> mutate;
    std::string message;
    const char* why;
  };
  const Case cases[] = {
      {[](Product& p) {
         p.text = "nothing\r\r\n";
         // With HW 10 zeroed the divider is gone, so the header-search message wins over the
         // missing identifier.
         p.set_hw(10, 0);
       },
       kNoHeader, "header search before the AWIPS id"},
      {[](Product& p) {
         p.set_hw(21, 0).set_hw(16, 1);
       },
       "implausible scan date/time (days=0, seconds=73003)", "date before product code"},
      {[](Product& p) {
         // The scan is 2192 whole days plus 73003 s ahead of the test clock, about 2192.84 days,
         // which rounds to 2193.
         p.set_hw(21, static_cast<uint16_t>(days_for(2030, 1, 1))).set_hw(16, 1);
       },
       "scan time is 2193 days in the future", "future check before product code"},
      {[](Product& p) {
         // 95000 thousandths is latitude 95, which is off the Earth, but the product-code mismatch
         // is reported first.
         p.set_hw(16, 1).set_hw32(11, 95000);
       },
       "product code 1 disagrees with message code 94", "product code before site position"},
      {[](Product& p) {
         p.set_hw32(11, 95000);
         // An invalid compressed payload would fail later, so the site position is the first
         // failure.
         p.payload = {'B', 'Z', 0};
       },
       "site position (95, -97.278) is not on Earth", "site position before the payload"},
      {[](Product& p) {
         p.set_hw(32, 0);
         // HW 32 = 0 would fail the increment check, but block id 3 is rejected first; the two
         // extra bytes give the packet code something to read.
         p.payload = block_header(0xFFFF, 3);
         p.payload.resize(18, 0);
       },
       "bad symbology header (divider=-1, block_id=3)", "symbology before the scheme"},
  };
  for (const auto& c : cases) {
    Product p;
    c.mutate(p);
    EXPECT_EQ(decode_error(p), c.message) << c.why;
  }
  // The AWIPS id is judged before the length check.
  Product p;
  p.text = "nothing\r\r\n";
  Bytes cut = p.bytes();
  // 40 bytes past the text is short of the 120-byte description block, yet the missing identifier
  // is reported first.
  cut.resize(p.msg() + 40);
  EXPECT_EQ(decode_error(cut), "no AWIPS product id in the text header");
}

TEST(DecodeProduct, TruncatedHeaderBlocks) {
  const Bytes full = Product{}.bytes();
  const std::size_t msg = Product{}.msg();
  // msg + 21 is the shortest buffer in which the header is found; anything up to msg + 119 lacks
  // part of the description block.
  for (std::size_t cut : {msg + 21, msg + 60, msg + 119}) {
    const Bytes b(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(decode_error(b), fmt::format("truncated before the product description block ({} bytes, need {})",
                                           cut, msg + 120));
  }
  // Exactly msg + 120 bytes pass both headers and leave an empty symbology block.
  EXPECT_EQ(decode_error(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(msg + 120))),
            "symbology block truncated (0 bytes)");
  EXPECT_EQ(decode_error(Bytes{}), kNoHeader);
}

TEST(DecodeProduct, FutureScanTime) {
  const int64_t t = fixture_scan_time();
  struct Case {
    UtcDateTime now;
    const char* message;  // nullptr: accepted
  };
  // now is earlier than the scan by t − now. The gap is cut to whole seconds and refused above
  // 86400 s. The reported days are the gap divided by 86400, rounded half to even: 309200 s is
  // about 3.58 days and gives 4.
  const Case cases[] = {
      {at_unix(t - 86400), nullptr},                      // exactly one day ahead
      {at_unix(t - 86401), "scan time is 1 days in the future"},
      {at_unix(t - 86401, 500000000), nullptr},           // 86400.5 s truncates to 86400
      {at_unix(t - 86402, 1), "scan time is 1 days in the future"},
      {at_unix(t - 129600), "scan time is 2 days in the future"},  // 1.5 rounds to even
      {at_unix(t - 216000), "scan time is 2 days in the future"},  // 2.5 rounds to even
      {at_unix(t - 3 * 86400 - 50000), "scan time is 4 days in the future"},
      {at_unix(t), nullptr},
      {at_unix(t + 40 * 365 * 86400LL), nullptr},  // a very old product is never refused
  };
  for (const auto& c : cases) {
    // Each lambda returns its own case's time; it is only used inside the iteration that creates
    // it.
    const auto now = [&] { return c.now; };
    if (c.message)
      EXPECT_EQ(decode_error(Product{}, now), c.message) << c.now.format();
    else
      EXPECT_TRUE(decode(Product{}, now).ok()) << c.now.format();
  }
  // The clock is read once per product.
  int reads = 0;
  // The counter proves the clock is read exactly once per product.
  ASSERT_TRUE(decode(Product{}, [&] { ++reads; return fixed_now(); }).ok());
  EXPECT_EQ(reads, 1);
}

TEST(DecodeProduct, ScanTimeAndSiteBoundaries) {
  Product epoch;
  // Day 1 at second 0 is the Unix epoch, so every ray time is 0.
  epoch.set_hw(21, 1).set_hw32(22, 0);
  auto r = decode(epoch);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().sweeps[0].coordinates.time, std::vector<double>(4, 0.0));
  EXPECT_EQ(r.value().metadata.time_coverage_start.format(), "1970-01-01T00:00:00Z");

  Product last_second;
  last_second.set_hw32(22, 86399);
  auto rl = decode(last_second);
  ASSERT_TRUE(rl.ok());
  EXPECT_EQ(rl.value().metadata.time_coverage_start.format(), "2013-05-20T23:59:59Z");

  Product corner;
  // Latitude -90 and longitude -180 lie on the bounds and are accepted.
  corner.set_hw32(11, static_cast<uint32_t>(-90000)).set_hw32(13, static_cast<uint32_t>(-180000));
  auto rc = decode(corner);
  ASSERT_TRUE(rc.ok()) << rc.error().message();
  EXPECT_EQ(rc.value().metadata.latitude, -90.0);
  EXPECT_EQ(rc.value().metadata.longitude, -180.0);
  Product north;
  // The upper bounds 90 and 180 are accepted as well; altitude -10 ft comes from a
  // two's-complement halfword and gives -3.048 m.
  north.set_hw32(11, 90000).set_hw32(13, 180000).set_hw(15, static_cast<uint16_t>(-10));
  auto rn = decode(north);
  ASSERT_TRUE(rn.ok());
  EXPECT_EQ(rn.value().metadata.altitude, -10 * 0.3048);
}

TEST(DecodeProduct, HeaderAtOddOffsetAndTiltNames) {
  Product p;
  p.text = "\x01\r\r\n518 \r\r\nSDUS54 KOUN 202016\r\r\nNAXTLX\r\r\n";
  // A 41-byte text puts the message header at an odd offset, which the search must handle.
  ASSERT_EQ(p.msg() % 2, 1u);
  p.code(159).set_f32(31, 16.0f).set_f32(33, 128.0f);
  auto r = decode(p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r.value().sweeps[0].level3_attrs, (NexradLevel3SweepAttrs{"TLX", "NAX", true, 1, 159, 12}));
  const MomentData& m = r.value().sweeps[0].moment_map.at("ZDR");
  // Code 159 maps code to (code − 128)/16; radial 1, gate 3 holds code 13.
  EXPECT_EQ(m.data(1, 3), (13.0f - 128.0f) / 16.0f);
}

// ---------------------------------------------------------------------------
// Backend

class Level3Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Including the process id and the test name keeps the scratch directories of concurrent runs
    // and tests apart.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("vardle_level3_{}_{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const Bytes& b) {
    const auto p = dir_ / name;
    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p.string();
  }
  // This path is never written, so any open of it fails.
  std::string missing() const { return (dir_ / "missing_product").string(); }

  std::filesystem::path dir_;
  // The backend is built with the fixed test clock, so its future-time check matches the decoder
  // tests.
  l3::NexradLevel3Backend backend_{fixed_now};
};

TEST_F(Level3Backend, ConstantAnswers) {
  EXPECT_EQ(backend_.name(), "nexrad_level3");
  EXPECT_EQ(backend_.description(), "NEXRAD Level 3 (NIDS) digital radial products");
  // With no extensions, no magic bytes and no name check, detection rests only on the header
  // check.
  EXPECT_TRUE(backend_.extensions().empty());
  const auto& spec = l3::level3_sniff_spec();
  EXPECT_TRUE(spec.extensions.empty());
  EXPECT_TRUE(spec.magics.empty());
  EXPECT_EQ(spec.name_check, nullptr);
  EXPECT_NE(spec.header_check, nullptr);
}

TEST_F(Level3Backend, ReadScanAndSweep) {
  const std::string path = write("KOUN_N0Q", Product{}.bytes());
  auto v = backend_.read(path);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value().sweeps.size(), 1u);

  auto m = backend_.scan(path);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().instrument_name, "TLX");
  EXPECT_EQ(m.value().sweep_group_names, std::vector<std::string>{"sweep_0"});

  auto s = backend_.read_sweep(path, 0);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s.value().moment_map.contains("DBZH"));

  auto b = backend_.read_bytes(Product{}.bytes());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().metadata.time_coverage_start, v.value().metadata.time_coverage_start);
}

TEST_F(Level3Backend, Failures) {
  // Index 1 is refused before the file is opened, which is why the missing file gives
  // InvalidSweepIndex here rather than an I/O error.
  auto idx = backend_.read_sweep(missing(), 1);
  ASSERT_FALSE(idx.ok());
  EXPECT_EQ(idx.error().kind(), ErrorKind::InvalidSweepIndex);
  EXPECT_EQ(idx.error().message(), "Invalid sweep index: 1");

  auto expect_missing_file = [](const auto& r, const char* op) {
    ASSERT_FALSE(r.ok()) << op;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << op;
    EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2)") << op;
  };
  // Index 0 is valid, so the missing file is reached and reported as an I/O error.
  expect_missing_file(backend_.read_sweep(missing(), 0), "read_sweep");
  expect_missing_file(backend_.read(missing()), "read");
  expect_missing_file(backend_.scan(missing()), "scan");

  const std::string bad = write("bad_product", Product{}.set_hw(16, 1).bytes());
  auto s = backend_.scan(bad);
  ASSERT_FALSE(s.ok());
  // The message starts with "Decode error: " while detail() returns only the text after it.
  EXPECT_EQ(s.error().message(), "Decode error: product code 1 disagrees with message code 94");
  EXPECT_EQ(backend_.read_bytes(Bytes{1, 2, 3}).error().detail(), kNoHeader);
}

TEST_F(Level3Backend, ClockIsInjected) {
  Product p;
  // The scan lies two days before the default test clock, so the default backend accepts it.
  p.set_hw(21, static_cast<uint16_t>(days_for(2023, 12, 30)));
  const Bytes b = p.bytes();
  EXPECT_TRUE(backend_.read_bytes(b).ok());  // two days before the test clock
  // A clock 30 days earlier turns the same bytes into a future scan.
  const l3::NexradLevel3Backend early([] { return *UtcDateTime::from_civil(2023, 12, 1, 0, 0, 0); });
  auto r = early.read_bytes(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "scan time is 30 days in the future");
}

TEST_F(Level3Backend, Sniffing) {
  const Bytes good = Product{}.bytes();
  EXPECT_TRUE(backend_.sniff_bytes(good));
  EXPECT_TRUE(backend_.sniff_bytes(std::span<const uint8_t>(good).first(128)));
  EXPECT_FALSE(backend_.sniff_bytes({}));
  EXPECT_TRUE(backend_.sniff_path(write("no_extension", good)));
  // The file's name plays no part; an unrelated extension is still detected from its content.
  EXPECT_TRUE(backend_.sniff_path(write("product.ar2v", good)));  // content, not name
  Product no_id;
  no_id.text = "SDUS54 KOUN 202016\r\r\n";
  EXPECT_FALSE(backend_.sniff_path(write("no_id", no_id.bytes())));
  EXPECT_FALSE(backend_.sniff_path(missing()));
  // A directory cannot be read as a product and is not detected.
  EXPECT_FALSE(backend_.sniff_path(dir_.string()));
  // A path with an embedded NUL is answered false rather than failing.
  const std::string with_nul = write("nul", good) + std::string(1, '\0');
  EXPECT_FALSE(backend_.sniff_path(with_nul));
}

// The decode schemes: value arithmetic, declared scales and the checks.
#include <cmath>
#include <gtest/gtest.h>

#include "backends/nexrad_level3/decode/header.hpp"
#include "backends/nexrad_level3/decode/products.hpp"
#include "fixtures.hpp"

using namespace vardle;
using namespace vardle::level3_test;
namespace hdr = vardle::backends::nexrad_level3::decode::header;
namespace prod = vardle::backends::nexrad_level3::decode::products;

namespace {

// Builds the header blocks as big-endian halfwords numbered from 1, the way the tests name them:
// halfword n occupies bytes 2(n-1) and 2(n-1)+1. Example: hw(31, -320) stores 0xFE, 0xC0 at bytes
// 60 and 61.
struct Blocks {
  std::array<uint8_t, 120> raw{};
  Blocks& hw(unsigned n, uint16_t v) {
    raw[2 * (n - 1)] = static_cast<uint8_t>(v >> 8);
    raw[2 * (n - 1) + 1] = static_cast<uint8_t>(v);
    return *this;
  }
  // Splits the float's bit pattern, high halfword at n and low halfword at n + 1, so f32(31) fills
  // halfwords 31 and 32, and f32(33) fills 33 and 34.
  Blocks& f32(unsigned n, float f) {
    const uint32_t u = f32_bits(f);
    hw(n, static_cast<uint16_t>(u >> 16));
    return hw(n + 1, static_cast<uint16_t>(u));
  }
  hdr::HeaderBlocks get() const { return hdr::HeaderBlocks(raw); }
};

// Callers pass only codes that exist in the table, because the lookup result is dereferenced.
const prod::ProductInfo& row(uint16_t code) { return *prod::lookup_product(code); }

// Builds a single-row array, so values()[k] of a result belongs to the k-th code given.
Array2D<uint8_t> codes8(std::vector<uint8_t> v) {
  const std::size_t n = v.size();
  return Array2D<uint8_t>(1, n, CellVector<uint8_t>(v.begin(), v.end()));
}
Array2D<uint16_t> codes16(std::vector<uint16_t> v) {
  const std::size_t n = v.size();
  return Array2D<uint16_t>(1, n, CellVector<uint16_t>(v.begin(), v.end()));
}

// Runs the scheme named by the code's table row. On failure it records the failure and returns an
// empty SchemeResult so the calling test can continue.
template <typename Code>
prod::SchemeResult run_ok(uint16_t code, const Array2D<Code>& c, const Blocks& b) {
  auto r = prod::apply_decode_scheme(row(code).scheme, c, b.get(), row(code));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : prod::SchemeResult{};
}

// Returns "<ok>" on success, so comparing the result with an expected message reports an
// unexpected success readably.
template <typename Code>
std::string run_err(uint16_t code, const Array2D<Code>& c, const Blocks& b) {
  auto r = prod::apply_decode_scheme(row(code).scheme, c, b.get(), row(code));
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Decode);
  return r.error().detail();
}

}  // namespace

// The scheme pairs tie each code to the scheme the tests below exercise: 0 for min/increment, 1
// for scale/offset, 2 for flagged accumulation, 3 for rate, 4 for thresholds and 5 for classes.
TEST(ProductTable, RowsAndSchemes) {
  EXPECT_EQ(prod::PRODUCT_TABLE.size(), 26u);
  EXPECT_EQ(prod::lookup_product(32), nullptr);
  EXPECT_EQ(row(94).gate_spacing_m, 1000.0f);
  EXPECT_FALSE(row(78).gate_spacing_m.has_value());
  EXPECT_FALSE(row(176).gate_spacing_m.has_value());
  EXPECT_EQ(row(177).gate_spacing_m, 250.0f);
  EXPECT_FALSE(row(177).has_elevation);
  EXPECT_TRUE(row(165).has_elevation);
  EXPECT_EQ(row(56).moment, "SRMV");
  EXPECT_EQ(row(27).unit_multiplier, 0.514444f);
  EXPECT_EQ(row(80).unit_multiplier, 25.4f);
  const std::pair<uint16_t, uint8_t> schemes[] = {{19, 4}, {80, 4}, {94, 0}, {155, 0}, {159, 1},
                                                  {163, 1}, {165, 5}, {170, 2}, {175, 2},
                                                  {176, 3}, {177, 5}};
  for (auto [code, scheme] : schemes) EXPECT_EQ(row(code).scheme, scheme) << code;
}

TEST(SchemeMinIncrement, Values) {
  Blocks b;
  // Minimum -320 (-32.0), increment 5 (0.5) and 254 levels. Code 2 is the floor and gives -32.0;
  // code 66 gives -32 + 64 * 0.5 = 0; code 255 gives -32 + 253 * 0.5 = 94.5; codes 0 and 1 give
  // NaN.
  b.hw(31, static_cast<uint16_t>(-320)).hw(32, 5).hw(33, 254);
  const auto r = run_ok(94, codes8({0, 1, 2, 66, 255}), b);
  const auto& d = r.data.values();
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_TRUE(std::isnan(d[1]));
  EXPECT_EQ(d[2], -32.0f);
  EXPECT_EQ(d[3], 0.0f);
  EXPECT_EQ(d[4], 94.5f);
  ASSERT_TRUE(r.declared_scale);
  EXPECT_EQ(*r.declared_scale, (DeclaredScale{-32.0f, 0.5f, 254, 2}));
}

TEST(SchemeMinIncrement, NonPositiveIncrement) {
  Blocks b;
  // An increment halfword of 0, and then one of -5, must be rejected, with the text showing the
  // increment in the same units as the decoded values.
  b.hw(31, static_cast<uint16_t>(-320)).hw(32, 0);
  EXPECT_EQ(run_err(94, codes8({2}), b), "non-positive value increment 0");
  b.hw(32, static_cast<uint16_t>(-5));
  EXPECT_EQ(run_err(94, codes8({2}), b), "non-positive value increment -0.5");
}

TEST(SchemeScaleOffset, Values) {
  Blocks b;
  // Scale 100 and offset 43 give value = (code - 43) / 100. Code 2 gives -0.41 and code 143 gives
  // 1.0.
  b.f32(31, 100.0f).f32(33, 43.0f);
  const auto r = run_ok(161, codes8({0, 1, 2, 143}), b);
  const auto& d = r.data.values();
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_TRUE(std::isnan(d[1]));
  const float vmin = (2.0f - 43.0f) / 100.0f, inc = 1.0f / 100.0f;
  EXPECT_EQ(d[2], vmin);
  EXPECT_FLOAT_EQ(d[2], -0.41f);
  // Exact equality requires the decoder to compute the value as (code - floor) * increment +
  // minimum, and not as (code - offset) / scale.
  EXPECT_EQ(d[3], 141.0f * inc + vmin);
  EXPECT_NEAR(d[3], 1.0f, 1e-6);
  EXPECT_EQ(*r.declared_scale, (DeclaredScale{vmin, inc, 254, 2}));
}

// The cases fix the order of checks: scale first, then offset, then the increment derived as 1 /
// scale. So scale -4 fails as increment -0.25, but only when the offset is finite.
TEST(SchemeChecks, ScaleOffsetAndOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    uint16_t code;
    float scale, offset;
    const char* message;
  };
  const Case cases[] = {
      {159, 0.0f, 0.0f, "non-finite or zero value scale 0"},
      {159, -0.0f, 0.0f, "non-finite or zero value scale -0"},
      {163, inf, 0.0f, "non-finite or zero value scale inf"},
      {170, nan, 0.0f, "non-finite or zero value scale NaN"},
      {176, -inf, nan, "non-finite or zero value scale -inf"},  // scale judged first
      {159, 1.0f, inf, "non-finite value offset inf"},
      {173, 2.0f, nan, "non-finite value offset NaN"},
      {161, -4.0f, 0.0f, "non-positive value increment -0.25"},  // 1 / scale
      {161, -0.5f, nan, "non-finite value offset NaN"},          // offset before increment
  };
  for (const auto& c : cases) {
    Blocks b;
    b.f32(31, c.scale).f32(33, c.offset);
    // Scheme 3 expects u16 codes; with u8 codes the width error would be reported instead of the
    // scale message.
    if (row(c.code).scheme == 3)
      EXPECT_EQ(run_err(c.code, codes16({2}), b), c.message) << c.code;
    else
      EXPECT_EQ(run_err(c.code, codes8({2}), b), c.message) << c.code;
  }
}

// The width check must run before any scale check, because these all-zero blocks would also fail
// the scale checks.
TEST(SchemeChecks, WidthComesFirst) {
  Blocks zero;  // every halfword 0: scale checks would fail too
  EXPECT_EQ(run_err(176, codes8({1}), zero),
            "decode scheme produced unexpected raw-code width (expected u16, got u8)");
  for (uint16_t code : {19, 94, 159, 170}) {
    EXPECT_EQ(run_err(code, codes16({1}), zero),
              "decode scheme produced unexpected raw-code width (expected u8, got u16)")
        << code;
  }
}

// Each case sets halfwords 36 to 38 and lists which of the probe codes decode to NaN. For example,
// 255/1/0 gives floor 1 and 255 levels with only code 0 NaN, and 3/1/5 leaves every code NaN.
TEST(SchemeFlagged, FloorTopAndLevels) {
  struct Case {
    uint16_t hw36, hw37, hw38;
    uint8_t floor;
    uint16_t n_levels;
    std::vector<bool> nan_for;  // codes 0, 1, 2, 3, 254, 255
  };
  const std::vector<uint8_t> probe = {0, 1, 2, 3, 254, 255};
  const Case cases[] = {
      {255, 1, 0, 1, 255, {true, false, false, false, false, false}},
      {255, 9, 0, 1, 65534, {true, false, false, false, false, false}},  // flags ignored
      {3, 1, 5, 1, 1, {true, true, true, true, true, true}},             // top 0
      {254, 2, 1, 2, 252, {true, true, false, false, true, true}},       // top 253
      {0, 2, 1, 1, 65534, {true, false, false, false, false, false}},    // max level 0
      {255, 0, 0, 0, 256, {false, false, false, false, false, false}},   // floor 0
  };
  for (const auto& c : cases) {
    Blocks b;
    // Scale 1 and offset 0 are fixed so that only the flag halfwords change between cases.
    b.f32(31, 1.0f).f32(33, 0.0f).hw(36, c.hw36).hw(37, c.hw37).hw(38, c.hw38);
    const auto r = run_ok(170, codes8(probe), b);
    ASSERT_TRUE(r.declared_scale);
    EXPECT_EQ(r.declared_scale->data_floor_code, c.floor) << c.hw36 << "/" << c.hw37 << "/" << c.hw38;
    EXPECT_EQ(r.declared_scale->n_levels, c.n_levels) << c.hw36 << "/" << c.hw37 << "/" << c.hw38;
    for (std::size_t k = 0; k < probe.size(); ++k)
      EXPECT_EQ(std::isnan(r.data.values()[k]), c.nan_for[k])
          << "code " << int(probe[k]) << " case " << c.hw36 << "/" << c.hw37 << "/" << c.hw38;
  }
}

TEST(SchemeFlagged, Arithmetic) {
  // Accumulation: value = (code - offset) * 0.254 / scale millimetres.
  Blocks b;
  // Here g = 0.00254 and h = -0.0254, so the floor code 1 gives vmin = -0.02286. Code 11 gives 10
  // * g + vmin = 0.00254, and code 200 gives 199 * g + vmin.
  b.f32(31, 100.0f).f32(33, 10.0f).hw(36, 255).hw(37, 1).hw(38, 0);
  const auto r = run_ok(172, codes8({1, 11, 200}), b);
  const float g = 0.254f / 100.0f;
  const float h = ((-10.0f) * 0.254f) / 100.0f;
  const float vmin = 1.0f * g + h;
  EXPECT_EQ(*r.declared_scale, (DeclaredScale{vmin, g, 255, 1}));
  EXPECT_EQ(r.data.values()[0], vmin);
  EXPECT_EQ(r.data.values()[1], 10.0f * g + vmin);
  EXPECT_NEAR(r.data.values()[1], 0.00254f, 1e-7);  // one step above the offset code
  EXPECT_EQ(r.data.values()[2], 199.0f * g + vmin);

  // Rate product: u16 codes, multiplier 25.4, no plausible flags.
  Blocks rate;
  // Only halfword 37 is set, to 20, yet code 0 still decodes to NaN, n_levels is 65534, and code
  // 1000 gives 999 * 0.0254 + 0.0254 = 25.4.
  rate.f32(31, 1000.0f).f32(33, 0.0f).hw(37, 20);
  const auto rr = run_ok(176, codes16({0, 1, 1000, 65535}), rate);
  const float g3 = 25.4f / 1000.0f;
  EXPECT_TRUE(std::isnan(rr.data.values()[0]));
  EXPECT_EQ(rr.data.values()[2], 999.0f * g3 + (1.0f * g3 + ((-0.0f) * 25.4f) / 1000.0f));
  EXPECT_NEAR(rr.data.values()[2], 25.4f, 1e-4);
  EXPECT_FALSE(std::isnan(rr.data.values()[3]));
  EXPECT_EQ(rr.declared_scale->n_levels, 65534);
}

// Halfword 31 + k holds the threshold word for code k, so d[k] checks word k. The final probe,
// code 18, must repeat the value of code 2.
TEST(SchemeThresholds, FlagBytes) {
  Blocks b;
  const uint16_t words[16] = {0x8002, 0x2105, 0x0010, 0x1005, 0x4032, 0x0001, 0x0100, 0x2005,
                              0x3005, 0x0000, 0x00FF, 0x7F01, 0x0003, 0x0004, 0x0005, 0x0006};
  for (unsigned k = 0; k < 16; ++k) b.hw(31 + k, words[k]);
  const float m = 0.514444f;
  std::vector<uint8_t> c(16);
  for (int k = 0; k < 16; ++k) c[k] = static_cast<uint8_t>(k);
  c.push_back(18);  // only the low four bits select the level
  const auto r = run_ok(27, codes8(c), b);
  EXPECT_FALSE(r.declared_scale);
  const auto& d = r.data.values();
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_EQ(d[1], (-5.0f * 0.05f) * m);
  EXPECT_EQ(d[2], 16.0f * m);
  EXPECT_NEAR(d[2], 8.2311f, 1e-4);
  EXPECT_EQ(d[3], (5.0f * 0.1f) * m);
  EXPECT_EQ(d[4], (50.0f * 0.01f) * m);
  EXPECT_EQ(d[6], -0.0f);
  EXPECT_TRUE(std::signbit(d[6]));
  EXPECT_EQ(d[7], (5.0f * 0.05f) * m);   // 0x20: bit 4 clear
  EXPECT_EQ(d[8], (5.0f * 0.1f) * m);    // 0x30: bit 4 set
  EXPECT_EQ(d[10], 255.0f * m);
  EXPECT_EQ(d[11], (-1.0f * 0.01f) * m);
  EXPECT_EQ(d[16], d[2]);
  // Reflectivity thresholds are unscaled.
  Blocks refl;
  // For N0R the word's value is used without any unit multiplier, so 0x0005 gives 5.0.
  refl.hw(31, 0x0005);
  EXPECT_EQ(run_ok(19, codes8({0}), refl).data.values()[0], 5.0f);
}

// Neither width gets a declared scale in the u8 case, and for both widths the value is the code
// itself, with code 0 decoding to NaN.
TEST(SchemeClasses, BothWidths) {
  const auto r8 = run_ok(165, codes8({0, 150}), Blocks{});
  EXPECT_TRUE(std::isnan(r8.data.values()[0]));
  EXPECT_EQ(r8.data.values()[1], 150.0f);
  EXPECT_FALSE(r8.declared_scale);
  const auto r16 = run_ok(177, codes16({0, 300}), Blocks{});
  EXPECT_TRUE(std::isnan(r16.data.values()[0]));
  EXPECT_EQ(r16.data.values()[1], 300.0f);
}

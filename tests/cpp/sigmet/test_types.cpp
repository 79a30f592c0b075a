// IRIS data types: the table and every converter.
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "backends/common/metadata.hpp"
#include "backends/sigmet/decode.hpp"

using namespace vardle::backends::sigmet;

namespace {

// One row of the converter table: the raw code n, the Nyquist value v and the wavelength lambda go
// into conv, and the result must match expected exactly.
struct ConvCase {
  const char* what;
  Converter conv;
  // A 16-bit word even for the 8-bit converters; the kdp8 row with 0x0180 expects only the low
  // byte to count, so it reads like code 0x80, the centre.
  uint16_t n;
  float v;
  // Only kdp8 reads lambda, and only vel8 and width8 read v; the other rows pass 0 for both.
  float lambda;
  float expected;  // NaN: the result must be NaN
};

TEST(SigmetConverters, EveryConverterByTable) {
  // NaN never compares equal to itself, so rows that expect no value are checked with isnan in the
  // loop rather than EXPECT_EQ.
  const float nan = std::nanf("");
  const ConvCase cases[] = {
      {"dbz8 code 0 is an ordinary value", conv_dbz8, 0, 0, 0, -32.0f},
      {"dbz8 zero point", conv_dbz8, 64, 0, 0, 0.0f},
      {"dbz8 top code", conv_dbz8, 255, 0, 0, 95.5f},
      {"vel8 code 0 reads 0, not NaN", conv_vel8, 0, 16.0f, 0, 0.0f},
      {"vel8 top code is +v", conv_vel8, 255, 16.0f, 0, 16.0f},
      {"vel8 code 1 is -v", conv_vel8, 1, 16.0f, 0, -16.0f},
      {"vel8 top code is +v for an odd v", conv_vel8, 255, 13.275f, 0, 13.275f},
      {"vel8 centre", conv_vel8, 128, 16.0f, 0, 0.0f},
      {"vel8 multiplies before dividing", conv_vel8, 192, 16.0f, 0, 1024.0f / 127.0f},
      {"width8 half of Nyquist", conv_width8, 128, 16.0f, 0, 8.0f},
      {"width8 code 0", conv_width8, 0, 16.0f, 0, 0.0f},
      {"zdr8 code 0", conv_zdr8, 0, 0, 0, -8.0f},
      {"zdr8 centre", conv_zdr8, 128, 0, 0, 0.0f},
      {"zdr8 top", conv_zdr8, 255, 0, 0, 7.9375f},
      {"kdp8 centre", conv_kdp8, 128, 0, 5.0f, 0.0f},
      {"kdp8 code 0 has no value", conv_kdp8, 0, 0, 5.0f, nan},
      {"kdp8 code 255 has no value", conv_kdp8, 255, 0, 5.0f, nan},
      {"kdp8 without wavelength", conv_kdp8, 129, 0, 0.0f, nan},
      {"kdp8 centre without wavelength", conv_kdp8, 128, 0, 0.0f, nan},
      {"kdp8 negative wavelength", conv_kdp8, 200, 0, -1.0f, nan},
      {"kdp8 smallest positive", conv_kdp8, 129, 0, 5.0f, 0.05f},
      {"kdp8 largest negative", conv_kdp8, 1, 0, 5.0f, -30.0f},
      {"kdp8 smallest negative", conv_kdp8, 127, 0, 5.0f, -0.05f},
      {"kdp8 largest positive", conv_kdp8, 254, 0, 5.0f, (powf(600.0f, 125.0f / 126.0f) * 0.25f) / 5.0f},
      {"kdp8 uses the low byte only", conv_kdp8, 0x0180, 0, 5.0f, 0.0f},
      {"phidp8 code 1", conv_phidp8, 1, 0, 0, 0.0f},
      {"phidp8 top", conv_phidp8, 255, 0, 0, 180.0f},
      {"phidp8 code 0", conv_phidp8, 0, 0, 0, -180.0f / 254.0f},
      {"sqrt8 top", conv_sqrt8, 254, 0, 0, 1.0f},
      {"sqrt8 code 1", conv_sqrt8, 1, 0, 0, 0.0f},
      {"sqrt8 code 0 is the root of a negative", conv_sqrt8, 0, 0, 0, nan},
      {"db16 centre", conv_db16, 32768, 0, 0, 0.0f},
      {"db16 code 0", conv_db16, 0, 0, 0, -327.68f},
      {"db16 10 dB", conv_db16, 33768, 0, 0, 10.0f},
      {"width16", conv_width16, 250, 0, 0, 2.5f},
      {"rho16 top", conv_rho16, 65535, 0, 0, 0.999969482421875f},
      {"rho16 code 1", conv_rho16, 1, 0, 0, 0.0f},
      {"phidp16 top", conv_phidp16, 65535, 0, 0, 360.0f},
      {"phidp16 half", conv_phidp16, 32768, 0, 0, 180.0f},
      {"class passes codes through", conv_class, 7, 0, 0, 7.0f},
      {"class 0 is no class", conv_class, 0, 0, 0, nan},
      {"class of a wide word passes through", conv_class, 300, 0, 0, 300.0f},
  };
  for (const auto& c : cases) {
    // Every converter has the same three-argument shape, so one call covers all the rows.
    const float got = c.conv(c.n, c.v, c.lambda);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.what << ": " << got;
    } else {
      // Exact equality, not a tolerance: the vel8 row for code 192 expects 1024/127 as computed in
      // float, which a converter that divides first could miss by a rounding step.
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

TEST(SigmetConverters, Vel8CodeZeroIsZeroForAnyNyquist) {
  // Code 0 of vel8 must read 0, not NaN, for every Nyquist value tried, including 0.
  for (float v : {0.0f, 1.0f, 13.275f, 48.0f}) EXPECT_EQ(conv_vel8(0, v, 0), 0.0f) << v;
}

TEST(SigmetConverters, Kdp8SignFollowsTheCode) {
  // Codes 0 and 255 are left out because they give NaN; every code in between must be negative
  // below 128, zero at 128 and positive above, here with a wavelength of 5.3.
  for (unsigned b = 1; b < 255; ++b) {
    const float x = conv_kdp8(static_cast<uint16_t>(b), 0, 5.3f);
    if (b < 128) {
      EXPECT_LT(x, 0.0f) << b;
    } else if (b == 128) {
      EXPECT_EQ(x, 0.0f);
    } else {
      EXPECT_GT(x, 0.0f) << b;
    }
  }
}

// The table is checked row by row in its exact order, so reordering or inserting a row needs this
// list changed to match.
TEST(SigmetDataTypeTable, RowsInOrder) {
  struct Row {
    uint8_t code;
    const char* iris;
    const char* odim;
    Converter conv;
  };
  // Each row gives the type code, its IRIS name, the ODIM name the moment is stored under, and its
  // converter; the last four rows keep their IRIS name as the ODIM name.
  const Row rows[] = {
      {1, "DB_DBT", "DBTH", conv_dbz8},         {2, "DB_DBZ", "DBZH", conv_dbz8},
      {3, "DB_VEL", "VRADH", conv_vel8},        {4, "DB_WIDTH", "WRADH", conv_width8},
      {5, "DB_ZDR", "ZDR", conv_zdr8},          {14, "DB_KDP", "KDP", conv_kdp8},
      {16, "DB_PHIDP", "PHIDP", conv_phidp8},   {18, "DB_SQI", "SQIH", conv_sqrt8},
      {19, "DB_RHOHV", "RHOHV", conv_sqrt8},    {8, "DB_DBT2", "DBTH", conv_db16},
      {9, "DB_DBZ2", "DBZH", conv_db16},        {10, "DB_VEL2", "VRADH", conv_db16},
      {11, "DB_WIDTH2", "WRADH", conv_width16}, {12, "DB_ZDR2", "ZDR", conv_db16},
      {15, "DB_KDP2", "KDP", conv_db16},        {20, "DB_RHOHV2", "RHOHV", conv_rho16},
      {23, "DB_SQI2", "SQIH", conv_rho16},      {24, "DB_PHIDP2", "PHIDP", conv_phidp16},
      {66, "DB_SNR16", "SNRH", conv_db16},      {55, "DB_HCLASS", "DB_HCLASS", conv_class},
      {56, "DB_HCLASS2", "DB_HCLASS2", conv_class},
      {71, "DB_DBTE8", "DB_DBTE8", conv_dbz8},  {73, "DB_DBZE8", "DB_DBZE8", conv_dbz8},
  };
  // ASSERT rather than EXPECT, so a size mismatch stops the test before the loop indexes past the
  // end of either array.
  ASSERT_EQ(DATA_TYPE_TABLE.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& t = DATA_TYPE_TABLE[i];
    EXPECT_EQ(t.code, rows[i].code) << i;
    EXPECT_EQ(t.iris_name, rows[i].iris) << i;
    EXPECT_EQ(t.odim_name, rows[i].odim) << i;
    EXPECT_EQ(t.convert, rows[i].conv) << i;
    // The pass-through types have their own (empty) units; every other row
    // takes its texts from the moment-metadata table.
    const bool own_units = i >= 19;
    EXPECT_EQ(t.units.has_value(), own_units) << i;
    if (own_units) EXPECT_EQ(*t.units, "") << i;
    else EXPECT_NE(vardle::backends::common::metadata::lookup_moment_metadata(t.odim_name), nullptr) << i;
  }
}

// lookup_data_type gives a pointer to a row of DATA_TYPE_TABLE, or null for a code with no row,
// such as 0, 6 or 255.
TEST(SigmetDataTypeTable, Lookup) {
  // ASSERT before each dereference, so a null result ends the test instead of crashing it.
  ASSERT_NE(lookup_data_type(66), nullptr);
  EXPECT_EQ(lookup_data_type(66)->iris_name, "DB_SNR16");
  ASSERT_NE(lookup_data_type(56), nullptr);
  EXPECT_EQ(lookup_data_type(56)->iris_name, "DB_HCLASS2");
  EXPECT_EQ(lookup_data_type(56)->convert, conv_class);
  EXPECT_EQ(lookup_data_type(6), nullptr);
  EXPECT_EQ(lookup_data_type(0), nullptr);
  EXPECT_EQ(lookup_data_type(255), nullptr);
  std::set<uint8_t> codes;
  for (const auto& row : DATA_TYPE_TABLE) {
    codes.insert(row.code);
    // Each row must come back at its own address, so the lookup returns the table's row itself
    // rather than a copy or another row with that code.
    EXPECT_EQ(lookup_data_type(row.code), &row);
  }
  // The set is as large as the table only when no code appears twice; a duplicated code would
  // leave one of its rows unreachable by lookup.
  EXPECT_EQ(codes.size(), DATA_TYPE_TABLE.size());
}

}  // namespace

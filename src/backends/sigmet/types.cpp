// The IRIS data types this reader understands and the rule that turns each
// type's raw code into a physical value.
//
// Every converter works in single precision with the operations in the
// order written, one rounding per operation (ISO C++ mode keeps the compiler
// from contracting a multiply and an add), so results are reproducible to
// the bit.
#include <cmath>
#include <limits>

#include "backends/sigmet/decode.hpp"

namespace vardle::backends::sigmet {

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline float f(uint16_t n) { return static_cast<float>(n); }
}  // namespace

// dBZ/dBT in half-dB steps, code 64 = 0 dBZ.
float conv_dbz8(uint16_t n, float, float) { return (f(n) - 64.0f) * 0.5f; }

// Velocity scaled to the Nyquist interval, code 128 = 0. Code 0 reads 0.
float conv_vel8(uint16_t n, float v, float) {
  if (n == 0) return 0.0f;
  return (v * (f(n) - 128.0f)) / 127.0f;
}

// Width as N/256 of the Nyquist velocity.
float conv_width8(uint16_t n, float v, float) { return (v * f(n)) * 0.00390625f; }

// ZDR in 1/16 dB steps, code 128 = 0 dB.
float conv_zdr8(uint16_t n, float, float) { return (f(n) - 128.0f) * 0.0625f; }

// KDP on a logarithmic scale around code 128 (0 deg/km), divided by the
// wavelength in cm. Codes 0 and 255 carry no value; without a wavelength
// nothing can be scaled.
float conv_kdp8(uint16_t n, float, float lambda) {
  const unsigned b = n & 0xFFu;
  if (b == 0 || b == 255) return kNaN;
  if (lambda <= 0.0f) return kNaN;
  if (b == 128) return 0.0f;
  const int c = static_cast<int8_t>(static_cast<uint8_t>(b));
  const float s = -0.25f * (c > 0 ? 1.0f : -1.0f);
  const float e = (127.0f - static_cast<float>(c < 0 ? -c : c)) / 126.0f;
  return (powf(600.0f, e) * s) / lambda;
}

// PHIDP in 180/254 degree steps from code 1.
float conv_phidp8(uint16_t n, float, float) { return ((f(n) - 1.0f) * 180.0f) / 254.0f; }

// RHOHV and SQI: square-root scale from code 1 (0) to 254 (1); code 0 gives
// the square root of a negative number, NaN.
float conv_sqrt8(uint16_t n, float, float) { return std::sqrt((f(n) - 1.0f) / 253.0f); }

// Hundredths of a dB around code 32768.
float conv_db16(uint16_t n, float, float) { return (f(n) - 32768.0f) / 100.0f; }

// Hundredths of a m/s.
float conv_width16(uint16_t n, float, float) { return f(n) / 100.0f; }

// Correlation in steps of 2^-16 from code 1.
float conv_rho16(uint16_t n, float, float) { return (f(n) - 1.0f) * 0x1p-16f; }

// PHIDP in 360/65534 degree steps from code 1.
float conv_phidp16(uint16_t n, float, float) { return ((f(n) - 1.0f) * 360.0f) / 65534.0f; }

// Classification codes pass through, of one byte or two; 0 means "no
// class".
float conv_class(uint16_t n, float, float) { return n == 0 ? kNaN : f(n); }

// std::to_array counts the rows: a count other than the header's does not
// compile.
constexpr std::array<DataTypeInfo, DATA_TYPE_TABLE.size()> DATA_TYPE_TABLE = std::to_array<DataTypeInfo>({
    {1, "DB_DBT", "DBTH", conv_dbz8, std::nullopt},
    {2, "DB_DBZ", "DBZH", conv_dbz8, std::nullopt},
    {3, "DB_VEL", "VRADH", conv_vel8, std::nullopt},
    {4, "DB_WIDTH", "WRADH", conv_width8, std::nullopt},
    {5, "DB_ZDR", "ZDR", conv_zdr8, std::nullopt},
    {14, "DB_KDP", "KDP", conv_kdp8, std::nullopt},
    {16, "DB_PHIDP", "PHIDP", conv_phidp8, std::nullopt},
    {18, "DB_SQI", "SQIH", conv_sqrt8, std::nullopt},
    {19, "DB_RHOHV", "RHOHV", conv_sqrt8, std::nullopt},
    {8, "DB_DBT2", "DBTH", conv_db16, std::nullopt},
    {9, "DB_DBZ2", "DBZH", conv_db16, std::nullopt},
    {10, "DB_VEL2", "VRADH", conv_db16, std::nullopt},
    {11, "DB_WIDTH2", "WRADH", conv_width16, std::nullopt},
    {12, "DB_ZDR2", "ZDR", conv_db16, std::nullopt},
    {15, "DB_KDP2", "KDP", conv_db16, std::nullopt},
    {20, "DB_RHOHV2", "RHOHV", conv_rho16, std::nullopt},
    {23, "DB_SQI2", "SQIH", conv_rho16, std::nullopt},
    {24, "DB_PHIDP2", "PHIDP", conv_phidp16, std::nullopt},
    {66, "DB_SNR16", "SNRH", conv_db16, std::nullopt},
    {55, "DB_HCLASS", "DB_HCLASS", conv_class, std::string_view{}},
    // The 16-bit hydrometeor class: the same class codes in a wide word.
    {kHclass2Code, "DB_HCLASS2", "DB_HCLASS2", conv_class, std::string_view{}},
    {71, "DB_DBTE8", "DB_DBTE8", conv_dbz8, std::string_view{}},
    {73, "DB_DBZE8", "DB_DBZE8", conv_dbz8, std::string_view{}},
});

const DataTypeInfo* lookup_data_type(uint8_t code) noexcept {
  // A direct index, made at compile time: the walk looks a row up once per
  // data header.
  static constexpr auto index = [] {
    std::array<int8_t, 256> idx{};
    idx.fill(-1);
    for (std::size_t i = 0; i < DATA_TYPE_TABLE.size(); ++i)
      idx[DATA_TYPE_TABLE[i].code] = static_cast<int8_t>(i);
    return idx;
  }();
  const int8_t i = index[code];
  return i < 0 ? nullptr : &DATA_TYPE_TABLE[static_cast<std::size_t>(i)];
}

}  // namespace vardle::backends::sigmet

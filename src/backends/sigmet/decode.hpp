// Vaisala IRIS RAW product files: the fixed headers, the table of IRIS data
// types with their code-to-value rules, the walk over the 6144-byte data
// records that expands every run-length-coded ray, and the conversion of a
// ray's codes into physical values.
//
// Everything here reads a borrowed byte buffer (the whole file) and never
// reads outside it. All multi-byte fields of the format are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/array2d.hpp"
#include "platform/bytes.hpp"
#include "platform/datetime.hpp"

namespace vardle::backends::sigmet {

using vardle::ByteView;

// ---------------------------------------------------------------------------
// File layout constants.

inline constexpr std::size_t kRecordSize = 6144;          // every record, header or data
inline constexpr std::size_t kStructureHeaderSize = 12;   // STRUCTURE_HEADER
inline constexpr std::size_t kBlockHeaderSize = 12;       // RAW_PROD_BHDR, start of each data record
inline constexpr std::size_t kDataHeaderSize = 76;        // INGEST_DATA_HEADER
inline constexpr std::size_t kRayHeaderWords = 6;         // expanded ray: header words before the data
inline constexpr int16_t kIngestHeaderId = 23;            // INGEST_HEADER
inline constexpr int16_t kProductHeaderId = 27;           // PRODUCT_HDR

// Offsets inside the INGEST_HEADER (from its start H).
inline constexpr std::size_t kIngestConfigOffset = 12;    // INGEST_CONFIGURATION, 480 bytes
inline constexpr std::size_t kTaskConfigOffset = 492;     // TASK_CONFIGURATION
// The TASK_CONFIGURATION must be present up to the end of TASK_END_INFO.
inline constexpr std::size_t kTaskConfigRequired = 1892;

// ---------------------------------------------------------------------------
// Data types (IRIS "data type" codes) and their converters.

// (raw code N, Nyquist velocity v in m/s, wavelength in cm) -> physical value.
// N is the 16-bit word for wide types and the zero-extended byte for 1-byte
// types. All arithmetic is single precision, in the order written.
using Converter = float (*)(uint16_t n, float nyquist, float wavelength_cm);

float conv_dbz8(uint16_t n, float v, float lambda);
float conv_vel8(uint16_t n, float v, float lambda);
float conv_width8(uint16_t n, float v, float lambda);
float conv_zdr8(uint16_t n, float v, float lambda);
float conv_kdp8(uint16_t n, float v, float lambda);
float conv_phidp8(uint16_t n, float v, float lambda);
float conv_sqrt8(uint16_t n, float v, float lambda);
float conv_db16(uint16_t n, float v, float lambda);
float conv_width16(uint16_t n, float v, float lambda);
float conv_rho16(uint16_t n, float v, float lambda);
float conv_phidp16(uint16_t n, float v, float lambda);
float conv_class(uint16_t n, float v, float lambda);

struct DataTypeInfo {
  uint8_t code;                  // IRIS data type code
  std::string_view iris_name;    // e.g. "DB_DBZ"
  std::string_view odim_name;    // moment name, e.g. "DBZH"
  Converter convert;
  // The moment's own units for types without an entry in the moment-metadata
  // table (those moments carry no standard or long name either).
  std::optional<std::string_view> units;
};

// Row order matters: moments are emitted in this order, and of two rows with
// the same moment name the earlier one wins. The count is the number of rows
// (types.cpp does not compile with another).
extern const std::array<DataTypeInfo, 23> DATA_TYPE_TABLE;

// DB_HCLASS2, the 16-bit hydrometeor class, is the one type whose width a
// data header must declare as the type has it: a header of another bits per
// bin is corrupt, where the other types take theirs from the header.
inline constexpr uint8_t kHclass2Code = 56;
inline constexpr int16_t kHclass2Bits = 16;

// The row for a data type code, or nullptr.
const DataTypeInfo* lookup_data_type(uint8_t code) noexcept;

// ---------------------------------------------------------------------------
// Parsed file.

struct RawRay {
  float azimuth = std::numeric_limits<float>::quiet_NaN();    // degrees, NaN until set
  float elevation = std::numeric_limits<float>::quiet_NaN();  // degrees, NaN until set
  float time = 0;  // seconds after the sweep start, 0 until set
};

// What the walk found for one ray of one data type.
enum class RayValues : uint8_t {
  None,   // nothing stored under the code for this ray
  Empty,  // an empty ray: a ray of "no value"
  Bytes,  // one byte per bin, two bins per word
  Words,  // one word per bin
};

// Where one ray's values of one data type lie in the word stream. The walk
// expands every ray once to find where the next one starts; the values are
// expanded and converted again from these positions while the sweeps are
// built in parallel, straight into their final rows.
struct RaySource {
  std::size_t position = 0;  // stream position of the compressed ray
  RayValues values = RayValues::None;
};

// One data type of one sweep: per ray, the last values stored under the code.
struct RawMoment {
  uint8_t code = 0;
  bool recorded = false;          // at least one ray stored values under this code
  std::vector<RaySource> rays;    // one per ray of the sweep, stream order
};

struct RawSweep {
  std::vector<RawRay> rays;        // exactly the sweep's ray count, stream order
  std::vector<RawMoment> moments;  // one per known data type of the sweep's headers
  UtcDateTime start;               // from the first data header; epoch without one
  uint32_t index = 0;              // 0-based position in the file
  float fixed_angle = 0;           // degrees, from the first data header

  // The moment of a code named by one of the sweep's headers, or nullptr.
  const RawMoment* moment(uint8_t code) const noexcept;
  RawMoment* moment(uint8_t code) noexcept;
};

struct SigmetFile {
  std::string site_name;
  std::string iris_version;
  std::string task_name;
  std::vector<float> range;  // metres per gate
  std::vector<RawSweep> sweeps;
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  unsigned gate_count = 0;
  uint16_t scan_mode_code = 0;  // 0 PPI, 1 RHI, 2 OTHER
  UtcDateTime volume_start;
  float nyquist_velocity_ms = 0;
  float prf_hz = 0;
  float unambiguous_range_m = 0;
  float wavelength_cm = 0;  // for the KDP conversion
};

// Code-to-value tables: every converter is a pure function of the code once
// the volume's Nyquist velocity and wavelength are fixed, so each data type's
// codes are converted once per file and the bins are looked up.
class ConversionTables {
 public:
  ConversionTables(float nyquist, float wavelength_cm) : v_(nyquist), lambda_(wavelength_cm) {}
  // Builds the table of a type for 1-byte (256 codes) or wide (65536) bins.
  // Not thread-safe; lookups of prepared tables are.
  void prepare(const DataTypeInfo& row, RayValues width);
  const float* table(uint8_t code, RayValues width) const noexcept;

 private:
  float v_, lambda_;
  std::array<std::vector<float>, 256> bytes_;
  std::array<std::vector<float>, 256> words_;
};

// ---------------------------------------------------------------------------
// Entries.

// Validates the layout, decodes the headers and walks every data record. The
// sweeps' values stay in `bytes` (see RaySource), which must outlive them.
Result<SigmetFile> parse_sigmet(ByteView bytes);

Result<UtcDateTime> read_ymds_time(ByteView bytes, std::size_t offset);
std::string read_fixed_text(ByteView field);
std::vector<uint8_t> data_type_codes(const std::array<uint32_t, 4>& mask);
std::vector<float> range_axis(float first_m, float step_m, std::size_t count);

// Angles above 180 degrees read as the negative angle below the horizon
// (359.96 -> -0.04).
float fold_angle(float degrees) noexcept;

// The word stream of the data records: little-endian 16-bit words from a
// position onward, skipping the RAW_PROD_BHDR at the start of every record.
class StreamCursor {
 public:
  StreamCursor(ByteView bytes, std::size_t pos) noexcept : bytes_(bytes), pos_(pos) {}
  std::size_t position() const noexcept { return pos_; }
  std::size_t end() const noexcept { return bytes_.size(); }
  // Where the next read would take its word from, after a block header that
  // starts exactly at the position; at or past end() when the stream is over.
  std::size_t peek_position() const noexcept {
    return pos_ < bytes_.size() && pos_ % kRecordSize == 0 ? pos_ + kBlockHeaderSize : pos_;
  }
  // The next word, or false at the end of the stream (the position then
  // stays where the word would have been read).
  bool next_word(uint16_t& word) noexcept {
    if (pos_ < bytes_.size() && pos_ % kRecordSize == 0) pos_ += kBlockHeaderSize;
    if (pos_ + 2 > bytes_.size()) return false;
    word = load<uint16_t, std::endian::little>(bytes_.data() + pos_);
    pos_ += 2;
    return true;
  }
  Result<uint16_t> read_word();
  // Reads n words, storing the first min(n, out.size()) into out.
  Status read_words(std::size_t n, std::span<uint16_t> out);
  // The failure of a read at the current position.
  Error eof_error() const;

 private:
  ByteView bytes_;
  std::size_t pos_;
};

// Expands one compressed ray whose expanded form holds `capacity` words
// (gate_count + 6) into out, which receives its first out.size() words
// (at most capacity): literal words past out are read and dropped, and every
// word of out that no literal supplied reads 0. Returns true for an empty
// ray (the end-of-ray word alone), leaving out untouched.
Result<bool> decode_ray(StreamCursor& cursor, std::span<uint16_t> out, std::size_t capacity);
inline Result<bool> decode_ray(StreamCursor& cursor, std::span<uint16_t> buffer) {
  return decode_ray(cursor, buffer, buffer.size());
}

// Walks sweep_count sweeps from data_start, decoding every ray. type_codes
// serves as the count of data headers per sweep.
Result<std::vector<RawSweep>> walk_sweeps(ByteView bytes, std::size_t data_start,
                                          std::size_t sweep_count, unsigned gate_count,
                                          const std::vector<uint8_t>& type_codes);

// Expands and converts one ray's values of one data type and appends them
// (gate count values) to cells: NaN for rays without values and for bins
// past the ray's own bin count. buffer holds gate_count + 6 words of scratch;
// the table must be prepared for the source's width.
Status append_ray_values(ByteView bytes, const RaySource& source, const ConversionTables& tables,
                         uint8_t code, std::span<uint16_t> buffer, CellVector<float>& cells);

}  // namespace vardle::backends::sigmet

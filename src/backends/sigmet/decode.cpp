// IRIS RAW headers, task configuration and the record walk.
#include "backends/sigmet/decode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "backends/common/coords.hpp"
#include "backends/common/limits.hpp"
#include "platform/utf8.hpp"

namespace vardle::backends::sigmet {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Binary angle of 16 bits (65536 = 360 degrees) to degrees: the exact value
// rounded once to f32.
float bin16_degrees(uint16_t w) noexcept {
  return static_cast<float>(static_cast<double>(w) * 360.0 / 65536.0);
}

// ---- INGEST_CONFIGURATION (offsets from H + 12) ----
constexpr std::size_t kIcVolumeStart = 88;   // YMDS_TIME, volume scan start
constexpr std::size_t kIcIrisVersion = 124;  // 8 bytes text
constexpr std::size_t kIcSiteName = 150;     // 16 bytes text
constexpr std::size_t kIcLatitude = 168;     // i32 binary angle, 2^31 = 180 deg
constexpr std::size_t kIcLongitude = 172;    // i32 binary angle
constexpr std::size_t kIcGroundHeight = 176; // i16 metres above sea level
constexpr std::size_t kIcRadarHeight = 178;  // i16 metres above ground
constexpr std::size_t kIcAltitude = 188;     // i32 centimetres above sea level

// ---- TASK_CONFIGURATION (offsets from H + 492) ----
constexpr std::size_t kTcMask0 = 136;         // u32 data mask, types 0-31 (TASK_DSP_INFO)
constexpr std::size_t kTcMask1 = 144;         // types 32-63 (140 is the extended header type)
constexpr std::size_t kTcMask2 = 148;         // types 64-95
constexpr std::size_t kTcMask3 = 152;         // types 96-127
constexpr std::size_t kTcPrf = 268;           // i32 Hz
constexpr std::size_t kTcFirstBin = 772;      // i32 cm (TASK_RANGE_INFO)
constexpr std::size_t kTcLastBin = 776;       // i32 cm
constexpr std::size_t kTcOutputBins = 782;    // u16 gate count
constexpr std::size_t kTcBinStep = 788;       // i32 cm between output bins
constexpr std::size_t kTcScanMode = 932;      // u16 antenna scan mode (TASK_SCAN_INFO)
constexpr std::size_t kTcSweepCount = 938;    // i16 number of sweeps
constexpr std::size_t kTcWavelength = 1252;   // i32 hundredths of cm (TASK_MISC_INFO)
constexpr std::size_t kTcTaskName = 1576;     // 12 bytes text (TASK_END_INFO)

// ---- YMDS_TIME (12 bytes) ----
constexpr std::size_t kYmdsSeconds = 0;  // i32 seconds since midnight
constexpr std::size_t kYmdsMillis = 4;   // u16: low 10 bits milliseconds, high 6 bits flags
constexpr std::size_t kYmdsYear = 6;     // i16
constexpr std::size_t kYmdsMonth = 8;    // i16
constexpr std::size_t kYmdsDay = 10;     // i16

// ---- INGEST_DATA_HEADER (76 bytes, one per recorded data type) ----
constexpr std::size_t kDhSweepStart = 12;    // YMDS_TIME
constexpr std::size_t kDhRaysExpected = 30;  // i16
constexpr std::size_t kDhFixedAngle = 34;    // u16 binary angle
constexpr std::size_t kDhBitsPerBin = 36;    // i16
constexpr std::size_t kDhDataType = 38;      // u16, low 8 bits are the code

// ---- RAW_PROD_BHDR (12 bytes at the start of every data record) ----
constexpr std::size_t kBhSweepNumber = 2;  // i16, counted from 1

// ---- Expanded ray header (words) ----
constexpr std::size_t kRayAzStart = 0;
constexpr std::size_t kRayElStart = 1;
constexpr std::size_t kRayAzEnd = 2;
constexpr std::size_t kRayBins = 4;
constexpr std::size_t kRayTime = 5;

// Zero runs may end this many words past a ray buffer without harm.
constexpr std::size_t kRunOverrunSlack = 64;

// The converted values of an expanded ray's data words, bin by bin.
template <bool kBytes>
struct RayValueIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float*;
  using reference = float;
  const uint16_t* data;
  const float* table;
  std::size_t bin;
  float operator*() const noexcept {
    if constexpr (kBytes) return table[(data[bin / 2] >> (8 * (bin % 2))) & 0xFFu];
    else return table[data[bin]];
  }
  RayValueIterator& operator++() noexcept {
    ++bin;
    return *this;
  }
  RayValueIterator operator++(int) noexcept {
    RayValueIterator old = *this;
    ++bin;
    return old;
  }
  bool operator==(const RayValueIterator& o) const noexcept { return bin == o.bin; }
};

struct DataHeader {
  int16_t bits_per_bin;
  uint8_t code;
};

// Bytes per bin from the signed bits-per-bin field, rounded down: 0 means the
// type carries no bins, 1 one byte per bin, anything else (negative values
// included) one word per bin.
int bytes_per_bin(int16_t bits) noexcept {
  const int b = bits;
  return b >= 0 ? b / 8 : -((-b + 7) / 8);
}

}  // namespace

float fold_angle(float degrees) noexcept { return degrees > 180.0f ? degrees - 360.0f : degrees; }

const RawMoment* RawSweep::moment(uint8_t code) const noexcept {
  for (const auto& m : moments)
    if (m.code == code) return &m;
  return nullptr;
}
RawMoment* RawSweep::moment(uint8_t code) noexcept {
  for (auto& m : moments)
    if (m.code == code) return &m;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Header fields.

Result<UtcDateTime> read_ymds_time(ByteView bytes, std::size_t offset) {
  const int32_t secs = le_i32(bytes, offset + kYmdsSeconds);
  const uint16_t millis_word = le_u16(bytes, offset + kYmdsMillis);
  const int16_t year = le_i16(bytes, offset + kYmdsYear);
  const int16_t month = le_i16(bytes, offset + kYmdsMonth);
  const int16_t day = le_i16(bytes, offset + kYmdsDay);
  // An unset time (any date part 0 or negative) is the epoch, not an error.
  if (year < 1 || month < 1 || day < 1) return UtcDateTime{};
  const auto midnight = UtcDateTime::from_civil(year, static_cast<unsigned>(month),
                                                static_cast<unsigned>(day), 0, 0, 0);
  if (!midnight)
    return Error::malformed_record(0, fmt::format("invalid YMDS date: {}-{}-{}", year, month, day));
  // The seconds field is signed and may leave the day; the 10-bit millisecond
  // count may reach 1023 and then carries into the next second. Every sum of
  // these fields lies far inside the range UtcDateTime represents.
  int64_t seconds = midnight->unix_seconds() + secs;
  uint32_t millis = millis_word & 0x3FFu;
  seconds += millis / 1000;
  millis %= 1000;
  return UtcDateTime::from_unix(seconds, millis * 1000000u);
}

std::string read_fixed_text(ByteView field) {
  const auto nul = std::find(field.begin(), field.end(), uint8_t{0});
  const ByteView text = field.first(static_cast<std::size_t>(nul - field.begin()));
  const std::string lossy = utf8_lossy(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  return std::string(trim_white_space_end(lossy));
}

std::vector<uint8_t> data_type_codes(const std::array<uint32_t, 4>& mask) {
  std::vector<uint8_t> codes;
  for (unsigned word = 0; word < 4; ++word)
    for (unsigned bit = 0; bit < 32; ++bit)
      if (mask[word] & (uint32_t{1} << bit)) codes.push_back(static_cast<uint8_t>(word * 32 + bit));
  return codes;
}

std::vector<float> range_axis(float first_m, float step_m, std::size_t count) {
  return common::coords::range_axis(first_m, step_m, count);
}

// ---------------------------------------------------------------------------
// Word stream.

Error StreamCursor::eof_error() const {
  return Error::malformed_record(pos_, "unexpected EOF reading u16");
}

Result<uint16_t> StreamCursor::read_word() {
  uint16_t w;
  if (!next_word(w)) return eof_error();
  return w;
}

Status StreamCursor::read_words(std::size_t n, std::span<uint16_t> out) {
  const std::size_t end = bytes_.size();
  std::size_t stored = 0;
  while (n > 0) {
    if (pos_ < end && pos_ % kRecordSize == 0) pos_ += kBlockHeaderSize;
    if (pos_ + 2 > end) return eof_error();
    // Words up to the next record boundary (or the end) are contiguous.
    const std::size_t limit = std::min(end, (pos_ / kRecordSize + 1) * kRecordSize);
    const std::size_t chunk = std::min(n, (limit - pos_) / 2);
    const std::size_t keep = std::min(chunk, out.size() - stored);
    const uint8_t* src = bytes_.data() + pos_;
    if constexpr (std::endian::native == std::endian::little) {
      if (keep) std::memcpy(out.data() + stored, src, keep * 2);
    } else {
      for (std::size_t i = 0; i < keep; ++i)
        out[stored + i] = load<uint16_t, std::endian::little>(src + 2 * i);
    }
    stored += keep;
    pos_ += chunk * 2;
    n -= chunk;
  }
  return ok_status();
}

Result<bool> decode_ray(StreamCursor& cursor, std::span<uint16_t> out, std::size_t capacity) {
  const std::size_t limit = std::min(out.size(), capacity);
  std::size_t written = 0;  // position in the expanded ray, counted against capacity
  uint16_t word;
  if (!cursor.next_word(word)) return cursor.eof_error();
  if (word == 1) return true;
  for (;;) {
    const std::size_t count = word & 0x7FFFu;
    if (word & 0x8000u) {
      // Literal words; those beyond the ray (or beyond out) are read and
      // dropped.
      const std::size_t keep = written < limit ? std::min(count, limit - written) : 0;
      VARDLE_CHECK(cursor.read_words(count, out.subspan(std::min(written, limit), keep)));
      if (written < capacity) written = std::min(written + count, capacity);
    } else {
      // A run of zeros.
      if (written < limit) std::fill_n(out.data() + written, std::min(count, limit - written), uint16_t{0});
      written += count;
    }
    if (written > capacity + kRunOverrunSlack)
      return Error::malformed_record(
          cursor.position(), fmt::format("RLE decode wrote {} past end of {}-word ray buffer",
                                         written - capacity, capacity));
    if (!cursor.next_word(word)) return cursor.eof_error();
    if (word == 1) break;
  }
  // Words after the last run are zero.
  if (written < limit) std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.begin() + static_cast<std::ptrdiff_t>(limit), uint16_t{0});
  return false;
}

// ---------------------------------------------------------------------------
// Conversion.

void ConversionTables::prepare(const DataTypeInfo& row, RayValues width) {
  const bool wide = width == RayValues::Words;
  auto& slot = wide ? words_[row.code] : bytes_[row.code];
  if (!slot.empty()) return;
  slot.resize(wide ? 65536 : 256);
  for (std::size_t i = 0; i < slot.size(); ++i)
    slot[i] = row.convert(static_cast<uint16_t>(i), v_, lambda_);
}

const float* ConversionTables::table(uint8_t code, RayValues width) const noexcept {
  const auto& slot = width == RayValues::Words ? words_[code] : bytes_[code];
  return slot.empty() ? nullptr : slot.data();
}

Status append_ray_values(ByteView bytes, const RaySource& source, const ConversionTables& tables,
                         uint8_t code, std::span<uint16_t> buffer, CellVector<float>& cells) {
  if (buffer.size() < kRayHeaderWords) return ok_status();
  const std::size_t gates = buffer.size() - kRayHeaderWords;
  const float* table = tables.table(code, source.values);
  if (source.values == RayValues::None || source.values == RayValues::Empty || !table) {
    cells.insert(cells.end(), gates, kNaN);
    return ok_status();
  }
  StreamCursor cursor(bytes, source.position);
  VARDLE_TRY(bool empty, decode_ray(cursor, buffer));
  if (empty) {
    cells.insert(cells.end(), gates, kNaN);
    return ok_status();
  }
  // Data words the ray did not supply are 0 and convert like any other code;
  // bins past the ray's own bin count were never collected. The values are
  // appended straight from the codes, so the grid's memory is written once.
  const std::size_t collected = std::min<std::size_t>(buffer[kRayBins], gates);
  const uint16_t* data = buffer.data() + kRayHeaderWords;
  if (source.values == RayValues::Bytes) {
    // Two bins per word, the low byte first.
    cells.insert(cells.end(), RayValueIterator<true>{data, table, 0}, RayValueIterator<true>{data, table, collected});
  } else {
    cells.insert(cells.end(), RayValueIterator<false>{data, table, 0}, RayValueIterator<false>{data, table, collected});
  }
  cells.insert(cells.end(), gates - collected, kNaN);
  return ok_status();
}

// ---------------------------------------------------------------------------
// Record walk.

Result<std::vector<RawSweep>> walk_sweeps(ByteView bytes, std::size_t data_start,
                                          std::size_t sweep_count, unsigned gate_count,
                                          const std::vector<uint8_t>& type_codes) {
  std::vector<RawSweep> sweeps;
  const std::size_t n = bytes.size();
  const std::size_t gates = gate_count;
  // The walk reads only the header words of each expanded ray.
  std::array<uint16_t, kRayHeaderWords> header_words{};
  const std::size_t capacity = gates + kRayHeaderWords;
  uint64_t cells_declared = 0;
  std::size_t pos = data_start;

  for (std::size_t s = 0; s < sweep_count; ++s) {
    // A sweep starts on a record boundary; running out of file, a truncated
    // record or a break in the sweep numbering ends the volume quietly.
    if (pos >= n || n - pos < kBlockHeaderSize) break;
    const int16_t sweep_number = le_i16(bytes, pos + kBhSweepNumber);
    if (sweep_number != 0 && static_cast<int64_t>(sweep_number) != static_cast<int64_t>(s) + 1) break;

    // One data header per recorded type; the list of types only counts them,
    // each header names its own type.
    std::vector<DataHeader> headers;
    RawSweep sweep;
    sweep.index = static_cast<uint32_t>(s);
    std::size_t ray_count = 360;
    uint16_t fixed_word = 0;
    for (std::size_t k = 0; k < type_codes.size(); ++k) {
      const std::size_t h = pos + kBlockHeaderSize + kDataHeaderSize * k;
      if (h > n || n - h < kDataHeaderSize) break;
      VARDLE_TRY(UtcDateTime start, read_ymds_time(bytes, h + kDhSweepStart));
      if (k == 0) {
        sweep.start = start;
        // The rays-expected count is the number of rays the sweep holds; the
        // rays-in-360-degrees field is an angular resolution (3600 on RHI
        // files that hold 601 rays). A negative count holds no rays.
        ray_count = static_cast<std::size_t>(std::max<int16_t>(0, le_i16(bytes, h + kDhRaysExpected)));
        fixed_word = le_u16(bytes, h + kDhFixedAngle);
      }
      const DataHeader header{le_i16(bytes, h + kDhBitsPerBin),
                              static_cast<uint8_t>(le_u16(bytes, h + kDhDataType) & 0xFFu)};
      if (header.code == kHclass2Code && header.bits_per_bin != kHclass2Bits)
        return Error::malformed_record(
            h, fmt::format("data header of DB_HCLASS2 (type {}) declares {} bits per bin; the type has {}",
                           kHclass2Code, header.bits_per_bin, kHclass2Bits));
      headers.push_back(header);
    }
    sweep.fixed_angle = bin16_degrees(fixed_word);

    // Size checks before anything is allocated for the sweep: every known
    // type becomes a rays x gates grid of values, and the run-length code
    // lets a handful of bytes declare a full ray.
    const uint64_t cells_per_type = static_cast<uint64_t>(ray_count) * gates;
    if (cells_per_type > common::kMaxArrayCells)
      return Error::invalid_format(fmt::format(
          "sweep {} declares {} rays x {} gates = {} cells per data type, above the limit of {} cells",
          s, ray_count, gates, cells_per_type, common::kMaxArrayCells));
    std::array<int16_t, 256> slot_of;
    slot_of.fill(-1);
    for (const auto& hd : headers) {
      if (bytes_per_bin(hd.bits_per_bin) == 0 || !lookup_data_type(hd.code) || slot_of[hd.code] >= 0)
        continue;
      slot_of[hd.code] = static_cast<int16_t>(sweep.moments.size());
      sweep.moments.push_back(RawMoment{hd.code, false, std::vector<RaySource>(ray_count)});
    }
    cells_declared += cells_per_type * sweep.moments.size();
    if (cells_declared > common::kMaxReadCells)
      return Error::invalid_format(fmt::format(
          "sweeps 0 to {} declare {} cells of moment data, above the limit of {} cells", s,
          cells_declared, common::kMaxReadCells));

    sweep.rays.assign(ray_count, RawRay{});
    StreamCursor cursor(bytes, pos + kBlockHeaderSize + kDataHeaderSize * headers.size());
    bool stream_over = false;
    for (std::size_t r = 0; r < ray_count && !stream_over; ++r) {
      RawRay& ray = sweep.rays[r];
      for (std::size_t k = 0; k < headers.size(); ++k) {
        // Once the stream is exhausted between rays, this and every later ray
        // of the sweep stay empty.
        if (cursor.peek_position() >= cursor.end()) {
          stream_over = true;
          break;
        }
        const int width = bytes_per_bin(headers[k].bits_per_bin);
        if (width == 0) continue;
        const int16_t slot = slot_of[headers[k].code];
        RawMoment* moment = slot >= 0 ? &sweep.moments[static_cast<std::size_t>(slot)] : nullptr;

        // The values are expanded again from `start` when the sweep is built.
        const std::size_t start = cursor.position();
        const std::size_t header_len = std::min(capacity, kRayHeaderWords);
        VARDLE_TRY(bool empty, decode_ray(cursor, std::span<uint16_t>(header_words.data(), header_len), capacity));
        if (!empty && k == 0) {
          const float a0 = bin16_degrees(header_words[kRayAzStart]);
          float a1 = bin16_degrees(header_words[kRayAzEnd]);
          // A ray that crosses north averages across it, not through 180.
          if (std::fabs(a1 - a0) > 180.0f) a1 = a0 <= a1 ? a1 - 360.0f : a1 + 360.0f;
          const float mid = (a1 + a0) * 0.5f;
          float az = std::fmod(mid, 360.0f);
          if (az < 0.0f) az += 360.0f;
          ray.azimuth = az;
          // Elevations just below the horizon are stored as angles near 360.
          ray.elevation = fold_angle(bin16_degrees(header_words[kRayElStart]));
          ray.time = static_cast<float>(header_words[kRayTime]);
        }
        // A type without a table row is walked over and its values dropped;
        // a later header of the same type replaces the ray's values.
        if (!moment) continue;
        moment->recorded = true;
        moment->rays[r] = RaySource{
            start, empty ? RayValues::Empty : (width == 1 ? RayValues::Bytes : RayValues::Words)};
      }
    }
    sweeps.push_back(std::move(sweep));
    // The next sweep starts at the first record boundary at or after the last
    // word read.
    pos = (cursor.position() + kRecordSize - 1) / kRecordSize * kRecordSize;
  }
  return sweeps;
}

// ---------------------------------------------------------------------------
// Whole file.

Result<SigmetFile> parse_sigmet(ByteView bytes) {
  const std::size_t n = bytes.size();
  if (n < kStructureHeaderSize)
    return Error::malformed_record(0, "file too short for STRUCTURE_HEADER");

  // Either a product header record followed by the ingest header, or the
  // ingest header at the very start.
  const int16_t first_id = le_i16(bytes, 0);
  std::size_t h;
  if (first_id == kIngestHeaderId) {
    h = 0;
  } else if (first_id == kProductHeaderId) {
    h = kRecordSize;
  } else {
    return Error::invalid_format(fmt::format(
        "unexpected structure_identifier {}; expected 23 (INGEST_HEADER) or 27 (PRODUCT_HDR)", first_id));
  }
  if (n < h + kTaskConfigOffset) return Error::malformed_record(h, "INGEST_HEADER does not fit in file");
  const int16_t ingest_id = le_i16(bytes, h);
  if (ingest_id != kIngestHeaderId)
    return Error::invalid_format(
        fmt::format("expected INGEST_HEADER (id=23) at offset {}, got id={}", h, ingest_id));

  SigmetFile file;
  const std::size_t ic = h + kIngestConfigOffset;
  VARDLE_TRY(file.volume_start, read_ymds_time(bytes, ic + kIcVolumeStart));
  file.iris_version = read_fixed_text(bytes.subspan(ic + kIcIrisVersion, 8));
  file.site_name = read_fixed_text(bytes.subspan(ic + kIcSiteName, 16));
  constexpr double kBinaryAngle32 = 180.0 / 2147483648.0;  // 2^31 = 180 degrees
  file.latitude = static_cast<double>(le_i32(bytes, ic + kIcLatitude)) * kBinaryAngle32;
  file.longitude = static_cast<double>(le_i32(bytes, ic + kIcLongitude)) * kBinaryAngle32;
  const double ground_m = le_i16(bytes, ic + kIcGroundHeight);
  const double radar_m = le_i16(bytes, ic + kIcRadarHeight);
  const double altitude_m = static_cast<double>(le_i32(bytes, ic + kIcAltitude)) / 100.0;
  file.altitude = std::max(altitude_m, ground_m + radar_m);

  if (n < h + kTaskConfigOffset + kTaskConfigRequired)
    return Error::malformed_record(h + kTaskConfigOffset, "TASK_CONFIGURATION does not fit in file");
  const std::size_t tc = h + kTaskConfigOffset;
  const int32_t prf = std::max(0, le_i32(bytes, tc + kTcPrf));
  const int32_t wavelength = std::max(0, le_i32(bytes, tc + kTcWavelength));
  const float prf_f = static_cast<float>(prf);
  const float wavelength_cm = static_cast<float>(wavelength) / 100.0f;
  file.prf_hz = prf_f;
  if (prf < 1) {
    file.nyquist_velocity_ms = 0.0f;
    file.unambiguous_range_m = static_cast<float>(le_i32(bytes, tc + kTcLastBin)) / 100.0f;
  } else {
    // PRF (Hz) times wavelength (hundredths of cm -> m) over 4.
    file.nyquist_velocity_ms = prf_f * static_cast<float>(wavelength) / 40000.0f;
    constexpr float kSpeedOfLight = 299792458.0f;  // held as 299792448
    file.unambiguous_range_m = kSpeedOfLight / (2.0f * prf_f);
  }
  switch (le_u16(bytes, tc + kTcScanMode)) {
    case 1:  // PPI sector
    case 4:  // PPI continuous
      file.scan_mode_code = 0;
      break;
    case 2:  // RHI
      file.scan_mode_code = 1;
      break;
    default:
      file.scan_mode_code = 2;
  }
  const std::size_t sweep_count =
      static_cast<std::size_t>(std::max<int16_t>(0, le_i16(bytes, tc + kTcSweepCount)));
  file.gate_count = le_u16(bytes, tc + kTcOutputBins);
  file.task_name = read_fixed_text(bytes.subspan(tc + kTcTaskName, 12));

  const std::vector<uint8_t> codes =
      data_type_codes({le_u32(bytes, tc + kTcMask0), le_u32(bytes, tc + kTcMask1),
                       le_u32(bytes, tc + kTcMask2), le_u32(bytes, tc + kTcMask3)});
  file.range = range_axis(static_cast<float>(le_i32(bytes, tc + kTcFirstBin)) / 100.0f,
                          static_cast<float>(le_i32(bytes, tc + kTcBinStep)) / 100.0f, file.gate_count);

  file.wavelength_cm = wavelength_cm;
  VARDLE_TRY(file.sweeps, walk_sweeps(bytes, h + kRecordSize, sweep_count, file.gate_count, codes));
  // The fixed angle of a PPI is an elevation, and elevations just below the
  // horizon are stored near 360; an RHI's fixed angle is an azimuth.
  if (file.scan_mode_code != 1)
    for (auto& sweep : file.sweeps) sweep.fixed_angle = fold_angle(sweep.fixed_angle);
  return file;
}

}  // namespace vardle::backends::sigmet

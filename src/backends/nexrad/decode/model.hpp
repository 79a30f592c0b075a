// Records of the Level II decoding layer: its error type, the message bodies
// (MSG_1, MSG_2, MSG_5, MSG_31), the decoded message list, the LDM record view,
// the decoded records and the assembled volume.
//
// Ownership in one line: `Message`, `Msg31Radial`, `MomentDescriptor` and
// `LdmRecord` borrow from the buffer they were read from; `RadialMoment` and
// `Radial` view the bytes of the `DecodedRecord` that holds them, and a
// record and a `Level2Volume` (which keeps its records) own all they hold.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "platform/bytes.hpp"
#include "platform/datetime.hpp"

namespace vardle::nexrad {

using vardle::ByteView;

class ByteCursor;  // reader.hpp

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

enum class NexradDecodeErrorKind : uint8_t {
  UnexpectedEof,            // offset, needed, available
  DecompressionFailed,      // offset = record's control-word position, text = cause
  MalformedHeader,          // offset, text = message
  MissingVcp,               // no fields
  UnsupportedRecordFormat,  // no fields
};

// The one failure type of record splitting, decompression, message reading,
// body parsing and volume assembly. Callers outside the decoding layer turn it
// into `Error::Decode` with `to_error()`, which carries `display()`.
class NexradDecodeError {
 public:
  static NexradDecodeError unexpected_eof(std::size_t offset, std::size_t needed,
                                          std::size_t available);
  static NexradDecodeError decompression_failed(std::size_t record_offset, std::string cause);
  static NexradDecodeError malformed_header(std::size_t offset, std::string message);
  static NexradDecodeError missing_vcp();
  static NexradDecodeError unsupported_record_format();

  NexradDecodeErrorKind kind() const noexcept { return kind_; }
  // UnexpectedEof: the read position; DecompressionFailed: the record's
  // control-word position; MalformedHeader: the header offset; else 0.
  std::size_t offset() const noexcept { return offset_; }
  std::size_t needed() const noexcept { return needed_; }        // UnexpectedEof only
  std::size_t available() const noexcept { return available_; }  // UnexpectedEof only
  // DecompressionFailed: the cause text; MalformedHeader: the message.
  const std::string& text() const noexcept { return text_; }

  // "unexpected EOF at offset {}: needed {} bytes, {} available", ...
  std::string display() const;
  // Error::Decode carrying display(), marked out of memory when this is.
  Error to_error() const;

  // The same error, marked as caused by an allocation failure (libbz2's
  // BZ_MEM_ERROR); the mark survives to_error().
  NexradDecodeError mark_out_of_memory() && noexcept {
    out_of_memory_ = true;
    return std::move(*this);
  }
  bool is_out_of_memory() const noexcept { return out_of_memory_; }

  bool operator==(const NexradDecodeError&) const = default;

 private:
  NexradDecodeError(NexradDecodeErrorKind kind, std::size_t offset, std::size_t needed,
                    std::size_t available, std::string text)
      : kind_(kind), offset_(offset), needed_(needed), available_(available),
        text_(std::move(text)) {}

  NexradDecodeErrorKind kind_;
  std::size_t offset_;
  std::size_t needed_;
  std::size_t available_;
  std::string text_;
  bool out_of_memory_ = false;
};

// Value or NexradDecodeError; VARDLE_TRY / VARDLE_CHECK work on it unchanged.
template <typename T>
using DecodeResult = Result<T, NexradDecodeError>;

using DecodeStatus = DecodeResult<Unit>;

// Bytes that a single LDM record may decompress to. Real records hold well
// under 2 MB; the cap keeps a hostile stream from exhausting memory. (What
// all records of a volume may decompress to together is the read's limit:
// ReadLimits in ledger.hpp.)
inline constexpr std::size_t kMaxDecompressedRecordBytes = std::size_t{64} << 20;

// ---------------------------------------------------------------------------
// Moments
// ---------------------------------------------------------------------------

// The Level II moments; the id indexes the moment slots of
// `Msg31Radial` and `Radial` and is the moment id of the per-moment interface.
enum class MomentKind : uint8_t {
  Reflectivity = 0,
  Velocity = 1,
  SpectrumWidth = 2,
  DifferentialReflectivity = 3,
  DifferentialPhase = 4,
  CorrelationCoefficient = 5,
  ClutterFilterPower = 6,
};

// What the reader knows of one moment: the three name bytes of its MSG_31
// data block, its short name (the block name without padding, a name the
// moment functions take), the ODIM name the volume readers give its grid
// (another name the moment functions take), the raw codes that carry no
// value: every code below `no_value_below` (0 below threshold, 1 range
// folded; clutter filter power also keeps 2), and the largest raw code of
// its 16-bit words, `wide_grid_maximum`: differential reflectivity fills 11
// bits of them and differential phase 10, the other moments all 16 (8-bit
// words carry up to 255 for every moment).
struct MomentInfo {
  MomentKind kind;
  std::string_view block_name;
  std::string_view short_name;
  std::string_view odim_name;
  uint32_t no_value_below;
  uint32_t wide_grid_maximum;
};

// One row per moment, in kind-id order: everything else about the moments
// is derived from it.
inline constexpr auto kMoments = std::to_array<MomentInfo>({
    {MomentKind::Reflectivity, "REF", "REF", "DBZH", 2, 65535},
    {MomentKind::Velocity, "VEL", "VEL", "VRADH", 2, 65535},
    {MomentKind::SpectrumWidth, "SW ", "SW", "WRADH", 2, 65535},
    {MomentKind::DifferentialReflectivity, "ZDR", "ZDR", "ZDR", 2, 2047},
    {MomentKind::DifferentialPhase, "PHI", "PHI", "PHIDP", 2, 1023},
    {MomentKind::CorrelationCoefficient, "RHO", "RHO", "RHOHV", 2, 65535},
    {MomentKind::ClutterFilterPower, "CFP", "CFP", "CCORH", 3, 65535},
});

inline constexpr std::size_t kMomentKindCount = kMoments.size();

constexpr bool moments_in_kind_order() {
  for (std::size_t i = 0; i < kMoments.size(); ++i)
    if (static_cast<std::size_t>(kMoments[i].kind) != i) return false;
  return true;
}
static_assert(moments_in_kind_order(), "kMoments rows stand in kind-id order");

inline constexpr std::array<MomentKind, kMomentKindCount> kAllMomentKinds = [] {
  std::array<MomentKind, kMomentKindCount> kinds{};
  for (std::size_t i = 0; i < kMomentKindCount; ++i) kinds[i] = kMoments[i].kind;
  return kinds;
}();

constexpr std::size_t moment_index(MomentKind kind) noexcept { return static_cast<std::size_t>(kind); }
constexpr const MomentInfo& moment_info(MomentKind kind) noexcept { return kMoments[moment_index(kind)]; }
// "REF", "SW", ...: the block name without its padding.
constexpr std::string_view moment_short_name(MomentKind kind) noexcept { return moment_info(kind).short_name; }
// "DBZH", "WRADH", ...
constexpr std::string_view moment_odim_name(MomentKind kind) noexcept { return moment_info(kind).odim_name; }
// Kind for an id below kMomentKindCount, nullopt otherwise.
std::optional<MomentKind> moment_kind_from_id(unsigned id) noexcept;
// Kind for the three name bytes of a MSG_31 data block ("SW " with its blank).
std::optional<MomentKind> moment_kind_from_block_name(std::string_view name3) noexcept;
// Kind for a short name or an ODIM name ("REF" or "DBZH", ...), exactly.
std::optional<MomentKind> moment_kind_from_name(std::string_view name) noexcept;

// ---------------------------------------------------------------------------
// MSG_1: legacy digital radar data (one radial, up to three 8-bit moments)
// ---------------------------------------------------------------------------

// Every field as the unsigned value read; signed readings are made where the
// fields are used. Offsets are body offsets (after the 16-byte header).
struct Msg1Radial {
  uint32_t collection_time_ms = 0;            // 0   ms past midnight
  uint16_t modified_julian_date = 0;          // 4   days, day 1 = 1970-01-01
  uint16_t unambiguous_range = 0;             // 6   tenths of a km (signed)
  uint16_t azimuth_code = 0;                  // 8   degrees = code * 180 / 32768
  uint16_t azimuth_number = 0;                // 10
  uint16_t radial_status = 0;                 // 12
  uint16_t elevation_code = 0;                // 14  same coding as the azimuth
  uint16_t elevation_number = 0;              // 16
  uint16_t surveillance_first_gate_m = 0;     // 18  metres (signed)
  uint16_t doppler_first_gate_m = 0;          // 20  metres (signed)
  uint16_t surveillance_gate_interval_m = 0;  // 22  metres
  uint16_t doppler_gate_interval_m = 0;       // 24  metres
  uint16_t surveillance_gate_count = 0;       // 26
  uint16_t doppler_gate_count = 0;            // 28
  uint16_t cut_sector_number = 0;             // 30  kept raw
  uint32_t calibration_constant = 0;          // 32  f32 bits, kept raw
  uint16_t ref_pointer = 0;                   // 36  body offset of the REF bytes
  uint16_t vel_pointer = 0;                   // 38  body offset of the VEL bytes
  uint16_t sw_pointer = 0;                    // 40  body offset of the SW bytes
  uint16_t doppler_velocity_resolution = 0;   // 42  4: 1 m/s steps, else 0.5 m/s
  uint16_t vcp_number = 0;                    // 44
  // 46..59 are not read.
  // 60  hundredths of m/s (signed); 0 in a cut without Doppler data. Absent
  // when the body ends before it.
  std::optional<uint16_t> nyquist_velocity;
  // Owned copies of the moment bytes (one unsigned byte per gate).
  std::optional<std::vector<uint8_t>> ref_data;
  std::optional<std::vector<uint8_t>> vel_data;
  std::optional<std::vector<uint8_t>> sw_data;
};

// ---------------------------------------------------------------------------
// MSG_31: generic digital radar data
// ---------------------------------------------------------------------------

// VOL data block (volume constants). Offsets from the block start.
struct VolumeConstants {
  uint16_t block_size = 0;                // 4
  uint8_t version_major = 0;              // 6
  uint8_t version_minor = 0;              // 7
  float latitude = 0;                     // 8   degrees
  float longitude = 0;                    // 12  degrees
  uint16_t site_height_m = 0;             // 16  metres (bits; read signed where used)
  uint16_t feedhorn_height_m = 0;         // 18  metres
  float calibration_constant = 0;         // 20
  float horizontal_tx_power = 0;          // 24
  float vertical_tx_power = 0;            // 28
  float system_zdr = 0;                   // 32
  float initial_system_phase = 0;         // 36
  uint16_t vcp_number = 0;                // 40
  uint16_t processing_status = 0;         // 42
  std::optional<uint16_t> zdr_bias_estimate;  // 44, only when block_size >= 52
};

// ELV data block (elevation constants).
struct ElevationConstants {
  uint16_t block_size = 0;             // 4
  float atmospheric_attenuation = 0;   // 6   signed 16-bit / 1000, dB/km
  float calibration_constant = 0;      // 8
};

// RAD data block (radial constants).
struct RadialConstants {
  uint16_t block_size = 0;                      // 4
  float unambiguous_range_km = 0;               // 6   signed 16-bit / 10
  float horizontal_noise_level = 0;             // 8
  float vertical_noise_level = 0;               // 12
  float nyquist_velocity = 0;                   // 16  signed 16-bit / 100, m/s
  uint16_t radial_flags = 0;                    // 18  kept raw
  std::optional<float> horizontal_calibration;  // 20, only when block_size >= 28
  std::optional<float> vertical_calibration;    // 24, only when block_size >= 28
};

// Generic moment data block. Offsets from the block start; `data` is a view
// of the gate words in the stream (16-bit words big-endian).
struct MomentDescriptor {
  uint16_t gate_count = 0;      // 8
  float first_gate_km = 0;      // 10  unsigned 16-bit / 1000
  float gate_interval_km = 0;   // 12  unsigned 16-bit / 1000
  float tover = 0;              // 14  unsigned 16-bit / 10
  float snr_threshold = 0;      // 16  signed 16-bit * 0.125
  uint8_t control_flags = 0;    // 18
  uint8_t data_word_size = 0;   // 19  bits per gate: 8 or 16
  float scale = 0;              // 20  physical = (raw - offset) / scale
  float offset = 0;             // 24
  ByteView data;                // 28.. gate_count * data_word_size / 8 bytes

  // Reads the block from a cursor standing 4 bytes into it (after the type
  // byte and the name); the cursor ends after the data. Defined in reader.cpp.
  static DecodeResult<MomentDescriptor> read(ByteCursor& cursor);
};

struct Msg31Radial {
  std::array<char, 4> radar_id{};       // 0   ICAO station identifier
  uint32_t collection_time_ms = 0;      // 4   ms past midnight
  uint16_t modified_julian_date = 0;    // 8   days, day 1 = 1970-01-01
  uint16_t azimuth_number = 0;          // 10
  float azimuth = 0;                    // 12  degrees
  uint8_t compression_indicator = 0;    // 16
  uint16_t radial_length = 0;           // 18
  uint8_t azimuth_resolution = 0;       // 20  1: 720 radials per sweep, 2: 360
  uint8_t radial_status = 0;            // 21
  uint8_t elevation_number = 0;         // 22
  uint8_t cut_sector_number = 0;        // 23
  float elevation = 0;                  // 24  degrees
  uint8_t spot_blanking_status = 0;     // 28
  uint8_t azimuth_indexing_mode = 0;    // 29
  uint16_t data_block_count = 0;        // 30
  std::array<uint32_t, 10> block_pointers{};  // 32.. (the tenth 0 when absent)
  bool has_tenth_pointer = false;       // header ends at 72 instead of 68

  std::optional<VolumeConstants> vol;
  std::optional<ElevationConstants> elv;
  std::optional<RadialConstants> rad;
  std::array<std::optional<MomentDescriptor>, kMomentKindCount> moments;

  const std::optional<MomentDescriptor>& moment(MomentKind kind) const {
    return moments[moment_index(kind)];
  }
  std::string_view radar_id_view() const { return {radar_id.data(), radar_id.size()}; }
};

// ---------------------------------------------------------------------------
// MSG_2 and MSG_5
// ---------------------------------------------------------------------------

// RDA status: halfwords 1..60 of the body in wire order.
struct RdaStatus {
  std::array<uint16_t, 60> halfwords{};
  // Halfword n, counted from 1 (body bytes 2(n-1) and 2n-1); 0 outside 1..60.
  uint16_t halfword(unsigned n) const noexcept {
    return (n >= 1 && n <= halfwords.size()) ? halfwords[n - 1] : 0;
  }
  bool operator==(const RdaStatus&) const = default;
};

// One 46-byte elevation cut of a MSG_5, field by field as read.
struct ElevationCut {
  uint16_t elevation_angle_code = 0;      // 0  bits 3..15 carry the angle
  uint8_t channel_configuration = 0;      // 2
  uint8_t waveform_type = 0;              // 3
  uint8_t super_resolution_control = 0;   // 4
  uint8_t surveillance_prf_number = 0;    // 5
  std::array<uint16_t, 20> raw_halfwords{};  // 6..45: halfwords 4..23 of the cut

  // Halfword n of the cut (counted from 1, bytes 2(n-1) and 2n-1) for n in
  // 4..23; 0 otherwise.
  uint16_t halfword(unsigned n) const noexcept {
    return (n >= 4 && n <= 23) ? raw_halfwords[n - 4] : 0;
  }
  // Halfword 15 (bytes 28-29): the cut's supplemental data bits.
  uint16_t supplemental_data() const noexcept { return halfword(15); }
  bool operator==(const ElevationCut&) const = default;
};

struct VolumeCoveragePattern {
  uint16_t pattern_message_size = 0;         // 0
  uint16_t pattern_type = 0;                 // 2
  uint16_t pattern_number = 0;               // 4   VCP number
  uint16_t number_of_elevation_cuts = 0;     // 6   1..32
  uint8_t pattern_version = 0;               // 8
  uint8_t clutter_map_group = 0;             // 9
  uint8_t doppler_velocity_resolution = 0;   // 10
  uint8_t pulse_width = 0;                   // 11
  uint16_t vcp_sequencing = 0;               // 16  bit field
  uint16_t vcp_supplemental = 0;             // 18  bit field
  std::vector<ElevationCut> cuts;            // 22.. 46 bytes each
  bool operator==(const VolumeCoveragePattern&) const = default;
};

// ---------------------------------------------------------------------------
// Decoded messages
// ---------------------------------------------------------------------------

enum class MessageKind : uint8_t { Msg1, Msg2, Msg5, Msg15, Msg18, Msg31, Other };
MessageKind message_kind_from_type(uint8_t message_type) noexcept;

// Body bytes kept unparsed, viewed in the input stream.
struct RawPayload {
  ByteView bytes;
};
// Owned bytes of a reassembled segmented message whose body is not parsed.
struct AssembledPayload {
  std::vector<uint8_t> bytes;
};

// Alternatives in this order: Raw, Msg1, Msg31, Msg2, Msg5, Assembled.
using MessagePayload =
    std::variant<RawPayload, Msg1Radial, Msg31Radial, RdaStatus, VolumeCoveragePattern, AssembledPayload>;

struct Message {
  std::size_t offset = 0;           // stream position of the 12-byte prefix (last segment if reassembled)
  std::size_t frame_length = 0;     // bytes occupied in the stream as declared
  uint32_t collection_time_ms = 0;
  MessageKind kind = MessageKind::Other;
  uint8_t message_type = 0;
  uint16_t message_size = 0;        // halfwords; 65535: size in the segment fields
  uint16_t sequence_number = 0;
  uint16_t julian_date = 0;
  uint16_t num_segments = 0;
  uint16_t segment_number = 0;      // num_segments for a reassembled message
  uint8_t rda_channel = 0;
  MessagePayload payload;

  const Msg1Radial* msg1() const { return std::get_if<Msg1Radial>(&payload); }
  const Msg31Radial* msg31() const { return std::get_if<Msg31Radial>(&payload); }
  const RdaStatus* msg2() const { return std::get_if<RdaStatus>(&payload); }
  const VolumeCoveragePattern* msg5() const { return std::get_if<VolumeCoveragePattern>(&payload); }
  const RawPayload* raw() const { return std::get_if<RawPayload>(&payload); }
  const AssembledPayload* assembled() const { return std::get_if<AssembledPayload>(&payload); }
};

// ---------------------------------------------------------------------------
// LDM records
// ---------------------------------------------------------------------------

// One LDM record: a view of its payload (one bzip2 stream) in the input, and
// the position of its 4-byte control word there (error texts report it).
struct LdmRecord {
  ByteView data;
  std::size_t control_offset = 0;
};

// Where a message stream ends: at the end of a decompressed LDM record, where
// a message that runs past the end is an error, or at the end of the whole
// input (an uncompressed volume), where it is a download cut short.
enum class StreamEnd : uint8_t { Record, Input };
// How the walk of a stream ended: at its end, or (StreamEnd::Input only) cut
// short inside its last message.
enum class WalkEnd : uint8_t { Whole, Cut };

// ---------------------------------------------------------------------------
// Decoded records
// ---------------------------------------------------------------------------

// One moment of one radial: a moment descriptor whose `data` views the gate
// words as they came off the wire (one byte per gate for 8-bit words, two
// big-endian bytes per gate for 16-bit words) in the bytes of the record
// that holds the radial. A MSG_31 moment is its block's descriptor as read
// (`RadialMoment{descriptor}`); a MSG_1 moment is a descriptor filled from
// the message header (8-bit words; no TOVER, SNR threshold or control
// flags, which MSG_1 does not carry).
struct RadialMoment : MomentDescriptor {};

// One radial, from a MSG_1 or a MSG_31. Its moments lie in kind order at
// `packed_moments` (in its record's moment list), one per set bit of
// `moment_mask`; moment(kind) finds one.
struct Radial {
  const RadialMoment* packed_moments = nullptr;
  std::optional<UtcDateTime> time;  // always set by the decoder
  float azimuth = 0;                // degrees, in [0, 360) for both message types
  float elevation = 0;              // degrees
  // As the message stores them (MSG_31: its RAD block; MSG_1: its header);
  // NaN for a MSG_31 without a RAD block.
  float nyquist_velocity = std::numeric_limits<float>::quiet_NaN();     // m/s
  float unambiguous_range_m = std::numeric_limits<float>::quiet_NaN();  // metres
  uint16_t azimuth_number = 0;
  uint8_t azimuth_resolution = 0;   // 1: 720 per sweep, 2: 360, 0: MSG_1
  uint8_t elevation_number = 0;
  uint8_t radial_status = 0;        // 0, 3, 5 open a sweep; 2, 4 close it
  uint8_t moment_mask = 0;          // bit moment_index(kind) set: the radial carries the kind
  static_assert(kMomentKindCount <= 8 * sizeof(moment_mask), "a bit of moment_mask per moment kind");

  // The moment of `kind`, or null when the radial does not carry it.
  const RadialMoment* moment(MomentKind kind) const noexcept {
    const unsigned bit = 1u << moment_index(kind);
    if (!(moment_mask & bit)) return nullptr;
    return packed_moments + std::popcount(static_cast<unsigned>(moment_mask & (bit - 1)));
  }
};

// Site description from a MSG_31 with a VOL block.
struct SiteInfo {
  std::array<char, 4> radar_id{};
  float latitude = 0;
  float longitude = 0;
  uint16_t site_height_m = 0;      // bits; read as signed where used
  uint16_t feedhorn_height_m = 0;
  uint16_t vcp_number = 0;         // of the VOL block: the pattern when no MSG_5 names it
  std::string_view radar_id_view() const { return {radar_id.data(), radar_id.size()}; }
  bool operator==(const SiteInfo&) const = default;
};

// One record (or a whole uncompressed stream) decoded. It owns the bytes
// its radials' moments view: the stream of its MSG_31 radials (`stream`),
// the gate words of its MSG_1 radials (`legacy_words`), and the moment list
// the radials point into; moving the record keeps them where they are. The
// one exception lives inside a read: the radials of the read's own
// uncompressed input view that input, and `stream` is empty.
struct DecodedRecord {
  ByteBuffer stream;
  std::vector<std::vector<uint8_t>> legacy_words;
  std::vector<RadialMoment> moments;           // the radials' moments, radial by radial
  std::vector<Radial> radials;                 // in message order
  std::optional<VolumeCoveragePattern> vcp;    // first MSG_5 that parsed
  std::optional<SiteInfo> site;                // first MSG_31 with a VOL block
  std::optional<RdaStatus> rda_status;         // first MSG_2 that parsed
  std::optional<uint16_t> legacy_vcp_number;   // in the header of the first MSG_1
  bool cut = false;                            // the input ended inside its last message
};

// ---------------------------------------------------------------------------
// Assembled volume
// ---------------------------------------------------------------------------

struct Level2Sweep {
  std::vector<Radial> radials;   // stream order, never empty, not sorted
  bool is_complete = false;
  uint8_t elevation_number = 0;  // of the first radial
};

// A decoded volume owns everything it holds: its sweeps' radials view the
// bytes of its records, which it keeps (their radial lists emptied: the
// sweeps hold the radials). It can be moved, not copied.
struct Level2Volume {
  VolumeCoveragePattern vcp;     // the first MSG_5, or the synthetic pattern
  std::vector<Level2Sweep> sweeps;
  std::optional<SiteInfo> site;
  std::optional<RdaStatus> rda_status;
  // True when the input ended inside its last LDM record or in zero padding
  // (the complete records were decoded and the rest ignored), or inside the
  // last message of an uncompressed stream (the messages before it were).
  bool truncated = false;
  // True when `vcp` was derived from the radials (no MSG_5 in the volume).
  bool synthetic_vcp = false;
  // The station of the volume header (bytes 20-23) when they hold four ASCII
  // letters or digits: the name of a volume whose radials carry no VOL block.
  std::optional<std::array<char, 4>> header_station;
  // What the radials of `sweeps` view.
  std::vector<DecodedRecord> records;
};

}  // namespace vardle::nexrad

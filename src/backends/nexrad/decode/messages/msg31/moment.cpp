// MSG_31 body: the data header, the block pointer table and its data blocks
// (VOL, ELV, RAD and the generic moment blocks).
#include <algorithm>

#include "backends/nexrad/decode/reader.hpp"

namespace vardle::nexrad {

DecodeResult<MomentDescriptor> MomentDescriptor::read(ByteCursor& c) {
  MomentDescriptor d;
  VARDLE_CHECK(c.skip(4));  // reserved
  VARDLE_TRY(d.gate_count, c.read_u16());
  VARDLE_TRY(const uint16_t first_gate, c.read_u16());
  VARDLE_TRY(const uint16_t interval, c.read_u16());
  VARDLE_TRY(const uint16_t tover, c.read_u16());
  VARDLE_TRY(const int16_t snr, c.read_i16());
  VARDLE_TRY(d.control_flags, c.read_u8());
  VARDLE_TRY(d.data_word_size, c.read_u8());
  VARDLE_TRY(d.scale, c.read_f32());
  // Checked before the offset is read: the word size decides how many data
  // bytes follow, and nothing else can be trusted without it.
  if (d.data_word_size != 8 && d.data_word_size != 16)
    return NexradDecodeError::malformed_header(0, "MSG_31 moment data_word_size must be 8 or 16");
  VARDLE_TRY(d.offset, c.read_f32());
  d.first_gate_km = static_cast<float>(first_gate) / 1000.0f;
  d.gate_interval_km = static_cast<float>(interval) / 1000.0f;
  d.tover = static_cast<float>(tover) / 10.0f;
  d.snr_threshold = static_cast<float>(snr) * 0.125f;
  const std::size_t data_bytes = std::size_t{d.gate_count} * d.data_word_size / 8;
  VARDLE_TRY(d.data, c.read_bytes(data_bytes));
  return d;
}

namespace {

// Cursor 4 bytes into the block. The block ends at 52 when its size says it
// carries the ZDR bias estimate, else at 44.
DecodeResult<VolumeConstants> read_vol(ByteCursor& c) {
  VolumeConstants v;
  VARDLE_TRY(v.block_size, c.read_u16());
  VARDLE_TRY(v.version_major, c.read_u8());
  VARDLE_TRY(v.version_minor, c.read_u8());
  VARDLE_TRY(v.latitude, c.read_f32());
  VARDLE_TRY(v.longitude, c.read_f32());
  VARDLE_TRY(v.site_height_m, c.read_u16());
  VARDLE_TRY(v.feedhorn_height_m, c.read_u16());
  VARDLE_TRY(v.calibration_constant, c.read_f32());
  VARDLE_TRY(v.horizontal_tx_power, c.read_f32());
  VARDLE_TRY(v.vertical_tx_power, c.read_f32());
  VARDLE_TRY(v.system_zdr, c.read_f32());
  VARDLE_TRY(v.initial_system_phase, c.read_f32());
  VARDLE_TRY(v.vcp_number, c.read_u16());
  VARDLE_TRY(v.processing_status, c.read_u16());
  if (v.block_size >= 52) {
    VARDLE_TRY(v.zdr_bias_estimate, c.read_u16());
    VARDLE_CHECK(c.skip(6));  // offsets 46..51
  }
  return v;
}

DecodeResult<ElevationConstants> read_elv(ByteCursor& c) {
  ElevationConstants e;
  VARDLE_TRY(e.block_size, c.read_u16());
  VARDLE_TRY(const int16_t atten, c.read_i16());
  VARDLE_TRY(e.calibration_constant, c.read_f32());
  e.atmospheric_attenuation = static_cast<float>(atten) / 1000.0f;
  return e;
}

// The two calibration fields exist only in blocks of 28 bytes or more.
DecodeResult<RadialConstants> read_rad(ByteCursor& c) {
  RadialConstants r;
  VARDLE_TRY(r.block_size, c.read_u16());
  VARDLE_TRY(const int16_t range, c.read_i16());
  VARDLE_TRY(r.horizontal_noise_level, c.read_f32());
  VARDLE_TRY(r.vertical_noise_level, c.read_f32());
  VARDLE_TRY(const int16_t nyquist, c.read_i16());
  VARDLE_TRY(r.radial_flags, c.read_u16());
  if (r.block_size >= 28) {
    VARDLE_TRY(r.horizontal_calibration, c.read_f32());
    VARDLE_TRY(r.vertical_calibration, c.read_f32());
  }
  r.unambiguous_range_km = static_cast<float>(range) / 10.0f;
  r.nyquist_velocity = static_cast<float>(nyquist) / 100.0f;
  return r;
}

constexpr uint32_t kNinePointerHeaderEnd = 68;

}  // namespace

DecodeResult<Msg31Radial> parse_msg31(ByteCursor& c) {
  const std::size_t body = c.position();
  Msg31Radial m;
  VARDLE_TRY(ByteView id, c.read_bytes(4));
  for (std::size_t i = 0; i < 4; ++i) m.radar_id[i] = static_cast<char>(id[i]);
  VARDLE_TRY(m.collection_time_ms, c.read_u32());
  VARDLE_TRY(m.modified_julian_date, c.read_u16());
  VARDLE_TRY(m.azimuth_number, c.read_u16());
  VARDLE_TRY(m.azimuth, c.read_f32());
  VARDLE_TRY(m.compression_indicator, c.read_u8());
  VARDLE_CHECK(c.skip(1));
  VARDLE_TRY(m.radial_length, c.read_u16());
  VARDLE_TRY(m.azimuth_resolution, c.read_u8());
  VARDLE_TRY(m.radial_status, c.read_u8());
  VARDLE_TRY(m.elevation_number, c.read_u8());
  VARDLE_TRY(m.cut_sector_number, c.read_u8());
  VARDLE_TRY(m.elevation, c.read_f32());
  VARDLE_TRY(m.spot_blanking_status, c.read_u8());
  VARDLE_TRY(m.azimuth_indexing_mode, c.read_u8());
  VARDLE_TRY(m.data_block_count, c.read_u16());
  for (std::size_t i = 0; i < 9; ++i) {
    VARDLE_TRY(m.block_pointers[i], c.read_u32());
  }
  // Older builds write nine pointers, newer ones ten. The first block follows
  // the table directly, so a smallest pointer of 68 means the table ended
  // after nine entries.
  uint32_t smallest = 0;
  for (std::size_t i = 0; i < 9; ++i)
    if (m.block_pointers[i] != 0 && (smallest == 0 || m.block_pointers[i] < smallest))
      smallest = m.block_pointers[i];
  if (smallest != kNinePointerHeaderEnd) {
    VARDLE_TRY(m.block_pointers[9], c.read_u32());
    m.has_tenth_pointer = true;
  }

  const std::size_t table = m.has_tenth_pointer ? 10 : 9;
  const std::size_t used = std::min<std::size_t>(m.data_block_count, table);
  std::array<uint32_t, 10> order{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < used; ++i)
    if (m.block_pointers[i] != 0) order[count++] = m.block_pointers[i];
  // At most ten entries: insertion sort, ascending as unsigned numbers.
  for (std::size_t i = 1; i < count; ++i)
    for (std::size_t j = i; j > 0 && order[j] < order[j - 1]; --j) std::swap(order[j], order[j - 1]);

  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = body + order[i];
    if (start > c.length()) return c.eof_error(start - c.position());
    // A pointer into the header or into a block already read continues from
    // the end of what was read, so every byte is read at most once.
    if (start > c.position()) VARDLE_CHECK(c.seek(start));
    // Block type byte (not interpreted) and the three name bytes.
    VARDLE_TRY(ByteView tag, c.read_bytes(4));
    const std::array<char, 3> name_bytes = {static_cast<char>(tag[1]), static_cast<char>(tag[2]),
                                            static_cast<char>(tag[3])};
    const std::string_view name(name_bytes.data(), name_bytes.size());
    if (name == "VOL") {
      VARDLE_TRY(m.vol, read_vol(c));
    } else if (name == "ELV") {
      VARDLE_TRY(m.elv, read_elv(c));
    } else if (name == "RAD") {
      VARDLE_TRY(m.rad, read_rad(c));
    } else if (auto kind = moment_kind_from_block_name(name)) {
      VARDLE_TRY(m.moments[moment_index(*kind)], MomentDescriptor::read(c));
    }
    // Any other name: skipped, only its 4 tag bytes are consumed.
  }
  return m;
}

}  // namespace vardle::nexrad

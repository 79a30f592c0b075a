// Synthetic Level II byte builders for the tests: volume header, LDM frames,
// bzip2-compressed records (libbz2) and their decompression, message frames
// and segments, and the MSG_1, MSG_2, MSG_5 and MSG_31 bodies.
//
// Typical use:
//   using namespace vardle::nexrad::fixtures;
//   Msg31Spec r;  r.moments.push_back(MomentSpec::ref(10));
//   Bytes stream = cat({msg5_frame(vcp_body(21, 2)), msg31_message(r)});
//   Bytes file = cat({volume_header(), ldm_frame(bzip2(stream))});
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "platform/file_io.hpp"

namespace vardle::nexrad::fixtures {

using vardle::Bytes;

// ---------------------------------------------------------------------------
// Byte writing
// ---------------------------------------------------------------------------

struct BeWriter {
  Bytes out;
  BeWriter& u8(uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  BeWriter& u16(uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  BeWriter& i16(int v) { return u16(static_cast<uint16_t>(static_cast<int16_t>(v))); }
  BeWriter& u32(uint32_t v) {
    u16(v >> 16);
    return u16(v & 0xFFFF);
  }
  BeWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  BeWriter& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
  BeWriter& bytes(const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  BeWriter& text(std::string_view s) {
    for (char c : s) out.push_back(static_cast<uint8_t>(c));
    return *this;
  }
  BeWriter& zeros(std::size_t n) {
    out.insert(out.end(), n, 0);
    return *this;
  }
  std::size_t size() const { return out.size(); }
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void put_u16(Bytes& b, std::size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v >> 8);
  b.at(at + 1) = static_cast<uint8_t>(v);
}
inline void put_u32(Bytes& b, std::size_t at, uint32_t v) {
  put_u16(b, at, static_cast<uint16_t>(v >> 16));
  put_u16(b, at + 2, static_cast<uint16_t>(v));
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

// "AR2V0006.123" followed by a date/time and station, 24 bytes in all.
inline Bytes volume_header(std::string_view station = "KTST") {
  BeWriter w;
  w.text("AR2V0006.001").u32(16954).u32(54025000);
  std::string id(station.substr(0, 4));
  id.resize(4, ' ');
  w.text(id);
  return w.out;
}

// One LDM record: big-endian signed control word and the payload. With
// `negative` the control word is minus the length (the sign is not
// interpreted by readers).
inline Bytes ldm_frame(const Bytes& payload, bool negative = false) {
  BeWriter w;
  const auto n = static_cast<int32_t>(payload.size());
  w.i32(negative ? -n : n).bytes(payload);
  return w.out;
}

inline Bytes bzip2(const Bytes& data, int block_size_100k = 9) {
  unsigned cap = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  Bytes out(cap);
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap,
                                          const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                          static_cast<unsigned>(data.size()), block_size_100k, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
  out.resize(cap);
  return out;
}

// The whole content of one bzip2 stream (a compressed sample file, or a
// record made by bzip2() above); throws std::runtime_error when libbz2 does
// not reach the end of the stream.
inline Bytes bunzip2(const Bytes& in) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw std::runtime_error("BZ2_bzDecompressInit failed");
  Bytes out(std::max<std::size_t>(in.size() * 8, 4096));
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  s.avail_in = static_cast<unsigned>(in.size());
  std::size_t produced = 0;
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    if (produced == out.size()) out.resize(out.size() * 2);
    s.next_out = reinterpret_cast<char*>(out.data() + produced);
    // avail_out is 32 bits wide: at most 1 GiB of room is offered at a time.
    s.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size() - produced, std::size_t{1} << 30));
    const unsigned before = s.avail_out;
    rc = BZ2_bzDecompress(&s);
    produced += before - s.avail_out;
  }
  BZ2_bzDecompressEnd(&s);
  if (rc != BZ_STREAM_END) throw std::runtime_error("BZ2_bzDecompress failed: " + std::to_string(rc));
  out.resize(produced);
  return out;
}

// A bzip2-compressed LDM record holding the given message stream.
inline Bytes ldm_record(const Bytes& stream, bool negative = false) {
  return ldm_frame(bzip2(stream), negative);
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

struct HeaderSpec {
  uint16_t message_size = 1208;  // halfwords of a full frame after the prefix
  uint8_t rda_channel = 8;
  uint8_t message_type = 0;
  uint16_t sequence_number = 1;
  uint16_t julian_date = 16954;
  uint32_t collection_time_ms = 54025000;
  uint16_t num_segments = 1;
  uint16_t segment_number = 1;
};

// The 12 zero bytes in front of every header and the 16-byte header.
inline Bytes message_prefix(const HeaderSpec& h) {
  BeWriter w;
  w.zeros(12)
      .u16(h.message_size)
      .u8(h.rda_channel)
      .u8(h.message_type)
      .u16(h.sequence_number)
      .u16(h.julian_date)
      .u32(h.collection_time_ms)
      .u16(h.num_segments)
      .u16(h.segment_number);
  return w.out;
}

inline constexpr std::size_t kFrame = 2432;
inline constexpr std::size_t kFrameBody = 2404;

// A fixed 2432-byte frame whose body (at most 2404 bytes) is zero-padded.
inline Bytes framed_message(uint8_t type, const Bytes& body, HeaderSpec h = {}) {
  if (body.size() > kFrameBody) throw std::runtime_error("frame body longer than 2404 bytes");
  h.message_type = type;
  Bytes out = message_prefix(h);
  out.insert(out.end(), body.begin(), body.end());
  out.resize(kFrame, 0);
  return out;
}

// A message split into `segments` frames, each holding an equal share of the
// body (the last one the rest). message_size of each segment is its own
// share plus the 16-byte header, in halfwords.
inline Bytes segmented_message(uint8_t type, const Bytes& body, uint16_t segments,
                               uint16_t sequence_number = 7, std::vector<uint16_t> only = {}) {
  Bytes out;
  const std::size_t share = (body.size() + segments - 1) / segments;
  for (uint16_t s = 1; s <= segments; ++s) {
    const std::size_t lo = std::min(body.size(), (s - 1) * share);
    const std::size_t hi = std::min(body.size(), s * share);
    Bytes part(body.begin() + static_cast<std::ptrdiff_t>(lo), body.begin() + static_cast<std::ptrdiff_t>(hi));
    if (part.size() % 2) part.push_back(0);
    if (!only.empty() && std::find(only.begin(), only.end(), s) == only.end()) continue;
    HeaderSpec h;
    h.message_type = type;
    h.message_size = static_cast<uint16_t>((part.size() + 16) / 2);
    h.num_segments = segments;
    h.segment_number = s;
    h.sequence_number = sequence_number;
    Bytes frame = message_prefix(h);
    frame.insert(frame.end(), part.begin(), part.end());
    frame.resize(std::max(frame.size(), kFrame), 0);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// ---------------------------------------------------------------------------
// MSG_1
// ---------------------------------------------------------------------------

struct Msg1Spec {
  uint32_t collection_time_ms = 54025000;
  uint16_t modified_julian_date = 13024;  // 2005-08-28
  uint16_t unambiguous_range = 1380;
  uint16_t azimuth_code = 0;              // degrees * 32768 / 180
  uint16_t azimuth_number = 1;
  uint16_t radial_status = 1;
  uint16_t elevation_code = 91;           // ~0.5 degrees
  uint16_t elevation_number = 1;
  int16_t surveillance_first_gate_m = 0;
  int16_t doppler_first_gate_m = -375;
  int16_t surveillance_gate_interval_m = 1000;
  int16_t doppler_gate_interval_m = 250;
  int16_t surveillance_gate_count = 0;
  int16_t doppler_gate_count = 0;
  uint16_t ref_pointer = 0;               // body offsets; 0 = none
  uint16_t vel_pointer = 0;
  uint16_t sw_pointer = 0;
  uint16_t doppler_velocity_resolution = 2;
  uint16_t vcp_number = 21;
  int16_t nyquist_velocity = 2537;        // body offset 60, hundredths of m/s
  uint8_t ref_fill = 0x40;                // byte value of every REF gate written
  uint8_t vel_fill = 0x80;
  uint8_t sw_fill = 0x82;

  // REF at body offset 100 with `ref` gates; VEL and SW follow it.
  static Msg1Spec with_moments(int16_t ref, int16_t doppler) {
    Msg1Spec s;
    s.surveillance_gate_count = ref;
    s.doppler_gate_count = doppler;
    s.ref_pointer = ref > 0 ? 100 : 0;
    const int vel_at = 100 + std::max<int>(ref, 0);
    s.vel_pointer = doppler > 0 ? static_cast<uint16_t>(vel_at) : 0;
    s.sw_pointer = doppler > 0 ? static_cast<uint16_t>(vel_at + doppler) : 0;
    return s;
  }
};

// The 2404-byte MSG_1 body: header fields, and gate bytes at the pointers
// (written only where they fit in the body).
inline Bytes msg1_body(const Msg1Spec& s) {
  BeWriter w;
  w.u32(s.collection_time_ms)
      .u16(s.modified_julian_date)
      .u16(s.unambiguous_range)
      .u16(s.azimuth_code)
      .u16(s.azimuth_number)
      .u16(s.radial_status)
      .u16(s.elevation_code)
      .u16(s.elevation_number)
      .i16(s.surveillance_first_gate_m)
      .i16(s.doppler_first_gate_m)
      .i16(s.surveillance_gate_interval_m)
      .i16(s.doppler_gate_interval_m)
      .i16(s.surveillance_gate_count)
      .i16(s.doppler_gate_count)
      .u16(0)
      .f32(0.0f)
      .u16(s.ref_pointer)
      .u16(s.vel_pointer)
      .u16(s.sw_pointer)
      .u16(s.doppler_velocity_resolution)
      .u16(s.vcp_number)
      .zeros(14)
      .i16(s.nyquist_velocity);
  Bytes b = w.out;
  b.resize(kFrameBody, 0);
  auto fill = [&](uint16_t ptr, int16_t count, uint8_t value) {
    if (ptr == 0 || count <= 0) return;
    for (int i = 0; i < count && ptr + i < static_cast<int>(b.size()); ++i) b[ptr + i] = value;
  };
  fill(s.ref_pointer, s.surveillance_gate_count, s.ref_fill);
  fill(s.vel_pointer, s.doppler_gate_count, s.vel_fill);
  fill(s.sw_pointer, s.doppler_gate_count, s.sw_fill);
  return b;
}

inline Bytes msg1_frame(const Msg1Spec& s, HeaderSpec h = {}) { return framed_message(1, msg1_body(s), h); }

// ---------------------------------------------------------------------------
// MSG_2 and MSG_5
// ---------------------------------------------------------------------------

// RDA status body: 60 halfwords, halfword n = base + n unless given.
inline Bytes msg2_body(std::vector<std::pair<unsigned, uint16_t>> set = {}, uint16_t base = 0) {
  std::array<uint16_t, 60> hw{};
  for (unsigned n = 1; n <= 60; ++n) hw[n - 1] = static_cast<uint16_t>(base + n);
  for (auto [n, v] : set) hw.at(n - 1) = v;
  BeWriter w;
  for (auto v : hw) w.u16(v);
  return w.out;
}

inline Bytes msg2_frame(const Bytes& body = msg2_body(), HeaderSpec h = {}) { return framed_message(2, body, h); }

struct CutSpec {
  uint16_t elevation_angle_code = 0x0058;  // ~0.48 degrees
  uint8_t channel_configuration = 0;
  uint8_t waveform_type = 1;
  uint8_t super_resolution_control = 0x0B;
  uint8_t surveillance_prf_number = 1;
  std::array<uint16_t, 20> halfwords{};    // halfwords 4..23 of the cut
};

// MSG_5 body: pattern header and the cuts. `declared_cuts` overrides the
// cut count field (to write 0 or 33).
inline Bytes vcp_body(uint16_t pattern_number, const std::vector<CutSpec>& cuts,
                      std::optional<uint16_t> declared_cuts = std::nullopt,
                      uint16_t vcp_sequencing = 0, uint16_t vcp_supplemental = 0) {
  BeWriter w;
  w.u16(static_cast<uint32_t>((22 + 46 * cuts.size()) / 2))
      .u16(2)
      .u16(pattern_number)
      .u16(declared_cuts.value_or(static_cast<uint16_t>(cuts.size())))
      .u8(1)   // pattern_version
      .u8(3)   // clutter_map_group
      .u8(4)   // doppler_velocity_resolution
      .u8(2)   // pulse_width
      .zeros(4)
      .u16(vcp_sequencing)
      .u16(vcp_supplemental)
      .zeros(2);
  for (const auto& c : cuts) {
    w.u16(c.elevation_angle_code)
        .u8(c.channel_configuration)
        .u8(c.waveform_type)
        .u8(c.super_resolution_control)
        .u8(c.surveillance_prf_number);
    for (auto hw : c.halfwords) w.u16(hw);
  }
  return w.out;
}

// n cuts with angle codes 0x58 * (i + 1).
inline Bytes vcp_body(uint16_t pattern_number, unsigned n_cuts) {
  std::vector<CutSpec> cuts(n_cuts);
  for (unsigned i = 0; i < n_cuts; ++i) cuts[i].elevation_angle_code = static_cast<uint16_t>(0x58 * (i + 1));
  return vcp_body(pattern_number, cuts);
}

inline Bytes msg5_frame(const Bytes& body, HeaderSpec h = {}) { return framed_message(5, body, h); }

// ---------------------------------------------------------------------------
// MSG_31
// ---------------------------------------------------------------------------

struct MomentSpec {
  std::string name = "REF";   // three bytes on the wire ("SW " for width)
  uint16_t gate_count = 0;
  uint16_t first_gate_m = 2125;
  uint16_t gate_interval_m = 250;
  uint16_t tover = 50;
  int16_t snr_threshold = 16;
  uint8_t control_flags = 0;
  uint8_t data_word_size = 8;
  float scale = 2.0f;
  float offset = 66.0f;
  Bytes data;                 // when empty: word i is (i + seed) & mask
  uint16_t seed = 2;
  // Bytes written for the data; defaults to gate_count * word_size / 8.
  std::optional<std::size_t> data_bytes;

  static MomentSpec ref(uint16_t gates) { return of("REF", gates); }
  static MomentSpec vel(uint16_t gates) { return of("VEL", gates, 8, 2.0f, 129.0f); }
  static MomentSpec of(std::string name, uint16_t gates, uint8_t word_size = 8, float scale = 2.0f,
                       float offset = 66.0f) {
    MomentSpec m;
    m.name = std::move(name);
    m.gate_count = gates;
    m.data_word_size = word_size;
    m.scale = scale;
    m.offset = offset;
    return m;
  }
};

struct VolSpec {
  float latitude = 33.654f;
  float longitude = -101.814f;
  uint16_t site_height_m = 993;
  uint16_t feedhorn_height_m = 20;
  uint16_t block_size = 44;   // 52 adds the ZDR bias estimate
  uint16_t vcp_number = 21;
  uint16_t zdr_bias_estimate = 7;
};

struct Msg31Spec {
  std::string radar_id = "KTST";
  uint32_t collection_time_ms = 54025000;
  uint16_t modified_julian_date = 16954;  // 2016-06-01 (day 1 = 1970-01-01)
  uint16_t azimuth_number = 1;
  float azimuth = 0.0f;
  uint8_t azimuth_resolution = 2;
  uint8_t radial_status = 1;
  uint8_t elevation_number = 1;
  float elevation = 0.5f;
  bool ten_pointers = false;              // header of 72 bytes instead of 68
  std::optional<VolSpec> vol = VolSpec{};
  bool elv = true;
  bool rad = true;
  uint16_t rad_block_size = 28;
  int16_t rad_unambiguous_range = 4660;  // tenths of a km
  int16_t rad_nyquist_velocity = 2683;   // hundredths of m/s
  std::vector<MomentSpec> moments;
  // Overrides, for malformed messages:
  std::optional<uint16_t> data_block_count;
  std::optional<std::vector<uint32_t>> pointers;  // written as is (9 or 10 entries)
  std::optional<uint16_t> message_size;           // header message_size field
  std::optional<uint16_t> radial_length;          // data header radial_length field
  Bytes tail;                                     // bytes appended after the blocks
};

inline Bytes moment_block(const MomentSpec& m) {
  BeWriter w;
  std::string name = m.name;
  name.resize(3, ' ');
  w.u8('D').text(name).u32(0);
  w.u16(m.gate_count)
      .u16(m.first_gate_m)
      .u16(m.gate_interval_m)
      .u16(m.tover)
      .i16(m.snr_threshold)
      .u8(m.control_flags)
      .u8(m.data_word_size)
      .f32(m.scale)
      .f32(m.offset);
  const std::size_t n = m.data_bytes.value_or(std::size_t{m.gate_count} * m.data_word_size / 8);
  if (!m.data.empty()) {
    Bytes d = m.data;
    d.resize(n, 0);
    w.bytes(d);
  } else {
    const std::size_t word = m.data_word_size >= 16 ? 2 : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t v = static_cast<uint32_t>(i / word + m.seed);
      w.u8(word == 2 ? ((i % 2 == 0) ? (v >> 8) & 0x03 : v & 0xFF) : v & 0xFF);
    }
  }
  return w.out;
}

inline Bytes vol_block(const VolSpec& v) {
  BeWriter w;
  w.u8('R').text("VOL").u16(v.block_size).u8(2).u8(0).f32(v.latitude).f32(v.longitude);
  w.u16(v.site_height_m).u16(v.feedhorn_height_m).f32(-44.5f).f32(730.0f).f32(729.0f).f32(0.35f);
  w.f32(60.0f).u16(v.vcp_number).u16(0);
  if (v.block_size >= 52) w.u16(v.zdr_bias_estimate).zeros(6);
  return w.out;
}

inline Bytes elv_block() {
  BeWriter w;
  w.u8('R').text("ELV").u16(12).i16(-12).f32(-44.0f);
  return w.out;
}

inline Bytes rad_block(uint16_t block_size = 28, int16_t unambiguous_range = 4660, int16_t nyquist_velocity = 2683) {
  BeWriter w;
  w.u8('R').text("RAD").u16(block_size).i16(unambiguous_range).f32(-80.5f).f32(-80.0f).i16(nyquist_velocity).u16(0);
  if (block_size >= 28) w.f32(1.5f).f32(1.25f);
  return w.out;
}

// MSG_31 body: data header, pointer table, then VOL, ELV, RAD and the
// moment blocks in that order.
inline Bytes msg31_body(const Msg31Spec& s) {
  std::vector<Bytes> blocks;
  if (s.vol) blocks.push_back(vol_block(*s.vol));
  if (s.elv) blocks.push_back(elv_block());
  if (s.rad) blocks.push_back(rad_block(s.rad_block_size, s.rad_unambiguous_range, s.rad_nyquist_velocity));
  for (const auto& m : s.moments) blocks.push_back(moment_block(m));
  const std::size_t header = s.ten_pointers ? 72 : 68;
  std::vector<uint32_t> ptrs;
  std::size_t at = header;
  for (const auto& b : blocks) {
    ptrs.push_back(static_cast<uint32_t>(at));
    at += b.size();
  }
  BeWriter w;
  std::string id = s.radar_id;
  id.resize(4, ' ');
  w.text(id)
      .u32(s.collection_time_ms)
      .u16(s.modified_julian_date)
      .u16(s.azimuth_number)
      .f32(s.azimuth)
      .u8(0)     // compression_indicator
      .u8(0)
      .u16(s.radial_length.value_or(static_cast<uint16_t>(at)))
      .u8(s.azimuth_resolution)
      .u8(s.radial_status)
      .u8(s.elevation_number)
      .u8(0)     // cut_sector_number
      .f32(s.elevation)
      .u8(0)
      .u8(0)
      .u16(s.data_block_count.value_or(static_cast<uint16_t>(blocks.size())));
  if (s.pointers) {
    for (auto p : *s.pointers) w.u32(p);
  } else {
    const std::size_t slots = s.ten_pointers ? 10 : 9;
    if (ptrs.size() > slots) throw std::runtime_error("too many MSG_31 blocks for the pointer table");
    for (std::size_t i = 0; i < slots; ++i) w.u32(i < ptrs.size() ? ptrs[i] : 0);
  }
  for (const auto& b : blocks) w.bytes(b);
  w.bytes(s.tail);
  return w.out;
}

// A whole MSG_31 message: prefix, header and body, with message_size set to
// the halfwords of header and body (rounded up) unless overridden.
inline Bytes msg31_message(const Msg31Spec& s, HeaderSpec h = {}) {
  Bytes body = msg31_body(s);
  if (body.size() % 2) body.push_back(0);
  h.message_type = 31;
  h.message_size = s.message_size.value_or(static_cast<uint16_t>((body.size() + 16) / 2));
  h.num_segments = 1;
  h.segment_number = 1;
  Bytes out = message_prefix(h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Radial i of a sweep of `count` MSG_31 radials at elevation number `elev`:
// the first with status `first_status`, the last with `last_status`, the
// rest intermediate (1); azimuths step by 360/count. Times and moments are
// the caller's.
inline Msg31Spec sweep_radial_spec(unsigned i, unsigned count, uint8_t elev, uint8_t azimuth_resolution,
                                   uint8_t first_status, uint8_t last_status, float elevation) {
  Msg31Spec s;
  s.azimuth_number = static_cast<uint16_t>(i + 1);
  s.azimuth = 360.0f * static_cast<float>(i) / static_cast<float>(count);
  s.azimuth_resolution = azimuth_resolution;
  s.elevation_number = elev;
  s.elevation = elevation;
  s.radial_status = i == 0 ? first_status : (i + 1 == count ? last_status : 1);
  return s;
}

// A sweep of MSG_31 radials: `count` radials at elevation number `elev`,
// the first with status `first_status` (0 by default), the last with
// `last_status` (2), and the rest intermediate. Azimuths step by 360/count.
inline Bytes msg31_sweep(unsigned count, uint8_t elev, uint8_t azimuth_resolution,
                         std::vector<MomentSpec> moments, uint8_t first_status = 0, uint8_t last_status = 2,
                         float elevation = 0.5f) {
  Bytes out;
  for (unsigned i = 0; i < count; ++i) {
    Msg31Spec s = sweep_radial_spec(i, count, elev, azimuth_resolution, first_status, last_status, elevation);
    s.collection_time_ms = 54025000 + i * 10;
    s.moments = moments;
    const Bytes m = msg31_message(s);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Sweeps of two radials, all in one record, with elevation numbers 1, 2, 1,
// 2, ..: the first radial carries every moment with `gates` gates, the second
// a 0-gate REF block `step` degrees on and closes the sweep, which never
// opened (so it is incomplete). Under Pad each is regridded onto its full
// azimuth grid: 360 rays for azimuth-resolution code 2, 1440 from a
// 0.25-degree step when the code is 0.
inline Bytes open_two_radial_sweeps(unsigned sweeps, uint8_t azimuth_resolution, float step, uint16_t gates = 65534) {
  Bytes stream = msg5_frame(vcp_body(21, 2));
  for (unsigned k = 0; k < sweeps; ++k) {
    for (unsigned i = 0; i < 2; ++i) {
      Msg31Spec s;
      s.elevation_number = static_cast<uint8_t>(1 + k % 2);
      s.azimuth_resolution = azimuth_resolution;
      s.azimuth = static_cast<float>(i) * step;
      s.radial_status = i == 0 ? 1 : 2;
      s.elv = false;
      s.rad = false;
      if (k != 0 || i != 0) s.vol.reset();
      if (i == 0) {
        for (const MomentInfo& info : kMoments)
          s.moments.push_back(MomentSpec::of(std::string(info.block_name), gates));
      } else {
        s.moments.push_back(MomentSpec::ref(0));
      }
      const Bytes m = msg31_message(s);
      stream.insert(stream.end(), m.begin(), m.end());
    }
  }
  return cat({volume_header(), ldm_record(stream)});
}

// ---------------------------------------------------------------------------
// Compact MSG_31 radials
// ---------------------------------------------------------------------------
// Radials holding moment blocks only (no VOL, ELV or RAD block, radial
// length 0), for the demultiplexer and encoding-report tests, which read
// nothing else:
//   Bytes record = stream_of({Radial31{.blocks = {ref8({1, 2, 3})}}});
//   Bytes span = cat({volume_header(), ldm_record(record)});

// One moment block. `words` are the gate words (8-bit words must be below
// 256); its gate count is words.size().
struct Block {
  std::string name;  // a MomentInfo::block_name: "REF", "SW ", ...
  uint8_t word_size = 8;
  float scale = 2.0f;
  float offset = 66.0f;
  std::vector<uint16_t> words;
  uint16_t first_gate_m = 2125;
  uint16_t gate_interval_m = 250;
};

struct Radial31 {
  float azimuth = 0;
  float elevation = 0.5f;
  uint16_t azimuth_number = 1;
  uint8_t elevation_number = 1;
  uint32_t collection_time_ms = 54025232;
  uint16_t modified_julian_date = 16954;
  uint8_t radial_status = 1;
  std::vector<Block> blocks;
};

// A MSG_31 message of the radial's blocks; 16-bit blocks write two bytes a
// word, every other width one.
inline Bytes msg31(const Radial31& r) {
  if (r.blocks.size() > 9) throw std::invalid_argument("at most nine blocks");
  Msg31Spec s;
  s.collection_time_ms = r.collection_time_ms;
  s.modified_julian_date = r.modified_julian_date;
  s.azimuth_number = r.azimuth_number;
  s.azimuth = r.azimuth;
  s.azimuth_resolution = 1;
  s.radial_status = r.radial_status;
  s.elevation_number = r.elevation_number;
  s.elevation = r.elevation;
  s.vol.reset();
  s.elv = false;
  s.rad = false;
  s.radial_length = 0;
  for (const Block& blk : r.blocks) {
    if (blk.name.size() != 3) throw std::invalid_argument("block names are three bytes");
    MomentSpec m = MomentSpec::of(blk.name, static_cast<uint16_t>(blk.words.size()), blk.word_size,
                                  blk.scale, blk.offset);
    m.first_gate_m = blk.first_gate_m;
    m.gate_interval_m = blk.gate_interval_m;
    m.tover = 0;
    m.snr_threshold = 0;
    BeWriter data;
    for (uint16_t w : blk.words) blk.word_size == 16 ? data.u16(w) : data.u8(w);
    m.data = data.out;
    m.data_bytes = data.size();
    s.moments.push_back(std::move(m));
  }
  if (r.blocks.empty()) s.tail = Bytes(4, 0);  // the tenth pointer is read then
  return msg31_message(s);
}

// A fixed 2432-byte frame of the given type with an all-zero body (a MSG_1
// without moments, a MSG_2 of zero halfwords, or an uninterpreted type).
inline Bytes frame(uint8_t type) { return framed_message(type, {}); }

// The message stream of MSG_31 radials, one after another.
inline Bytes stream_of(const std::vector<Radial31>& radials) {
  Bytes out;
  for (const Radial31& r : radials) {
    const Bytes m = msg31(r);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// A REF block of 8-bit words.
inline Block ref8(std::vector<uint16_t> words, float scale = 2.0f, float offset = 66.0f) {
  return Block{"REF", 8, scale, offset, std::move(words)};
}

// ---------------------------------------------------------------------------
// Whole record lists
// ---------------------------------------------------------------------------

// `n` compressed records; record i holds i % 7 + 1 radials whose azimuth
// numbers count up across the whole list.
inline std::vector<Bytes> numbered_records(unsigned n) {
  std::vector<Bytes> out;
  uint16_t next = 1;
  for (unsigned i = 0; i < n; ++i) {
    Bytes stream;
    for (unsigned k = 0; k < i % 7 + 1; ++k) {
      Msg31Spec s;
      s.azimuth_number = next++;
      s.moments = {MomentSpec::ref(static_cast<uint16_t>(100 + 50 * (i % 5)))};
      const Bytes m = msg31_message(s);
      stream.insert(stream.end(), m.begin(), m.end());
    }
    out.push_back(bzip2(stream));
  }
  return out;
}

inline std::vector<LdmRecord> as_records(const std::vector<Bytes>& payloads) {
  std::vector<LdmRecord> recs;
  std::size_t at = 24;
  for (const auto& p : payloads) {
    recs.push_back(LdmRecord{p, at});
    at += 4 + p.size();
  }
  return recs;
}

// An Archive II file of the payloads as LDM records (at the offsets
// as_records gives).
inline Bytes archive_of(const std::vector<Bytes>& payloads) {
  Bytes out = volume_header();
  for (const auto& p : payloads) {
    const Bytes f = ldm_frame(p);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace vardle::nexrad::fixtures

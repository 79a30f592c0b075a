#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/walk.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace vardle::nexrad {

// ---------------------------------------------------------------------------
// MSG_1
// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kMsg1HeaderBytes = 46;  // body offsets 0..45

// One MSG_1 moment: pointer and gate count are signed; a non-positive one
// means the moment is absent. Present moments follow each other in
// ascending, non-overlapping order.
DecodeResult<std::optional<std::vector<uint8_t>>> read_msg1_moment(ByteCursor& c, uint16_t pointer_bits,
                                                                   uint16_t count_bits) {
  const int pointer = static_cast<int16_t>(pointer_bits);
  const int count = static_cast<int16_t>(count_bits);
  if (pointer <= 0 || count <= 0) return std::optional<std::vector<uint8_t>>{};
  const auto ptr = static_cast<std::size_t>(pointer);
  if (ptr < c.position())
    return NexradDecodeError::malformed_header(0, "MSG_1 moment pointer points before current cursor");
  if (ptr > c.length()) return c.eof_error(ptr - c.position());
  VARDLE_CHECK(c.seek(ptr));
  VARDLE_TRY(ByteView bytes, c.read_bytes(static_cast<std::size_t>(count)));
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

DecodeResult<Msg1Radial> parse_msg1(ByteCursor& cursor) {
  const ByteView body = cursor.buffer();
  if (body.size() < kMsg1HeaderBytes) {
    ByteCursor at0(body, 0);
    return at0.eof_error(kMsg1HeaderBytes);
  }
  Msg1Radial m;
  m.collection_time_ms = be_u32(body, 0);
  m.modified_julian_date = be_u16(body, 4);
  m.unambiguous_range = be_u16(body, 6);
  m.azimuth_code = be_u16(body, 8);
  m.azimuth_number = be_u16(body, 10);
  m.radial_status = be_u16(body, 12);
  m.elevation_code = be_u16(body, 14);
  m.elevation_number = be_u16(body, 16);
  m.surveillance_first_gate_m = be_u16(body, 18);
  m.doppler_first_gate_m = be_u16(body, 20);
  m.surveillance_gate_interval_m = be_u16(body, 22);
  m.doppler_gate_interval_m = be_u16(body, 24);
  m.surveillance_gate_count = be_u16(body, 26);
  m.doppler_gate_count = be_u16(body, 28);
  m.cut_sector_number = be_u16(body, 30);
  m.calibration_constant = be_u32(body, 32);
  m.ref_pointer = be_u16(body, 36);
  m.vel_pointer = be_u16(body, 38);
  m.sw_pointer = be_u16(body, 40);
  m.doppler_velocity_resolution = be_u16(body, 42);
  m.vcp_number = be_u16(body, 44);

  VARDLE_TRY(m.ref_data, read_msg1_moment(cursor, m.ref_pointer, m.surveillance_gate_count));
  VARDLE_TRY(m.vel_data, read_msg1_moment(cursor, m.vel_pointer, m.doppler_gate_count));
  VARDLE_TRY(m.sw_data, read_msg1_moment(cursor, m.sw_pointer, m.doppler_gate_count));
  return m;
}

// ---------------------------------------------------------------------------
// MSG_2 and MSG_5
// ---------------------------------------------------------------------------

DecodeResult<RdaStatus> parse_rda_status(ByteCursor& cursor) {
  RdaStatus s;
  for (auto& hw : s.halfwords) {
    VARDLE_TRY(hw, cursor.read_u16());
  }
  return s;
}

DecodeResult<ElevationCut> parse_elevation_cut(ByteCursor& cursor) {
  ElevationCut cut;
  VARDLE_TRY(cut.elevation_angle_code, cursor.read_u16());
  VARDLE_TRY(cut.channel_configuration, cursor.read_u8());
  VARDLE_TRY(cut.waveform_type, cursor.read_u8());
  VARDLE_TRY(cut.super_resolution_control, cursor.read_u8());
  VARDLE_TRY(cut.surveillance_prf_number, cursor.read_u8());
  for (auto& hw : cut.raw_halfwords) {
    VARDLE_TRY(hw, cursor.read_u16());
  }
  return cut;
}

DecodeResult<VolumeCoveragePattern> parse_vcp(ByteCursor& cursor) {
  VolumeCoveragePattern v;
  VARDLE_TRY(v.pattern_message_size, cursor.read_u16());
  VARDLE_TRY(v.pattern_type, cursor.read_u16());
  VARDLE_TRY(v.pattern_number, cursor.read_u16());
  VARDLE_TRY(v.number_of_elevation_cuts, cursor.read_u16());
  VARDLE_TRY(v.pattern_version, cursor.read_u8());
  VARDLE_TRY(v.clutter_map_group, cursor.read_u8());
  VARDLE_TRY(v.doppler_velocity_resolution, cursor.read_u8());
  VARDLE_TRY(v.pulse_width, cursor.read_u8());
  VARDLE_CHECK(cursor.skip(4));
  VARDLE_TRY(v.vcp_sequencing, cursor.read_u16());
  VARDLE_TRY(v.vcp_supplemental, cursor.read_u16());
  VARDLE_CHECK(cursor.skip(2));
  if (v.number_of_elevation_cuts == 0 || v.number_of_elevation_cuts > 32)
    return NexradDecodeError::malformed_header(0, "MSG_5 number_of_elevation_cuts outside ICD 1..32");
  v.cuts.reserve(v.number_of_elevation_cuts);
  for (unsigned i = 0; i < v.number_of_elevation_cuts; ++i) {
    VARDLE_TRY(ElevationCut cut, parse_elevation_cut(cursor));
    v.cuts.push_back(cut);
  }
  return v;
}

// ---------------------------------------------------------------------------
// Message framing
// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kPrefixBytes = 12;      // skipped in front of every header
constexpr std::size_t kHeaderBytes = 16;      // the Table II header
constexpr std::size_t kFrameBytes = 2432;     // one fixed message frame
constexpr std::size_t kFrameBodyBytes = kFrameBytes - kPrefixBytes - kHeaderBytes;  // 2404
constexpr std::size_t kMsg1MomentStart = 100;
constexpr uint16_t kSizeInSegmentFields = 65535;

struct TableIIHeader {
  uint16_t message_size;
  uint8_t rda_channel;
  uint8_t message_type;
  uint16_t sequence_number;
  uint16_t julian_date;
  uint32_t collection_time_ms;
  uint16_t num_segments;
  uint16_t segment_number;
};

// The caller guarantees 16 bytes at `at`.
TableIIHeader read_header(ByteView s, std::size_t at) noexcept {
  return {be_u16(s, at),      s[at + 2],           s[at + 3],
          be_u16(s, at + 4),  be_u16(s, at + 6),  be_u32(s, at + 8),
          be_u16(s, at + 12), be_u16(s, at + 14)};
}

Message message_from_header(const TableIIHeader& h, std::size_t offset) {
  Message m;
  m.offset = offset;
  m.collection_time_ms = h.collection_time_ms;
  m.kind = message_kind_from_type(h.message_type);
  m.message_type = h.message_type;
  m.message_size = h.message_size;
  m.sequence_number = h.sequence_number;
  m.julian_date = h.julian_date;
  m.num_segments = h.num_segments;
  m.segment_number = h.segment_number;
  m.rda_channel = h.rda_channel;
  return m;
}

// Byte count of a message whose size lives in its segment fields.
std::size_t segment_field_bytes(const TableIIHeader& h) noexcept {
  return std::size_t{h.num_segments} * 65536 + h.segment_number;
}

// The collector of one segmented message. Empty means key_segments == 0.
struct ReassemblySlot {
  std::vector<uint8_t> bytes;
  uint16_t key_segments = 0;
  uint16_t key_sequence = 0;
  uint16_t expected = 0;

  bool empty() const noexcept { return key_segments == 0; }
  void clear() noexcept {
    bytes.clear();
    key_segments = 0;
    key_sequence = 0;
    expected = 0;
  }
};

}  // namespace

DecodeResult<WalkEnd> walk_messages(ByteView stream, const std::function<void(Message&&)>& sink, StreamEnd end) {
  const std::size_t L = stream.size();
  ReassemblySlot slot;
  std::size_t p = 0;
  std::size_t delivered = 0;
  const auto deliver = [&](Message&& m) {
    ++delivered;
    sink(std::move(m));
  };
  // The message at p runs past the end of the stream. At the end of the
  // whole input, once a message came through whole, that is a download cut
  // short: the walk ends there.
  const auto cut_short = [&](NexradDecodeError error) -> DecodeResult<WalkEnd> {
    if (end == StreamEnd::Input && delivered > 0) return WalkEnd::Cut;
    return error;
  };
  // At the end of the input the bytes of a frame's padding may be missing:
  // the frame is whole when its message's declared bytes are there.
  const bool may_cut_padding = end == StreamEnd::Input;

  while (L - p >= kPrefixBytes + kHeaderBytes) {
    const TableIIHeader h = read_header(stream, p + kPrefixBytes);
    const std::size_t body = p + kPrefixBytes + kHeaderBytes;

    if (h.message_type == 31) {
      // Parsed in place: block reads are bounded by the stream, not by the
      // declared size, because real blocks may run past it.
      ByteCursor c(stream, body);
      auto radial = parse_msg31(c);
      const std::size_t declared_end =
          p + kPrefixBytes +
          (h.message_size == kSizeInSegmentFields ? segment_field_bytes(h)
                                                  : std::size_t{2} * h.message_size);
      if (!radial.ok()) {
        if (declared_end > L) return cut_short(std::move(radial).error());
        return std::move(radial).error();
      }
      const std::size_t at = c.position();
      if (declared_end > L)
        return cut_short(NexradDecodeError::unexpected_eof(at, declared_end > at ? declared_end - at : 0, L - at));
      Message m = message_from_header(h, p);
      m.frame_length = declared_end - p;
      m.payload = std::move(radial).value();
      deliver(std::move(m));
      p = std::max(declared_end, at);
      continue;
    }

    if (h.message_size == kSizeInSegmentFields) {
      const std::size_t bytes = segment_field_bytes(h);
      if (bytes < kHeaderBytes)
        return NexradDecodeError::malformed_header(
            p, "declared message_size smaller than the 16-byte Table II header");
      if (bytes + kPrefixBytes > L - p)
        return cut_short(NexradDecodeError::unexpected_eof(p, bytes + kPrefixBytes, L - p));
      Message m = message_from_header(h, p);
      m.frame_length = kPrefixBytes + bytes;
      m.payload = RawPayload{stream.subspan(body, bytes - kHeaderBytes)};
      deliver(std::move(m));
      p += kPrefixBytes + bytes;
      continue;
    }

    if (h.message_size < 8) {
      // Too small to be a message: an empty (often all-zero) frame.
      if (kFrameBytes > L - p)
        return cut_short(NexradDecodeError::unexpected_eof(body, kFrameBodyBytes, L - body));
      p += kFrameBytes;
      continue;
    }

    // The bytes of the message itself in its frame (the header included),
    // and whether the frame ends before its padding does.
    const std::size_t declared = std::size_t{2} * h.message_size;
    const bool frame_cut = kFrameBytes > L - p;

    if (h.num_segments <= 1) {
      if (frame_cut && !(may_cut_padding && kPrefixBytes + declared <= L - p))
        return cut_short(NexradDecodeError::unexpected_eof(body, kFrameBodyBytes, L - body));
      const ByteView frame_body = stream.subspan(body, std::min(kFrameBodyBytes, L - body));
      Message m = message_from_header(h, p);
      m.frame_length = kFrameBytes;
      m.payload = RawPayload{frame_body};
      // A single frame that does not parse stays raw: the stream goes on.
      if (m.kind == MessageKind::Msg1) {
        ByteCursor c(frame_body, kMsg1MomentStart);
        if (auto r = parse_msg1(c); r.ok()) m.payload = std::move(r).value();
      } else if (m.kind == MessageKind::Msg2) {
        ByteCursor c(frame_body, 0);
        if (auto r = parse_rda_status(c); r.ok()) m.payload = std::move(r).value();
      } else if (m.kind == MessageKind::Msg5) {
        ByteCursor c(frame_body, 0);
        if (auto r = parse_vcp(c); r.ok()) m.payload = std::move(r).value();
      }
      deliver(std::move(m));
      if (frame_cut) return WalkEnd::Cut;
      p += kFrameBytes;
      continue;
    }

    // One segment of a message of two or more segments.
    const std::size_t part = declared - kHeaderBytes;
    if (part > L - body) return cut_short(NexradDecodeError::unexpected_eof(body, part, L - body));
    const std::size_t part_end = body + part;
    const auto frame_error = [&] {
      const std::size_t frame_end = p + kFrameBytes;
      return NexradDecodeError::unexpected_eof(part_end, frame_end > part_end ? frame_end - part_end : 0,
                                               L - part_end);
    };
    if (frame_cut && !may_cut_padding) return frame_error();
    const std::size_t next = std::max(p + kFrameBytes, part_end);

    if (slot.empty()) {
      if (h.segment_number != 1) {
        if (frame_cut) return cut_short(frame_error());
        p = next;
        continue;
      }
      slot.key_segments = h.num_segments;
      slot.key_sequence = h.sequence_number;
      slot.expected = 1;
    } else if (h.num_segments != slot.key_segments || h.sequence_number != slot.key_sequence ||
               h.segment_number != slot.expected) {
      // Not the continuation: the collected message is lost, and this
      // segment (even a segment 1 of another message) is not collected.
      slot.clear();
      if (frame_cut) return cut_short(frame_error());
      p = next;
      continue;
    }
    slot.bytes.insert(slot.bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(body),
                      stream.begin() + static_cast<std::ptrdiff_t>(part_end));
    slot.expected = static_cast<uint16_t>(h.segment_number + 1);

    if (h.segment_number == h.num_segments) {
      std::vector<uint8_t> assembled = std::move(slot.bytes);
      slot.clear();
      Message m = message_from_header(h, p);
      m.frame_length = kFrameBytes;
      m.segment_number = h.num_segments;
      if (m.kind == MessageKind::Msg2) {
        ByteCursor c(assembled, 0);
        VARDLE_TRY(RdaStatus s, parse_rda_status(c));
        m.payload = s;
      } else if (m.kind == MessageKind::Msg5) {
        ByteCursor c(assembled, 0);
        VARDLE_TRY(VolumeCoveragePattern v, parse_vcp(c));
        m.payload = std::move(v);
      } else {
        m.payload = AssembledPayload{std::move(assembled)};
      }
      deliver(std::move(m));
      if (frame_cut) return WalkEnd::Cut;
    } else if (frame_cut) {
      // The message's later segments are past the end.
      return cut_short(frame_error());
    }
    p = next;
  }
  return WalkEnd::Whole;
}

DecodeResult<std::vector<Message>> read_messages(ByteView stream) {
  std::vector<Message> out;
  // MSG_31 radials of a real record run from a few hundred bytes to ~15 KB;
  // the estimate only saves regrowth.
  out.reserve(std::min<std::size_t>(stream.size() / 2048 + 1, 4096));
  VARDLE_CHECK(walk_messages(stream, [&](Message&& m) { out.push_back(std::move(m)); }));
  return out;
}

}  // namespace vardle::nexrad

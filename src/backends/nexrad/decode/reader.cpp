#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/walk.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>

namespace vardle::nexrad {

// ---------------------------------------------------------------------------
// MSG_1
// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kMsg1HeaderBytes = 46;  // body offsets 0..45
// The Nyquist velocity lies past the fields a body must hold; a body that
// ends before it parses as before, without one.
constexpr std::size_t kMsg1NyquistOffset = 60;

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
  if (body.size() >= kMsg1NyquistOffset + 2) m.nyquist_velocity = be_u16(body, kMsg1NyquistOffset);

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
  // Whether the segment of `h` is the one the collected message waits for.
  bool continued_by(const TableIIHeader& h) const noexcept {
    return !empty() && h.num_segments == key_segments && h.sequence_number == key_sequence &&
           h.segment_number == expected;
  }
  // Whether the segment of `h` is the last one of the collected message.
  bool completed_by(const TableIIHeader& h) const noexcept {
    return continued_by(h) && h.segment_number == h.num_segments;
  }

  // Takes the segment at p, whose data ends at part_end, and gives the
  // message once its last segment is in.
  DecodeResult<std::optional<Message>> take(ByteView s, std::size_t p, const TableIIHeader& h,
                                            std::size_t part_end) {
    if (empty()) {
      if (h.segment_number != 1) return std::optional<Message>{};
      key_segments = h.num_segments;
      key_sequence = h.sequence_number;
      expected = 1;
    } else if (!continued_by(h)) {
      // Not the continuation: the collected message is lost, and this
      // segment (even a segment 1 of another message) is not collected.
      clear();
      return std::optional<Message>{};
    }
    const std::size_t body = p + kPrefixBytes + kHeaderBytes;
    bytes.insert(bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(body),
                 s.begin() + static_cast<std::ptrdiff_t>(part_end));
    expected = static_cast<uint16_t>(h.segment_number + 1);
    if (h.segment_number != h.num_segments) return std::optional<Message>{};

    std::vector<uint8_t> assembled = std::move(bytes);
    clear();
    Message m = message_from_header(h, p);
    m.frame_length = kFrameBytes;
    m.segment_number = h.num_segments;
    if (m.kind == MessageKind::Msg2) {
      ByteCursor c(assembled, 0);
      VARDLE_TRY(RdaStatus st, parse_rda_status(c));
      m.payload = st;
    } else if (m.kind == MessageKind::Msg5) {
      ByteCursor c(assembled, 0);
      VARDLE_TRY(VolumeCoveragePattern v, parse_vcp(c));
      m.payload = std::move(v);
    } else {
      m.payload = AssembledPayload{std::move(assembled)};
    }
    return std::optional<Message>(std::move(m));
  }
};

// The message of one fixed frame: its body as a raw view, parsed when its
// type has a parser. A frame that does not parse stays raw: the stream goes
// on.
Message single_frame_message(ByteView s, std::size_t p, const TableIIHeader& h, std::size_t message_end) {
  const std::size_t body = p + kPrefixBytes + kHeaderBytes;
  const ByteView frame_body = s.subspan(body, message_end - body);
  Message m = message_from_header(h, p);
  m.frame_length = kFrameBytes;
  m.payload = RawPayload{frame_body};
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
  return m;
}

// The ways a message stands in the stream.
enum class FrameKind : uint8_t {
  Msg31,                 // its declared size, or as far as its blocks run
  SizedInSegmentFields,  // exactly the bytes its segment fields count
  Empty,                 // a fixed frame too small to hold a message
  Single,                // a fixed frame holding a whole message
  Segment,               // a fixed frame holding one segment of a longer message
};

// How the end of the stream falls on a frame that it cuts.
enum class FrameCut : uint8_t {
  None,           // the frame is whole
  AfterMessage,   // its message is whole: the walk takes it and ends there
  BeforeMessage,  // its message is not: the walk ends without it
};

// The bytes of one frame in the stream.
struct Frame {
  FrameKind kind = FrameKind::Empty;
  std::size_t message_end = 0;  // where the message's bytes end
  std::size_t next = 0;         // where the next frame starts
  FrameCut cut = FrameCut::None;
};

// What the walk knows when it frames the message at p.
struct WalkSoFar {
  bool at_input_end = false;  // the stream ends where the whole input ends
  bool delivered = false;     // a message has been passed on
  bool completes = false;     // the frame is the segment that completes the collected message
};

// A MSG_31 parsed in place: block reads are bounded by the stream, not by
// the declared size, because real blocks may run past it.
struct Msg31Parse {
  DecodeResult<Msg31Radial> radial;
  std::size_t blocks_end;  // where the block reads stopped
};

// Frames the message at p (its header h, its in-place parse for a MSG_31):
// its extent, and how the end of the stream cuts it, or the error the walk
// returns.
DecodeResult<Frame> frame_message(ByteView s, std::size_t p, const TableIIHeader& h, const WalkSoFar& w,
                                  const Msg31Parse* msg31) {
  const std::size_t L = s.size();
  const std::size_t body = p + kPrefixBytes + kHeaderBytes;
  // The stream ends inside the frame. At the end of a record that is
  // `error`. At the end of the whole input it is a download cut short, and
  // the walk ends with this frame: it takes the frame's message when that is
  // whole (`whole`: only the padding is missing), and the cut stays `error`
  // only when no message came through whole, before this frame or in it.
  const auto past_end = [&](bool whole, Frame f, NexradDecodeError error) -> DecodeResult<Frame> {
    if (!w.at_input_end || !(whole || w.delivered)) return error;
    f.cut = whole ? FrameCut::AfterMessage : FrameCut::BeforeMessage;
    return f;
  };

  if (msg31) {
    const std::size_t declared_end =
        p + kPrefixBytes +
        (h.message_size == kSizeInSegmentFields ? segment_field_bytes(h) : std::size_t{2} * h.message_size);
    if (!msg31->radial.ok()) {
      if (declared_end > L) return past_end(false, {}, msg31->radial.error());
      return msg31->radial.error();
    }
    const std::size_t at = msg31->blocks_end;
    if (declared_end > L)
      return past_end(false, {},
                      NexradDecodeError::unexpected_eof(at, declared_end > at ? declared_end - at : 0, L - at));
    return Frame{FrameKind::Msg31, declared_end, std::max(declared_end, at)};
  }

  if (h.message_size == kSizeInSegmentFields) {
    const std::size_t bytes = segment_field_bytes(h);
    if (bytes < kHeaderBytes)
      return NexradDecodeError::malformed_header(
          p, "declared message_size smaller than the 16-byte Table II header");
    if (bytes + kPrefixBytes > L - p)
      return past_end(false, {}, NexradDecodeError::unexpected_eof(p, bytes + kPrefixBytes, L - p));
    return Frame{FrameKind::SizedInSegmentFields, p + kPrefixBytes + bytes, p + kPrefixBytes + bytes};
  }

  // Every other message stands in a fixed frame, which the end of the stream
  // may cut.
  const bool frame_cut = kFrameBytes > L - p;
  if (h.message_size < 8) {
    // Too small to be a message: an empty (often all-zero) frame.
    if (frame_cut) return past_end(false, {}, NexradDecodeError::unexpected_eof(body, kFrameBodyBytes, L - body));
    return Frame{FrameKind::Empty, p + kFrameBytes, p + kFrameBytes};
  }
  // The bytes of the message itself in its frame (the header included).
  const std::size_t declared = std::size_t{2} * h.message_size;
  if (h.num_segments <= 1) {
    const Frame f{FrameKind::Single, std::min(p + kFrameBytes, L), p + kFrameBytes};
    if (frame_cut)
      return past_end(kPrefixBytes + declared <= L - p, f,
                      NexradDecodeError::unexpected_eof(body, kFrameBodyBytes, L - body));
    return f;
  }
  // One segment of a message of two or more segments: whole when its data
  // is there; it gives a message when it is the last one collected.
  const std::size_t part = declared - kHeaderBytes;
  if (part > L - body) return past_end(false, {}, NexradDecodeError::unexpected_eof(body, part, L - body));
  const std::size_t part_end = body + part;
  const std::size_t frame_end = p + kFrameBytes;
  const Frame f{FrameKind::Segment, part_end, std::max(frame_end, part_end)};
  if (frame_cut)
    return past_end(w.completes, f,
                    NexradDecodeError::unexpected_eof(part_end, frame_end > part_end ? frame_end - part_end : 0,
                                                      L - part_end));
  return f;
}

}  // namespace

DecodeResult<WalkEnd> walk_messages(ByteView stream, const std::function<void(Message&&)>& sink, StreamEnd end) {
  ReassemblySlot slot;
  WalkSoFar w;
  w.at_input_end = end == StreamEnd::Input;
  const auto deliver = [&](Message&& m) {
    w.delivered = true;
    sink(std::move(m));
  };

  std::size_t p = 0;
  while (stream.size() - p >= kPrefixBytes + kHeaderBytes) {
    const TableIIHeader h = read_header(stream, p + kPrefixBytes);
    // A MSG_31 is parsed before it is framed: where its blocks end may move
    // the next frame, and its parse error may be the cut's.
    std::optional<Msg31Parse> msg31;
    if (h.message_type == 31) {
      ByteCursor c(stream, p + kPrefixBytes + kHeaderBytes);
      DecodeResult<Msg31Radial> radial = parse_msg31(c);
      msg31.emplace(Msg31Parse{std::move(radial), c.position()});
    }
    w.completes = slot.completed_by(h);
    VARDLE_TRY(const Frame f, frame_message(stream, p, h, w, msg31 ? &*msg31 : nullptr));
    if (f.cut == FrameCut::BeforeMessage) return WalkEnd::Cut;

    switch (f.kind) {
      case FrameKind::Msg31: {
        Message m = message_from_header(h, p);
        m.frame_length = f.message_end - p;
        m.payload = std::move(msg31->radial).value();
        deliver(std::move(m));
        break;
      }
      case FrameKind::SizedInSegmentFields: {
        const std::size_t body = p + kPrefixBytes + kHeaderBytes;
        Message m = message_from_header(h, p);
        m.frame_length = f.message_end - p;
        m.payload = RawPayload{stream.subspan(body, f.message_end - body)};
        deliver(std::move(m));
        break;
      }
      case FrameKind::Empty:
        break;
      case FrameKind::Single:
        deliver(single_frame_message(stream, p, h, f.message_end));
        break;
      case FrameKind::Segment: {
        VARDLE_TRY(std::optional<Message> m, slot.take(stream, p, h, f.message_end));
        if (m) deliver(std::move(*m));
        break;
      }
    }

    if (f.cut == FrameCut::AfterMessage) return WalkEnd::Cut;
    p = f.next;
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

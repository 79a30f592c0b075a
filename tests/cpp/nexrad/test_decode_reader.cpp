// Message framing, segment reassembly and the MSG_1 / MSG_2 / MSG_5 / MSG_31
// body parsers.
#include <gtest/gtest.h>

#include <cmath>

#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/walk.hpp"
#include "nexrad/l2_fixtures.hpp"

namespace vardle::nexrad {
namespace {

using namespace fixtures;

// Errors are compared by their full display text, so each assertion pins the error kind, the
// offset and both byte counts at once.
std::string err_text(const NexradDecodeError& e) { return e.display(); }

// ---------------------------------------------------------------------------
// ByteCursor
// ---------------------------------------------------------------------------

TEST(ByteCursor, ReadsBigEndianAndFailsWithoutMoving) {
  // Two bytes for the u16, two for the i16 (0xFFFE is -2 in two's complement), four for an
  // IEEE-754 float (0x3F800000 is 1.0), then one lone byte left over for the failing u32 read.
  const Bytes b = {0x12, 0x34, 0xFF, 0xFE, 0x3F, 0x80, 0x00, 0x00, 0x01};
  ByteCursor c(b);
  EXPECT_EQ(c.read_u16().value(), 0x1234);
  EXPECT_EQ(c.read_i16().value(), -2);
  EXPECT_EQ(c.read_f32().value(), 1.0f);
  // The cursor has consumed 2 + 2 + 4 bytes, so eight of the nine bytes are gone and only the
  // final 0x01 remains.
  EXPECT_EQ(c.position(), 8u);
  // Four bytes are needed and one remains. The failed read must leave the position at 8, which is
  // why the u8 read below still returns that last byte.
  auto r = c.read_u32();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err_text(r.error()), "unexpected EOF at offset 8: needed 4 bytes, 1 available");
  EXPECT_EQ(c.position(), 8u);
  EXPECT_EQ(c.read_u8().value(), 1);
  // A position beyond the end reports 0 bytes available.
  ByteCursor past(b, 20);
  EXPECT_EQ(err_text(past.read_u8().error()), "unexpected EOF at offset 20: needed 1 bytes, 0 available");
  // A huge count does not overflow the bounds check.
  ByteCursor big(b, 4);
  EXPECT_FALSE(big.read_bytes(SIZE_MAX).ok());
  // With plain addition, 4 + (SIZE_MAX - 2) would wrap around to 1 and look in bounds. Both calls
  // must fail anyway and leave the cursor at 4.
  EXPECT_FALSE(big.skip(SIZE_MAX - 2).ok());
  EXPECT_EQ(big.position(), 4u);
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

TEST(ReadMessages, ShortStreamsAndTrailingZerosEndWithoutError) {
  // An empty stream yields an empty list, not an error.
  EXPECT_TRUE(read_messages({}).value().empty());
  // 27 bytes is one short of the 12-byte prefix plus 16-byte header (28 bytes) that a frame starts
  // with, so reading ends cleanly.
  const Bytes short27(27, 0);
  EXPECT_TRUE(read_messages(short27).value().empty());
  Bytes s = framed_message(15, Bytes(10, 1));
  // 27 trailing zero bytes after a complete frame are likewise too short to start another frame,
  // and they are dropped without error.
  s.resize(s.size() + 27, 0);
  auto msgs = read_messages(s).value();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, MessageKind::Msg15);
}

// Types that have no body parser still come back as messages. Types 15 and 18 get their own kinds,
// anything else (0, 32, 255) is Other, and each message holds a raw view of its frame's data.
TEST(ReadMessages, UnparsedTypesAreRawFrames) {
  struct Case {
    uint8_t type;
    MessageKind kind;
  };
  for (const Case c : {Case{15, MessageKind::Msg15}, Case{18, MessageKind::Msg18},
                       Case{0, MessageKind::Other}, Case{32, MessageKind::Other},
                       Case{255, MessageKind::Other}}) {
    HeaderSpec h;
    // message_size counts halfwords, so 8 declares only the 16-byte header. The raw view below
    // still spans all 2404 data bytes of the fixed 2432-byte frame, which is 28 bytes of prefix
    // and header plus 2404.
    h.message_size = 8;
    h.sequence_number = 42;
    h.rda_channel = 9;
    const Bytes s = framed_message(c.type, Bytes(2404, 0xAB), h);
    auto msgs = read_messages(s).value();
    ASSERT_EQ(msgs.size(), 1u) << int(c.type);
    const Message& m = msgs[0];
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.message_type, c.type);
    EXPECT_EQ(m.frame_length, 2432u);
    EXPECT_EQ(m.sequence_number, 42);
    EXPECT_EQ(m.rda_channel, 9);
    ASSERT_NE(m.raw(), nullptr);
    EXPECT_EQ(m.raw()->bytes.size(), 2404u);
    EXPECT_EQ(m.raw()->bytes.data(), s.data() + 28);  // a view, not a copy
  }
}

// An all-zero 2432-byte frame is skipped whole, so the type-15 frame is the only message and
// stands at offset 2432; the trailing zero frame is skipped as well.
TEST(ReadMessages, EmptyFramesAreSkipped) {
  const Bytes s = cat({Bytes(2432, 0), framed_message(15, {}), Bytes(2432, 0)});
  auto msgs = read_messages(s).value();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].offset, 2432u);
}

TEST(ReadMessages, FramingErrors) {
  struct Case {
    const char* what;
    Bytes stream;
    std::string text;
  };
  Bytes framed = framed_message(15, {});
  // The header is complete, but the frame is cut to 1000 of its 2432 bytes.
  framed.resize(1000);
  Bytes empty_frame(1000, 0);
  HeaderSpec big;
  // message_size 65535 makes the reader take the byte size from the two segment fields. Here they
  // are 0 and 15, giving 15 bytes, one short of the header.
  big.message_size = 65535;
  big.num_segments = 0;
  big.segment_number = 15;
  HeaderSpec huge = big;
  huge.num_segments = 1;
  huge.segment_number = 0;  // 65536 bytes
  // msg2_body() is 120 bytes, split into two segments of 60 data bytes each.
  Bytes seg = segmented_message(2, msg2_body(), 2);
  seg.resize(2432 + 28 + 10);  // second segment cut inside its data
  Bytes seg_pad = segmented_message(2, msg2_body(), 2);
  seg_pad.resize(2432 + 28 + 60 + 100);  // data whole, frame padding cut
  // A plain frame's data starts 28 bytes in and must hold 2404 bytes, so a 1000-byte frame at 2432
  // fails at 2460 with 972 available. The oversized prefix reports from the message start, 0,
  // needing 12 + 65536 bytes. A segment's data and its padding are checked separately: the data
  // starts at 2460, and the padding starts at 2460 + 60 = 2520 and needs 2404 - 60 = 2344 bytes.
  std::vector<Case> cases = {
      {"frame past the end", cat({framed_message(15, {}), framed}),
       "unexpected EOF at offset 2460: needed 2404 bytes, 972 available"},
      {"empty frame past the end", empty_frame, "unexpected EOF at offset 28: needed 2404 bytes, 972 available"},
      {"size field below the header", message_prefix(big),
       "malformed header at offset 0: declared message_size smaller than the 16-byte Table II header"},
      {"size field past the end", cat({message_prefix(huge), Bytes(100, 0)}),
       "unexpected EOF at offset 0: needed 65548 bytes, 128 available"},
      {"segment data past the end", seg, "unexpected EOF at offset 2460: needed 60 bytes, 10 available"},
      {"segment frame past the end", seg_pad, "unexpected EOF at offset 2520: needed 2344 bytes, 100 available"},
  };
  for (const auto& c : cases) {
    auto r = read_messages(c.stream);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(err_text(r.error()), c.text) << c.what;
  }
}

// With the size taken from the segment fields, the message is neither reassembled nor parsed. Type
// 2 still yields kind Msg2, but only with a raw view of its 120 body bytes. The next frame starts
// right after the declared 12 + 136 bytes, at 148, with no padding to 2432.
TEST(ReadMessages, SizeInSegmentFieldsGivesRawView) {
  HeaderSpec h;
  h.message_size = 65535;
  h.message_type = 2;  // never parsed on this path, whatever the type
  h.num_segments = 0;
  h.segment_number = 16 + 120;
  const Bytes s = cat({message_prefix(h), msg2_body(), framed_message(15, {})});
  auto msgs = read_messages(s).value();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].kind, MessageKind::Msg2);
  ASSERT_NE(msgs[0].raw(), nullptr);
  EXPECT_EQ(msgs[0].raw()->bytes.size(), 120u);
  EXPECT_EQ(msgs[0].frame_length, 12u + 136u);
  EXPECT_EQ(msgs[1].offset, 148u);
}

// ---------------------------------------------------------------------------
// The end of the stream inside a frame
// ---------------------------------------------------------------------------

// What a walk passed on (the messages' offsets) and how it ended: "whole",
// "cut", or the error's text.
struct Walked {
  // Offsets of the messages the callback received, in the order received.
  std::vector<std::size_t> offsets;
  std::string end;
  // Defaulted equality lets one EXPECT_EQ compare both the offsets and the end text.
  bool operator==(const Walked&) const = default;
};

// Printer so that gtest shows a failing Walked as its offsets and its end text.
std::ostream& operator<<(std::ostream& os, const Walked& w) {
  os << "{[";
  for (std::size_t o : w.offsets) os << ' ' << o;
  return os << " ], " << w.end << '}';
}

// Runs walk_messages in the given StreamEnd mode. An error fills end with its text; otherwise the
// WalkEnd value is mapped to "cut" or "whole".
Walked walk(const Bytes& stream, StreamEnd end) {
  Walked w;
  auto r = walk_messages(stream, [&](Message&& m) { w.offsets.push_back(m.offset); }, end);
  w.end = !r.ok() ? err_text(r.error()) : r.value() == WalkEnd::Cut ? "cut" : "whole";
  return w;
}

// Takes its argument by value, so the caller's bytes stay whole.
Bytes cut_to(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// Rebuilds the cursor's EOF text, so that expected cases can be written from three numbers.
std::string eof_text(std::size_t at, std::size_t needed, std::size_t available) {
  return "unexpected EOF at offset " + std::to_string(at) + ": needed " + std::to_string(needed) + " bytes, " +
         std::to_string(available) + " available";
}

// Per kind of message, a stream that ends inside its last frame, walked to
// the end of a record and to the end of the whole input. At the end of the
// input a message whose bytes are all there is passed on though its frame's
// padding is cut, and a cut once a whole message came through ends the walk;
// a cut before that, and an error that is not about the end of the stream,
// stay what they are at the end of a record.
TEST(WalkMessages, AFrameCutByTheEndOfTheStream) {
  const Bytes whole = msg2_frame();  // 2432 bytes, one whole message at 0
  Msg31Spec radial;
  radial.moments = {MomentSpec::ref(100)};
  Msg31Spec bad_word = radial;  // fails to parse, declared past the end
  bad_word.moments = {MomentSpec::of("REF", 4, 12)};
  bad_word.message_size = 4000;
  Msg31Spec over = radial;  // blocks whole, declared past the end
  over.message_size = 4000;
  HeaderSpec in_fields;  // 12 + 148 bytes, counted in the segment fields
  in_fields.message_size = 65535;
  in_fields.num_segments = 0;
  in_fields.segment_number = 148;
  HeaderSpec below = in_fields;
  below.segment_number = 15;
  HeaderSpec short_msg2;  // 136 declared bytes in a 2432-byte frame
  short_msg2.message_size = 68;
  const Bytes msg2_3 = segmented_message(2, msg2_body(), 3);  // 40 data bytes a segment
  // The VCP body declares 0 cuts and is split into two segments, so its error can only show once
  // the message is reassembled.
  const Bytes bad_vcp = segmented_message(5, vcp_body(21, std::vector<CutSpec>(2), 0), 2);
  const std::string bad_radial = "malformed header at offset 0: MSG_31 moment data_word_size must be 8 or 16";
  const std::string below_text =
      "malformed header at offset 2432: declared message_size smaller than the 16-byte Table II header";
  const std::string bad_cuts = "malformed header at offset 0: MSG_5 number_of_elevation_cuts outside ICD 1..32";
  struct Case {
    const char* what;
    Bytes stream;
    Walked at_record;
    Walked at_input;
  };
  // After the 2432-byte whole frame, the MSG_31 with 308 bytes of blocks stops at 2740 and lacks
  // 12 + 8000 - 308 = 7704 declared bytes. The three-segment MSG_2 carries 40 data bytes a
  // segment, so its second segment's data ends at 2432 + 2432 + 28 + 40 = 4932, and that frame
  // needs 2404 - 40 = 2364 more bytes of padding, of which 32 remain. The short_msg2 message needs
  // 28 + 120 = 148 bytes, so a cut at 200 keeps it whole and a cut at 100 does not.
  const std::vector<Case> cases = {
      {"MSG_31 cut inside its blocks, the first message", cut_to(msg31_message(radial), 100),
       {{}, eof_text(100, 2, 0)}, {{}, eof_text(100, 2, 0)}},
      {"MSG_31 cut inside its blocks, after a whole message", cut_to(cat({whole, msg31_message(radial)}), 2532),
       {{0}, eof_text(2532, 2, 0)}, {{0}, "cut"}},
      // A MSG_31 that fails to parse where its declared end is past the
      // stream is cut short, not malformed.
      {"MSG_31 that does not parse, declared past the end", cat({whole, msg31_message(bad_word)}),
       {{0}, bad_radial}, {{0}, "cut"}},
      // 308 bytes of blocks, 12 + 8000 declared.
      {"MSG_31 whose blocks are whole, declared past the end", cat({whole, msg31_message(over)}),
       {{0}, eof_text(2740, 7704, 0)}, {{0}, "cut"}},
      {"sized in segment fields, cut", cat({whole, cut_to(cat({message_prefix(in_fields), msg2_body()}), 100)}),
       {{0}, eof_text(2432, 160, 100)}, {{0}, "cut"}},
      {"sized in segment fields below the header", cat({whole, message_prefix(below)}), {{0}, below_text},
       {{0}, below_text}},
      {"empty frame cut, the first frame", Bytes(1000, 0), {{}, eof_text(28, 2404, 972)},
       {{}, eof_text(28, 2404, 972)}},
      {"empty frame cut, after a whole message", cat({whole, Bytes(1000, 0)}), {{0}, eof_text(2460, 2404, 972)},
       {{0}, "cut"}},
      {"single frame, padding cut, the first message", cut_to(msg2_frame(msg2_body(), short_msg2), 200),
       {{}, eof_text(28, 2404, 172)}, {{0}, "cut"}},
      {"single frame, message cut, the first message", cut_to(msg2_frame(msg2_body(), short_msg2), 100),
       {{}, eof_text(28, 2404, 72)}, {{}, eof_text(28, 2404, 72)}},
      {"single frame, message cut, after a whole message", cat({whole, cut_to(msg2_frame(), 1000)}),
       {{0}, eof_text(2460, 2404, 972)}, {{0}, "cut"}},
      {"segment cut inside its data, after a whole message", cat({whole, cut_to(msg2_3, 50)}),
       {{0}, eof_text(2460, 40, 22)}, {{0}, "cut"}},
      {"middle segment, padding cut, after a whole message", cat({whole, cut_to(msg2_3, 2432 + 100)}),
       {{0}, eof_text(4932, 2364, 32)}, {{0}, "cut"}},
      {"last segment, padding cut, no message before it", cut_to(msg2_3, 2 * 2432 + 100),
       {{}, eof_text(4932, 2364, 32)}, {{4864}, "cut"}},
      // 58 data bytes a segment. The completed message is parsed before the
      // cut ends the walk, and its error stands.
      {"last segment, padding cut, its message does not parse", cut_to(bad_vcp, 2432 + 1000),
       {{}, eof_text(2518, 2346, 914)}, {{}, bad_cuts}},
  };
  // Each stream is walked in both modes, so every case pins how the two modes differ on the same
  // bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.stream, StreamEnd::Record), c.at_record) << c.what;
    EXPECT_EQ(walk(c.stream, StreamEnd::Input), c.at_input) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Segments
// ---------------------------------------------------------------------------

TEST(ReadMessages, ReassemblesSegmentedMsg2) {
  // Halfword 10 is set to 1234. The other halfwords keep the fixture's pattern, under which
  // halfword 60 reads 60, so that check covers bytes from the last segment.
  const Bytes body = msg2_body({{10, 1234}}, 0);
  // Three segments are followed by a single-frame type-15 message, which must still be read after
  // the reassembled one.
  const Bytes s = cat({segmented_message(2, body, 3, 9), framed_message(15, {})});
  auto msgs = read_messages(s).value();
  ASSERT_EQ(msgs.size(), 2u);
  const Message& m = msgs[0];
  EXPECT_EQ(m.kind, MessageKind::Msg2);
  EXPECT_EQ(m.offset, 2u * 2432u);  // where the last segment stands
  // The reassembled message reports the last segment's numbers and that segment's frame length.
  EXPECT_EQ(m.segment_number, 3);
  EXPECT_EQ(m.num_segments, 3);
  EXPECT_EQ(m.frame_length, 2432u);
  ASSERT_NE(m.msg2(), nullptr);
  EXPECT_EQ(m.msg2()->halfword(10), 1234);
  EXPECT_EQ(m.msg2()->halfword(60), 60);
}

// Segment sets that never complete produce no message and no error.
TEST(ReadMessages, IncompleteOrInterleavedSegmentsYieldNothing) {
  const Bytes body = msg2_body();
  struct Case {
    const char* what;
    Bytes stream;
  };
  // The trailing list names which segments are emitted; A sends only segment 1 of its 2.
  Bytes a1 = segmented_message(2, body, 2, 1, {1});
  Bytes b_all = segmented_message(2, body, 2, 2);
  std::vector<Case> cases = {
      {"segments 1 and 3", segmented_message(2, body, 3, 9, {1, 3})},
      {"segments 2 and 3", segmented_message(2, body, 3, 9, {2, 3})},
      {"only segment 1", segmented_message(2, body, 3, 9, {1})},
      // B's segment 1 clears A's slot and is itself not collected, so B's
      // segment 2 finds an empty slot and is skipped too.
      {"A1 then all of B", cat({a1, b_all})},
  };
  for (const auto& c : cases) {
    auto msgs = read_messages(c.stream).value();
    EXPECT_TRUE(msgs.empty()) << c.what;
  }
}

// 3000 bytes exceed one frame's 2404 data bytes, so two segments are needed. A type without a
// parser is still reassembled and is exposed as assembled bytes rather than as a raw view.
TEST(ReadMessages, SegmentedUnparsedTypeIsAssembled) {
  const Bytes body(3000, 0x5A);
  auto msgs = read_messages(segmented_message(13, body, 2)).value();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_NE(msgs[0].assembled(), nullptr);
  EXPECT_EQ(msgs[0].assembled()->bytes, std::vector<uint8_t>(body.begin(), body.end()));
}

// A malformed MSG_5 in a single frame is kept as a raw message of kind Msg5. The same body sent in
// segments is parsed after reassembly, and its error fails the read. The cut counts 0 and 33 lie
// just outside the accepted 1..32.
TEST(ReadMessages, BadMsg5FrameStaysRawButReassembledOneFails) {
  for (uint16_t cuts : {0, 33}) {
    const Bytes body = vcp_body(21, std::vector<CutSpec>(2), cuts);
    auto framed = read_messages(msg5_frame(body)).value();
    ASSERT_EQ(framed.size(), 1u);
    EXPECT_NE(framed[0].raw(), nullptr);
    EXPECT_EQ(framed[0].kind, MessageKind::Msg5);
    auto r = read_messages(segmented_message(5, body, 2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(err_text(r.error()), "malformed header at offset 0: MSG_5 number_of_elevation_cuts outside ICD 1..32");
  }
  // A reassembled MSG_2 too short for its 60 halfwords fails with an offset
  // in the assembled bytes.
  auto r = read_messages(segmented_message(2, Bytes(100, 0), 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err_text(r.error()), "unexpected EOF at offset 100: needed 2 bytes, 0 available");
}

// ---------------------------------------------------------------------------
// MSG_5 and MSG_2 bodies
// ---------------------------------------------------------------------------

TEST(ParseVcp, FieldsAndCutLimits) {
  std::vector<CutSpec> cuts(2);
  cuts[1].elevation_angle_code = 0x0108;
  cuts[1].channel_configuration = 2;
  cuts[1].waveform_type = 4;
  cuts[1].super_resolution_control = 0x0E;
  cuts[1].surveillance_prf_number = 3;
  // Index 15 - 4 sets the cut word that supplemental_data() reads back below.
  cuts[1].halfwords[15 - 4] = 0x0403;
  // With std::nullopt, the declared cut count follows the number of specs, here 2. The last two
  // arguments fill the sequencing and supplemental fields checked below.
  const Bytes body = vcp_body(212, cuts, std::nullopt, 0x1234, 0x0021);
  ByteCursor c(body);
  auto v = parse_vcp(c).value();
  EXPECT_EQ(v.pattern_number, 212);
  EXPECT_EQ(v.number_of_elevation_cuts, 2);
  EXPECT_EQ(v.doppler_velocity_resolution, 4);
  EXPECT_EQ(v.pulse_width, 2);
  EXPECT_EQ(v.vcp_sequencing, 0x1234);
  EXPECT_EQ(v.vcp_supplemental, 0x0021);
  ASSERT_EQ(v.cuts.size(), 2u);
  EXPECT_EQ(v.cuts[1].elevation_angle_code, 0x0108);
  EXPECT_EQ(v.cuts[1].channel_configuration, 2);
  EXPECT_EQ(v.cuts[1].waveform_type, 4);
  EXPECT_EQ(v.cuts[1].super_resolution_control, 0x0E);
  EXPECT_EQ(v.cuts[1].surveillance_prf_number, 3);
  EXPECT_EQ(v.cuts[1].supplemental_data(), 0x0403);
  // The 22-byte header plus 46 bytes per cut gives 22 + 2 × 46 = 114, so the parser consumed
  // exactly the declared cuts.
  EXPECT_EQ(c.position(), 22u + 2 * 46u);

  // 32 cuts, the top of the accepted range, still parses.
  const Bytes max32 = vcp_body(21, 32);
  ByteCursor c32(max32);
  EXPECT_EQ(parse_vcp(c32).value().cuts.size(), 32u);
  // Fewer cut bytes than the count promises.
  Bytes cut_short = vcp_body(21, 3);
  // The buffer keeps two full cuts plus 10 bytes of the third: 22 + 92 + 10 = 124, where the next
  // halfword read finds nothing.
  cut_short.resize(22 + 46 * 2 + 10);
  ByteCursor cs(cut_short);
  EXPECT_EQ(err_text(parse_vcp(cs).error()), "unexpected EOF at offset 124: needed 2 bytes, 0 available");
}

TEST(ParseRdaStatus, SixtyHalfwords) {
  // Halfwords are numbered from 1. Only 10 and 14 are overwritten here; halfword 1 keeps the
  // fixture's value.
  const Bytes body = msg2_body({{10, 0x1F00}, {14, 0x000A}});
  ByteCursor c(body);
  auto s = parse_rda_status(c).value();
  EXPECT_EQ(s.halfword(1), 1);
  EXPECT_EQ(s.halfword(10), 0x1F00);
  EXPECT_EQ(s.halfword(14), 0x000A);
  // Index 61 is outside the 60 stored halfwords and reads as 0.
  EXPECT_EQ(s.halfword(61), 0);
  // 119 bytes hold 59 whole halfwords, so the 60th read, at 118, finds only one byte.
  const Bytes short_body(119, 0);
  ByteCursor sc(short_body);
  EXPECT_EQ(err_text(parse_rda_status(sc).error()), "unexpected EOF at offset 118: needed 2 bytes, 1 available");
}

// ---------------------------------------------------------------------------
// MSG_1 bodies
// ---------------------------------------------------------------------------

DecodeResult<Msg1Radial> parse1(const Msg1Spec& s) {
  const Bytes body = msg1_body(s);
  // The cursor starts at 100. Moment pointers below that value point before it and are rejected.
  ByteCursor c(body, 100);
  auto r = parse_msg1(c);
  return r;
}

// With the cursor at 100 and 460 REF gates, VEL's pointer 560 (100 + 460) and SW's pointer 1480
// (560 + 920) each sit exactly where the previous moment ends.
TEST(ParseMsg1, MomentsInPointerOrder) {
  Msg1Spec s = Msg1Spec::with_moments(460, 920);
  s.vel_pointer = 560;
  s.sw_pointer = 1480;
  auto m = parse1(s).value();
  ASSERT_TRUE(m.ref_data && m.vel_data && m.sw_data);
  EXPECT_EQ(m.ref_data->size(), 460u);
  EXPECT_EQ(m.vel_data->size(), 920u);
  EXPECT_EQ((*m.ref_data)[0], 0x40);
  EXPECT_EQ((*m.vel_data)[919], 0x80);
  EXPECT_EQ((*m.sw_data)[0], 0x82);
  EXPECT_EQ(m.vcp_number, 21);
}

// The Nyquist velocity lies past the fields every body must hold: a body
// that ends before it parses without one.
TEST(ParseMsg1, NyquistVelocityAtBodyOffset60) {
  Msg1Spec s;
  s.nyquist_velocity = 2610;
  EXPECT_EQ(parse1(s).value().nyquist_velocity, std::optional<uint16_t>(2610));
  s.nyquist_velocity = -1;
  // A stored -1 comes back as 0xFFFF, because parse_msg1 keeps this field unsigned.
  EXPECT_EQ(parse1(s).value().nyquist_velocity, std::optional<uint16_t>(0xFFFF));
  struct Case {
    std::size_t body_bytes;
    std::optional<uint16_t> nyquist;
  };
  s.nyquist_velocity = 2610;
  // Bodies of 61, 62 and 46 bytes are each parsed from offset 46. The two-byte field at 60 needs
  // 62 bytes, so 61 and 46 give no value, while vcp_number, which lies within the first 46 bytes,
  // is 21 in all three.
  for (const Case c : {Case{61, std::nullopt}, Case{62, 2610}, Case{46, std::nullopt}}) {
    Bytes body = msg1_body(s);
    body.resize(c.body_bytes);
    ByteCursor cursor(body, 46);
    auto m = parse_msg1(cursor);
    ASSERT_TRUE(m.ok()) << c.body_bytes;
    EXPECT_EQ(m->nyquist_velocity, c.nyquist) << c.body_bytes;
    EXPECT_EQ(m->vcp_number, 21) << c.body_bytes;
  }
}

// An empty error text means the spec must parse, and the three flags then say which moments must
// be present.
TEST(ParseMsg1, PointerRules) {
  struct Case {
    const char* what;
    Msg1Spec spec;
    std::string error;  // empty: parses
    bool ref, vel, sw;
  };
  // REF covers 100..560, so VEL's pointer 500 lands inside it.
  Msg1Spec backwards = Msg1Spec::with_moments(460, 100);
  backwards.vel_pointer = 500;
  // A zero pointer, a gate count of -1 and a pointer with the sign bit set (0x8000) each leave the
  // moment absent, without an error.
  Msg1Spec ref_zero = Msg1Spec::with_moments(460, 0);
  ref_zero.ref_pointer = 0;
  Msg1Spec neg_count = Msg1Spec::with_moments(460, 0);
  neg_count.surveillance_gate_count = -1;
  // Pointer 2405 lies past the 2404-byte body: 2405 - 100 = 2305 bytes are needed from the cursor,
  // and 2404 - 100 = 2304 remain.
  Msg1Spec beyond = Msg1Spec::with_moments(10, 0);
  beyond.ref_pointer = 2405;
  // Ten gates starting at 2400 need ten bytes, but only four remain before 2404.
  Msg1Spec too_long = Msg1Spec::with_moments(10, 0);
  too_long.ref_pointer = 2400;
  // Pointer 50 lies below the cursor at 100.
  Msg1Spec in_header = Msg1Spec::with_moments(10, 0);
  in_header.ref_pointer = 50;
  Msg1Spec neg_ptr = Msg1Spec::with_moments(10, 0);
  neg_ptr.ref_pointer = 0x8000;
  std::vector<Case> cases = {
      {"VEL before the end of REF", backwards,
       "malformed header at offset 0: MSG_1 moment pointer points before current cursor", false, false, false},
      {"REF pointer 0", ref_zero, "", false, false, false},
      {"REF count -1", neg_count, "", false, false, false},
      {"REF pointer negative", neg_ptr, "", false, false, false},
      {"pointer beyond the body", beyond, "unexpected EOF at offset 100: needed 2305 bytes, 2304 available",
       false, false, false},
      {"gates past the body", too_long, "unexpected EOF at offset 2400: needed 10 bytes, 4 available", false,
       false, false},
      {"pointer into the header", in_header,
       "malformed header at offset 0: MSG_1 moment pointer points before current cursor", false, false, false},
  };
  for (const auto& c : cases) {
    auto r = parse1(c.spec);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
      EXPECT_EQ(r->ref_data.has_value(), c.ref) << c.what;
      EXPECT_EQ(r->vel_data.has_value(), c.vel) << c.what;
      EXPECT_EQ(r->sw_data.has_value(), c.sw) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(err_text(r.error()), c.error) << c.what;
    }
  }
}

// Unlike a reassembled MSG_5, a single-frame MSG_1 that fails to parse stays a raw message of kind
// Msg1, and the next frame still parses.
TEST(ReadMessages, BadMsg1FrameIsKeptRaw) {
  Msg1Spec s = Msg1Spec::with_moments(460, 100);
  s.vel_pointer = 500;
  auto msgs = read_messages(cat({msg1_frame(s), msg1_frame(Msg1Spec::with_moments(10, 10))})).value();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[0].raw(), nullptr);
  EXPECT_EQ(msgs[0].kind, MessageKind::Msg1);
  EXPECT_NE(msgs[1].msg1(), nullptr);
}

// ---------------------------------------------------------------------------
// MSG_31 bodies
// ---------------------------------------------------------------------------

Msg31Spec full_radial() {
  Msg31Spec s;
  s.ten_pointers = true;  // VOL, ELV, RAD and a block per moment need ten
  s.azimuth = 123.5f;
  s.elevation = 0.48f;
  s.azimuth_number = 77;
  s.radial_status = 1;
  s.elevation_number = 3;
  // There is one block for each moment kind, so every kind is present in the parsed radial; each
  // MomentSpec::of names its block and gives its gate count and word size.
  s.moments = {MomentSpec::ref(100), MomentSpec::vel(50), MomentSpec::of("SW ", 50, 8, 2, 129),
               MomentSpec::of("ZDR", 40, 16, 32, 418), MomentSpec::of("PHI", 40, 16, 2.8361f, 2),
               MomentSpec::of("RHO", 40, 8, 300, -60.5f), MomentSpec::of("CFP", 20, 8, 1, 8)};
  return s;
}

TEST(ParseMsg31, AllBlocks) {
  Msg31Spec spec = full_radial();
  // A 52-byte VOL block is long enough to carry the ZDR bias estimate.
  spec.vol->block_size = 52;
  // Raw codes are scaled into the descriptor: 2125 m becomes 2.125 km, tover 55 in tenths becomes
  // 5.5, and the SNR threshold -20 in eighths becomes -2.5.
  spec.moments[0].first_gate_m = 2125;
  spec.moments[0].snr_threshold = -20;
  spec.moments[0].tover = 55;
  const Bytes s = msg31_message(spec);
  auto msgs = read_messages(s).value();
  ASSERT_EQ(msgs.size(), 1u);
  const Msg31Radial* m = msgs[0].msg31();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->radar_id_view(), "KTST");
  EXPECT_EQ(m->azimuth, 123.5f);
  EXPECT_EQ(m->elevation, 0.48f);
  EXPECT_EQ(m->azimuth_number, 77);
  EXPECT_EQ(m->elevation_number, 3);
  EXPECT_TRUE(m->has_tenth_pointer);
  ASSERT_TRUE(m->vol && m->elv && m->rad);
  EXPECT_EQ(m->vol->latitude, 33.654f);
  EXPECT_EQ(m->vol->site_height_m, 993);
  EXPECT_EQ(m->vol->zdr_bias_estimate, std::optional<uint16_t>(7));
  EXPECT_FLOAT_EQ(m->elv->atmospheric_attenuation, -0.012f);
  EXPECT_FLOAT_EQ(m->rad->unambiguous_range_km, 466.0f);
  EXPECT_FLOAT_EQ(m->rad->nyquist_velocity, 26.83f);
  EXPECT_EQ(m->rad->vertical_calibration, std::optional<float>(1.25f));
  for (auto k : kAllMomentKinds) EXPECT_TRUE(m->moment(k).has_value()) << moment_short_name(k);
  const auto& ref = *m->moment(MomentKind::Reflectivity);
  EXPECT_EQ(ref.gate_count, 100);
  EXPECT_EQ(ref.first_gate_km, 2.125f);
  EXPECT_EQ(ref.gate_interval_km, 0.25f);
  EXPECT_EQ(ref.tover, 5.5f);
  EXPECT_EQ(ref.snr_threshold, -2.5f);
  EXPECT_EQ(ref.scale, 2.0f);
  EXPECT_EQ(ref.offset, 66.0f);
  EXPECT_EQ(ref.data.size(), 100u);
  EXPECT_GE(ref.data.data(), s.data());  // moment words stay views into the stream
  EXPECT_LT(ref.data.data(), s.data() + s.size());
  const auto& zdr = *m->moment(MomentKind::DifferentialReflectivity);
  EXPECT_EQ(zdr.data_word_size, 16);
  // ZDR's 40 gates of 16-bit words take 80 bytes.
  EXPECT_EQ(zdr.data.size(), 80u);
  // A MSG_31 frame is exactly as long as the message, with no padding to 2432.
  EXPECT_EQ(msgs[0].frame_length, s.size());
}

TEST(ParseMsg31, PointerTableRules) {
  // Smallest pointer 68: nine pointers.
  {
    Msg31Spec spec;
    spec.moments = {MomentSpec::ref(4)};
    auto m = read_messages(msg31_message(spec)).value();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_FALSE(m[0].msg31()->has_tenth_pointer);
    EXPECT_TRUE(m[0].msg31()->moment(MomentKind::Reflectivity).has_value());
  }
  // Ten pointers: header ends at 72.
  {
    Msg31Spec spec;
    spec.ten_pointers = true;
    spec.moments = {MomentSpec::ref(4)};
    auto m = read_messages(msg31_message(spec)).value();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].msg31()->has_tenth_pointer);
    EXPECT_TRUE(m[0].msg31()->vol.has_value());
  }
  // All nine zero: a tenth is read; with a block count of 0 nothing more.
  {
    Msg31Spec spec;
    spec.vol.reset();
    spec.elv = spec.rad = false;
    spec.pointers = std::vector<uint32_t>(9, 0);
    spec.data_block_count = 0;
    const Bytes s = msg31_message(spec);
    // Four zero bytes follow the message, so the tenth pointer's read has bytes to take.
    auto m = read_messages(cat({s, Bytes(4, 0)})).value();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].msg31()->has_tenth_pointer);
  }
  // data_block_count 2 with more blocks: only the first two pointers count.
  {
    Msg31Spec spec;
    spec.moments = {MomentSpec::ref(4)};
    spec.data_block_count = 2;
    auto m = read_messages(msg31_message(spec)).value();
    // Blocks beyond data_block_count are ignored even though their pointers are set, so RAD and
    // REF are not read.
    const Msg31Radial* r = m.at(0).msg31();
    EXPECT_TRUE(r->vol && r->elv);
    EXPECT_FALSE(r->rad);
    EXPECT_FALSE(r->moment(MomentKind::Reflectivity));
  }
}

TEST(ParseMsg31, BlockReadingRules) {
  // An unknown block name is skipped after its 4 tag bytes, and a pointer
  // into what was already read continues after it.
  {
    Msg31Spec spec;
    spec.vol.reset();
    spec.elv = spec.rad = false;
    // Block at 68 named "XYZ" followed directly by a REF block at 72; a
    // second pointer to 68 reads from the cursor (72) and so reads REF.
    Bytes ref = moment_block(MomentSpec::ref(6));
    // Both pointers are followed because data_block_count is 2; the second resolves to the cursor
    // position after the skipped tag.
    spec.pointers = std::vector<uint32_t>{68, 68, 0, 0, 0, 0, 0, 0, 0};
    spec.data_block_count = 2;
    spec.tail = cat({Bytes{'X', 'X', 'Y', 'Z'}, ref});
    auto m = read_messages(msg31_message(spec)).value();
    const Msg31Radial* r = m.at(0).msg31();
    ASSERT_TRUE(r->moment(MomentKind::Reflectivity).has_value());
    EXPECT_EQ(r->moment(MomentKind::Reflectivity)->gate_count, 6);
  }
  // A VOL block of size 44 has no bias estimate; RAD of 20 no calibration.
  {
    Msg31Spec spec;
    spec.rad_block_size = 20;
    auto m = read_messages(msg31_message(spec)).value();
    const Msg31Radial* r = m.at(0).msg31();
    EXPECT_FALSE(r->vol->zdr_bias_estimate);
    EXPECT_FALSE(r->rad->horizontal_calibration);
  }
  // A moment with 0 gates is a present slot with empty data.
  {
    Msg31Spec spec;
    spec.moments = {MomentSpec::ref(0)};
    auto m = read_messages(msg31_message(spec)).value();
    const auto& ref = m.at(0).msg31()->moment(MomentKind::Reflectivity);
    ASSERT_TRUE(ref.has_value());
    EXPECT_TRUE(ref->data.empty());
  }
  // A later block of the same name replaces the earlier one.
  {
    Msg31Spec spec;
    spec.moments = {MomentSpec::ref(4), MomentSpec::ref(8)};
    auto m = read_messages(msg31_message(spec)).value();
    EXPECT_EQ(m.at(0).msg31()->moment(MomentKind::Reflectivity)->gate_count, 8);
  }
}

TEST(ParseMsg31, FatalErrors) {
  struct Case {
    const char* what;
    Bytes stream;
    std::string text;
  };
  Msg31Spec ws12;
  ws12.vol.reset();
  ws12.elv = ws12.rad = false;
  ws12.moments = {MomentSpec::of("REF", 10, 12)};
  // A word size of 12 is rejected even though 15 data bytes are present.
  ws12.moments[0].data_bytes = 15;

  Msg31Spec past;  // pointer beyond the stream
  past.vol.reset();
  past.elv = past.rad = false;
  // The second pointer, 5000, lies far beyond the message.
  past.pointers = std::vector<uint32_t>{68, 5000, 0, 0, 0, 0, 0, 0, 0};
  past.data_block_count = 2;
  past.tail = moment_block(MomentSpec::ref(4));

  Msg31Spec truncated_data;
  truncated_data.vol.reset();
  truncated_data.elv = truncated_data.rad = false;
  truncated_data.moments = {MomentSpec::ref(100)};
  // Only 10 of REF's 100 data bytes follow its descriptor.
  truncated_data.moments[0].data_bytes = 10;

  Msg31Spec oversize;  // blocks inside, declared size beyond the stream
  oversize.moments = {MomentSpec::ref(4)};
  // 4000 halfwords declare 8000 bytes, far beyond the blocks.
  oversize.message_size = 4000;

  const Bytes ws_msg = msg31_message(ws12);
  const Bytes past_msg = msg31_message(past);
  const Bytes trunc_msg = msg31_message(truncated_data);
  const Bytes over_msg = msg31_message(oversize);
  const std::size_t over_end = over_msg.size();
  // Pointer 5000, counted after the 28 bytes of prefix and header, reaches 5028, which is 4900
  // bytes past the cursor at 128. The declared-size case needs 12 + 8000 bytes minus those already
  // present.
  std::vector<Case> cases = {
      {"word size 12", ws_msg, "malformed header at offset 0: MSG_31 moment data_word_size must be 8 or 16"},
      {"block pointer past the stream", past_msg,
       "unexpected EOF at offset 128: needed 4900 bytes, " + std::to_string(past_msg.size() - 128) + " available"},
      {"moment data cut short", trunc_msg,
       "unexpected EOF at offset 124: needed 100 bytes, " + std::to_string(trunc_msg.size() - 124) + " available"},
      {"declared size past the stream", over_msg,
       "unexpected EOF at offset " + std::to_string(over_end) + ": needed " +
           std::to_string(12 + 8000 - over_end) + " bytes, 0 available"},
  };
  for (const auto& c : cases) {
    auto r = read_messages(c.stream);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(err_text(r.error()), c.text) << c.what;
  }
}

// The declared 60 halfwords (120 bytes) end inside the 200-gate REF block. frame_length reports 12
// + 120, yet the second message is found at the end of the blocks, not at the declared end.
TEST(ParseMsg31, BlocksRunningPastDeclaredEndMoveTheNextMessage) {
  Msg31Spec spec;
  spec.moments = {MomentSpec::ref(200)};
  spec.message_size = 60;  // declared end well inside the blocks
  const Bytes first = msg31_message(spec);
  Msg31Spec second;
  second.azimuth_number = 2;
  const Bytes s = cat({first, msg31_message(second)});
  auto msgs = read_messages(s).value();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].frame_length, 12u + 120u);
  EXPECT_EQ(msgs[1].offset, first.size());
  EXPECT_EQ(msgs[1].msg31()->azimuth_number, 2);
}

}  // namespace
}  // namespace vardle::nexrad

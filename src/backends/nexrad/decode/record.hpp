// Per-record decode: bzip2 decompression of one LDM record and the walk of
// its messages into radials that view the record's bytes, or into owned
// radials (decode_volume's records).
#pragma once

#include <bit>
#include <optional>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "platform/bzip2.hpp"
#include "platform/file_io.hpp"

namespace vardle::nexrad {

// Decompresses the record's payload as one bzip2 stream (bytes after the end
// of the first stream are ignored). Failures are DecompressionFailed at the
// record's control-word position; the output is capped at
// kMaxDecompressedRecordBytes.
DecodeResult<Bytes> decompress_ldm_record(const LdmRecord& record);

// Reads the messages of one stream and keeps its radials (MSG_1 and MSG_31),
// its first MSG_2, its first MSG_5 and the site of its first MSG_31 with a
// VOL block, and the pattern number in the header of its first MSG_1. The
// result owns all its data. With StreamEnd::Input a last message cut short
// by the end of the input is dropped and `cut` is set (see walk_messages).
DecodeResult<DecodedRecord> decode_record(ByteView stream, StreamEnd end = StreamEnd::Record);

// MSG_1 and MSG_31 radials in the common form (exposed for tests and tools).
Radial radial_from_msg1(const Msg1Radial& m);
Radial radial_from_msg31(const Msg31Radial& m);

// ---------------------------------------------------------------------------
// Radials that refer to their record's bytes
// ---------------------------------------------------------------------------

// One moment of a radial as the sweep builder reads it: the descriptor
// fields it needs and a view of the gate words where they lie, in the
// record's decompressed bytes (or, for MSG_1, in the record's copy of them).
struct MomentRef {
  const uint8_t* words = nullptr;
  uint32_t word_bytes = 0;
  uint16_t gate_count = 0;
  uint8_t data_word_size = 0;
  float first_gate_km = 0;
  float gate_interval_km = 0;
  float scale = 0;
  float offset = 0;
  ByteView data() const noexcept { return {words, word_bytes}; }
};

// A radial whose moments are views: the fields of `Radial` without copies of
// the gate words. Its moments lie in kind order at `moment_refs`, one per
// set bit of `moment_mask`.
struct RadialRef {
  const MomentRef* moment_refs = nullptr;
  std::optional<UtcDateTime> time;
  float azimuth = 0;
  float elevation = 0;
  uint16_t azimuth_number = 0;
  uint8_t azimuth_resolution = 0;
  uint8_t elevation_number = 0;
  uint8_t radial_status = 0;
  uint8_t moment_mask = 0;
  static_assert(kMomentKindCount <= 8 * sizeof(moment_mask), "a bit of moment_mask per moment kind");

  const MomentRef* moment(MomentKind kind) const noexcept {
    const unsigned bit = 1u << moment_index(kind);
    if (!(moment_mask & bit)) return nullptr;
    return moment_refs + std::popcount(static_cast<unsigned>(moment_mask & (bit - 1)));
  }
};

// One record decoded into radials that refer to its bytes. The gate words of
// MSG_31 radials stay in `stream`, those of MSG_1 radials in `legacy_words`;
// both must live as long as the radials are read.
struct RecordRadials {
  ByteBuffer stream;
  std::vector<RadialRef> radials;                 // in message order
  std::vector<MomentRef> moments;                 // the radials' moments, radial by radial
  std::vector<std::vector<uint8_t>> legacy_words; // MSG_1 gate bytes
  std::optional<VolumeCoveragePattern> vcp;
  std::optional<SiteInfo> site;
  std::optional<RdaStatus> rda_status;
  // The pattern number in the header of the record's first MSG_1 radial.
  std::optional<uint16_t> legacy_vcp_number;
  bool cut = false;  // the input ended inside the stream's last message
};

// decode_record into `out`, viewing the gate words in `stream` instead of
// copying them. Without `keep_moments` the radials carry no moments (for
// metadata-only reads) and nothing refers to `stream` afterwards.
DecodeStatus decode_record_refs(ByteView stream, RecordRadials& out, bool keep_moments,
                                StreamEnd end = StreamEnd::Record);

}  // namespace vardle::nexrad

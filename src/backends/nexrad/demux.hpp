// The per-moment demultiplexer: one Level II moment's raw on-wire words out of
// MSG_31 radials into a caller-shaped rows x gates grid, without converting
// them to physical values.
//
// Two entries: `decode_record_moment` works on one decompressed LDM record,
// `decode_sweep_moment` on a compressed sweep-sized span of LDM records (or a
// whole Archive II buffer), whose records it decompresses and demultiplexes in
// parallel on the worker pool. The only change ever made to a word is an
// exactly representable integer remap onto a caller-given raw grid; every
// request that cannot be honoured exactly is refused with a message that says
// what to change. Nothing here touches the Python interpreter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "error.hpp"

namespace vardle::nexrad {

// Output words above this count are refused before any work, so that a
// request can never make an allocation abort the process.
inline constexpr std::size_t kMaxOutputWords = std::size_t{1} << 30;
// Gate counts are u16 on the wire.
inline constexpr std::size_t kMaxOutputGates = 65535;

// Target raw grid of a remap: physical = (raw - offset) / scale.
struct TargetGrid {
  float scale = 0;
  float offset = 0;
};

// One demultiplex request (built by the Python layer from its arguments).
struct DemuxRequest {
  std::size_t rows = 0;               // rays of the output
  std::size_t gates = 0;              // gates per ray of the output
  std::optional<TargetGrid> target;   // present exactly when scale and offset were both given
  uint16_t fill_value = 0;            // every word that no radial writes
  bool wide = false;                  // false: uint8 words, true: uint16 words
  MomentKind moment = MomentKind::Reflectivity;

  unsigned output_bits() const noexcept { return wide ? 16u : 8u; }
};

// rows x gates raw words in row-major order, 8- or 16-bit according to the
// wide flag. Only `allocate_output` makes one, so its length is always the
// count it was allocated for. The buffer is moved out whole (to NumPy).
class RawWords {
 public:
  RawWords() = default;

  bool wide() const noexcept { return wide_; }
  std::size_t size() const noexcept { return wide_ ? u16_.size() : u8_.size(); }

  uint8_t* u8() noexcept { return u8_.data(); }
  const uint8_t* u8() const noexcept { return u8_.data(); }
  uint16_t* u16() noexcept { return u16_.data(); }
  const uint16_t* u16() const noexcept { return u16_.data(); }

  // Word i widened to 16 bits, whatever the width.
  uint16_t at(std::size_t i) const noexcept { return wide_ ? u16_[i] : u8_[i]; }

  // Move the buffer out; the object is left empty.
  std::vector<uint8_t> release_u8() noexcept { return std::move(u8_); }
  std::vector<uint16_t> release_u16() noexcept { return std::move(u16_); }

 private:
  friend Result<RawWords> allocate_output(bool wide, std::size_t count, uint16_t fill_value);
  bool wide_ = false;
  std::vector<uint8_t> u8_;
  std::vector<uint16_t> u16_;
};

// How one moment block is coded on the wire (from its descriptor).
struct WireEncoding {
  uint8_t word_size = 0;  // 8 or 16
  float scale = 0;
  float offset = 0;

  static WireEncoding of(const MomentDescriptor& block) noexcept {
    return {block.data_word_size, block.scale, block.offset};
  }
  // Equal word sizes and bit-identical scale and offset: an identical NaN
  // matches itself, 0.0 and -0.0 differ.
  bool same_as(const WireEncoding& other) const noexcept;
};

// The largest raw value that a word width carries for a moment: 255 at 8
// bits; at 16 bits the moment's `wide_grid_maximum` (2047 for ZDR, 1023 for
// PHI, 65535 otherwise).
uint32_t grid_maximum(MomentKind moment, unsigned width_bits) noexcept;

// The refusals that do not depend on the input (gate dimension, fill value,
// size caps), in the order the caller should fix them.
Status validate_output_spec(const DemuxRequest& request);

// The MSG_31 radials of a message list, in order. An input without MSG_31 but
// with a legacy MSG_1 message is Error::Unsupported; MSG_1 messages beside
// MSG_31 radials are ignored.
Result<std::vector<const Msg31Radial*>> collect_msg31_radials(const std::vector<Message>& messages);

// count words, every one equal to fill_value (its low byte for narrow
// output); Error::MomentEncoding when the memory cannot be had.
Result<RawWords> allocate_output(bool wide, std::size_t count, uint16_t fill_value);

// Writes radial i into row i of `out` (which holds at least
// radials.size() x request.gates words and has the request's width). Returns
// the accepted encoding after the last radial (none when no radial carried
// the moment).
Result<std::optional<WireEncoding>> demux_moment_rows(RawWords& out,
                                                      std::span<const Msg31Radial* const> radials,
                                                      const DemuxRequest& request);

// One decompressed record's message stream (past its control word): row i is
// its i-th MSG_31 radial, rows past the radials hold fill_value.
Result<RawWords> decode_record_moment(ByteView record, const DemuxRequest& request);

// A compressed sweep span (LDM records as in an Archive II file, optionally
// behind the 24-byte volume header) or an uncompressed Archive II buffer:
// rows hold the span's MSG_31 radials in record order, or ordered by azimuth
// (NaN last, ties in record order) when sort_by_azimuth is set.
Result<RawWords> decode_sweep_moment(ByteView span, const DemuxRequest& request, bool sort_by_azimuth);

// ---------------------------------------------------------------------------
// Pieces of the span path, shared with the encoding report and exposed for
// the tests.
// ---------------------------------------------------------------------------

// What one record of a span yields.
struct RecordRows {
  RawWords block;                       // count x gates words
  std::vector<float> azimuths;          // per radial; empty unless sorting
  std::optional<WireEncoding> encoding; // accepted by demux_moment_rows
  std::size_t count = 0;                // MSG_31 radials of the record
};

// Shared by the records of one span call.
struct SpanContext {
  const DemuxRequest& request;
  bool sort_by_azimuth = false;
  std::atomic<std::size_t> radials_seen{0};  // running total over the records
};

// The span walks hand the pool at most this many records at a time. Real
// spans hold tens of records and are one batch; a hostile span of millions
// of tiny records then never needs per-record bookkeeping for all of them at
// once, and a failing batch ends the walk before the next one starts.
inline constexpr std::size_t kSpanBatchRecords = 256;

Result<RecordRows> demux_record(SpanContext& context, ByteView record);
// In record order; records without MSG_31 radials are left out, since they
// contribute neither rows nor an encoding.
Result<std::vector<RecordRows>> demux_span_records(std::span<const LdmRecord> records,
                                                   SpanContext& context);

// Stable order: ascending IEEE '<', NaN keys after every other key, ties and
// NaNs in input order.
std::vector<std::size_t> argsort_azimuth_nan_last(std::span<const float> keys);

// The refusal for more radials than rows (shared by every path).
Error too_many_radials_error(std::size_t radials, std::size_t rows);

}  // namespace vardle::nexrad

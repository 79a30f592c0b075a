// The moment encoding report: the per-radial headers of every MSG_31 radial
// of a record or span, and for every moment that it carries the on-wire
// encoding and gate counts. A caller reads it before demultiplexing to size
// the output (radial count, largest gate count) and to learn whether a moment
// changes its encoding between radials, in which case a demultiplex needs an
// explicit target grid. Only headers and block descriptors are read, never
// the data words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backends/nexrad/decode/model.hpp"
#include "error.hpp"

namespace vardle::nexrad {

// What is known of one moment. Every "first" value comes from the first
// radial, in input order, that carries the moment.
struct MomentEncodingStats {
  std::size_t radials_present = 0;  // radials that carry the moment
  uint8_t word_size = 0;            // 8 or 16
  float scale = 0;
  float offset = 0;
  uint16_t gate_count = 0;
  uint16_t max_gate_count = 0;      // over every block of the moment
  float first_gate_km = 0;
  float gate_interval_km = 0;
  // Every block had the first block's word size and IEEE-equal scale and
  // offset (a NaN never equals itself here; 0.0 equals -0.0).
  bool uniform = true;
};

struct MomentEncodingReport {
  // One entry per MSG_31 radial, in input order, as stored in its header.
  std::vector<float> azimuth;                 // degrees
  std::vector<float> elevation;               // degrees
  std::vector<uint16_t> azimuth_number;
  std::vector<uint8_t> elevation_number;
  std::vector<uint32_t> collection_time_ms;   // ms past midnight
  std::vector<uint16_t> modified_julian_date; // days, day 1 = 1970-01-01
  std::size_t radial_count = 0;
  // Indexed by MomentKind id: iterating it visits REF, VEL, SW, ZDR, PHI,
  // RHO, CFP in that order; absent moments are empty slots.
  std::array<std::optional<MomentEncodingStats>, kMomentKindCount> moments;

  const std::optional<MomentEncodingStats>& moment(MomentKind kind) const {
    return moments[moment_index(kind)];
  }
};

// One decompressed record's message stream, read whole (no volume header is
// skipped).
Result<MomentEncodingReport> record_moment_encoding(ByteView record);

// A compressed sweep span with the framing of decode_sweep_moment; the
// records are reported in parallel and folded in record order.
Result<MomentEncodingReport> sweep_moment_encoding(ByteView span);

// The per-record reports of a span, in record order, or the first error
// stored.
Result<std::vector<MomentEncodingReport>> report_span_records(std::span<const LdmRecord> records);

// Appends `next` (a later record) to `folded`.
void fold_report(MomentEncodingReport& folded, MomentEncodingReport&& next);

}  // namespace vardle::nexrad

/*
 * Builds the moment encoding report from radial headers and block descriptors alone.
 * record_moment_encoding reads one message stream, takes its MSG_31 radials in order, copies their
 * header fields into the per-radial columns and folds each carried moment into that moment's
 * stats. sweep_moment_encoding reports an uncompressed Archive II buffer as one stream, or splits
 * a compressed span into LDM records, reports each batch in parallel and merges the reports with
 * fold_report in record order.
 */
#include "backends/nexrad/encoding.hpp"

#include <algorithm>

#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "backends/nexrad/demux.hpp"
#include "platform/pool.hpp"

namespace vardle::nexrad {

namespace {

// Appending to an empty vector takes the other buffer whole, so the first report folded into an
// empty one costs no copy.
template <typename T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), from.begin(), from.end());
  }
}

}  // namespace

Result<MomentEncodingReport> record_moment_encoding(ByteView record) {
  auto messages = read_messages(record);
  if (!messages.ok()) return messages.error().to_error();
  VARDLE_TRY(std::vector<const Msg31Radial*> radials, collect_msg31_radials(messages.value()));

  MomentEncodingReport report;
  const std::size_t n = radials.size();
  report.azimuth.reserve(n);
  report.elevation.reserve(n);
  report.azimuth_number.reserve(n);
  report.elevation_number.reserve(n);
  report.collection_time_ms.reserve(n);
  report.modified_julian_date.reserve(n);
  for (const Msg31Radial* r : radials) {
    report.azimuth.push_back(r->azimuth);
    report.elevation.push_back(r->elevation);
    report.azimuth_number.push_back(r->azimuth_number);
    report.elevation_number.push_back(r->elevation_number);
    report.collection_time_ms.push_back(r->collection_time_ms);
    report.modified_julian_date.push_back(r->modified_julian_date);
    ++report.radial_count;
    for (std::size_t id = 0; id < kMomentKindCount; ++id) {
      const std::optional<MomentDescriptor>& block = r->moments[id];
      if (!block) continue;
      std::optional<MomentEncodingStats>& stats = report.moments[id];
      if (!stats) {
        // The first radial carrying the moment fixes word size, scale, offset, gate_count and gate
        // geometry; later radials only raise max_gate_count and may clear uniform.
        stats = MomentEncodingStats{1,
                                    block->data_word_size,
                                    block->scale,
                                    block->offset,
                                    block->gate_count,
                                    block->gate_count,
                                    block->first_gate_km,
                                    block->gate_interval_km,
                                    true};
        continue;
      }
      ++stats->radials_present;
      stats->max_gate_count = std::max(stats->max_gate_count, block->gate_count);
      // Plain float == is used, so a NaN scale or offset clears uniform on the next block, while
      // 0.0 and -0.0 count as equal.
      if (block->data_word_size != stats->word_size || !(block->scale == stats->scale) ||
          !(block->offset == stats->offset))
        stats->uniform = false;
    }
  }
  return report;
}

// Per-radial columns are concatenated and counts summed; a moment first seen in `next` is copied
// whole, so every first value comes from the earliest record carrying the moment.
void fold_report(MomentEncodingReport& folded, MomentEncodingReport&& next) {
  folded.radial_count += next.radial_count;
  append(folded.azimuth, std::move(next.azimuth));
  append(folded.elevation, std::move(next.elevation));
  append(folded.azimuth_number, std::move(next.azimuth_number));
  append(folded.elevation_number, std::move(next.elevation_number));
  append(folded.collection_time_ms, std::move(next.collection_time_ms));
  append(folded.modified_julian_date, std::move(next.modified_julian_date));
  for (std::size_t id = 0; id < kMomentKindCount; ++id) {
    std::optional<MomentEncodingStats>& rec = next.moments[id];
    if (!rec) continue;
    std::optional<MomentEncodingStats>& acc = folded.moments[id];
    if (!acc) {
      acc = *rec;
      continue;
    }
    acc->radials_present += rec->radials_present;
    acc->max_gate_count = std::max(acc->max_gate_count, rec->max_gate_count);
    // Comparing first blocks is enough: a record that is uniform within itself has every block
    // equal to its first.
    if (!rec->uniform || rec->word_size != acc->word_size || !(rec->scale == acc->scale) ||
        !(rec->offset == acc->offset))
      acc->uniform = false;
  }
}

Result<std::vector<MomentEncodingReport>> report_span_records(std::span<const LdmRecord> records) {
  return parallel_map<MomentEncodingReport>(records.size(), [&](std::size_t i) -> Result<MomentEncodingReport> {
    auto stream = decompress_ldm_record(records[i]);
    if (!stream.ok()) return stream.error().to_error();
    return record_moment_encoding(stream.value().view());
  });
}

Result<MomentEncodingReport> sweep_moment_encoding(ByteView span) {
  // An uncompressed buffer is one message stream behind the volume header, reported without
  // splitting or the pool.
  if (is_uncompressed_archive2(span)) return record_moment_encoding(span.subspan(kVolumeHeaderSize));
  auto split = split_ldm_records(span);
  if (!split.ok()) return split.error().to_error();
  // The fold runs here, in record order, so it does not depend on the order
  // in which the records finished; folding batch by batch keeps at most one
  // batch of per-record reports alive.
  const std::span<const LdmRecord> records = split.value();
  MomentEncodingReport folded;
  // Example: 600 records run as batches of 256, 256 and 88; an error returns before the next batch
  // starts, dropping what was folded.
  for (std::size_t start = 0; start < records.size(); start += kSpanBatchRecords) {
    VARDLE_TRY(std::vector<MomentEncodingReport> reports,
               report_span_records(records.subspan(start, std::min(kSpanBatchRecords, records.size() - start))));
    for (MomentEncodingReport& r : reports) fold_report(folded, std::move(r));
  }
  return folded;
}

}  // namespace vardle::nexrad

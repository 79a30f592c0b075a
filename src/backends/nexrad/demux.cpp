/*
 * Demultiplexes one moment of the MSG_31 radials in NEXRAD data into one flat row-major array of
 * 8- or 16-bit words, with one row per radial and `gates` words per row. decode_record_moment
 * works on one decompressed message stream. decode_sweep_moment takes either an uncompressed
 * volume, whose header it skips, or LDM records. It decompresses and demultiplexes the records in
 * parallel batches, each into its own block, then copies the blocks into one output in record
 * order and can reorder the rows by azimuth. remap_for checks each distinct encoding against the
 * request. Without a target grid, the word size must equal the output width and all encodings must
 * agree; with one, each encoding gets an exact integer remap. Rows that no radial fills keep
 * fill_value.
 */
#include "backends/nexrad/demux.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "platform/bytes.hpp"
#include "platform/numfmt.hpp"
#include "platform/pool.hpp"

namespace vardle::nexrad {

namespace {

// Returned by collect_msg31_radials when a message list holds MSG_1 but no MSG_31 radial.
constexpr std::string_view kLegacyMsg1Text =
    "this input carries legacy MSG_1 radials (pre-Build-12, before March 2012); the per-moment "
    "demultiplexer only supports MSG_31. Use vardle.open_datatree() for these files.";

// The remap of one accepted encoding: word -> (word AND source_max) * k + c.
// The widest-value check bounds k * source_max + c by the target maximum
// (at most 65535), so 32-bit arithmetic per word is exact.
struct Remap {
  // Multiplier of the remap. With c == 0 it leaves words unchanged, which is the remap used when
  // no target grid is given.
  uint32_t k = 1;
  uint32_t c = 0;
  // Also the mask that write_row applies to 16-bit source words before remapping. Bits above the
  // grid maximum are cleared.
  uint32_t source_max = 255;
  bool identity() const noexcept { return k == 1 && c == 0; }
};

// Text of one encoding, used inside the mixed-encoding error.
std::string encoding_text(const WireEncoding& e) {
  return fmt::format("word_size={}, scale={}, offset={}", e.word_size, fmt_shortest(e.scale),
                     fmt_shortest(e.offset));
}

// Raised when two radials, or two records, carry encodings that differ under same_as and no target
// grid was requested.
Error mixes_error(MomentKind moment, const WireEncoding& first, const WireEncoding& second) {
  return Error::moment_encoding(fmt::format(
      "{} mixes on-wire encodings within one call — ({}) and ({}). A single output array carries "
      "one scale_factor/add_offset, so these cannot share it. Pass scale=/offset= to remap both "
      "onto a common grid.",
      moment_short_name(moment), encoding_text(first), encoding_text(second)));
}

// Integral double in [lo, 4294967295]; NaN and infinities fail the range test.
bool is_exact_u32(double v, double lo) noexcept {
  // Worked examples: 2.0 with lo 1 passes. 2.5 fails the trunc test. NaN fails every comparison
  // and so is rejected.
  return v >= lo && v <= 4294967295.0 && v == std::trunc(v);
}

// Validates encoding e for the request and returns its remap.
Result<Remap> remap_for(const WireEncoding& e, const DemuxRequest& request) {
  const std::string_view name = moment_short_name(request.moment);
  const unsigned out_bits = request.output_bits();
  Remap r;
  // The source maximum is 255 for 8-bit words, or the moment's wide grid maximum for 16-bit words.
  r.source_max = grid_maximum(request.moment, e.word_size);
  // Without a target grid the only rule is that the source word size equals the output width. The
  // default identity remap then copies the words.
  if (!request.target) {
    if (e.word_size != out_bits) {
      return Error::moment_encoding(fmt::format(
          "{} is encoded at word_size={} (scale={}, offset={}) but uint{} output was requested. "
          "Pass scale=/offset= to remap onto the target grid, or request uint{} to take the "
          "source encoding as-is.",
          name, e.word_size, fmt_shortest(e.scale), fmt_shortest(e.offset), out_bits, e.word_size));
    }
    return r;
  }
  const TargetGrid t = *request.target;
  const double src_scale = e.scale;
  const double dst_scale = t.scale;
  // A zero or non-finite scale would make k infinite, zero or NaN, so both scales are rejected up
  // front.
  if (!std::isfinite(src_scale) || src_scale == 0 || !std::isfinite(dst_scale) || dst_scale == 0) {
    return Error::moment_encoding(fmt::format("{} scale must be finite and non-zero (source={}, target={})",
                                              name, fmt_shortest(e.scale), fmt_shortest(t.scale)));
  }
  // physical = (raw - offset) / scale on both grids gives
  // raw_t = raw_s * (ts / ss) + (to - so * ts / ss).
  const double k = dst_scale / src_scale;
  // Worked example: source scale 2, offset 66; target scale 4, offset 134. This gives k = 2 and c
  // = 134 - 132 = 2. Raw 2 (physical -32) maps to 6, which is (6 - 134) / 4 = -32. With a target
  // offset of 130, c would be -2 and the remap would be rejected.
  const double c = static_cast<double>(t.offset) - static_cast<double>(e.offset) * k;
  const std::string description = fmt::format(
      "{} source (word_size={}, scale={}, offset={}) -> target (uint{}, scale={}, offset={}) needs "
      "raw_t = raw_s * {} + {}",
      name, e.word_size, fmt_shortest(e.scale), fmt_shortest(e.offset), out_bits,
      fmt_shortest(t.scale), fmt_shortest(t.offset), fmt_shortest(k), fmt_shortest(c));
  // k must be a whole number of at least 1. A target coarser than the source gives k < 1 and is
  // refused.
  if (!is_exact_u32(k, 1.0)) {
    return Error::moment_encoding(description +
                                  ", which is not an exact integer >= 1 — the remap would be lossy");
  }
  // -0.0 >= 0.0 holds, so a negative zero offset counts as 0.
  if (!is_exact_u32(c, 0.0)) {
    return Error::moment_encoding(
        description + ", which is not an exact non-negative integer — the remap would be lossy");
  }
  const uint64_t k64 = static_cast<uint64_t>(k);
  const uint64_t c64 = static_cast<uint64_t>(c);
  const uint32_t target_max = grid_maximum(request.moment, out_bits);
  // Computed in 64 bits so the product cannot wrap before the comparison. k alone may be as large
  // as 2^32 - 1.
  const uint64_t widest = k64 * r.source_max + c64;
  if (widest > target_max) {
    return Error::moment_encoding(description +
                                  fmt::format(", whose widest value {} overflows the uint{} {} grid (max {})",
                                              widest, out_bits, name, target_max));
  }
  // These narrowings are exact, since widest <= target_max bounds both k and c.
  r.k = static_cast<uint32_t>(k64);
  r.c = static_cast<uint32_t>(c64);
  return r;
}

// Writes one radial's words into a row of `gates` words: word g for the
// block's words, c (a raw 0, "below threshold", under the remap) after them.
template <typename Out>
void write_row(Out* row, std::size_t gates, const MomentDescriptor& block, const Remap& r) {
  // Words are 1 or 2 bytes. Any other word_bytes value takes the else branch, which reads two
  // big-endian bytes per word.
  const std::size_t word_bytes = block.data_word_size / 8;
  // The decoder sizes the view to gate_count words; never read past it anyway.
  const std::size_t words = std::min<std::size_t>(block.gate_count, block.data.size() / word_bytes);
  const uint8_t* src = block.data.data();
  if (word_bytes == 1) {
    if constexpr (sizeof(Out) == 1) {
      // An 8-bit word into an 8-bit output with the identity remap is a plain byte copy.
      if (r.identity()) {
        if (words) std::memcpy(row, src, words);
      } else {
        for (std::size_t g = 0; g < words; ++g) row[g] = static_cast<Out>(uint32_t{src[g]} * r.k + r.c);
      }
    } else {
      if (r.identity()) {
        // An 8-bit source into a 16-bit output under identity just widens each byte.
        for (std::size_t g = 0; g < words; ++g) row[g] = src[g];
      } else {
        for (std::size_t g = 0; g < words; ++g) row[g] = static_cast<Out>(uint32_t{src[g]} * r.k + r.c);
      }
    }
  } else {
    const uint32_t mask = r.source_max;
    for (std::size_t g = 0; g < words; ++g) {
      // Masking with source_max clears any bits above the grid before the remap is applied.
      const uint32_t raw = load<uint16_t, std::endian::big>(src + 2 * g) & mask;
      row[g] = static_cast<Out>(raw * r.k + r.c);
    }
  }
  // Gates past the block's words get c, the image of raw 0 under the remap, not fill_value. Only
  // rows that no radial writes keep fill_value.
  std::fill(row + words, row + gates, static_cast<Out>(r.c));
}

// Copies rows [0, total) of `out` into the order of `perm` through a
// temporary of total rows.
template <typename W>
void permute_rows(W* data, std::size_t gates, const std::vector<std::size_t>& perm) {
  // perm[j] is the source row for destination row j. Rows at total and beyond are untouched. The
  // temporary is needed because copying in place would overwrite rows not yet read.
  const std::size_t total = perm.size();
  std::vector<W> tmp(total * gates);
  for (std::size_t j = 0; j < total; ++j)
    std::memcpy(tmp.data() + j * gates, data + perm[j] * gates, gates * sizeof(W));
  std::memcpy(data, tmp.data(), tmp.size() * sizeof(W));
}

// Gives one azimuth per radial, in the same order as that record's rows.
std::vector<float> collect_azimuths(std::span<const Msg31Radial* const> radials) {
  std::vector<float> out;
  out.reserve(radials.size());
  for (const Msg31Radial* r : radials) out.push_back(r->azimuth);
  return out;
}

// Copies every record's block into the output at its row position, in
// record order, and gathers the azimuths in the same order.
void blit_rows(RawWords& output, std::vector<RecordRows>& records, std::size_t gates,
               std::vector<float>& azimuths) {
  // p counts rows already placed, so the records fill rows 0..total-1 back to back.
  std::size_t p = 0;
  for (RecordRows& rec : records) {
    const std::size_t words = rec.count * gates;
    if (words) {
      if (output.wide())
        std::memcpy(output.u16() + p * gates, rec.block.u16(), words * sizeof(uint16_t));
      else
        std::memcpy(output.u8() + p * gates, rec.block.u8(), words);
    }
    azimuths.insert(azimuths.end(), rec.azimuths.begin(), rec.azimuths.end());
    p += rec.count;
    // Each block is released right after its copy, so the blocks still held shrink as the output
    // fills.
    rec.block = RawWords{};  // its words are in the output now
  }
}

}  // namespace

bool WireEncoding::same_as(const WireEncoding& other) const noexcept {
  // Scale and offset are compared by their bits. So 0.0 and -0.0 count as different, and a NaN
  // matches a NaN with the same bits.
  return word_size == other.word_size && std::bit_cast<uint32_t>(scale) == std::bit_cast<uint32_t>(other.scale) &&
         std::bit_cast<uint32_t>(offset) == std::bit_cast<uint32_t>(other.offset);
}

uint32_t grid_maximum(MomentKind moment, unsigned width_bits) noexcept {
  // 8-bit output is 255 for every moment. Only 16-bit output uses the moment's own maximum.
  return width_bits == 16 ? moment_info(moment).wide_grid_maximum : 255;
}

Status validate_output_spec(const DemuxRequest& request) {
  if (request.gates == 0) return Error::moment_encoding("out_shape gate dimension must be non-zero");
  // A narrow output stores only the low byte of the fill (see allocate_output), so a fill of 256
  // or more is refused here.
  if (!request.wide && request.fill_value >= 256)
    return Error::moment_encoding(fmt::format("fill_value {} does not fit uint{}", request.fill_value, 8));
  if (request.gates > kMaxOutputGates) {
    return Error::moment_encoding(fmt::format(
        "out_shape gate dimension {} exceeds the u16 the wire format uses for gate counts ({}) — "
        "NEXRAD moments top out at 1840 gates",
        request.gates, kMaxOutputGates));
  }
  std::size_t words = 0;
  // This is a GCC/Clang builtin. It reports whether rows * gates wrapped, before the word limit
  // below is compared.
  if (__builtin_mul_overflow(request.rows, request.gates, &words)) {
    return Error::moment_encoding(fmt::format(
        "out_shape ({}, {}) requests more words than an unsigned machine word can count — "
        "rows x gates overflows",
        request.rows, request.gates));
  }
  if (words > kMaxOutputWords) {
    return Error::moment_encoding(fmt::format(
        "out_shape ({}, {}) requests {} words, above the {} limit — vardle refuses rather than "
        "risking an allocation abort",
        request.rows, request.gates, words, kMaxOutputWords));
  }
  return ok_status();
}


// Checked three times: per record, against the running total across parallel jobs, and against the
// final total.
Error too_many_radials_error(std::size_t radials, std::size_t rows) {
  return Error::moment_encoding(fmt::format(
      "input holds {} MSG_31 radials but the requested out_shape only has {} rays — widen the ray "
      "dimension (vardle never drops radials silently)",
      radials, rows));
}

// The returned pointers point into `messages` and are only valid while that vector lives.
Result<std::vector<const Msg31Radial*>> collect_msg31_radials(const std::vector<Message>& messages) {
  std::vector<const Msg31Radial*> radials;
  for (const Message& m : messages)
    if (const Msg31Radial* r = m.msg31()) radials.push_back(r);
  // The legacy check runs only when no MSG_31 exists. Any MSG_1 messages alongside MSG_31 radials
  // are ignored.
  if (radials.empty()) {
    // A legacy volume is refused rather than reported empty; whether its
    // MSG_1 bodies parsed does not matter.
    for (const Message& m : messages)
      if (m.message_type == 1) return Error::unsupported(std::string(kLegacyMsg1Text));
  }
  return radials;
}

// The whole array starts at fill_value. Rows and gates never written keep it.
Result<RawWords> allocate_output(bool wide, std::size_t count, uint16_t fill_value) {
  RawWords out;
  out.wide_ = wide;
  try {
    if (wide)
      out.u16_.assign(count, fill_value);
    else
      out.u8_.assign(count, static_cast<uint8_t>(fill_value & 0xFF));
  } catch (const std::bad_alloc&) {
    // Both bad_alloc and length_error become a moment-encoding error marked out of memory, rather
    // than escaping as exceptions.
    return Error::moment_encoding(
        fmt::format("could not allocate {} x {} bytes for the output array", count, wide ? 2 : 1))
        .mark_out_of_memory();
  } catch (const std::length_error&) {
    return Error::moment_encoding(
        fmt::format("could not allocate {} x {} bytes for the output array", count, wide ? 2 : 1))
        .mark_out_of_memory();
  }
  return out;
}

// Row i belongs to radials[i]. Radials without this moment are skipped, and their rows keep the
// fill. The result is the encoding last accepted, or nullopt if no radial carried the moment.
Result<std::optional<WireEncoding>> demux_moment_rows(RawWords& out,
                                                      std::span<const Msg31Radial* const> radials,
                                                      const DemuxRequest& request) {
  std::optional<WireEncoding> accepted;
  Remap remap;
  const std::size_t gates = request.gates;
  for (std::size_t i = 0; i < radials.size(); ++i) {
    const std::optional<MomentDescriptor>& slot = radials[i]->moment(request.moment);
    if (!slot) continue;
    const MomentDescriptor& block = *slot;
    const WireEncoding e = WireEncoding::of(block);
    // remap_for runs only when the encoding changes. Radials with the same encoding reuse the last
    // remap.
    if (!accepted || !e.same_as(*accepted)) {
      // A change of encoding is an error only without a target grid. With a target grid, each
      // encoding is remapped onto it.
      if (accepted && !request.target) return mixes_error(request.moment, *accepted, e);
      VARDLE_TRY(Remap r, remap_for(e, request));
      accepted = e;
      remap = r;
    }
    if (block.gate_count > gates) {
      return Error::moment_encoding(fmt::format(
          "moment has {} gates but the requested out_shape only has {} — widen the gate dimension "
          "(vardle never truncates gates silently)",
          block.gate_count, gates));
    }
    if (out.wide())
      write_row(out.u16() + i * gates, gates, block, remap);
    else
      write_row(out.u8() + i * gates, gates, block, remap);
  }
  return accepted;
}

Result<RawWords> decode_record_moment(ByteView record, const DemuxRequest& request) {
  VARDLE_CHECK(validate_output_spec(request));
  auto messages = read_messages(record);
  if (!messages.ok()) return messages.error().to_error();
  VARDLE_TRY(std::vector<const Msg31Radial*> radials, collect_msg31_radials(messages.value()));
  // The row count is checked before the output is allocated, so an oversized input allocates
  // nothing.
  if (radials.size() > request.rows) return too_many_radials_error(radials.size(), request.rows);
  VARDLE_TRY(RawWords out, allocate_output(request.wide, request.rows * request.gates, request.fill_value));
  VARDLE_CHECK(demux_moment_rows(out, radials, request));
  return out;
}

// Runs inside parallel_map jobs. Every job shares the context and its atomic counter.
Result<RecordRows> demux_record(SpanContext& context, ByteView record) {
  const DemuxRequest& request = context.request;
  auto messages = read_messages(record);
  if (!messages.ok()) return messages.error().to_error();
  VARDLE_TRY(std::vector<const Msg31Radial*> radials, collect_msg31_radials(messages.value()));
  const std::size_t n = radials.size();
  if (n > request.rows) return too_many_radials_error(n, request.rows);
  // The running total only makes an oversized span fail early; rows are
  // placed afterwards, in record order. n <= rows and prior <= rows (or an
  // earlier record would have failed), so the sum cannot wrap in practice.
  const std::size_t prior = context.radials_seen.fetch_add(n, std::memory_order_seq_cst);
  // Worked example: with 720 rows and two records of 400 radials, the second job sees prior 400,
  // and 800 > 720 fails whichever job runs first.
  if (prior + n > request.rows) return too_many_radials_error(prior + n, request.rows);
  RecordRows rows;
  VARDLE_TRY(rows.block, allocate_output(request.wide, n * request.gates, request.fill_value));
  VARDLE_TRY(rows.encoding, demux_moment_rows(rows.block, radials, request));
  // Azimuths are gathered only when the caller asked for an azimuth sort.
  if (context.sort_by_azimuth) rows.azimuths = collect_azimuths(radials);
  rows.count = n;
  return rows;
}

Result<std::vector<RecordRows>> demux_span_records(std::span<const LdmRecord> records,
                                                   SpanContext& context) {
  std::vector<RecordRows> out;
  for (std::size_t start = 0; start < records.size(); start += kSpanBatchRecords) {
    // Batches of up to kSpanBatchRecords records run one after another. Each batch's results are
    // collected before the next batch starts.
    const std::span<const LdmRecord> batch = records.subspan(start, std::min(kSpanBatchRecords, records.size() - start));
    VARDLE_TRY(std::vector<RecordRows> rows,
               parallel_map<RecordRows>(batch.size(), [&](std::size_t i) -> Result<RecordRows> {
                 // Each record is decompressed with the default output cap.
                 auto stream = decompress_ldm_record(batch[i]);
                 if (!stream.ok()) return stream.error().to_error();
                 // The decompressed bytes are freed when this job returns.
                 return demux_record(context, stream.value().view());
               }));
    // Records without MSG_31 rows are dropped here. The others keep their record order.
    for (RecordRows& r : rows)
      if (r.count > 0) out.push_back(std::move(r));
  }
  return out;
}

// Returns a stable order: keys ascending, NaN keys last in their input order. Worked example: keys
// [10, NaN, 5] give [2, 0, 1].
std::vector<std::size_t> argsort_azimuth_nan_last(std::span<const float> keys) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto before = [&](std::size_t a, std::size_t b) {
    const float ka = keys[a], kb = keys[b];
    return !std::isnan(ka) && (std::isnan(kb) || ka < kb);
  };
  // Inputs of 20 keys or fewer take the insertion sort. Larger inputs use std::stable_sort with
  // the same predicate.
  if (order.size() <= 20) {
    // Insertion sort: stable, since an element moves left only past
    // elements that strictly follow it.
    for (std::size_t i = 1; i < order.size(); ++i) {
      const std::size_t v = order[i];
      std::size_t j = i;
      while (j > 0 && before(v, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = v;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), before);
  }
  return order;
}

Result<RawWords> decode_sweep_moment(ByteView span, const DemuxRequest& request, bool sort_by_azimuth) {
  VARDLE_CHECK(validate_output_spec(request));
  SpanContext context{request, sort_by_azimuth};
  std::vector<RecordRows> records;
  if (is_uncompressed_archive2(span)) {
    // An uncompressed volume has its header skipped. The bytes after it are demultiplexed as one
    // message stream.
    VARDLE_TRY(RecordRows only, demux_record(context, span.subspan(kVolumeHeaderSize)));
    records.push_back(std::move(only));
  } else {
    auto split = split_ldm_records(span);
    if (!split.ok()) return split.error().to_error();
    VARDLE_TRY(records, demux_span_records(split.value(), context));
  }

  std::size_t total = 0;
  for (const RecordRows& r : records) total += r.count;
  // The final total over all kept rows is checked again before the output is allocated.
  if (total > request.rows) return too_many_radials_error(total, request.rows);

  // With a target grid, records may differ in encoding, since each was remapped onto the same
  // grid.
  if (!request.target) {
    // Each record was checked on its own; one array carries one encoding, so
    // the records must also agree with one another.
    const WireEncoding* reference = nullptr;
    for (const RecordRows& r : records) {
      if (!r.encoding) continue;
      if (!reference)
        reference = &*r.encoding;
      else if (!r.encoding->same_as(*reference))
        return mixes_error(request.moment, *reference, *r.encoding);
    }
  }

  // The output is allocated only after every record and encoding check has passed.
  VARDLE_TRY(RawWords output, allocate_output(request.wide, request.rows * request.gates, request.fill_value));
  std::vector<float> azimuths;
  if (sort_by_azimuth) azimuths.reserve(total);
  blit_rows(output, records, request.gates, azimuths);
  records.clear();

  // Only the filled rows are reordered. Rows past the total keep the fill. Fewer than two rows
  // need no sort.
  if (sort_by_azimuth && total >= 2) {
    const std::vector<std::size_t> perm = argsort_azimuth_nan_last(azimuths);
    if (output.wide())
      permute_rows(output.u16(), request.gates, perm);
    else
      permute_rows(output.u8(), request.gates, perm);
  }
  return output;
}

}  // namespace vardle::nexrad

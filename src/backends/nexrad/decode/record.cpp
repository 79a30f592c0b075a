#include "backends/nexrad/decode/record.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "backends/nexrad/decode/reader.hpp"
#include "backends/nexrad/decode/walk.hpp"

namespace vardle::nexrad {

// ---------------------------------------------------------------------------
// Decompression
// ---------------------------------------------------------------------------

std::string bzip2_error_text(int status) { return bzip2_status_text(status); }

namespace {

constexpr const char* kEndedEarly = "decompression not finished but EOF reached";
constexpr const char* kStopped = "decompression stopped before the end of the record";

NexradDecodeError decompression_error(const LdmRecord& record, const Bzip2Error& e, std::size_t max_output) {
  const std::size_t at = record.control_offset;
  switch (e.fault) {
    case Bzip2Fault::EndedEarly: return NexradDecodeError::decompression_failed(at, kEndedEarly);
    case Bzip2Fault::Stopped: return NexradDecodeError::decompression_failed(at, kStopped);
    case Bzip2Fault::TooLarge:
      return NexradDecodeError::decompression_failed(
          at, fmt::format("decompressed record exceeds the {}-byte limit ({} MiB)", max_output, max_output >> 20));
    case Bzip2Fault::Library: break;
  }
  auto error = NexradDecodeError::decompression_failed(at, bzip2_error_text(e.status));
  return e.out_of_memory() ? std::move(error).mark_out_of_memory() : std::move(error);
}

}  // namespace

namespace {

// The starting room of a record's buffer: the largest of the last two
// generations of kRecordWindow records, bounded by kMostRecordRoom so that
// one hostile record cannot make every later buffer huge. It is only a
// starting size: races between threads cost at most a regrowth. Why the
// records' buffers start at one size: docs/DEVELOPING.md, "Kept memory and
// the page rule".
constexpr std::size_t kRecordWindow = 256;
std::atomic<std::size_t> g_records_seen{0};
std::atomic<std::size_t> g_largest_record[2] = {0, 0};

std::size_t recent_record_room() noexcept {
  return std::min(kMostRecordRoom, std::max(g_largest_record[0].load(std::memory_order_relaxed),
                                            g_largest_record[1].load(std::memory_order_relaxed)));
}

void note_record_size(std::size_t n) noexcept {
  const std::size_t seen = g_records_seen.fetch_add(1, std::memory_order_relaxed);
  std::atomic<std::size_t>& current = g_largest_record[(seen / kRecordWindow) % 2];
  if (seen % kRecordWindow == 0) current.store(0, std::memory_order_relaxed);
  std::size_t cur = current.load(std::memory_order_relaxed);
  while (n > cur && !current.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

}  // namespace

DecodeResult<ByteBuffer> decompress_ldm_record(const LdmRecord& record, std::size_t max_output,
                                               Bzip2Progress progress) {
  auto r = bzip2_decompress(record.data, max_output,
                            std::max({record.data.size() * 4, recent_record_room(), std::size_t{4096}}), {},
                            progress);
  if (!r.ok()) return decompression_error(record, r.error(), max_output);
  note_record_size(r.value().bytes.size());
  return std::move(std::move(r).value().bytes);
}

// ---------------------------------------------------------------------------
// Radials
// ---------------------------------------------------------------------------

namespace {

// Collection time from a day number (day 1 = 1970-01-01) and milliseconds
// past midnight, in exact signed 64-bit arithmetic so that a zero or
// negative day, or negative milliseconds, land before the epoch instead of
// wrapping into the far future.
UtcDateTime collection_time(int64_t day, int64_t ms) {
  const int64_t total_ms = (day - 1) * 86'400'000 + ms;
  int64_t seconds = total_ms / 1000;
  int64_t rem = total_ms % 1000;
  if (rem < 0) {
    rem += 1000;
    seconds -= 1;
  }
  return UtcDateTime::from_unix(seconds, static_cast<uint32_t>(rem) * 1'000'000u);
}

// MSG_1 gate geometry fields are signed halfwords; non-positive counts and
// spacings mean none.
float positive_km(uint16_t bits) noexcept {
  const int v = static_cast<int16_t>(bits);
  return v > 0 ? static_cast<float>(v) / 1000.0f : 0.0f;
}
// First-gate ranges are signed: the Doppler gates of legacy radials start
// before the antenna (-375 m in real files), and dropping the sign would
// shift every velocity gate outwards.
float signed_km(uint16_t bits) noexcept {
  return static_cast<float>(static_cast<int16_t>(bits)) / 1000.0f;
}
uint16_t positive_count(uint16_t bits) noexcept {
  const int v = static_cast<int16_t>(bits);
  return v > 0 ? static_cast<uint16_t>(v) : 0;
}

// Calls f(kind, words, descriptor) for each moment a MSG_1 radial carries,
// in kind order: reflectivity on the surveillance gates, velocity and
// spectrum width on the Doppler gates, all 8-bit words; the descriptor is
// filled from the header, all but its `data`.
template <typename F>
void for_each_msg1_moment(Msg1Radial& m, F&& f) {
  const auto moment = [](uint16_t count, uint16_t first_m, uint16_t interval_m, float scale, float offset) {
    MomentDescriptor d;
    d.gate_count = positive_count(count);
    d.first_gate_km = signed_km(first_m);
    d.gate_interval_km = positive_km(interval_m);
    d.data_word_size = 8;
    d.scale = scale;
    d.offset = offset;
    return d;
  };
  const float vel_scale = m.doppler_velocity_resolution == 4 ? 1.0f : 2.0f;
  if (m.ref_data)
    f(MomentKind::Reflectivity, *m.ref_data,
      moment(m.surveillance_gate_count, m.surveillance_first_gate_m, m.surveillance_gate_interval_m, 2.0f, 66.0f));
  if (m.vel_data)
    f(MomentKind::Velocity, *m.vel_data,
      moment(m.doppler_gate_count, m.doppler_first_gate_m, m.doppler_gate_interval_m, vel_scale, 129.0f));
  if (m.sw_data)
    f(MomentKind::SpectrumWidth, *m.sw_data,
      moment(m.doppler_gate_count, m.doppler_first_gate_m, m.doppler_gate_interval_m, 2.0f, 129.0f));
}

// Both messages store the Nyquist velocity in hundredths of m/s and the
// unambiguous range in tenths of a kilometre, as signed halfwords. Metres are
// those tenths times 100, exactly.
float nyquist_of(uint16_t hundredths) noexcept { return static_cast<float>(static_cast<int16_t>(hundredths)) / 100.0f; }
float tenths_km_to_m(int tenths) noexcept { return static_cast<float>(tenths) * 100.0f; }

// The fields of a radial other than its moments, from a MSG_1.
void msg1_fields(const Msg1Radial& m, Radial& r) {
  r.time = collection_time(static_cast<int16_t>(m.modified_julian_date),
                           static_cast<int32_t>(m.collection_time_ms));
  // The azimuth code is read unsigned so that MSG_1 azimuths lie in
  // [0, 360) like those of MSG_31; the elevation code stays signed, so tilts
  // coded just below 360 degrees are small negative elevations.
  r.azimuth = static_cast<float>(m.azimuth_code) * 180.0f / 32768.0f;
  r.elevation = static_cast<float>(static_cast<int16_t>(m.elevation_code)) * 180.0f / 32768.0f;
  r.azimuth_number = positive_count(m.azimuth_number);
  r.elevation_number = m.elevation_number < 256 ? static_cast<uint8_t>(m.elevation_number) : 0;
  r.radial_status = m.radial_status < 256 ? static_cast<uint8_t>(m.radial_status) : 0;
  r.azimuth_resolution = 0;
  if (m.nyquist_velocity) r.nyquist_velocity = nyquist_of(*m.nyquist_velocity);
  r.unambiguous_range_m = tenths_km_to_m(static_cast<int16_t>(m.unambiguous_range));
}

// The same from a MSG_31.
void msg31_fields(const Msg31Radial& m, Radial& r) {
  r.time = collection_time(m.modified_julian_date, m.collection_time_ms);
  r.azimuth = m.azimuth;
  r.elevation = m.elevation;
  r.azimuth_number = m.azimuth_number;
  r.azimuth_resolution = m.azimuth_resolution;
  r.elevation_number = m.elevation_number;
  r.radial_status = m.radial_status;
  if (m.rad) {
    r.nyquist_velocity = m.rad->nyquist_velocity;
    // The block's tenths of a kilometre, recovered exactly from the
    // kilometres it is read into.
    r.unambiguous_range_m =
        tenths_km_to_m(static_cast<int>(std::lround(static_cast<double>(m.rad->unambiguous_range_km) * 10.0)));
  }
}

SiteInfo site_of(const Msg31Radial& r31) {
  SiteInfo s;
  s.radar_id = r31.radar_id;
  s.latitude = r31.vol->latitude;
  s.longitude = r31.vol->longitude;
  s.site_height_m = r31.vol->site_height_m;
  s.feedhorn_height_m = r31.vol->feedhorn_height_m;
  s.vcp_number = r31.vol->vcp_number;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

DecodeResult<DecodedRecord> decode_record(ByteView stream, StreamEnd end, bool keep_moments) {
  DecodedRecord out;
  // Moments are first placed by index: the moment list grows while the
  // stream is walked, so the radials' pointers are set once it is done.
  // Messages are converted as they are framed: a record never holds its
  // whole message list next to its radials.
  std::vector<uint32_t> first_moment;
  const auto add_moment = [&](Radial& r, MomentKind kind, const MomentDescriptor& d) {
    r.moment_mask = static_cast<uint8_t>(r.moment_mask | (1u << moment_index(kind)));
    out.moments.push_back(RadialMoment{d});
  };
  VARDLE_TRY(const WalkEnd walked, walk_messages(stream, [&](Message&& m) {
    if (auto* r1 = std::get_if<Msg1Radial>(&m.payload)) {
      if (!out.legacy_vcp_number) out.legacy_vcp_number = r1->vcp_number;
      Radial r;
      msg1_fields(*r1, r);
      first_moment.push_back(static_cast<uint32_t>(out.moments.size()));
      if (keep_moments) {
        // The gate words are the message's own copy, which the record takes.
        for_each_msg1_moment(*r1, [&](MomentKind kind, std::vector<uint8_t>& words, MomentDescriptor d) {
          out.legacy_words.push_back(std::move(words));
          d.data = out.legacy_words.back();
          add_moment(r, kind, d);
        });
      }
      out.radials.push_back(r);
    } else if (const auto* r31 = m.msg31()) {
      if (!out.site && r31->vol) out.site = site_of(*r31);
      Radial r;
      msg31_fields(*r31, r);
      first_moment.push_back(static_cast<uint32_t>(out.moments.size()));
      if (keep_moments) {
        // Each block's descriptor as read: its words view `stream`, which
        // the record keeps.
        for (std::size_t k = 0; k < kMomentKindCount; ++k)
          if (const auto& d = r31->moments[k]) add_moment(r, static_cast<MomentKind>(k), *d);
      }
      out.radials.push_back(r);
    } else if (auto* st = std::get_if<RdaStatus>(&m.payload)) {
      if (!out.rda_status) out.rda_status = *st;
    } else if (auto* v = std::get_if<VolumeCoveragePattern>(&m.payload)) {
      if (!out.vcp) out.vcp = std::move(*v);
    }
  }, end));
  out.cut = walked == WalkEnd::Cut;
  for (std::size_t i = 0; i < out.radials.size(); ++i) out.radials[i].packed_moments = out.moments.data() + first_moment[i];
  return out;
}

DecodeResult<DecodedRecord> decode_record(ByteBuffer stream, StreamEnd end, bool keep_moments) {
  DecodeResult<DecodedRecord> out = decode_record(stream.view(), end, keep_moments);
  // Moved, its bytes stay where the moments view them.
  if (out.ok()) out.value().stream = std::move(stream);
  return out;
}

std::vector<std::size_t> largest_first_order(const std::vector<LdmRecord>& records) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].data.size() > records[b].data.size();
  });
  return order;
}

}  // namespace vardle::nexrad

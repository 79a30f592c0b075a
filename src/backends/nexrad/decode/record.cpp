#include "backends/nexrad/decode/record.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "backends/nexrad/decode/bzip2.hpp"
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

// The records of a volume decompress to similar sizes (a record holds a
// run of radials). A buffer with room for the largest of the last few
// hundred records takes nearly every one without growing, and all of them
// ask for one size class, the class that the freed buffers of earlier
// records are kept in, so each takes a block whose pages are mapped
// already. The window is two generations of kRecordWindow records; the
// room is bounded, so that one hostile record cannot make every later
// buffer huge. It is only a starting size: races between threads cost at
// most a regrowth.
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

DecodeResult<ByteBuffer> decompress_ldm_record_buffer(const LdmRecord& record, std::size_t max_output,
                                                      Bzip2Progress progress) {
  auto r = bzip2_decompress(record.data, max_output,
                            std::max({record.data.size() * 4, recent_record_room(), std::size_t{4096}}), {},
                            progress);
  if (!r.ok()) return decompression_error(record, r.error(), max_output);
  note_record_size(r.value().bytes.size());
  return std::move(std::move(r).value().bytes);
}

DecodeResult<Bytes> decompress_ldm_record_capped(const LdmRecord& record, std::size_t max_output) {
  VARDLE_TRY(ByteBuffer buffer, decompress_ldm_record_buffer(record, max_output));
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

DecodeResult<Bytes> decompress_ldm_record(const LdmRecord& record) {
  return decompress_ldm_record_capped(record, kMaxDecompressedRecordBytes);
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

// Gate geometry and word scale of one moment: what the owning radial
// (`RadialMoment`) and the viewing one (`MomentRef`) both carry.
struct MomentShape {
  uint16_t gate_count = 0;
  uint8_t data_word_size = 0;
  float first_gate_km = 0;
  float gate_interval_km = 0;
  float scale = 0;
  float offset = 0;
};

template <typename T>
void set_shape(T& out, const MomentShape& s) {
  out.gate_count = s.gate_count;
  out.data_word_size = s.data_word_size;
  out.first_gate_km = s.first_gate_km;
  out.gate_interval_km = s.gate_interval_km;
  out.scale = s.scale;
  out.offset = s.offset;
}

MomentShape shape_of(const MomentDescriptor& d) {
  return {d.gate_count, d.data_word_size, d.first_gate_km, d.gate_interval_km, d.scale, d.offset};
}

// Calls f(kind, words, shape) for each moment a MSG_1 radial carries, in
// kind order: reflectivity on the surveillance gates, velocity and spectrum
// width on the Doppler gates, all 8-bit words. `M` is Msg1Radial or its
// const form, so a caller may copy or take the words.
template <typename M, typename F>
void for_each_msg1_moment(M& m, F&& f) {
  const auto shape = [](uint16_t count, uint16_t first_m, uint16_t interval_m, float scale, float offset) {
    return MomentShape{positive_count(count), 8, signed_km(first_m), positive_km(interval_m), scale, offset};
  };
  const float vel_scale = m.doppler_velocity_resolution == 4 ? 1.0f : 2.0f;
  if (m.ref_data)
    f(MomentKind::Reflectivity, *m.ref_data,
      shape(m.surveillance_gate_count, m.surveillance_first_gate_m, m.surveillance_gate_interval_m, 2.0f, 66.0f));
  if (m.vel_data)
    f(MomentKind::Velocity, *m.vel_data,
      shape(m.doppler_gate_count, m.doppler_first_gate_m, m.doppler_gate_interval_m, vel_scale, 129.0f));
  if (m.sw_data)
    f(MomentKind::SpectrumWidth, *m.sw_data,
      shape(m.doppler_gate_count, m.doppler_first_gate_m, m.doppler_gate_interval_m, 2.0f, 129.0f));
}

// The fields of a radial other than its moments, from a MSG_1.
template <typename R>
void msg1_fields(const Msg1Radial& m, R& r) {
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
}

// The same from a MSG_31.
template <typename R>
void msg31_fields(const Msg31Radial& m, R& r) {
  r.time = collection_time(m.modified_julian_date, m.collection_time_ms);
  r.azimuth = m.azimuth;
  r.elevation = m.elevation;
  r.azimuth_number = m.azimuth_number;
  r.azimuth_resolution = m.azimuth_resolution;
  r.elevation_number = m.elevation_number;
  r.radial_status = m.radial_status;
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

Radial radial_from_msg1(const Msg1Radial& m) {
  Radial r;
  msg1_fields(m, r);
  for_each_msg1_moment(m, [&](MomentKind kind, const std::vector<uint8_t>& words, const MomentShape& shape) {
    RadialMoment& rm = r.moments[moment_index(kind)].emplace();
    set_shape(rm, shape);
    rm.data = words;
  });
  return r;
}

Radial radial_from_msg31(const Msg31Radial& m) {
  Radial r;
  msg31_fields(m, r);
  for (std::size_t k = 0; k < kMomentKindCount; ++k) {
    const auto& d = m.moments[k];
    if (!d) continue;
    RadialMoment& rm = r.moments[k].emplace();
    set_shape(rm, shape_of(*d));
    rm.tover = d->tover;
    rm.snr_threshold = d->snr_threshold;
    rm.control_flags = d->control_flags;
    // The one copy of the gate words: out of the decompressed record, which
    // is released right after its record is decoded.
    rm.data.assign(d->data.begin(), d->data.end());
  }
  return r;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

DecodeResult<DecodedRecord> decode_record(ByteView stream, StreamEnd end) {
  DecodedRecord out;
  // Messages are converted as they are framed: a record never holds its
  // whole message list next to its radials.
  VARDLE_TRY(const WalkEnd walked, walk_messages(stream, [&](Message&& m) {
    if (const auto* r1 = m.msg1()) {
      if (!out.legacy_vcp_number) out.legacy_vcp_number = r1->vcp_number;
      out.radials.push_back(radial_from_msg1(*r1));
    } else if (const auto* r31 = m.msg31()) {
      if (!out.site && r31->vol) out.site = site_of(*r31);
      out.radials.push_back(radial_from_msg31(*r31));
    } else if (auto* st = std::get_if<RdaStatus>(&m.payload)) {
      if (!out.rda_status) out.rda_status = *st;
    } else if (auto* v = std::get_if<VolumeCoveragePattern>(&m.payload)) {
      if (!out.vcp) out.vcp = std::move(*v);
    }
  }, end));
  out.cut = walked == WalkEnd::Cut;
  return out;
}

DecodeStatus decode_record_refs(ByteView stream, RecordRadials& out, bool keep_moments, StreamEnd end) {
  // Moments are first placed by index: the moment list grows while the
  // stream is walked, so the radials' pointers are set once it is done.
  std::vector<uint32_t> first_moment;
  const auto add_moment = [&](RadialRef& r, MomentKind kind, MomentRef m) {
    r.moment_mask = static_cast<uint8_t>(r.moment_mask | (1u << moment_index(kind)));
    out.moments.push_back(m);
  };
  VARDLE_TRY(const WalkEnd walked, walk_messages(stream, [&](Message&& m) {
    if (auto* r1 = std::get_if<Msg1Radial>(&m.payload)) {
      if (!out.legacy_vcp_number) out.legacy_vcp_number = r1->vcp_number;
      RadialRef r;
      msg1_fields(*r1, r);
      first_moment.push_back(static_cast<uint32_t>(out.moments.size()));
      if (keep_moments) {
        for_each_msg1_moment(*r1, [&](MomentKind kind, std::vector<uint8_t>& words, const MomentShape& shape) {
          out.legacy_words.push_back(std::move(words));
          const std::vector<uint8_t>& w = out.legacy_words.back();
          MomentRef ref;
          ref.words = w.data();
          ref.word_bytes = static_cast<uint32_t>(w.size());
          set_shape(ref, shape);
          add_moment(r, kind, ref);
        });
      }
      out.radials.push_back(r);
    } else if (const auto* r31 = m.msg31()) {
      if (!out.site && r31->vol) out.site = site_of(*r31);
      RadialRef r;
      msg31_fields(*r31, r);
      first_moment.push_back(static_cast<uint32_t>(out.moments.size()));
      if (keep_moments) {
        for (std::size_t k = 0; k < kMomentKindCount; ++k) {
          const auto& d = r31->moments[k];
          if (!d) continue;
          MomentRef ref;
          ref.words = d->data.data();
          ref.word_bytes = static_cast<uint32_t>(d->data.size());
          set_shape(ref, shape_of(*d));
          add_moment(r, static_cast<MomentKind>(k), ref);
        }
      }
      out.radials.push_back(r);
    } else if (auto* st = std::get_if<RdaStatus>(&m.payload)) {
      if (!out.rda_status) out.rda_status = *st;
    } else if (auto* v = std::get_if<VolumeCoveragePattern>(&m.payload)) {
      if (!out.vcp) out.vcp = std::move(*v);
    }
  }, end));
  out.cut = walked == WalkEnd::Cut;
  for (std::size_t i = 0; i < out.radials.size(); ++i) out.radials[i].moment_refs = out.moments.data() + first_moment[i];
  return Unit{};
}

std::vector<std::size_t> largest_first_order(const std::vector<LdmRecord>& records) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].data.size() > records[b].data.size();
  });
  return order;
}

NexradDecodeError volume_cap_error(std::size_t control_offset, std::size_t volume_cap) {
  return NexradDecodeError::decompression_failed(
      control_offset,
      fmt::format("decompressed records exceed the {}-byte volume limit ({} MiB)", volume_cap, volume_cap >> 20));
}

}  // namespace vardle::nexrad

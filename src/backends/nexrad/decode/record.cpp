#include "backends/nexrad/decode/record.hpp"

#include <bzlib.h>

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
#include "platform/pool.hpp"

namespace vardle::nexrad {

// ---------------------------------------------------------------------------
// Decompression
// ---------------------------------------------------------------------------

std::string bzip2_error_text(int status) {
  switch (status) {
    case BZ_SEQUENCE_ERROR: return "bzip2: sequence of operations invalid";
    case BZ_PARAM_ERROR: return "bzip2: invalid parameters";
    case BZ_DATA_ERROR: return "bzip2: invalid data";
    case BZ_DATA_ERROR_MAGIC: return "bzip2: bz2 header missing";
    case BZ_MEM_ERROR: return "bzip2: out of memory";
    default: return fmt::format("bzip2: unexpected status {}", status);
  }
}

namespace {

constexpr const char* kEndedEarly = "decompression not finished but EOF reached";

// A libbz2 failure status as the record's decode error; BZ_MEM_ERROR (its
// allocator found no memory) is marked as an allocation failure.
NexradDecodeError bzip2_failure(std::size_t record_offset, int status) {
  auto error = NexradDecodeError::decompression_failed(record_offset, bzip2_error_text(status));
  return status == BZ_MEM_ERROR ? std::move(error).mark_out_of_memory() : std::move(error);
}

// Ends the stream whatever way the decompression leaves.
struct Bz2Stream {
  bz_stream s{};
  bool live = false;
  ~Bz2Stream() {
    if (live) BZ2_bzDecompressEnd(&s);
  }
};

}  // namespace

DecodeResult<Bytes> decompress_ldm_record_capped(const LdmRecord& record, std::size_t max_output) {
  const std::size_t at = record.control_offset;
  const ByteView in = record.data;
  // bzip2 counts input in unsigned int; a record never exceeds 2^31 bytes.
  if (in.size() > std::numeric_limits<unsigned>::max())
    return NexradDecodeError::decompression_failed(at, "bzip2: invalid parameters");

  Bz2Stream z;
  if (const int rc = BZ2_bzDecompressInit(&z.s, 0, 0); rc != BZ_OK) return bzip2_failure(at, rc);
  z.live = true;

  // The buffer may grow to one byte past the cap: a stream that fills that
  // byte holds more than the cap allows, one that ends within it does not.
  const std::size_t hard_limit = max_output + 1;
  const auto too_large = [&] {
    return NexradDecodeError::decompression_failed(
        at, fmt::format("decompressed record exceeds the {}-byte limit ({} MiB)", max_output, max_output >> 20));
  };
  Bytes out;
  out.resize(std::min(hard_limit, std::max<std::size_t>(in.size() * 4, 4096)));
  // libbz2 does not write through next_in; the cast only matches its API.
  z.s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  z.s.avail_in = static_cast<unsigned>(in.size());
  std::size_t produced = 0;
  for (;;) {
    const std::size_t room = std::min<std::size_t>(out.size() - produced, std::numeric_limits<unsigned>::max());
    z.s.next_out = reinterpret_cast<char*>(out.data() + produced);
    z.s.avail_out = static_cast<unsigned>(room);
    const unsigned in_before = z.s.avail_in;
    const int rc = BZ2_bzDecompress(&z.s);
    produced += room - z.s.avail_out;
    if (rc == BZ_STREAM_END) {
      if (produced > max_output) return too_large();
      break;
    }
    if (rc != BZ_OK) return bzip2_failure(at, rc);
    if (z.s.avail_out == 0) {
      if (out.size() >= hard_limit) return too_large();
      out.resize(std::min(hard_limit, out.size() * 2));
      continue;
    }
    // Output room left and nothing more to read (or no progress at all):
    // the record ended inside its stream.
    if (z.s.avail_in == 0 || (z.s.avail_in == in_before && z.s.avail_out == room))
      return NexradDecodeError::decompression_failed(at, kEndedEarly);
  }
  out.resize(produced);
  return out;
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

RadialMoment msg1_moment(const std::vector<uint8_t>& data, uint16_t count, uint16_t first_m,
                         uint16_t interval_m, float scale, float offset) {
  RadialMoment r;
  r.gate_count = positive_count(count);
  r.first_gate_km = signed_km(first_m);
  r.gate_interval_km = positive_km(interval_m);
  r.data_word_size = 8;
  r.scale = scale;
  r.offset = offset;
  r.data = data;
  return r;
}

}  // namespace

Radial radial_from_msg1(const Msg1Radial& m) {
  Radial r;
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
  if (m.ref_data)
    r.moments[moment_index(MomentKind::Reflectivity)] =
        msg1_moment(*m.ref_data, m.surveillance_gate_count, m.surveillance_first_gate_m,
                    m.surveillance_gate_interval_m, 2.0f, 66.0f);
  const float vel_scale = m.doppler_velocity_resolution == 4 ? 1.0f : 2.0f;
  if (m.vel_data)
    r.moments[moment_index(MomentKind::Velocity)] =
        msg1_moment(*m.vel_data, m.doppler_gate_count, m.doppler_first_gate_m,
                    m.doppler_gate_interval_m, vel_scale, 129.0f);
  if (m.sw_data)
    r.moments[moment_index(MomentKind::SpectrumWidth)] =
        msg1_moment(*m.sw_data, m.doppler_gate_count, m.doppler_first_gate_m,
                    m.doppler_gate_interval_m, 2.0f, 129.0f);
  return r;
}

Radial radial_from_msg31(const Msg31Radial& m) {
  Radial r;
  r.time = collection_time(m.modified_julian_date, m.collection_time_ms);
  r.azimuth = m.azimuth;
  r.elevation = m.elevation;
  r.azimuth_number = m.azimuth_number;
  r.azimuth_resolution = m.azimuth_resolution;
  r.elevation_number = m.elevation_number;
  r.radial_status = m.radial_status;
  for (std::size_t k = 0; k < kMomentKindCount; ++k) {
    const auto& d = m.moments[k];
    if (!d) continue;
    RadialMoment& rm = r.moments[k].emplace();
    rm.gate_count = d->gate_count;
    rm.first_gate_km = d->first_gate_km;
    rm.gate_interval_km = d->gate_interval_km;
    rm.tover = d->tover;
    rm.snr_threshold = d->snr_threshold;
    rm.control_flags = d->control_flags;
    rm.data_word_size = d->data_word_size;
    rm.scale = d->scale;
    rm.offset = d->offset;
    // The one copy of the gate words: out of the decompressed record, which
    // is released right after its record is decoded.
    rm.data.assign(d->data.begin(), d->data.end());
  }
  return r;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

DecodeResult<DecodedRecord> decode_record(ByteView stream) {
  DecodedRecord out;
  // Messages are converted as they are framed: a record never holds its
  // whole message list next to its radials.
  VARDLE_CHECK(walk_messages(stream, [&](Message&& m) {
    if (const auto* r1 = m.msg1()) {
      out.radials.push_back(radial_from_msg1(*r1));
    } else if (const auto* r31 = m.msg31()) {
      if (!out.site && r31->vol) {
        SiteInfo s;
        s.radar_id = r31->radar_id;
        s.latitude = r31->vol->latitude;
        s.longitude = r31->vol->longitude;
        s.site_height_m = r31->vol->site_height_m;
        s.feedhorn_height_m = r31->vol->feedhorn_height_m;
        s.vcp_number = r31->vol->vcp_number;
        out.site = s;
      }
      out.radials.push_back(radial_from_msg31(*r31));
    } else if (auto* st = std::get_if<RdaStatus>(&m.payload)) {
      if (!out.rda_status) out.rda_status = *st;
    } else if (auto* v = std::get_if<VolumeCoveragePattern>(&m.payload)) {
      if (!out.vcp) out.vcp = std::move(*v);
    }
  }));
  return out;
}

DecodeResult<std::vector<DecodedRecord>> decode_records_parallel(const std::vector<LdmRecord>& records) {
  return decode_records_parallel_capped(records, kMaxDecompressedVolumeBytes);
}

DecodeResult<std::vector<DecodedRecord>> decode_records_parallel_capped(const std::vector<LdmRecord>& records,
                                                                        std::size_t volume_cap) {
  const std::size_t n = records.size();
  std::vector<std::optional<DecodedRecord>> slots(n);
  std::atomic<bool> stop{false};
  // The single error slot: a worker that fails stores its error only when
  // the slot is empty and nobody is writing it right now (try_lock), so the
  // error kept is the first stored in time.
  std::mutex error_lock;
  std::optional<NexradDecodeError> first_error;
  std::atomic<bool> have_error{false};
  std::mutex exception_lock;
  std::exception_ptr exception;
  // Decompressed bytes of the whole list so far. Each record is capped on
  // its own, but many small records can each inflate to that cap; the sum
  // bounds what one input can make this process hold.
  std::atomic<std::size_t> volume_bytes{0};

  // Largest records first: workers take the next record as they free up,
  // so starting with the longest ones keeps one big record from being left
  // to the end while the others sit idle. Results still go to their record's
  // slot, so the output keeps record order.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].data.size() > records[b].data.size();
  });

  detail::run_stage(n, [&](std::size_t j) -> bool {
    if (stop.load(std::memory_order_acquire)) return false;
    const std::size_t i = order[j];
    try {
      auto decoded = [&]() -> DecodeResult<DecodedRecord> {
        VARDLE_TRY(Bytes stream, decompress_ldm_record(records[i]));
        const std::size_t before = volume_bytes.fetch_add(stream.size(), std::memory_order_relaxed);
        if (stream.size() > volume_cap - std::min(before, volume_cap))
          return NexradDecodeError::decompression_failed(
              records[i].control_offset,
              fmt::format("decompressed records exceed the {}-byte volume limit ({} MiB)", volume_cap,
                          volume_cap >> 20));
        return decode_record(stream);  // `stream` is freed on return
      }();
      if (decoded.ok()) {
        if (stop.load(std::memory_order_acquire)) return false;
        slots[i].emplace(std::move(decoded).value());
        return true;
      }
      if (!have_error.load(std::memory_order_acquire) && error_lock.try_lock()) {
        if (!first_error) {
          first_error.emplace(std::move(decoded).error());
          have_error.store(true, std::memory_order_release);
        }
        error_lock.unlock();
      }
    } catch (...) {
      std::lock_guard<std::mutex> g(exception_lock);
      if (!exception) exception = std::current_exception();
    }
    stop.store(true, std::memory_order_release);
    return false;
  });

  if (exception) std::rethrow_exception(exception);
  if (first_error) return std::move(*first_error);
  std::vector<DecodedRecord> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace vardle::nexrad

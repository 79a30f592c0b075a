// The per-moment Level II interface on untrusted bytes: decode_record_moment
// and record_moment_encoding on one decompressed record, or, when the bytes
// start like an LDM record, decode_sweep_moment and sweep_moment_encoding on
// them as a compressed sweep span.
//
// Input: an 8-byte request header, then the record or span.
//   0     moment id (low 3 bits, taken mod 7); bits 3-7 pick a target grid
//   1     flags: 1 uint16 output, 2 remap onto the target grid,
//         4 sort by azimuth (span only), 8 force the span path
//   2-3   output rays (big-endian), taken mod 4097
//   4-5   output gates (big-endian), taken mod 4097; 0xFFF0 and above stand
//         for 65536 and more, past what the wire format can hold
// (Outputs stay below 4097 x 4097 words: the limit on larger requests is
// arithmetic on the caller's own numbers, and filling gigabytes would only
// slow the run.)
//   6-7   fill value (big-endian)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/demux.hpp"
#include "backends/nexrad/encoding.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vardle;

// The wire encodings of the sample files, and values that must be refused.
constexpr nexrad::TargetGrid kGrids[] = {
    {2.0f, 66.0f},   {2.0f, 129.0f}, {16.0f, 128.0f}, {32.0f, 418.0f},
    {2.836f, 2.0f},  {300.0f, -60.5f}, {1.0f, 0.0f},  {4.0f, 132.0f},
    {0.0f, 0.0f},    {std::numeric_limits<float>::quiet_NaN(), 0.0f},
    {std::numeric_limits<float>::infinity(), 1.0f}, {-2.0f, 66.0f},
    {1e30f, 1e30f},  {64.0f, 0.0f}, {0.5f, 33.0f}, {2.0f, 0.5f},
};

void check_report(const nexrad::MomentEncodingReport& r) {
  const std::size_t n = r.radial_count;
  fuzz::require(r.azimuth.size() == n && r.elevation.size() == n && r.azimuth_number.size() == n &&
                    r.elevation_number.size() == n && r.collection_time_ms.size() == n &&
                    r.modified_julian_date.size() == n,
                "per-radial report lists differ from the radial count");
  for (const auto& m : r.moments) {
    if (m) {
      fuzz::require(m->radials_present <= n, "more radials carry a moment than exist");
      fuzz::require(m->gate_count <= m->max_gate_count, "gate count above its maximum");
    }
  }
}

void check_report_error(const Error& e) {
  fuzz::require_error(e, {ErrorKind::Decode, ErrorKind::Unsupported}, {});
}

void check_demux_error(const Error& e) {
  fuzz::require_error(e, {ErrorKind::Decode, ErrorKind::Unsupported, ErrorKind::MomentEncoding}, {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::single_worker_pool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  nexrad::DemuxRequest request;
  request.moment = static_cast<nexrad::MomentKind>((data[0] & 7) % 7);
  request.wide = (data[1] & 1) != 0;
  if (data[1] & 2) request.target = kGrids[(data[0] >> 3) % std::size(kGrids)];
  request.rows = (static_cast<std::size_t>(data[2]) << 8 | data[3]) % 4097;
  const std::size_t gates = static_cast<std::size_t>(data[4]) << 8 | data[5];
  request.gates = gates >= 0xFFF0 ? 65536 + (gates & 0xF) : gates % 4097;
  request.fill_value = static_cast<uint16_t>(data[6] << 8 | data[7]);
  const bool sort = (data[1] & 4) != 0;
  const nexrad::ByteView body(data + 8, size - 8);
  const bool span = (data[1] & 8) != 0 || nexrad::looks_like_ldm_record(body);

  auto words = span ? nexrad::decode_sweep_moment(body, request, sort)
                    : nexrad::decode_record_moment(body, request);
  if (words.ok()) {
    fuzz::require(words.value().size() == request.rows * request.gates, "output size != rows x gates");
    fuzz::require(words.value().wide() == request.wide, "output width differs from the request");
  } else {
    check_demux_error(words.error());
  }

  auto report = span ? nexrad::sweep_moment_encoding(body) : nexrad::record_moment_encoding(body);
  if (report.ok()) {
    check_report(report.value());
    // Every radial that the report counts fits an output with as many rows.
  } else {
    check_report_error(report.error());
  }
  return 0;
}

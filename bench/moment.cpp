// Benchmark: one moment out of each real sweep span against the bzip2 floor.
//
// For every sweep span of a Level II volume (the LDM records of one
// elevation) it times, best of N:
//   floor serial    libbz2 one-shot decompression of the span's records, one
//                   after another, into a preallocated buffer;
//   floor parallel  the same spread over the worker pool, one record per job;
//   decode          decode_sweep_moment of REF (uint8, rows sorted by azimuth);
//   report          sweep_moment_encoding of the span.
// decode/floor is what the span path costs beyond the decompression that any
// reader of the span has to do.
//
// Usage: bench_moment [FILE] [REPEAT]   (default: the KLBB sample volume, 15)
// The pool size follows VARDLE_NUM_THREADS. This is a benchmark, not a test.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/demux.hpp"
#include "backends/nexrad/encoding.hpp"
#include "platform/file_io.hpp"
#include "platform/bzip2.hpp"
#include "platform/pool.hpp"

using namespace vardle;
using namespace vardle::nexrad;

namespace {

template <typename F>
double best_ms(F&& f, int repeat) {
  double best = 1e300;
  for (int i = 0; i < repeat; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// One record decompressed into this thread's buffer, which is kept from
// run to run so that only the first run allocates and touches it.
void raw_bunzip(const LdmRecord& rec) {
  thread_local vardle::ByteBuffer out;
  auto r = vardle::bzip2_decompress(rec.data, std::size_t{64} << 20, std::size_t{16} << 20, std::move(out));
  if (r.ok()) out = std::move(r.value().bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "";
  if (path.empty()) {
    const char* root = std::getenv("VARDLE_TEST_DATA");
    path = std::string(root ? root : "/work/shared/data") + "/nexrad_level2/KLBB20160601_150025_V06";
  }
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 15;
  auto file = read_whole_file(path);
  if (!file.ok()) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 1;
  }
  const Bytes& buf = file.value();
  auto split = split_ldm_records(buf);
  if (!split.ok()) {
    std::fprintf(stderr, "%s\n", split.error().display().c_str());
    return 1;
  }
  const std::vector<LdmRecord>& records = split.value();
  auto reports = report_span_records(records);
  if (!reports.ok()) {
    std::fprintf(stderr, "%s\n", reports.error().message().c_str());
    return 1;
  }

  // Sweep spans: runs of records whose radials share an elevation number.
  struct Span {
    std::size_t first, last;  // record indices, inclusive
  };
  std::vector<Span> spans;
  int elevation = -1;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& elev = (*reports)[i].elevation_number;
    if (elev.empty()) continue;
    if (elev[0] != elevation) spans.push_back({i, i});
    spans.back().last = i;
    elevation = elev[0];
  }

  std::printf("file %s, worker pool %zu threads, best of %d\n", path.c_str(), pool_size(), repeat);
  std::printf("%4s %4s %5s %12s %12s %9s %9s %9s %9s\n", "span", "recs", "rays", "floor serial", "floor par.",
              "decode", "report", "dec/ser", "dec/par");
  double worst = 0, best = 1e300;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    const Span sp = spans[s];
    const std::size_t begin = records[sp.first].control_offset;
    const std::size_t end = records[sp.last].control_offset + 4 + records[sp.last].data.size();
    const ByteView span(buf.data() + begin, end - begin);
    const std::size_t count = sp.last - sp.first + 1;

    const double serial = best_ms(
        [&] {
          for (std::size_t i = sp.first; i <= sp.last; ++i) raw_bunzip(records[i]);
        },
        repeat);
    const double parallel = best_ms(
        [&] {
          auto r = parallel_map<int>(count, [&](std::size_t j) -> Result<int> {
            raw_bunzip(records[sp.first + j]);
            return 0;
          });
          (void)r;
        },
        repeat);
    auto rep = sweep_moment_encoding(span);
    if (!rep.ok() || !rep->moment(MomentKind::Reflectivity)) continue;
    DemuxRequest request;
    request.rows = rep->radial_count;
    request.gates = rep->moment(MomentKind::Reflectivity)->max_gate_count;
    request.moment = MomentKind::Reflectivity;
    const double decode = best_ms([&] { auto r = decode_sweep_moment(span, request, true); }, repeat);
    const double report = best_ms([&] { auto r = sweep_moment_encoding(span); }, repeat);
    worst = std::max(worst, decode / parallel);
    best = std::min(best, decode / parallel);
    std::printf("%4zu %4zu %5zu %10.2fms %10.2fms %7.2fms %7.2fms %9.2f %9.2f\n", s, count, rep->radial_count, serial,
                parallel, decode, report, decode / serial, decode / parallel);
  }
  std::printf("decode / parallel floor: best %.2f, worst %.2f\n", best, worst);
  return 0;
}

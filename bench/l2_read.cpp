// Whole-file Level II read (read_nexrad_file) against the bzip2 floor of the
// same file, and the peak memory of one read.
//
//   bench_l2_read [FILE] [REPEATS]
//
// FILE defaults to $VARDLE_TEST_DATA/nexrad_level2/KLBB20160601_150025_V06.
// The floor is the time to bzip2-decompress every LDM record serially,
// divided by the worker count, and never below the largest single record.
// Peak memory is the max RSS of a child process that does one read, set
// against the decompressed bytes plus the output arrays.
#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends/nexrad/backend.hpp"
#include "platform/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vardle;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Decompresses one record into `out` (reused); returns the output size.
std::size_t bunzip(nexrad::ByteView in, std::vector<char>& out) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return 0;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  s.avail_in = static_cast<unsigned>(in.size());
  std::size_t total = 0;
  for (;;) {
    if (out.size() - total < (1u << 20)) out.resize(out.size() + (4u << 20));
    s.next_out = out.data() + total;
    s.avail_out = static_cast<unsigned>(out.size() - total);
    const int rc = BZ2_bzDecompress(&s);
    total = out.size() - s.avail_out;
    if (rc == BZ_STREAM_END || rc != BZ_OK) break;
  }
  BZ2_bzDecompressEnd(&s);
  return total;
}

// Peak resident set of this process (VmHWM), in KiB.
long own_peak_rss_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(f);
  return kb;
}

// Peak RSS of a fresh child process running this program in `mode`. The
// child reports its own high-water mark: the rusage of a forked child would
// also count the pages it shared with this process before exec.
long child_peak_rss_kb(const char* self, const char* mode, const std::string& path) {
  const std::string cmd = std::string("'") + self + "' " + mode + " '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  long kb = -1;
  if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
  return pclose(p) == 0 ? kb : -1;
}

std::size_t output_bytes(const VolumeData& v) {
  std::size_t n = 0;
  for (const SweepData& s : v.sweeps) {
    const Coordinates& c = s.coordinates;
    n += c.time.size() * 8 + (c.range.size() + c.azimuth.size() + c.elevation.size()) * 4;
    for (const auto& [name, m] : s.moment_map) n += m.data.size() * sizeof(float);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss-read") == 0) {
    auto r = nexrad::read_nexrad_file(argv[2], nexrad::IncompleteSweepPolicy::Keep);
    std::printf("%ld\n", own_peak_rss_kb());
    return r.ok() ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--rss-idle") == 0) {
    // Starts the pool as a read would, and reads nothing.
    (void)parallel_map<int>(pool_size(), [](std::size_t) -> Result<int> { return 0; });
    std::printf("%ld\n", own_peak_rss_kb());
    return 0;
  }

  std::string path;
  if (argc > 1) {
    path = argv[1];
  } else {
    const char* dir = std::getenv("VARDLE_TEST_DATA");
    path = std::string(dir ? dir : "../shared/data") + "/nexrad_level2/KLBB20160601_150025_V06";
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  auto file = read_whole_file(path);
  if (!file.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), file.error().message().c_str());
    return 1;
  }
  auto records = nexrad::split_ldm_records(file.value());
  if (!records.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), records.error().display().c_str());
    return 1;
  }

  // bzip2 floor: best of `repeats` serial passes over every record.
  std::vector<char> scratch;
  double serial = 1e30, largest = 0;
  std::size_t decompressed = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    double pass = 0, big = 0;
    std::size_t bytes = 0;
    for (const auto& rec : records.value()) {
      const auto t0 = Clock::now();
      bytes += bunzip(rec.data, scratch);
      const double dt = seconds_since(t0);
      pass += dt;
      big = std::max(big, dt);
    }
    if (pass < serial) serial = pass, largest = big;
    decompressed = bytes;
  }
  const std::size_t workers = pool_size();
  const double floor = std::max(serial / static_cast<double>(workers), largest);

  // Whole read: best and median of `repeats`.
  std::vector<double> times;
  std::size_t out_bytes = 0, sweeps = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto t0 = Clock::now();
    auto v = nexrad::read_nexrad_file(path, nexrad::IncompleteSweepPolicy::Keep);
    times.push_back(seconds_since(t0));
    if (!v.ok()) {
      std::fprintf(stderr, "read failed: %s\n", v.error().message().c_str());
      return 1;
    }
    out_bytes = output_bytes(v.value());
    sweeps = v.value().sweeps.size();
  }
  std::sort(times.begin(), times.end());
  const double best = times.front(), median = times[times.size() / 2];

  // The two stages on their own: decoding, then adapting a decoded volume.
  double decode_best = 1e30, adapt_best = 1e30;
  for (int rep = 0; rep < repeats; ++rep) {
    auto t0 = Clock::now();
    auto vol = nexrad::decode_nexrad_volume(file.value());
    decode_best = std::min(decode_best, seconds_since(t0));
    if (!vol.ok()) return 1;
    t0 = Clock::now();
    auto v = nexrad::adapt_volume(std::move(vol).value(), path, nexrad::IncompleteSweepPolicy::Keep);
    adapt_best = std::min(adapt_best, seconds_since(t0));
    if (!v.ok()) return 1;
  }

  const long rss_read = child_peak_rss_kb(argv[0], "--rss-read", path);
  const long rss_idle = child_peak_rss_kb(argv[0], "--rss-idle", path);
  const double mib = 1024.0 * 1024.0;
  const double budget = 1.5 * static_cast<double>(decompressed) + static_cast<double>(out_bytes);

  std::printf("file                 %s (%zu bytes, %zu LDM records, %zu sweeps)\n", path.c_str(),
              file.value().size(), records.value().size(), sweeps);
  std::printf("workers              %zu\n", workers);
  std::printf("bzip2 serial         %.2f ms (largest record %.2f ms)\n", serial * 1e3, largest * 1e3);
  std::printf("bzip2 floor          %.2f ms\n", floor * 1e3);
  std::printf("read_nexrad_file     best %.2f ms, median %.2f ms\n", best * 1e3, median * 1e3);
  std::printf("  decode stage       best %.2f ms\n", decode_best * 1e3);
  std::printf("  adapt stage        best %.2f ms\n", adapt_best * 1e3);
  std::printf("ratio to floor       best %.2fx, median %.2fx (target <= 1.5x)\n", best / floor, median / floor);
  std::printf("decompressed bytes   %.1f MiB\n", decompressed / mib);
  std::printf("output arrays        %.1f MiB\n", out_bytes / mib);
  std::printf("memory budget        %.1f MiB (1.5 x decompressed + output)\n", budget / mib);
  if (rss_read > 0 && rss_idle > 0)
    std::printf("max RSS of one read  %.1f MiB (idle process %.1f MiB; read minus idle %.1f MiB, %.2fx budget)\n",
                rss_read / 1024.0, rss_idle / 1024.0, (rss_read - rss_idle) / 1024.0,
                (rss_read - rss_idle) * 1024.0 / budget);
  return 0;
}

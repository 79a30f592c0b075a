// Level II decode benchmark: times decode_volume on one Archive II file
// against the bzip2 floor measured in the same process, the time of
// decompressing every record serially divided by the worker count, never
// below the largest single record.
//
//   bench_l2_decode [FILE] [--runs N] [--threads 1,8]
//
// FILE defaults to $VARDLE_TEST_DATA/nexrad_level2/KLBB20160601_150025_V06.
// The program runs itself once per thread count (VARDLE_NUM_THREADS fixes
// the pool size at its first use) and prints one line per count, then the
// ratio to the floor and the speed-up over the first count, for the median
// run and for the fastest run (the better estimate on a shared machine).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "backends/nexrad/decode/decode.hpp"
#include "backends/nexrad/pipeline.hpp"
#include "platform/file_io.hpp"
#include "platform/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vardle::nexrad::ByteView;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

struct Figures {
  std::size_t workers = 0;
  double serial_ms = 0;   // all records, one after another
  double largest_ms = 0;  // the slowest single record
  double floor_ms = 0;
  double decode_ms = 0;
  double best_floor_ms = 0;  // fastest run of each, for a loaded machine
  double best_decode_ms = 0;
};

// One measurement pass: the floor and the decode, `runs` times each,
// interleaved so that both see the same machine load; medians reported.
int child(const std::string& path, int runs) {
  auto file = vardle::read_whole_file(path);
  if (!file.ok()) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 2;
  }
  const ByteView bytes = file.value();
  auto records = vardle::nexrad::split_ldm_records(bytes);
  if (!records.ok()) {
    std::fprintf(stderr, "%s\n", records.error().display().c_str());
    return 2;
  }
  const std::size_t workers = vardle::pool_size();
  std::vector<double> serial, largest, floors, decodes;
  std::size_t radials = 0;
  for (int run = -1; run < runs; ++run) {  // run -1 warms caches and the pool
    double sum = 0, worst = 0;
    for (const auto& r : records.value()) {
      const auto t0 = Clock::now();
      auto out = vardle::nexrad::decompress_ldm_record(r);
      const double t = ms_since(t0);
      if (!out.ok()) {
        std::fprintf(stderr, "%s\n", out.error().display().c_str());
        return 2;
      }
      sum += t;
      worst = std::max(worst, t);
    }
    const auto t0 = Clock::now();
    auto vol = vardle::nexrad::decode_volume(bytes);
    const double t = ms_since(t0);
    if (!vol.ok()) {
      std::fprintf(stderr, "%s\n", vol.error().message().c_str());
      return 2;
    }
    if (run < 0) {
      for (const auto& s : vol->sweeps) radials += s.radials.size();
      continue;
    }
    serial.push_back(sum);
    largest.push_back(worst);
    floors.push_back(std::max(sum / static_cast<double>(workers), worst));
    decodes.push_back(t);
  }
  std::printf("RESULT %zu %.3f %.3f %.3f %.3f %.3f %.3f %zu %zu\n", workers, median(serial), median(largest),
              median(floors), median(decodes), best(floors), best(decodes), records.value().size(), radials);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int runs = 15;
  std::string threads = "1,8";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--threads" && i + 1 < argc) threads = argv[++i];
    else path = a;
  }
  if (path.empty()) {
    const char* data = std::getenv("VARDLE_TEST_DATA");
    path = std::string(data ? data : "../shared/data") + "/nexrad_level2/KLBB20160601_150025_V06";
  }
  if (std::getenv("VARDLE_BENCH_CHILD")) return child(path, runs);

  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<Figures> all;
  std::size_t records = 0, radials = 0;
  std::stringstream list(threads);
  for (std::string item; std::getline(list, item, ',');) {
    const std::string cmd = "VARDLE_BENCH_CHILD=1 VARDLE_NUM_THREADS=" + item + " '" + self + "' '" + path +
                            "' --runs " + std::to_string(runs);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 2;
    char line[512] = {0};
    Figures f;
    bool got = false;
    while (std::fgets(line, sizeof line, p))
      if (std::sscanf(line, "RESULT %zu %lf %lf %lf %lf %lf %lf %zu %zu", &f.workers, &f.serial_ms,
                      &f.largest_ms, &f.floor_ms, &f.decode_ms, &f.best_floor_ms, &f.best_decode_ms, &records,
                      &radials) == 9)
        got = true;
    if (pclose(p) != 0 || !got) {
      std::fprintf(stderr, "measurement with %s threads failed\n", item.c_str());
      return 2;
    }
    all.push_back(f);
  }
  std::printf("file: %s (%zu LDM records, %zu radials), median of %d runs\n", path.c_str(), records, radials,
              runs);
  std::printf("%8s %14s %12s %10s %10s %12s | %10s %10s %12s\n", "workers", "serial bz2 ms", "largest ms",
              "floor ms", "decode ms", "decode/floor", "best floor", "best dec.", "best ratio");
  for (const auto& f : all)
    std::printf("%8zu %14.2f %12.2f %10.2f %10.2f %12.3f | %10.2f %10.2f %12.3f\n", f.workers, f.serial_ms,
                f.largest_ms, f.floor_ms, f.decode_ms, f.decode_ms / f.floor_ms, f.best_floor_ms, f.best_decode_ms,
                f.best_decode_ms / f.best_floor_ms);
  if (all.size() >= 2)
    std::printf("speed-up of %zu workers over %zu: %.2fx (medians), %.2fx (best runs)\n", all.back().workers,
                all.front().workers, all.front().decode_ms / all.back().decode_ms,
                all.front().best_decode_ms / all.back().best_decode_ms);
  return 0;
}

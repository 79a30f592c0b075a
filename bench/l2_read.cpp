// Whole-volume Level II reads against the bzip2 floor of the same input, the
// stage split of the read, and the peak memory of one read, for three inputs:
//
//   KLBB      an Archive II file of bzip2 LDM records, through read_nexrad_file
//   MSG31     example_nexrad_archive_msg31.bz2 decompressed to a temporary
//             file (an uncompressed Archive II volume), through read_nexrad_file
//   KLOT      the real-time chunk list of one volume, read into memory first
//             (as the list of bytes a caller holds), through read_nexrad_chunks
//
//   bench_l2_read [REPEATS] [--only NAME]
//
// Inputs come from $VARDLE_TEST_DATA (default ../shared/data). The pool size
// is fixed at first use by VARDLE_NUM_THREADS; run the program once per
// worker count.
//
// The floor is the time to bzip2-decompress every LDM record serially,
// divided by the worker count, and never below the largest single record.
// "bzip2 on the pool" is libbz2 alone on the same workers, largest record
// first, with nothing else of the reader: how close this machine lets any
// schedule get to the floor ("busy" is the summed per-record time over the
// serial time; above 1 when the threads slow each other down).
// An uncompressed volume has no bzip2 work; its floor is the time to copy
// the stream once into fresh memory and write the output arrays' bytes once,
// the least any reader moves. "scan" is the metadata-only entry
// (scan_nexrad_file / scan_nexrad_chunks). The stages are those of a read
// done in two steps, decode_volume (records to the split sweeps, whose
// radials view the records it keeps) and then adapt_volume (sweep
// building); the read itself overlaps the two.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "backends/nexrad/backend.hpp"
#include "backends/nexrad/decode/record.hpp"
// scripts/l2-bench-compare.sh builds this file at older revisions too, where
// the record order (largest_first_order) sat in a header of its own.
#if __has_include("backends/nexrad/decode/bzip2.hpp")
#include "backends/nexrad/decode/bzip2.hpp"
#endif
#include "platform/bzip2.hpp"
#include "platform/file_io.hpp"
#include "platform/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vardle;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string data_dir() {
  const char* dir = std::getenv("VARDLE_TEST_DATA");
  return dir ? dir : "../shared/data";
}

// Decompresses one bzip2 stream into `out`, which is kept from call to call
// so that the floor is libbz2's work alone; returns the output size.
std::size_t bunzip(nexrad::ByteView in, ByteBuffer& out) {
  auto r = bzip2_decompress(in, std::size_t{1} << 30, std::size_t{4} << 20, std::move(out));
  if (!r.ok()) return 0;
  out = std::move(r.value().bytes);
  return out.size();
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

struct Input {
  std::string name;
  std::string path;                // a file, or the chunk directory
  bool chunks = false;
};

std::vector<Bytes> read_chunks(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;  // a missing directory gives no chunks, which the bench reports
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  std::vector<Bytes> out;
  for (const auto& n : names) {
    auto b = read_whole_file(n);
    if (b.ok()) out.push_back(std::move(b).value());
  }
  return out;
}

// A file is read from disk within the timed call, as read_nexrad does; a
// chunk list is in memory already, as the list of bytes that
// read_nexrad_chunks is given, and `chunks` is the call's own copy of it.
Result<VolumeMetadata> scan_input(const Input& in, std::vector<Bytes> chunks) {
  if (!in.chunks) return nexrad::scan_nexrad_file(in.path);
  return nexrad::scan_nexrad_chunks(std::move(chunks));
}

Result<VolumeData> read_input(const Input& in, std::vector<Bytes> chunks) {
  if (!in.chunks) return nexrad::read_nexrad_file(in.path, nexrad::IncompleteSweepPolicy::Keep);
  return nexrad::read_nexrad_chunks(std::move(chunks), nexrad::IncompleteSweepPolicy::Keep);
}

// The whole input bytes as decode_volume sees them (chunks joined).
Bytes input_bytes(const Input& in) {
  if (!in.chunks) {
    auto b = read_whole_file(in.path);
    return b.ok() ? std::move(b).value() : Bytes{};
  }
  auto j = nexrad::join_chunks(read_chunks(in.path));
  return j.ok() ? std::move(j).value() : Bytes{};
}

// Peak RSS of a fresh child process running this program in `mode`.
long child_peak_rss_kb(const char* self, const char* mode, const std::string& arg) {
  const std::string cmd = std::string("'") + self + "' " + mode + " '" + arg + "'";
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

double load_average() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

int bench(const Input& in, int repeats, const char* self) {
  const std::vector<Bytes> chunks = in.chunks ? read_chunks(in.path) : std::vector<Bytes>{};
  const Bytes bytes = input_bytes(in);
  if (bytes.empty()) {
    std::fprintf(stderr, "%s: cannot read %s\n", in.name.c_str(), in.path.c_str());
    return 1;
  }
  std::vector<nexrad::LdmRecord> records;
  if (!nexrad::is_uncompressed_archive2(bytes)) {
    auto r = nexrad::split_ldm_records(bytes);
    if (!r.ok()) {
      std::fprintf(stderr, "%s: %s\n", in.name.c_str(), r.error().display().c_str());
      return 1;
    }
    records = std::move(r).value();
  }
  const double load_before = load_average();

  // One read first: output size, and a warm pool.
  std::size_t out_bytes = 0, sweeps = 0;
  {
    auto v = read_input(in, chunks);
    if (!v.ok()) {
      std::fprintf(stderr, "%s: read failed: %s\n", in.name.c_str(), v.error().message().c_str());
      return 1;
    }
    out_bytes = output_bytes(v.value());
    sweeps = v.value().sweeps.size();
  }

  const std::size_t workers = pool_size();
  ByteBuffer scratch;
  double floor = 1e30, serial_best = 1e30, largest_best = 0;
  std::vector<double> reads, scans;
  double decode_best = 1e30, adapt_best = 1e30;
  double pool_best = 1e30, pool_busy = 0;
  // The order the reader starts its records in.
  const std::vector<std::size_t> largest_first = nexrad::largest_first_order(records);
  for (int rep = 0; rep < repeats; ++rep) {
    // The floor, measured in the same loop so that it sees the same load.
    if (!records.empty()) {
      double pass = 0, big = 0;
      for (const auto& rec : records) {
        const auto t0 = Clock::now();
        bunzip(rec.data, scratch);
        const double dt = seconds_since(t0);
        pass += dt;
        big = std::max(big, dt);
      }
      const double f = std::max(pass / static_cast<double>(workers), big);
      if (f < floor) floor = f, serial_best = pass, largest_best = big;
      std::vector<double> took(records.size());
      const auto p0 = Clock::now();
      auto done = parallel_map<int>(
          records.size(),
          [&](std::size_t i) -> Result<int> {
            thread_local ByteBuffer own;
            const auto t1 = Clock::now();
            bunzip(records[i].data, own);
            took[i] = seconds_since(t1);
            return 0;
          },
          StageOptions{largest_first});
      const double wall = seconds_since(p0);
      if (done.ok() && wall < pool_best) {
        pool_best = wall;
        pool_busy = 0;
        for (double t : took) pool_busy += t;
      }
    } else {
      const auto t0 = Clock::now();
      std::vector<uint8_t> copy(bytes.begin(), bytes.end());
      std::vector<float> out(out_bytes / sizeof(float));
      for (std::size_t i = 0; i < out.size(); i += 1024) out[i] = 1.0f;
      const double f = seconds_since(t0);
      if (copy[0] == 0 && out[0] == 0) std::puts("");  // keep both alive
      floor = std::min(floor, f);
    }

    std::vector<Bytes> copy = chunks;
    auto t0 = Clock::now();
    {
      auto v = read_input(in, std::move(copy));
      if (!v.ok()) return 1;
    }
    reads.push_back(seconds_since(t0));

    copy = chunks;
    t0 = Clock::now();
    {
      auto meta = scan_input(in, std::move(copy));
      if (!meta.ok()) return 1;
      scans.push_back(seconds_since(t0));
    }
  }
  // The stages in a loop of their own, after the reads: decode_volume keeps
  // every record until adapt_volume is done with it, a volume's worth of
  // record buffers beside its grids, more blocks than a read holds at once.
  // Run between reads, that surplus would push the read's own blocks out of
  // kept memory, and each read would map them afresh; no program reads
  // that way, since the entries all run the overlapped read.
  for (int rep = 0; rep < repeats; ++rep) {
    auto t0 = Clock::now();
    auto vol = nexrad::decode_volume(bytes);
    if (!vol.ok()) return 1;
    decode_best = std::min(decode_best, seconds_since(t0));
    t0 = Clock::now();
    auto v = nexrad::adapt_volume(std::move(vol).value(), "<bench>", nexrad::IncompleteSweepPolicy::Keep);
    adapt_best = std::min(adapt_best, seconds_since(t0));
    if (!v.ok()) return 1;
  }
  std::sort(reads.begin(), reads.end());
  std::sort(scans.begin(), scans.end());
  const double best = reads.front(), median = reads[reads.size() / 2];
  const double load_after = load_average();

  const std::string mode = in.chunks ? "--rss-chunks" : "--rss-read";
  const long rss_read = child_peak_rss_kb(self, mode.c_str(), in.path);
  const long rss_idle = child_peak_rss_kb(self, "--rss-idle", in.path);
  const double mib = 1024.0 * 1024.0;

  std::printf("%-6s %s (%zu bytes, %zu LDM records, %zu sweeps, output %.1f MiB)\n", in.name.c_str(),
              in.path.c_str(), bytes.size(), records.size(), sweeps, out_bytes / mib);
  std::printf("  workers %zu, load average %.2f before, %.2f after, best of %d\n", workers, load_before,
              load_after, repeats);
  if (!records.empty())
  {
    std::printf("  bzip2 serial %.2f ms, largest record %.2f ms, floor %.2f ms\n", serial_best * 1e3,
                largest_best * 1e3, floor * 1e3);
    std::printf("  bzip2 on the pool best %.2f ms (%.2fx floor, busy %.2fx serial)\n", pool_best * 1e3,
                pool_best / floor, pool_busy / serial_best);
  }
  else
    std::printf("  no bzip2 records; copy floor %.2f ms\n", floor * 1e3);
  std::printf("  read   best %7.2f ms  median %7.2f ms  ratio to floor %.2fx (median %.2fx)\n", best * 1e3,
              median * 1e3, best / floor, median / floor);
  std::printf("  scan   best %7.2f ms  ratio to floor %.2fx\n", scans.front() * 1e3, scans.front() / floor);
  std::printf("  stages decode_volume best %.2f ms, adapt_volume best %.2f ms\n", decode_best * 1e3,
              adapt_best * 1e3);
  if (rss_read > 0 && rss_idle > 0)
    std::printf("  peak RSS of one read %.1f MiB (idle process %.1f MiB, read minus idle %.1f MiB)\n",
                rss_read / 1024.0, rss_idle / 1024.0, (rss_read - rss_idle) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss-read") == 0) {
    auto r = nexrad::read_nexrad_file(argv[2], nexrad::IncompleteSweepPolicy::Keep);
    std::printf("%ld\n", own_peak_rss_kb());
    return r.ok() ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--rss-chunks") == 0) {
    auto r = nexrad::read_nexrad_chunks(read_chunks(argv[2]), nexrad::IncompleteSweepPolicy::Keep);
    std::printf("%ld\n", own_peak_rss_kb());
    return r.ok() ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--rss-idle") == 0) {
    // Starts the pool as a read would, and reads nothing.
    (void)parallel_map<int>(pool_size(), [](std::size_t) -> Result<int> { return 0; });
    std::printf("%ld\n", own_peak_rss_kb());
    return 0;
  }

  int repeats = 10;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    else repeats = std::max(1, std::atoi(argv[i]));
  }

  const std::string dir = data_dir();
  // The uncompressed sample ships bzip2-compressed as a whole; decompress it
  // once into a temporary file.
  const std::string msg31 = (fs::temp_directory_path() / "vardle_bench_msg31.ar2v").string();
  if (!fs::exists(msg31)) {
    auto packed = read_whole_file(dir + "/nexrad_level2/example_nexrad_archive_msg31.bz2");
    if (packed.ok()) {
      ByteBuffer out;
      const std::size_t n = bunzip(packed.value(), out);
      if (FILE* f = std::fopen(msg31.c_str(), "wb")) {
        std::fwrite(out.data(), 1, n, f);
        std::fclose(f);
      }
    }
  }
  const std::vector<Input> inputs = {
      {"KLBB", dir + "/nexrad_level2/KLBB20160601_150025_V06", false},
      {"MSG31", msg31, false},
      {"KLOT", dir + "/nexrad_level2_chunks/KLOT_20260328-201457", true},
  };
  int rc = 0;
  for (const Input& in : inputs)
    if (only.empty() || only == in.name) rc |= bench(in, repeats, argv[0]);
  return rc;
}

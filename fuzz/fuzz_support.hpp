// Shared pieces of the fuzz targets: the oracle that every failure carries a
// documented variant and message, and the shape checks that every returned
// volume must pass. A broken promise aborts, so libFuzzer records the input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "volume.hpp"

namespace vardle::fuzz {

// One memory-backed file, rewritten for every input, for the readers that
// take a path; its /proc/self/fd path has no extension, so content tests
// decide.
struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(const char* name) {
    fd = memfd_create(name, 0);
    if (fd >= 0) path = "/proc/self/fd/" + std::to_string(fd);
  }
  bool hold(const uint8_t* data, size_t size) {
    if (fd < 0 || ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

[[noreturn]] inline void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz oracle: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) fail(what, detail);
}

// True when `text` is `tmpl` with every placeholder ("{}", "{:.0}", "{:04x}",
// ...) standing for a non-empty run of characters.
inline bool matches_template(std::string_view text, std::string_view tmpl) {
  if (tmpl.empty()) return text.empty();
  if (tmpl.front() == '{') {
    const std::size_t close = tmpl.find('}');
    if (close == std::string_view::npos) return text == tmpl;
    const std::string_view rest = tmpl.substr(close + 1);
    for (std::size_t n = 1; n <= text.size(); ++n)
      if (matches_template(text.substr(n), rest)) return true;
    return false;
  }
  // Literal run up to the next placeholder must match exactly.
  const std::size_t open = tmpl.find('{');
  const std::string_view literal = tmpl.substr(0, open);
  if (text.substr(0, literal.size()) != literal) return false;
  if (open == std::string_view::npos) return text.size() == literal.size();
  return matches_template(text.substr(literal.size()), tmpl.substr(open));
}

inline bool matches_any(std::string_view text, std::span<const std::string_view> templates) {
  for (std::string_view t : templates)
    if (matches_template(text, t)) return true;
  return false;
}

inline void require_error(const Error& error, std::initializer_list<ErrorKind> kinds,
                          std::span<const std::string_view> templates) {
  bool kind_ok = false;
  for (ErrorKind k : kinds) kind_ok = kind_ok || error.kind() == k;
  const std::string shown = error.message();
  require(kind_ok, "undocumented error variant", shown);
  if (!templates.empty())
    require(matches_any(error.detail(), templates), "undocumented error text", shown);
}

// Every array of a sweep agrees with its coordinates; every number that the
// readers promise finite-or-NaN is at least a valid float to read.
inline void check_sweep(const SweepData& sweep) {
  const Coordinates& c = sweep.coordinates;
  const std::size_t rays = c.num_rays();
  require(c.azimuth.size() == rays && c.elevation.size() == rays, "per-ray coordinate lengths");
  for (const auto& [name, m] : sweep.moment_map) {
    require(m.data.rows() == rays, "moment rows != rays", name);
    require(m.data.cols() == c.num_gates(), "moment cols != gates", name);
    require(m.data.size() == rays * c.num_gates(), "moment size", name);
    if (m.raw_codes) {
      require(m.raw_codes->rows() == rays && m.raw_codes->cols() == c.num_gates(),
              "raw code shape", name);
    }
    if (m.raw_codes_u16) {
      require(m.raw_codes_u16->rows() == rays && m.raw_codes_u16->cols() == c.num_gates(),
              "raw code shape", name);
    }
  }
}

inline void check_volume(const VolumeData& volume) {
  const VolumeMetadata& m = volume.metadata;
  require(m.sweep_group_names.size() == volume.sweeps.size(), "one group name per sweep");
  for (const SweepData& s : volume.sweeps) check_sweep(s);
  // Formatting the coverage must work for any decoded time.
  (void)m.time_coverage_start.format();
  (void)m.time_coverage_end.format();
}

// Workers of the pool are started once per process; one is enough for the
// fuzzer (and keeps each run deterministic), unless the caller asked for more.
inline void single_worker_pool() { setenv("VARDLE_NUM_THREADS", "1", 0); }

}  // namespace vardle::fuzz

// l2_digest: one line per (input, entry, policy) of the Level II reader, each
// with the digest of tests/cpp/volume_digest.hpp of everything the entry
// returned (every member of every record of the output model, every array's
// bytes, the attributes sorted by key) or of its error. Two builds that print
// the same lines read every input the same way through every entry.
//
//   l2_digest [DATA_DIR]      (default: $VARDLE_TEST_DATA)
//
// Inputs: every file of DATA_DIR/nexrad_level2 (as it is, and unwrapped
// when it is .bz2 or .gz), every chunk list DATA_DIR/nexrad_level2_chunks/
// KLOT_* (whole and its first 20 chunks), and synthetic volumes built here.
// Without a data directory only the synthetic volumes are read.
//
// Output columns, tab-separated: input, entry, policy ("-" for an entry that
// takes none), digest (16 hex digits), and a summary ("ok ..." or the error
// message). Paths under the data directory and the scratch directory are
// written as $DATA/... and $TMP/..., in the summaries and in what is
// digested, so that the output does not depend on where the files are.
// A result with sweeps adds a line "<entry> per-ray" with the digest of the
// per-ray values (Nyquist velocity, unambiguous range, UTC ray times), which
// a build older than those values does not print.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if VARDLE_DIGEST_HAVE_ZLIB
#include <zlib.h>
#endif

#include "backends/nexrad/backend.hpp"
#include "nexrad/l2_fixtures.hpp"
#include "platform/file_io.hpp"
#include "volume_digest.hpp"

namespace fs = std::filesystem;

namespace vardle::nexrad {
namespace {

using Policy = IncompleteSweepPolicy;
constexpr Policy kPolicies[] = {Policy::Keep, Policy::Drop, Policy::Pad};

// ---------------------------------------------------------------------------
// Path labels
// ---------------------------------------------------------------------------

// Prefixes that are replaced by a fixed name wherever they appear in a
// string that is printed or digested.
std::vector<std::pair<std::string, std::string>> g_prefixes;

std::string stable(std::string s) {
  for (const auto& [prefix, name] : g_prefixes) {
    if (prefix.empty()) continue;
    for (std::size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at + name.size()))
      s.replace(at, prefix.size(), name);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// The digest of one result, with the scratch and data paths written as
// $TMP and $DATA in every string it takes in.
testing::VolumeDigest stable_digest() {
  return testing::VolumeDigest([](std::string_view s) { return stable(std::string(s)); });
}

void print(std::string_view input, std::string_view entry, std::string_view policy,
           const testing::VolumeDigest& d, const std::string& summary) {
  std::printf("%.*s\t%.*s\t%.*s\t%016" PRIx64 "\t%s\n", static_cast<int>(input.size()), input.data(),
              static_cast<int>(entry.size()), entry.data(), static_cast<int>(policy.size()), policy.data(),
              d.value(), stable(summary).c_str());
  // The per-ray values on a line of their own, so that the lines above stay
  // those of a build without them.
  if (const auto rays = d.ray_value())
    std::printf("%.*s\t%.*s per-ray\t%.*s\t%016" PRIx64 "\tok\n", static_cast<int>(input.size()),
                input.data(), static_cast<int>(entry.size()), entry.data(), static_cast<int>(policy.size()),
                policy.data(), *rays);
  std::fflush(stdout);
}

std::string error_summary(const Error& e) { return "error: " + e.message(); }

void report(std::string_view input, std::string_view entry, std::string_view policy, const Result<VolumeData>& r) {
  testing::VolumeDigest d = stable_digest();
  if (!r.ok()) {
    d.error(r.error());
    return print(input, entry, policy, d, error_summary(r.error()));
  }
  d.volume(r.value());
  std::size_t rays = 0;
  for (const auto& s : r->sweeps) rays += s.coordinates.num_rays();
  print(input, entry, policy, d, "ok sweeps=" + std::to_string(r->sweeps.size()) + " rays=" + std::to_string(rays));
}

void report(std::string_view input, std::string_view entry, std::string_view policy,
            const Result<VolumeMetadata>& r) {
  testing::VolumeDigest d = stable_digest();
  if (!r.ok()) {
    d.error(r.error());
    return print(input, entry, policy, d, error_summary(r.error()));
  }
  d.metadata(r.value());
  print(input, entry, policy, d, "ok sweeps=" + std::to_string(r->sweep_group_names.size()));
}

void report(std::string_view input, std::string_view entry, std::string_view policy, const Result<SweepData>& r) {
  testing::VolumeDigest d = stable_digest();
  if (!r.ok()) {
    d.error(r.error());
    return print(input, entry, policy, d, error_summary(r.error()));
  }
  d.sweep(r.value());
  print(input, entry, policy, d,
        "ok rays=" + std::to_string(r->coordinates.num_rays()) + " gates=" +
            std::to_string(r->coordinates.num_gates()) + " moments=" + std::to_string(r->moment_map.size()));
}

// ---------------------------------------------------------------------------
// The entries
// ---------------------------------------------------------------------------

// One input as bytes, and a file holding exactly those bytes.
struct Input {
  std::string name;
  Bytes bytes;
  std::string path;
};

void read_entries(const Input& in) {
  const NexradLevel2Backend backend;
  for (Policy p : kPolicies) {
    const std::string_view policy = incomplete_sweep_policy_text(p);
    report(in.name, "read_nexrad_file", policy, read_nexrad_file(in.path, p));
    report(in.name, "read_nexrad_buffer", policy, read_nexrad_buffer(in.bytes, p));
  }
  report(in.name, "scan_nexrad_file", "-", scan_nexrad_file(in.path));
  report(in.name, "scan_nexrad_buffer", "-", scan_nexrad_buffer(in.bytes));
  report(in.name, "Backend::scan", "-", backend.scan(in.path));
  report(in.name, "Backend::read", "keep", backend.read(in.path));
  report(in.name, "Backend::read_bytes", "keep", backend.read_bytes(in.bytes));
  // Every sweep index of the volume, and the first one past its end.
  Result<Level2Volume> decoded = decode_volume(in.bytes);
  const std::size_t sweeps = decoded.ok() ? decoded->sweeps.size() : 0;
  for (std::size_t i = 0; i <= sweeps; ++i)
    report(in.name, "Backend::read_sweep[" + std::to_string(i) + "]", "-", backend.read_sweep(in.path, i));
  for (Policy p : kPolicies) {
    Result<Level2Volume> v = decode_volume(in.bytes);
    const std::string_view policy = incomplete_sweep_policy_text(p);
    if (!v.ok()) {
      report(in.name, "decode_volume+adapt_volume", policy, Result<VolumeData>(v.error()));
      continue;
    }
    report(in.name, "decode_volume+adapt_volume", policy, adapt_volume(std::move(v).value(), kBytesSourceLabel, p));
  }
}

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "l2_digest: %s\n", what.c_str());
  std::exit(2);
}

Bytes read_file(const std::string& path) {
  Result<Bytes> r = read_whole_file(path);
  if (!r.ok()) fail(r.error().message());
  return std::move(r).value();
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

#if VARDLE_DIGEST_HAVE_ZLIB
// The whole content of a gzip file (every member, as gzip -dc gives it).
Bytes gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) fail("cannot open " + path);
  Bytes out;
  uint8_t buf[1 << 16];
  for (;;) {
    const int n = gzread(f, buf, sizeof buf);
    if (n < 0) fail("gzip data error in " + path);
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  gzclose(f);
  return out;
}
#else
// Without zlib in the build: the system's gzip in a child process.
Bytes gunzip(const std::string& path) {
  const std::string cmd = "gzip -dc '" + path + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) fail("cannot run gzip");
  Bytes out;
  uint8_t buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  if (::pclose(f) != 0) fail("gzip failed on " + path);
  return out;
}
#endif

std::vector<std::string> sorted_entries(const fs::path& dir, bool directories) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (directories ? e.is_directory() : e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void sample_files(const fs::path& data, const fs::path& scratch) {
  const fs::path dir = data / "nexrad_level2";
  for (const std::string& name : sorted_entries(dir, false)) {
    const std::string path = (dir / name).string();
    Bytes raw = read_file(path);
    std::optional<Input> unwrapped;
    if (ends_with(name, ".bz2") || ends_with(name, ".gz")) {
      // Unwrapped under its name without the suffix, as a user would store it.
      const bool bz2 = ends_with(name, ".bz2");
      const std::string bare = name.substr(0, name.size() - (bz2 ? 4 : 3));
      Input u{name + " unwrapped", bz2 ? fixtures::bunzip2(raw) : gunzip(path), (scratch / bare).string()};
      write_file(u.path, u.bytes);
      unwrapped = std::move(u);
    }
    read_entries(Input{name, std::move(raw), path});
    if (!unwrapped) continue;
    read_entries(*unwrapped);
    // An uncompressed volume whose download stopped early: in the padding
    // of its last frame (or inside its last MSG_31), and at 60%.
    const Bytes& whole = unwrapped->bytes;
    if (whole.size() < 28 || whole[24] != 0 || whole[25] != 0 || whole[26] != 0 || whole[27] != 0) continue;
    for (const auto& [label, keep] : {std::pair<std::string, std::size_t>{"4 bytes short", whole.size() - 4},
                                      {"cut at 60%", whole.size() * 6 / 10}}) {
      Input cut{name + " unwrapped, " + label, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep)),
                (scratch / ("cut_" + std::to_string(keep))).string()};
      write_file(cut.path, cut.bytes);
      read_entries(cut);
    }
  }
}

void chunk_lists(const fs::path& data, const fs::path& scratch) {
  const fs::path dir = data / "nexrad_level2_chunks";
  for (const std::string& list : sorted_entries(dir, true)) {
    if (list.rfind("KLOT_", 0) != 0) continue;
    std::vector<Bytes> chunks;
    for (const std::string& name : sorted_entries(dir / list, false))
      chunks.push_back(read_file((dir / list / name).string()));
    struct Part {
      std::string name;
      std::vector<Bytes> chunks;
    };
    std::vector<Part> parts;
    parts.push_back({list, chunks});
    if (chunks.size() > 20) parts.push_back({list + " first 20 chunks", {chunks.begin(), chunks.begin() + 20}});
    for (const Part& part : parts) {
      for (Policy p : kPolicies)
        report(part.name, "read_nexrad_chunks", incomplete_sweep_policy_text(p), read_nexrad_chunks(part.chunks, p));
      report(part.name, "scan_nexrad_chunks", "-", scan_nexrad_chunks(part.chunks));
      // The joined volume through the file and buffer entries.
      Result<Bytes> joined = join_chunks(part.chunks);
      if (!joined.ok()) {
        testing::VolumeDigest d = stable_digest();
        d.error(joined.error());
        print(part.name, "join_chunks", "-", d, error_summary(joined.error()));
        continue;
      }
      Input in{part.name + " joined", std::move(joined).value(), (scratch / (list + "_joined")).string()};
      write_file(in.path, in.bytes);
      read_entries(in);
    }
  }
}

// ---------------------------------------------------------------------------
// Synthetic volumes
// ---------------------------------------------------------------------------

using namespace fixtures;

// MSG_31 radials of one sweep: `count` radials at elevation number `elev`
// with statuses first, intermediate (1) and last, each a message of its own.
std::vector<Bytes> sweep_radials(unsigned count, uint8_t elev, uint8_t azimuth_resolution,
                                 const std::vector<MomentSpec>& moments, uint8_t first_status,
                                 uint8_t last_status, float elevation, unsigned from = 0,
                                 std::optional<unsigned> until = std::nullopt) {
  std::vector<Bytes> out;
  for (unsigned i = from; i < until.value_or(count); ++i) {
    Msg31Spec s = sweep_radial_spec(i, count, elev, azimuth_resolution, first_status, last_status, elevation);
    s.collection_time_ms = 54025000 + (elev * 20000u) + i * 10;
    s.moments = moments;
    for (std::size_t k = 0; k < s.moments.size(); ++k) s.moments[k].seed = static_cast<uint16_t>(i + 3 * k + elev);
    out.push_back(msg31_message(s));
  }
  return out;
}

// LDM records of `per_record` messages each.
std::vector<Bytes> records_of(const std::vector<Bytes>& messages, std::size_t per_record) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < messages.size(); at += per_record) {
    Bytes stream;
    for (std::size_t i = at; i < std::min(messages.size(), at + per_record); ++i)
      stream.insert(stream.end(), messages[i].begin(), messages[i].end());
    out.push_back(ldm_record(stream));
  }
  return out;
}

Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<MomentSpec> ref_vel() {
  MomentSpec ref = MomentSpec::ref(120);
  MomentSpec vel = MomentSpec::vel(90);
  vel.first_gate_m = 2000;
  return {ref, vel};
}

std::vector<CutSpec> cuts(std::initializer_list<uint16_t> angle_codes) {
  std::vector<CutSpec> out;
  for (uint16_t code : angle_codes) {
    CutSpec c;
    c.elevation_angle_code = code;
    out.push_back(c);
  }
  return out;
}

// The metadata record that opens a volume: RDA status and the pattern.
Bytes metadata_record(const std::vector<CutSpec>& pattern) {
  return ldm_record(cat({msg2_frame(), msg5_frame(vcp_body(212, pattern))}));
}

// Three whole sweeps (split over several records), with a pattern of three cuts.
std::vector<Bytes> complete_records() {
  std::vector<Bytes> out = {metadata_record(cuts({0x58, 0x110, 0x1B8}))};
  for (const auto& r : records_of(sweep_radials(360, 1, 2, ref_vel(), 3, 2, 0.5f), 90)) out.push_back(r);
  for (const auto& r : records_of(sweep_radials(360, 2, 2, {MomentSpec::ref(200)}, 0, 2, 1.5f), 120)) out.push_back(r);
  for (const auto& r : records_of(sweep_radials(720, 3, 1, ref_vel(), 0, 4, 2.4f), 240)) out.push_back(r);
  return out;
}

std::vector<Input> synthetic(const fs::path& scratch) {
  std::vector<Input> out;
  auto add = [&](std::string name, Bytes bytes) {
    const std::string file = "synthetic_" + name;
    std::replace(name.begin(), name.end(), '_', ' ');
    Input in{"synthetic " + name, std::move(bytes), (scratch / file).string()};
    write_file(in.path, in.bytes);
    out.push_back(std::move(in));
  };

  add("complete", join({volume_header(), join(complete_records())}));

  {
    // Sweep 1 whole; sweep 2 opened but cut off after 200 of 360 radials;
    // sweep 3 never opened (its first radial is intermediate) and closes
    // the volume.
    std::vector<Bytes> r = {volume_header(), metadata_record(cuts({0x58, 0x110, 0x1B8}))};
    for (const auto& x : records_of(sweep_radials(360, 1, 2, ref_vel(), 3, 2, 0.5f), 120)) r.push_back(x);
    for (const auto& x : records_of(sweep_radials(360, 2, 2, ref_vel(), 0, 2, 1.5f, 0, 200), 100)) r.push_back(x);
    for (const auto& x : records_of(sweep_radials(360, 3, 2, ref_vel(), 1, 4, 2.4f, 40), 160)) r.push_back(x);
    add("partial_sweeps", join(r));
  }

  {
    // The pattern has three cuts; elevation 2 never comes.
    std::vector<Bytes> r = {volume_header(), metadata_record(cuts({0x58, 0x110, 0x1B8}))};
    for (const auto& x : records_of(sweep_radials(360, 1, 2, ref_vel(), 3, 2, 0.5f), 180)) r.push_back(x);
    for (const auto& x : records_of(sweep_radials(360, 3, 2, ref_vel(), 0, 4, 2.4f), 180)) r.push_back(x);
    add("missing_sweep", join(r));
  }

  {
    // Legacy MSG_1 radials and no MSG_5: the pattern is derived from them.
    std::vector<Bytes> messages;
    for (uint16_t elev = 1; elev <= 2; ++elev)
      for (uint16_t i = 0; i < 360; ++i) {
        Msg1Spec s = Msg1Spec::with_moments(230, 460);
        s.azimuth_code = static_cast<uint16_t>(i * 32768u / 180u);  // i degrees
        s.azimuth_number = static_cast<uint16_t>(i + 1);
        s.elevation_number = elev;
        s.elevation_code = static_cast<uint16_t>(91 * elev);
        s.radial_status = i == 0 ? (elev == 1 ? 3 : 0) : (i == 359 ? (elev == 2 ? 4 : 2) : 1);
        s.collection_time_ms = 54025000u + elev * 20000u + i * 10u;
        s.ref_fill = static_cast<uint8_t>(0x40 + i % 50);
        s.vel_fill = static_cast<uint8_t>(0x80 + i % 20);
        messages.push_back(msg1_frame(s));
      }
    add("msg1_without_msg5", join({volume_header("KLIX"), join(records_of(messages, 120))}));
  }

  {
    // The fourth record claims bzip2 but holds junk.
    std::vector<Bytes> r = complete_records();
    Bytes junk = {'B', 'Z', 'h', '9', '1', 'A', 'Y', '&', 'S', 'Y'};
    for (int i = 0; i < 300; ++i) junk.push_back(static_cast<uint8_t>(i * 37 + 11));
    r.at(3) = ldm_frame(junk);
    add("undecompressable_record", join({volume_header(), join(r)}));
  }

  {
    // The whole volume cut short inside its last record.
    Bytes whole = join({volume_header(), join(complete_records())});
    whole.resize(whole.size() - 1000);
    add("truncated", std::move(whole));
  }

  {
    // Twenty sweeps of 1024 radials whose first radial declares 4000 gates
    // for every moment: planned cells over the volume budget, though the
    // file is small.
    static_assert(std::size_t{20} * 1024 * 4000 * kMoments.size() > ReadLimits{}.budget_cells);
    std::vector<Bytes> r = {volume_header()};
    for (uint8_t sweep = 1; sweep <= 20; ++sweep) {
      std::vector<Bytes> messages;
      for (unsigned i = 0; i < 1024; ++i) {
        Msg31Spec s;
        s.azimuth_number = static_cast<uint16_t>(i + 1);
        s.azimuth = 0.35f * static_cast<float>(i);
        s.azimuth_resolution = 1;
        s.elevation_number = sweep;
        s.elevation = 0.5f * sweep;
        s.radial_status = i == 0 ? 0 : (i == 1023 ? 2 : 1);
        s.collection_time_ms = 54025000u + sweep * 20000u + i;
        if (i == 0) {
          s.ten_pointers = true;  // VOL, ELV, RAD and a block per moment
          for (const MomentInfo& info : kMoments) {
            MomentSpec m = MomentSpec::of(std::string(info.block_name), 4000);
            m.data = Bytes(4000, 0);
            s.moments.push_back(m);
          }
        } else {
          s.moments.push_back(MomentSpec::ref(4));
        }
        messages.push_back(msg31_message(s));
      }
      r.push_back(join(records_of(messages, 1024)));
    }
    add("over_budget", join(r));
  }

  // Open sweeps that Pad grows: three that fit, eight whose padded grids
  // pass the budget, one whose padded grid passes the limit of a grid.
  add("open_sweeps_padded", open_two_radial_sweeps(3, 2, 1.0f, 1000));
  add("open_sweeps_padded_over_budget", open_two_radial_sweeps(8, 2, 1.0f));
  add("open_sweep_padded_over_grid_limit", open_two_radial_sweeps(1, 0, 0.25f));

  {
    // An uncompressed volume cut short inside its last radial.
    std::vector<Bytes> r = {volume_header(), msg2_frame(), msg5_frame(vcp_body(212, cuts({0x58, 0x110})))};
    for (const auto& m : sweep_radials(360, 1, 2, ref_vel(), 3, 2, 0.5f)) r.push_back(m);
    for (const auto& m : sweep_radials(360, 2, 2, ref_vel(), 0, 4, 1.5f)) r.push_back(m);
    Bytes whole = join(r);
    whole.resize(whole.size() - 100);
    add("uncompressed_cut_short", std::move(whole));
  }
  return out;
}

// A scratch directory for the files the file entries read, removed at exit.
struct Scratch {
  fs::path dir;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/l2_digest.XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("cannot make a scratch directory");
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// An absolute path without "." or ".." parts or a trailing separator.
fs::path plain_path(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

int run(int argc, char** argv) {
  std::string data;
  if (argc > 1) data = argv[1];
  else if (const char* v = std::getenv("VARDLE_TEST_DATA"); v && *v) data = v;
  if (!data.empty() && !fs::is_directory(data)) fail("no data directory " + data);
  const Scratch scratch;
  // The longest prefix first, in case one holds the other.
  g_prefixes = {{plain_path(scratch.dir).string(), "$TMP"}};
  if (!data.empty()) g_prefixes.push_back({plain_path(data).string(), "$DATA"});
  std::sort(g_prefixes.begin(), g_prefixes.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  if (!data.empty()) {
    sample_files(plain_path(data), scratch.dir);
    chunk_lists(plain_path(data), scratch.dir);
  }
  for (const Input& in : synthetic(scratch.dir)) read_entries(in);
  return 0;
}

}  // namespace
}  // namespace vardle::nexrad

int main(int argc, char** argv) {
  try {
    return vardle::nexrad::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "l2_digest: %s\n", e.what());
    return 2;
  }
}

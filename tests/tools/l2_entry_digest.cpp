// Digests of everything the Level II entries give: for every sample volume
// (gzip and bzip2 files unpacked first), the sample chunk list and a set of
// synthetic volumes, each of read (file, buffer, chunks), scan and
// read_sweep under keep, drop and pad, one line per entry with a digest of
// every array, coordinate, metadata field and attribute, or the error's kind
// and text. Run it at several VARDLE_NUM_THREADS and before and after a
// change, and compare the outputs line by line.
//
//   l2_entry_digest <data dir> <scratch dir>   (prints to standard output)
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../cpp/nexrad/l2_fixtures.hpp"
#include "backends/nexrad/backend.hpp"

namespace fs = std::filesystem;
using namespace vardle;
using namespace vardle::nexrad;
namespace fx = vardle::nexrad::fixtures;

namespace {

// A 64-bit FNV-1a hash. Each byte is XORed in and then multiplied, so the digest depends on byte
// order as well as content. Every helper below feeds bytes in a fixed order, so the same values
// always give the same digest.
struct Hash {
  uint64_t h = 1469598103934665603ull;
  // Folds in `n` raw bytes starting at `p`. With `n` zero the state is left unchanged.
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  // Hashes the object representation of `v`, so any padding bytes inside `T` are included. Floats
  // are compared bit for bit, which means 0.0 and -0.0 give different digests.
  template <typename T>
  void pod(const T& v) { bytes(&v, sizeof v); }
  // The length is hashed before the characters so that split points count. For example, ("ab","c")
  // and ("a","bc") give different digests.
  void str(std::string_view s) { pod(s.size()); bytes(s.data(), s.size()); }
  // The element count comes first, then the packed elements. `data()` is not read when the vector
  // is empty.
  template <typename T>
  void vec(const std::vector<T>& v) { pod(v.size()); if (!v.empty()) bytes(v.data(), v.size() * sizeof(T)); }
  // A presence flag comes first and the value only if present, so an empty optional differs from
  // one holding a zero.
  template <typename T>
  void opt(const std::optional<T>& v) { pod(v.has_value()); if (v) pod(*v); }
  void ostr(const std::optional<std::string>& v) { pod(v.has_value()); if (v) str(*v); }
};

// Folds every per-sweep attribute in a fixed order. Both metadata_digest and sweep_digest use it,
// so the two stay consistent.
void sweep_attrs(Hash& h, const NexradSweepAttrs& a) {
  h.str(a.waveform_type); h.str(a.channel_config); h.pod(a.super_resolution); h.pod(a.sails_cut);
  h.pod(a.sails_sequence_number); h.pod(a.mrle_cut); h.pod(a.mrle_sequence_number); h.pod(a.mpda_cut);
  h.pod(a.base_tilt_cut);
}

// With `pattern` false the three attributes that name the pattern are left
// out, so that a change of pattern number alone shows as one digest.
uint64_t metadata_digest(const VolumeMetadata& m, bool pattern = true) {
  // Times are hashed as their formatted text rather than as raw objects.
  Hash h;
  h.str(m.instrument_name); h.str(m.institution); h.pod(m.latitude); h.pod(m.longitude); h.pod(m.altitude);
  h.opt(m.altitude_agl); h.opt(m.frequency); h.str(m.time_coverage_start.format());
  h.str(m.time_coverage_end.format());
  // The name count comes first so that an extra or missing sweep group changes the digest even
  // when the names hash alike.
  h.pod(m.sweep_group_names.size());
  for (const auto& s : m.sweep_group_names) h.str(s);
  h.vec(m.sweep_fixed_angles); h.vec(m.incomplete_sweeps);
  // Copied into a std::map so that keys are hashed in sorted order, whatever order the source
  // container yields.
  std::map<std::string, std::string> attrs(m.attributes.begin(), m.attributes.end());
  for (const auto& [k, v] : attrs) {
    if (!pattern && (k == "vcp" || k == "scan_name" || k == "vcp_description")) continue;
    h.str(k);
    h.str(v);
  }
  h.pod(m.volume_number); h.opt(m.platform_type); h.ostr(m.site_id);
  h.pod(m.nexrad_attrs.has_value());
  // The presence flag is hashed just above, so a volume without NEXRAD attributes differs from one
  // whose attributes are all zero.
  if (const auto& a = m.nexrad_attrs) {
    h.str(a->dynamic_scan_type); h.str(a->vcp_pulse_width);
    h.pod(a->sweep_attrs.size());
    for (const auto& s : a->sweep_attrs) sweep_attrs(h, s);
    h.pod(a->sweep_time_ranges.size());
    for (const auto& r : a->sweep_time_ranges) h.opt(r);
    h.pod(a->number_elevation_cuts); h.pod(a->doppler_velocity_resolution); h.pod(a->actual_elevation_cuts);
    h.pod(a->super_res_status); h.pod(a->rda_build_number); h.pod(a->operational_mode); h.pod(a->mpda_vcp);
    h.pod(a->base_tilt_vcp); h.pod(a->vcp_truncated); h.pod(a->vcp_sequence_active); h.pod(a->avset_enabled);
    h.pod(a->ebc_enabled); h.pod(a->num_base_tilts);
  }
  return h.h;
}

// Rows and columns are hashed before the cells, so the same cells reshaped give a different
// digest. The cells are read as one block of rows*cols elements starting at `data()`.
template <typename T>
void grid(Hash& h, const Array2D<T>& a) {
  h.pod(a.rows()); h.pod(a.cols());
  h.bytes(a.data(), a.rows() * a.cols() * sizeof(T));
}

// Digest of one sweep: its header fields, all four coordinate arrays, then each moment in name
// order. Each moment covers its decoded grid and, where present, both raw code grids.
uint64_t sweep_digest(const SweepData& s) {
  Hash h;
  h.pod(s.sweep_number); h.pod(s.fixed_angle); h.pod(s.sweep_mode); h.opt(s.prt_mode); h.opt(s.follow_mode);
  h.pod(s.is_complete);
  h.vec(s.coordinates.time); h.vec(s.coordinates.range); h.vec(s.coordinates.azimuth);
  h.vec(s.coordinates.elevation);
  // Names are sorted so that the digest does not depend on the iteration order of `moment_map`.
  std::vector<std::string> names;
  for (const auto& [k, v] : s.moment_map) names.push_back(k);
  std::sort(names.begin(), names.end());
  for (const auto& k : names) {
    const MomentData& m = s.moment_map.at(k);
    h.str(k); h.str(m.name); h.str(m.units); h.ostr(m.standard_name); h.ostr(m.long_name);
    h.opt(m.cf_fill_value); h.opt(m.cf_scale_factor); h.opt(m.cf_add_offset);
    h.pod(m.declared_scale.has_value());
    if (m.declared_scale) {
      h.pod(m.declared_scale->value_min); h.pod(m.declared_scale->value_increment);
      h.pod(m.declared_scale->n_levels); h.pod(m.declared_scale->data_floor_code);
    }
    grid(h, m.data);
    h.pod(m.raw_codes.has_value());
    if (m.raw_codes) grid(h, *m.raw_codes);
    h.pod(m.raw_codes_u16.has_value());
    if (m.raw_codes_u16) grid(h, *m.raw_codes_u16);
  }
  h.pod(s.nexrad_attrs.has_value());
  if (s.nexrad_attrs) sweep_attrs(h, *s.nexrad_attrs);
  return h.h;
}

// The kind is printed as its integer value, so the same failure gives the same text on every run.
std::string error_line(const Error& e) {
  return fmt::format("error kind={} {}", static_cast<int>(e.kind()), e.message());
}

// One line per read. It shows the `vcp` attribute or "-" if absent, the full metadata digest, the
// digest with the pattern attributes left out, the sweep count, then one digest per sweep. If only
// `meta` changes between runs while `rest` stays the same, the change is confined to the three
// pattern attributes.
std::string volume_line(const Result<VolumeData>& r) {
  if (!r.ok()) return error_line(r.error());
  const VolumeData& v = r.value();
  std::string out = fmt::format("vcp={} meta={:016x} rest={:016x} sweeps={}",
                                v.metadata.attributes.count("vcp") ? v.metadata.attributes.at("vcp") : "-",
                                metadata_digest(v.metadata), metadata_digest(v.metadata, false), v.sweeps.size());
  for (const SweepData& s : v.sweeps) out += fmt::format(" {:016x}", sweep_digest(s));
  return out;
}

// Same layout as volume_line, minus the sweep count and sweep digests.
std::string scan_line(const Result<VolumeMetadata>& r) {
  if (!r.ok()) return error_line(r.error());
  const VolumeMetadata& m = r.value();
  return fmt::format("vcp={} meta={:016x} rest={:016x}", m.attributes.count("vcp") ? m.attributes.at("vcp") : "-",
                     metadata_digest(m), metadata_digest(m, false));
}

// Reads the whole file. A path that cannot be opened yields an empty buffer.
Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Unpacks .gz and .bz2 files through the external gzip or bzip2 tools, reading their standard
// output. Any other file is read as it is. If the pipe cannot be opened, the result is empty.
Bytes unpack(const fs::path& p) {
  const std::string ext = p.extension().string();
  std::string cmd;
  if (ext == ".gz") cmd = "gzip -dc '" + p.string() + "'";
  else if (ext == ".bz2") cmd = "bzip2 -dc '" + p.string() + "'";
  else return slurp(p);
  Bytes out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  uint8_t buf[65536];
  // Appends in 64 KiB blocks until fread returns zero at end of stream.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  pclose(f);
  return out;
}

const char* policy_name(IncompleteSweepPolicy p) { return incomplete_sweep_policy_text(p).data(); }
// The order here fixes the order of output lines for each entry: keep, then drop, then pad.
constexpr IncompleteSweepPolicy kPolicies[] = {IncompleteSweepPolicy::Keep, IncompleteSweepPolicy::Drop,
                                               IncompleteSweepPolicy::Pad};

// Every entry on one volume held in a file at `path` with bytes `data`.
void digest_volume(const std::string& name, const fs::path& path, const Bytes& data) {
  // File and buffer reads alternate for each policy, so for any one policy the two lines sit next
  // to each other and can be compared directly.
  for (IncompleteSweepPolicy p : kPolicies) {
    std::printf("%s read_file %s: %s\n", name.c_str(), policy_name(p),
                volume_line(read_nexrad_file(path.string(), p)).c_str());
    // `Bytes(data)` builds a fresh copy for each call, so `data` stays whole for every later
    // entry.
    std::printf("%s read_buffer %s: %s\n", name.c_str(), policy_name(p),
                volume_line(read_nexrad_buffer(Bytes(data), p)).c_str());
  }
  std::printf("%s scan_file: %s\n", name.c_str(), scan_line(scan_nexrad_file(path.string())).c_str());
  std::printf("%s scan_buffer: %s\n", name.c_str(), scan_line(scan_nexrad_buffer(Bytes(data))).c_str());
  const NexradLevel2Backend backend;
  // If the scan fails, `count` stays zero and index 0 is still tried.
  std::size_t count = 0;
  if (auto m = scan_nexrad_buffer(Bytes(data)); m.ok()) count = m.value().sweep_group_names.size();
  // The bound is inclusive, so one index past the last sweep is also read and its outcome is
  // recorded.
  for (std::size_t i = 0; i <= count; ++i) {
    auto s = backend.read_sweep(path.string(), i);
    const std::string line = s.ok() ? fmt::format("{:016x}", sweep_digest(s.value())) : error_line(s.error());
    std::printf("%s read_sweep %zu: %s\n", name.c_str(), i, line.c_str());
  }
}

// --- synthetic volumes ------------------------------------------------------

using namespace fx;

// Builds `count` MSG_31 radials for one elevation. Radial i gets azimuth 360*i/count + 0.25; with
// count 360, radial 1 lands at 1.25. Elevation cycles through +0, +0.01 and +0.02. Collection time
// is 54025000 + 10*i + 10000*elev ms; for elev 2 and i 3 that is 54045030. With `vol` false the
// volume block is dropped from every radial.
Bytes sweep31(unsigned count, uint8_t elev, uint8_t res, uint8_t first, uint8_t last, float elevation,
              bool vol = true) {
  Bytes out;
  for (unsigned i = 0; i < count; ++i) {
    Msg31Spec s;
    s.azimuth_number = static_cast<uint16_t>(i + 1);
    s.azimuth = 360.0f * static_cast<float>(i) / static_cast<float>(count) + 0.25f;
    s.azimuth_resolution = res;
    s.elevation_number = elev;
    s.elevation = elevation + 0.01f * static_cast<float>(i % 3);
    // The first radial takes `first` and the final one `last`, with 1 in between. When count is 1
    // the single radial gets `first`.
    s.radial_status = i == 0 ? first : (i + 1 == count ? last : 1);
    s.collection_time_ms = 54025000 + i * 10 + elev * 10000;
    if (!vol) s.vol.reset();
    s.moments = {MomentSpec::ref(120), MomentSpec::vel(200)};
    // The first moment's seed varies with the radial index, so each radial carries different data.
    s.moments[0].seed = static_cast<uint16_t>(i);
    s.moments[1].first_gate_m = 1000;
    const Bytes m = msg31_message(s);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Builds `count` legacy MSG_1 radials. The azimuth code is i*65536/count; with count 360, radial
// 90 gets 16384. The elevation code is 91*elev. Times follow the same formula as sweep31.
// `ref_fill` cycles from 0x40 to 0x46 over every seven radials.
Bytes sweep1(unsigned count, uint16_t elev, uint16_t first, uint16_t last, uint16_t vcp) {
  Bytes out;
  for (unsigned i = 0; i < count; ++i) {
    Msg1Spec s = Msg1Spec::with_moments(200, 400);
    s.azimuth_code = static_cast<uint16_t>(i * 32768u * 2 / count);
    s.azimuth_number = static_cast<uint16_t>(i + 1);
    s.elevation_number = elev;
    s.elevation_code = static_cast<uint16_t>(91 * elev);
    s.radial_status = i == 0 ? first : (i + 1 == count ? last : 1);
    s.collection_time_ms = 54025000 + i * 10 + elev * 10000;
    s.vcp_number = vcp;
    s.ref_fill = static_cast<uint8_t>(0x40 + i % 7);
    const Bytes m = msg1_frame(s);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Each volume starts with `volume_header()`. The names are reused both as output labels and as
// file names in the scratch directory.
std::vector<std::pair<std::string, Bytes>> synthetic_volumes() {
  std::vector<std::pair<std::string, Bytes>> v;
  const Bytes vcp = msg5_frame(vcp_body(212, 3));
  const Bytes status = msg2_frame();
  // Three records: metadata, one whole sweep, one cut short, one with a
  // different elevation number closing early.
  v.push_back({"synth_msg31", cat({volume_header(), ldm_record(cat({status, vcp})),
                                   ldm_record(sweep31(360, 1, 2, 0, 2, 0.5f)),
                                   ldm_record(sweep31(200, 2, 2, 0, 1, 1.45f)),
                                   ldm_record(sweep31(90, 3, 1, 0, 2, 2.4f))})});
  // No MSG_5: the pattern is derived from the radials.
  v.push_back({"synth_no_msg5", cat({volume_header(), ldm_record(status),
                                     ldm_record(cat({sweep31(360, 1, 2, 0, 2, 0.5f), sweep31(100, 2, 2, 0, 1, 1.45f)})),
                                     ldm_record(sweep31(300, 3, 2, 3, 4, 2.4f))})});
  // No MSG_5 and no volume block.
  v.push_back({"synth_no_vol", cat({volume_header(), ldm_record(sweep31(360, 1, 2, 0, 2, 0.5f, false)),
                                    ldm_record(sweep31(50, 2, 2, 0, 1, 1.45f, false))})});
  // Legacy radials without MSG_5: the radial header's pattern number.
  v.push_back({"synth_msg1", cat({volume_header(), ldm_record(sweep1(360, 1, 0, 2, 11)),
                                  ldm_record(sweep1(200, 2, 0, 1, 11))})});
  // Legacy radials, uncompressed.
  v.push_back({"synth_msg1_raw", cat({volume_header(), sweep1(360, 1, 0, 2, 21), sweep1(120, 2, 0, 1, 21)})});
  // Uncompressed MSG_31 with a pattern.
  v.push_back({"synth_msg31_raw", cat({volume_header(), vcp, sweep31(360, 1, 2, 0, 2, 0.5f),
                                       sweep31(100, 2, 2, 0, 1, 1.45f)})});
  // A damaged record in the middle, and one at the end.
  Bytes bad = ldm_record(sweep31(100, 2, 2, 0, 2, 1.45f));
  // Inverts byte 20 of the record. The same damaged record is reused both mid-volume and at the
  // end.
  bad[20] ^= 0xFF;
  v.push_back({"synth_bad_mid", cat({volume_header(), ldm_record(cat({status, vcp})),
                                     ldm_record(sweep31(360, 1, 2, 0, 2, 0.5f)), bad,
                                     ldm_record(sweep31(100, 3, 2, 0, 2, 2.4f))})});
  v.push_back({"synth_bad_end", cat({volume_header(), ldm_record(cat({status, vcp})),
                                     ldm_record(sweep31(360, 1, 2, 0, 2, 0.5f)), bad})});
  // No radials and no pattern.
  v.push_back({"synth_empty", cat({volume_header(), ldm_record(status)})});
  // A truncated last record.
  Bytes whole = cat({volume_header(), ldm_record(cat({status, vcp})), ldm_record(sweep31(360, 1, 2, 0, 2, 0.5f)),
                     ldm_record(sweep31(200, 2, 2, 0, 2, 1.45f))});
  // Drops the final 40 bytes, which cuts into the last record.
  whole.resize(whole.size() - 40);
  v.push_back({"synth_truncated", whole});
  // A sweep without moments.
  Bytes nomoments;
  // Ten radials with azimuths 0 to 9. Only the first gets status 0 and the rest get 1, unlike
  // sweep31, where the final radial takes its own `last` value.
  for (unsigned i = 0; i < 10; ++i) {
    Msg31Spec s;
    s.azimuth = static_cast<float>(i);
    s.radial_status = i == 0 ? 0 : 1;
    const Bytes m = msg31_message(s);
    nomoments.insert(nomoments.end(), m.begin(), m.end());
  }
  v.push_back({"synth_no_moments", cat({volume_header(), ldm_record(cat({vcp, sweep31(360, 1, 2, 0, 2, 0.5f)})),
                                        ldm_record(nomoments)})});
  return v;
}

}  // namespace

// Exits with 2 if either directory is missing from the command line. Output goes in this order:
// sample volumes, then chunk sets, then synthetic volumes.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: l2_entry_digest <data dir> <scratch dir>\n");
    return 2;
  }
  const fs::path data(argv[1]), scratch(argv[2]);
  fs::create_directories(scratch);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data / "nexrad_level2")) files.push_back(e.path());
  // directory_iterator order is unspecified, so sorting keeps the line order the same across runs
  // and machines.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    const Bytes bytes = unpack(f);
    fs::path plain = scratch / f.stem();
    // Compressed samples are written out unpacked under their stem name, so that the file entries
    // and read_sweep see the same bytes as the buffer entries. Plain samples are read in place.
    if (f.extension() == ".gz" || f.extension() == ".bz2") {
      std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      plain = f;
    }
    digest_volume(f.filename().string(), plain, bytes);
  }
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(data / "nexrad_level2_chunks")) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& d : dirs) {
    std::vector<fs::path> chunk_files;
    for (const auto& e : fs::directory_iterator(d)) chunk_files.push_back(e.path());
    // Chunks are handed over in file-name order, which therefore has to match the order in which
    // they were written.
    std::sort(chunk_files.begin(), chunk_files.end());
    // Each entry receives its own freshly read vector, because every call takes its chunks as a
    // temporary.
    const auto chunks = [&] {
      std::vector<Bytes> c;
      for (const auto& f : chunk_files) c.push_back(slurp(f));
      return c;
    };
    const std::string name = d.filename().string();
    for (IncompleteSweepPolicy p : kPolicies)
      std::printf("%s read_chunks %s: %s\n", name.c_str(), policy_name(p),
                  volume_line(read_nexrad_chunks(chunks(), p)).c_str());
    std::printf("%s scan_chunks: %s\n", name.c_str(), scan_line(scan_nexrad_chunks(chunks())).c_str());
    // The first chunks alone: a volume still being written.
    auto head = chunks();
    // Keeps at most the first three chunks; a set with fewer than three is passed whole.
    head.resize(std::min<std::size_t>(head.size(), 3));
    std::printf("%s read_chunks_head keep: %s\n", name.c_str(),
                volume_line(read_nexrad_chunks(std::move(head), IncompleteSweepPolicy::Keep)).c_str());
  }
  for (auto& [name, bytes] : synthetic_volumes()) {
    const fs::path p = scratch / name;
    // The synthetic bytes are written to disk so that the file and read_sweep entries have a path
    // to open.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    digest_volume(name, p, bytes);
  }
  return 0;
}

// From a parsed IRIS RAW file to the volume model, and the format's Backend.
#include "backends/sigmet/backend.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "backends/common/buffer.hpp"
#include "backends/common/coords.hpp"
#include "backends/common/limits.hpp"
#include "backends/common/metadata.hpp"
#include "backends/common/sort.hpp"
#include "platform/file_io.hpp"
#include "platform/pool.hpp"
#include "platform/utf8.hpp"

namespace vardle::backends::sigmet {

namespace {

constexpr std::array<std::string_view, 2> kExtensions = {"raw", "iris"};
// A file starts with its product header's structure id, 23 (or 27), as a
// little-endian u16.
constexpr std::array<uint8_t, 2> kStructureId23 = {0x17, 0x00};
constexpr std::array<uint8_t, 2> kStructureId27 = {0x1B, 0x00};
constexpr common::sniff::ByteView kMagics[] = {kStructureId23, kStructureId27};
constexpr common::sniff::SniffSpec kSniffSpec{kExtensions, kMagics, nullptr, nullptr};

std::string_view scan_mode_text(uint16_t code) {
  switch (code) {
    case 0: return "PPI";
    case 1: return "RHI";
    default: return "OTHER";
  }
}

// The stem of the label's file name: the part before its last ".", or the
// whole name when it has no "." or only a leading one.
std::string instrument_from_label(std::string_view label) {
  const std::string_view name = common::sniff::file_name(label);
  if (name.empty()) return std::string(kUnknownInstrument);
  const auto dot = name.rfind('.');
  const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (!utf8_valid(stem)) return std::string(kUnknownInstrument);
  return std::string(stem);
}

// Unix seconds of a sweep start, kept to the microsecond.
double unix_seconds_us(const UtcDateTime& t) {
  return static_cast<double>(t.unix_seconds()) +
         static_cast<double>(t.nanosecond() / 1000) / 1000000.0;
}

Error out_of_memory(std::string_view what) {
  return Error::data_conversion(fmt::format("out of memory while {}", what)).mark_out_of_memory();
}

// parse_sigmet with an allocation failure reported as an error.
Result<SigmetFile> parse_guarded(ByteView bytes) {
  try {
    return parse_sigmet(bytes);
  } catch (const std::bad_alloc&) {
    return out_of_memory("decoding the data records");
  }
}

// build_sigmet_volume with an allocation failure on the calling thread
// reported as an error too.
Result<VolumeData> build_guarded(const SigmetFile& file, ByteView bytes, std::string_view label) {
  try {
    return build_sigmet_volume(file, bytes, label);
  } catch (const std::bad_alloc&) {
    return out_of_memory("building the volume");
  }
}

// The codes that become moments: the first code of each moment name.
std::vector<const DataTypeInfo*> moment_rows(const std::vector<uint8_t>& codes) {
  std::vector<const DataTypeInfo*> rows;
  for (uint8_t code : codes) {
    const DataTypeInfo* row = lookup_data_type(code);
    if (!row) continue;
    const bool taken = std::any_of(rows.begin(), rows.end(),
                                   [&](const DataTypeInfo* r) { return r->odim_name == row->odim_name; });
    if (!taken) rows.push_back(row);
  }
  return rows;
}

// Ray order of a sweep: ascending elevation for RHI, azimuth otherwise.
std::vector<std::size_t> ray_order(const RawSweep& sweep, uint16_t scan_mode_code) {
  const bool rhi = scan_mode_code == 1;
  return common::sort::argsort_by_key(
      sweep.rays, [rhi](const RawRay& r) { return rhi ? r.elevation : r.azimuth; });
}

// Everything of a sweep but its moments. Every ray holds the volume's
// Nyquist velocity and unambiguous range, which the file gives once.
SweepData sweep_shell(const SigmetFile& file, const RawSweep& sweep, const std::vector<std::size_t>& order) {
  const bool rhi = file.scan_mode_code == 1;
  SweepData out;
  out.sweep_number = sweep.index;
  out.fixed_angle = static_cast<double>(sweep.fixed_angle);
  out.is_complete = true;
  out.sweep_mode = rhi ? SweepMode::ElevationSurveillance : SweepMode::AzimuthSurveillance;
  out.sigmet_attrs = SigmetSweepAttrs{rhi ? "rhi" : "azimuth_surveillance", sweep.fixed_angle};
  const double base = unix_seconds_us(sweep.start);
  Coordinates& c = out.coordinates;
  c.time.reserve(order.size());
  c.azimuth.reserve(order.size());
  c.elevation.reserve(order.size());
  c.time_utc.reserve(order.size());
  for (std::size_t i : order) {
    const RawRay& r = sweep.rays[i];
    c.time.push_back(static_cast<double>(r.time) + base);
    c.azimuth.push_back(r.azimuth);
    c.elevation.push_back(r.elevation);
    // A ray's time is set with its angles: a ray never written keeps a NaN
    // azimuth and has no time. The time word is whole seconds after the
    // sweep start, so the sum is exact.
    c.time_utc.push_back(std::isnan(r.azimuth)
                             ? kNoUtcTime
                             : common::coords::utc_nanoseconds(UtcDateTime::from_unix(
                                   sweep.start.unix_seconds() + static_cast<int64_t>(r.time),
                                   sweep.start.nanosecond())));
  }
  c.nyquist_velocity.assign(order.size(), file.nyquist_velocity_ms);
  c.unambiguous_range.assign(order.size(), file.unambiguous_range_m);
  c.range = file.range;
  return out;
}

// The rays x gates values of one data type, row i from ray order[i]; all NaN
// when the sweep recorded nothing under the code.
Result<Array2D<float>> moment_values(const RawSweep& sweep, uint8_t code,
                                     const std::vector<std::size_t>& order, std::size_t gates,
                                     const SweepValues& values) {
  const std::size_t rays = order.size();
  const RawMoment* raw = sweep.moment(code);
  if (!raw || !raw->recorded || gates == 0) return common::buffer::nan_grid(rays, gates);
  CellVector<float> cells;
  cells.reserve(rays * gates);
  std::vector<uint16_t> buffer(gates + kRayHeaderWords);
  for (std::size_t i = 0; i < rays; ++i)
    VARDLE_CHECK(append_ray_values(values.bytes, raw->rays[order[i]], values.tables, code, buffer, cells));
  return Array2D<float>(rays, gates, std::move(cells));
}

}  // namespace

const common::sniff::SniffSpec& sigmet_sniff_spec() { return kSniffSpec; }

VolumeMetadata build_sigmet_metadata(const SigmetFile& file, std::string_view source_label) {
  VolumeMetadata md;
  md.instrument_name = !file.site_name.empty() ? file.site_name : instrument_from_label(source_label);
  md.institution = "Vaisala / SIGMET";
  md.latitude = file.latitude;
  md.longitude = file.longitude;
  md.altitude = file.altitude;
  md.time_coverage_start = file.volume_start;
  // The coverage ends with the latest ray of the last sweep (ray times are
  // whole seconds after the sweep start); a sweep without any decoded ray
  // ends at its start.
  md.time_coverage_end = file.volume_start;
  if (!file.sweeps.empty()) {
    const RawSweep& last = file.sweeps.back();
    float latest = -1.0f;
    for (const RawRay& ray : last.rays)
      if (!std::isnan(ray.azimuth)) latest = std::max(latest, ray.time);
    const int64_t offset = latest > 0.0f ? static_cast<int64_t>(latest) : 0;
    md.time_coverage_end = UtcDateTime::from_unix(last.start.unix_seconds() + offset, last.start.nanosecond());
  }
  md.set_sweep_group_names(file.sweeps.size());
  for (const auto& sweep : file.sweeps) md.sweep_fixed_angles.push_back(sweep.fixed_angle);
  const std::string mode(scan_mode_text(file.scan_mode_code));
  insert_attribute(md.attributes, "scan_name", file.task_name);
  insert_attribute(md.attributes, "scan_mode", mode);
  insert_attribute(md.attributes, "iris_version", file.iris_version);
  md.volume_number = 0;
  md.platform_type = PlatformType::Fixed;
  SigmetVolumeAttrs attrs;
  attrs.task_name = file.task_name;
  attrs.iris_version = file.iris_version;
  attrs.scan_mode = mode;
  attrs.prf_hz = file.prf_hz;
  attrs.prf_low_hz = 0.0f;
  attrs.nyquist_velocity_ms = file.nyquist_velocity_ms;
  attrs.unambiguous_range_m = file.unambiguous_range_m;
  md.sigmet_attrs = std::move(attrs);
  return md;
}

std::vector<uint8_t> codes_to_emit(std::span<const RawSweep> sweeps) {
  std::vector<uint8_t> codes;
  for (const auto& row : DATA_TYPE_TABLE) {
    const bool recorded = std::any_of(sweeps.begin(), sweeps.end(), [&](const RawSweep& s) {
      const RawMoment* m = s.moment(row.code);
      return m && m->recorded;
    });
    if (recorded) codes.push_back(row.code);
  }
  return codes;
}

Result<MomentData> moment_record(const DataTypeInfo& row) {
  MomentData m;
  m.name = std::string(row.odim_name);
  if (row.units) {
    m.units = std::string(*row.units);
  } else {
    const auto* meta = common::metadata::lookup_moment_metadata(row.odim_name);
    if (!meta)
      return Error::data_conversion(
          fmt::format("no CF metadata for ODIM moment {} (IRIS {})", row.odim_name, row.iris_name));
    m.units = std::string(meta->units);
    m.standard_name = std::string(meta->standard_name);
    m.long_name = std::string(meta->long_name);
  }
  m.cf_fill_value = std::numeric_limits<float>::quiet_NaN();
  m.cf_scale_factor = 1.0f;
  m.cf_add_offset = 0.0f;
  return m;
}

ConversionTables prepare_tables(const SigmetFile& file, std::span<const RawSweep> sweeps,
                                const std::vector<uint8_t>& codes) {
  ConversionTables tables(file.nyquist_velocity_ms, file.wavelength_cm);
  for (const DataTypeInfo* row : moment_rows(codes)) {
    bool bytes = false, words = false;
    for (const auto& sweep : sweeps) {
      const RawMoment* m = sweep.moment(row->code);
      if (!m) continue;
      for (const auto& src : m->rays) {
        bytes |= src.values == RayValues::Bytes;
        words |= src.values == RayValues::Words;
      }
    }
    if (bytes) tables.prepare(*row, RayValues::Bytes);
    if (words) tables.prepare(*row, RayValues::Words);
  }
  return tables;
}

Result<SweepData> build_sigmet_sweep(const SigmetFile& file, const RawSweep& sweep, uint32_t index,
                                     const std::vector<uint8_t>& codes, const SweepValues& values) {
  if (sweep.rays.empty()) return Error::malformed_record(0, fmt::format("sweep {} has no rays", index));
  const std::vector<std::size_t> order = ray_order(sweep, file.scan_mode_code);
  SweepData out = sweep_shell(file, sweep, order);
  for (const DataTypeInfo* row : moment_rows(codes)) {
    VARDLE_TRY(MomentData m, moment_record(*row));
    VARDLE_TRY(m.data, moment_values(sweep, row->code, order, file.range.size(), values));
    std::string name = m.name;
    insert_moment(out.moment_map, std::move(name), std::move(m));
  }
  return out;
}

Result<VolumeData> build_sigmet_volume(const SigmetFile& file, ByteView bytes,
                                       std::string_view source_label) {
  const kept_memory::ReuseRound round;
  VolumeData volume;
  volume.metadata = build_sigmet_metadata(file, source_label);
  const std::vector<uint8_t> codes = codes_to_emit(file.sweeps);
  const std::vector<const DataTypeInfo*> rows = moment_rows(codes);

  // Every sweep carries every emitted moment, so the volume's size is the sum
  // over the sweeps of rays x gates per moment.
  uint64_t cells = 0;
  for (const auto& sweep : file.sweeps)
    cells += static_cast<uint64_t>(sweep.rays.size()) * file.gate_count * rows.size();
  if (cells > common::kMaxReadCells)
    return Error::invalid_format(
        fmt::format("{} sweeps x {} moments need {} cells of moment data, above the limit of {} cells",
                    file.sweeps.size(), rows.size(), cells, common::kMaxReadCells));

  std::vector<MomentData> shells;
  for (const DataTypeInfo* row : rows) {
    VARDLE_TRY(MomentData m, moment_record(*row));
    shells.push_back(std::move(m));
  }
  std::vector<std::vector<std::size_t>> orders;
  orders.reserve(file.sweeps.size());
  for (const auto& sweep : file.sweeps) {
    if (sweep.rays.empty())
      return Error::malformed_record(0, fmt::format("sweep {} has no rays", sweep.index));
    orders.push_back(ray_order(sweep, file.scan_mode_code));
  }

  // One pool job per sweep and moment: each expands its rays straight into
  // its own grid; the file bytes, the raw sweeps and the tables are shared
  // read-only.
  const ConversionTables tables = prepare_tables(file, file.sweeps, codes);
  const SweepValues values{bytes, tables};
  const std::size_t per_sweep = rows.size();
  auto grids = parallel_map<Array2D<float>>(
      file.sweeps.size() * per_sweep, [&](std::size_t job) -> Result<Array2D<float>> {
        const std::size_t s = job / per_sweep, k = job % per_sweep;
        try {
          return moment_values(file.sweeps[s], rows[k]->code, orders[s], file.gate_count, values);
        } catch (const std::bad_alloc&) {
          return out_of_memory(fmt::format("building sweep {}", s));
        }
      });
  if (!grids.ok()) return std::move(grids).error();

  volume.sweeps.reserve(file.sweeps.size());
  for (std::size_t s = 0; s < file.sweeps.size(); ++s) {
    SweepData sweep = sweep_shell(file, file.sweeps[s], orders[s]);
    for (std::size_t k = 0; k < per_sweep; ++k) {
      MomentData m = shells[k];
      m.data = std::move(grids.value()[s * per_sweep + k]);
      std::string name = m.name;
      insert_moment(sweep.moment_map, std::move(name), std::move(m));
    }
    volume.sweeps.push_back(std::move(sweep));
  }
  return volume;
}

// ---------------------------------------------------------------------------
// Backend.

std::string_view SigmetBackend::name() const { return "sigmet"; }
std::string_view SigmetBackend::description() const {
  return "Vaisala SIGMET / IRIS RAW (ICD 2620002AA)";
}
std::span<const std::string_view> SigmetBackend::extensions() const { return kExtensions; }

Result<VolumeMetadata> SigmetBackend::scan(std::string_view path) const {
  VARDLE_TRY(Bytes bytes, read_whole_file(path));
  // The whole file is walked and every ray decoded, so corrupt ray data
  // fails a scan as it fails a read.
  VARDLE_TRY(SigmetFile file, parse_guarded(bytes));
  bytes = Bytes{};
  return build_sigmet_metadata(file, path);
}

Result<SweepData> SigmetBackend::read_sweep(std::string_view path, std::size_t index) const {
  VARDLE_TRY(Bytes bytes, read_whole_file(path));
  VARDLE_TRY(SigmetFile file, parse_guarded(bytes));
  if (index >= file.sweeps.size()) return Error::invalid_sweep_index(index);
  const std::span<const RawSweep> one(&file.sweeps[index], 1);
  const std::vector<uint8_t> codes = codes_to_emit(one);
  try {
    const ConversionTables tables = prepare_tables(file, one, codes);
    return build_sigmet_sweep(file, file.sweeps[index], static_cast<uint32_t>(index), codes,
                              SweepValues{bytes, tables});
  } catch (const std::bad_alloc&) {
    return out_of_memory(fmt::format("building sweep {}", index));
  }
}

Result<VolumeData> SigmetBackend::read(std::string_view path) const {
  VARDLE_TRY(Bytes bytes, read_whole_file(path));
  VARDLE_TRY(SigmetFile file, parse_guarded(bytes));
  return build_guarded(file, bytes, path);
}

bool SigmetBackend::sniff_path(std::string_view path) const {
  return common::sniff::sniff_file(path, sigmet_sniff_spec());
}

bool SigmetBackend::sniff_bytes(std::span<const uint8_t> head) const {
  return common::sniff::sniff_head(head, sigmet_sniff_spec());
}

Result<VolumeData> SigmetBackend::read_bytes(Bytes data) const {
  VARDLE_TRY(SigmetFile file, parse_guarded(data));
  return build_guarded(file, data, kBytesSourceLabel);
}

}  // namespace vardle::backends::sigmet

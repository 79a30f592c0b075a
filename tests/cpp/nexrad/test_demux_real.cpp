// The moment interface on real volumes: every sweep span (the records of one
// elevation) and every moment, checked against the volume reader. The raw
// words that the demultiplexer returns under the identity remap, converted
// with the moment's scale and offset, must be the volume reader's values for
// the same rays in the same azimuth order.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <dirent.h>
#include <string>
#include <vector>

#include "backends/nexrad/backend.hpp"
#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad/decode/record.hpp"
#include "backends/nexrad/demux.hpp"
#include "backends/nexrad/encoding.hpp"
#include "nexrad/l2_fixtures.hpp"
#include "platform/file_io.hpp"
#include "test_data.hpp"

namespace vardle::nexrad {
namespace {

const char* odim_name(MomentKind k) {
  static const char* kNames[] = {"DBZH", "VRADH", "WRADH", "ZDR", "PHIDP", "RHOHV", "CCORH"};
  return kNames[moment_index(k)];
}

// Raw codes below this carry no value (below threshold, range folded).
uint16_t no_value_below(MomentKind k) { return k == MomentKind::ClutterFilterPower ? 3 : 2; }

// A span and the number of radials before it in the volume's stream order.
struct Span {
  ByteView bytes;
  std::size_t first_radial = 0;
};

// The records of one elevation each. The first span starts at byte 0, so it
// carries the volume header and the metadata record that open a volume; a
// record without radials stays with the span before it. An uncompressed
// volume is one span.
std::vector<Span> sweep_spans(ByteView volume) {
  if (is_uncompressed_archive2(volume)) return {Span{volume, 0}};
  auto records = split_ldm_records(volume);
  EXPECT_TRUE(records.ok());
  if (!records.ok()) return {};
  std::vector<Span> spans;
  std::size_t begin = 0, radials = 0, span_first = 0;
  int elevation = -1;
  auto reports = report_span_records(records.value());
  EXPECT_TRUE(reports.ok()) << reports.error().message();
  if (!reports.ok()) return {};
  for (std::size_t i = 0; i < reports->size(); ++i) {
    const LdmRecord& rec = records.value()[i];
    const MomentEncodingReport* report = &(*reports)[i];
    const auto& elev = report->elevation_number;
    if (elev.empty()) continue;
    // These volumes never split a record across elevations.
    EXPECT_TRUE(std::all_of(elev.begin(), elev.end(), [&](uint8_t e) { return e == elev[0]; }));
    if (elevation != -1 && elev[0] != elevation) {
      spans.push_back(Span{volume.subspan(begin, rec.control_offset - begin), span_first});
      begin = rec.control_offset;
      span_first = radials;
    }
    elevation = elev[0];
    radials += report->radial_count;
  }
  spans.push_back(Span{volume.subspan(begin), span_first});
  return spans;
}

void check_volume(const Bytes& bytes, const std::string& label) {
  SCOPED_TRACE(label);
  auto vol = read_nexrad_buffer(Bytes(bytes), IncompleteSweepPolicy::Keep);
  ASSERT_TRUE(vol.ok()) << vol.error().message();
  // Stream-order radial ranges of the volume's sweeps.
  std::vector<std::size_t> sweep_start;
  std::size_t total = 0;
  for (const SweepData& s : vol->sweeps) {
    sweep_start.push_back(total);
    total += s.coordinates.num_rays();
  }
  sweep_start.push_back(total);

  const std::vector<Span> spans = sweep_spans(bytes);
  ASSERT_FALSE(spans.empty());
  std::size_t checked_rays = 0;
  for (const Span& span : spans) {
    auto report = sweep_moment_encoding(span.bytes);
    ASSERT_TRUE(report.ok()) << report.error().message();
    const std::size_t n = report->radial_count;
    ASSERT_EQ(report->azimuth.size(), n);
    // The span covers whole sweeps of the volume.
    const auto first = std::find(sweep_start.begin(), sweep_start.end(), span.first_radial);
    const auto last = std::find(sweep_start.begin(), sweep_start.end(), span.first_radial + n);
    ASSERT_NE(first, sweep_start.end());
    ASSERT_NE(last, sweep_start.end());
    checked_rays += n;

    for (MomentKind kind : kAllMomentKinds) {
      const auto& stats = report->moment(kind);
      // A one-sweep span carries the moment exactly when its sweep does; in
      // a longer span at least one of its sweeps does.
      std::size_t sweeps_with = 0;
      for (auto it = first; it != last; ++it)
        sweeps_with += vol->sweeps[static_cast<std::size_t>(it - sweep_start.begin())].moment_map.count(odim_name(kind));
      if (last - first == 1) {
        EXPECT_EQ(sweeps_with == 1, stats.has_value()) << moment_short_name(kind);
      } else {
        EXPECT_EQ(sweeps_with > 0, stats.has_value()) << moment_short_name(kind);
      }
      if (!stats) continue;
      SCOPED_TRACE(std::string(moment_short_name(kind)));
      EXPECT_TRUE(stats->uniform);
      EXPECT_LE(stats->radials_present, n);
      EXPECT_TRUE(stats->word_size == 8 || stats->word_size == 16);

      DemuxRequest request;
      request.rows = n;
      request.gates = stats->max_gate_count;
      request.wide = stats->word_size == 16;
      request.moment = kind;
      request.fill_value = 0;
      request.target = TargetGrid{stats->scale, stats->offset};  // the identity remap
      auto raw = decode_sweep_moment(span.bytes, request, false);
      ASSERT_TRUE(raw.ok()) << raw.error().message();

      std::size_t compared = 0, mismatches = 0;
      for (auto it = first; it != last; ++it) {
        const std::size_t k = static_cast<std::size_t>(it - sweep_start.begin());
        const SweepData& sweep = vol->sweeps[k];
        if (!sweep.moment_map.count(odim_name(kind))) continue;
        const std::size_t lo = sweep_start[k] - span.first_radial, rays = sweep_start[k + 1] - sweep_start[k];
        const std::vector<float> az(report->azimuth.begin() + lo, report->azimuth.begin() + lo + rays);
        const std::vector<std::size_t> order = argsort_azimuth_nan_last(az);
        ASSERT_EQ(sweep.coordinates.azimuth.size(), rays);
        for (std::size_t j = 0; j < rays; ++j)
          ASSERT_EQ(std::bit_cast<uint32_t>(sweep.coordinates.azimuth[j]), std::bit_cast<uint32_t>(az[order[j]]));
        const Array2D<float>& data = sweep.moment_map.at(odim_name(kind)).data;
        ASSERT_EQ(data.rows(), rays);
        for (std::size_t j = 0; j < rays; ++j) {
          const std::size_t row = lo + order[j];
          for (std::size_t g = 0; g < data.cols(); ++g) {
            const float v = data(j, g);
            float want = NAN;
            if (g < request.gates) {
              const uint16_t w = raw->at(row * request.gates + g);
              if (w >= no_value_below(kind)) want = (static_cast<float>(w) - stats->offset) / stats->scale;
            }
            const bool same = std::isnan(want) ? std::isnan(v) : v == want;
            if (!same && ++mismatches <= 3)
              ADD_FAILURE() << "sweep " << k << " ray " << j << " gate " << g << ": volume " << v << ", raw "
                            << want;
            ++compared;
          }
        }
        // The sorted span path gives the same rows directly, and without a
        // target the same words come out at the native width.
        if (first + 1 == last) {
          DemuxRequest native = request;
          native.target.reset();
          auto sorted = decode_sweep_moment(span.bytes, native, true);
          ASSERT_TRUE(sorted.ok()) << sorted.error().message();
          for (std::size_t j = 0; j < rays; ++j)
            for (std::size_t g = 0; g < request.gates; ++g)
              ASSERT_EQ(sorted->at(j * request.gates + g), raw->at((lo + order[j]) * request.gates + g));
        }
      }
      EXPECT_EQ(mismatches, 0u) << "of " << compared;
      EXPECT_GT(compared, 0u);
    }
  }
  EXPECT_EQ(checked_rays, total);
}

TEST(DemuxRealData, Klbb) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/KLBB20160601_150025_V06");
  auto bytes = read_whole_file(path.string());
  ASSERT_TRUE(bytes.ok());
  check_volume(bytes.value(), "KLBB");

  // The sweep layout of this volume: four 720-radial split cuts, then seven
  // 360-radial cuts with all six moments.
  const std::vector<Span> spans = sweep_spans(bytes.value());
  ASSERT_EQ(spans.size(), 11u);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto r = sweep_moment_encoding(spans[i].bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->radial_count, i < 4 ? 720u : 360u) << i;
    const auto& ref = r->moment(MomentKind::Reflectivity);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->word_size, 8);
    EXPECT_EQ(ref->scale, 2.0f);
    EXPECT_EQ(ref->offset, 66.0f);
    EXPECT_FLOAT_EQ(ref->first_gate_km, 2.125f);
    EXPECT_FLOAT_EQ(ref->gate_interval_km, 0.25f);
    const bool dual_pol = i % 2 == 0 || i >= 4;
    EXPECT_EQ(r->moment(MomentKind::DifferentialPhase).has_value(), dual_pol) << i;
    EXPECT_EQ(r->moment(MomentKind::Velocity).has_value(), i % 2 == 1 || i >= 4) << i;
    if (dual_pol) {
      EXPECT_EQ(r->moment(MomentKind::DifferentialPhase)->word_size, 16);
      EXPECT_EQ(r->moment(MomentKind::DifferentialReflectivity)->scale, 16.0f);
      EXPECT_EQ(r->moment(MomentKind::CorrelationCoefficient)->offset, -60.5f);
    }
  }
}

TEST(DemuxRealData, TruncatedKatx) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/example_nexrad_archive_msg31_compressed.ar2v");
  auto bytes = read_whole_file(path.string());
  ASSERT_TRUE(bytes.ok());
  check_volume(bytes.value(), "KATX");
}

TEST(DemuxRealData, UncompressedKatx) {
  VARDLE_REQUIRE_DATA(path, "nexrad_level2/example_nexrad_archive_msg31.bz2");
  auto packed = read_whole_file(path.string());
  ASSERT_TRUE(packed.ok());
  const Bytes bytes = fixtures::bunzip2(packed.value());
  ASSERT_TRUE(is_uncompressed_archive2(bytes));
  check_volume(bytes, "KATX uncompressed");
}

TEST(DemuxRealData, KlotChunks) {
  VARDLE_REQUIRE_DATA(dir, "nexrad_level2_chunks/KLOT_20260328-201457");
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 55u);
  Bytes joined;
  for (const std::string& n : names) {
    auto b = read_whole_file((dir / n).string());
    ASSERT_TRUE(b.ok());
    joined.insert(joined.end(), b->begin(), b->end());
  }
  check_volume(joined, "KLOT");
  // 16-bit ZDR in this volume: the native width is uint16, and uint8 is refused.
  const std::vector<Span> spans = sweep_spans(joined);
  auto r = sweep_moment_encoding(spans.at(0).bytes);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->moment(MomentKind::DifferentialReflectivity));
  EXPECT_EQ(r->moment(MomentKind::DifferentialReflectivity)->word_size, 16);
  EXPECT_TRUE(r->moment(MomentKind::ClutterFilterPower));
  DemuxRequest narrow;
  narrow.rows = r->radial_count;
  narrow.gates = r->moment(MomentKind::DifferentialReflectivity)->max_gate_count;
  narrow.moment = MomentKind::DifferentialReflectivity;
  auto refused = decode_sweep_moment(spans.at(0).bytes, narrow, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::MomentEncoding);
  EXPECT_EQ(refused.error().detail().rfind("ZDR is encoded at word_size=16 (scale=32, offset=418) but uint8", 0), 0u)
      << refused.error().detail();
}

}  // namespace
}  // namespace vardle::nexrad

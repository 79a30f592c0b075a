/*
 * Turns one Level III product's bytes into a VolumeData holding one sweep with one moment.
 * decode_product first locates the message header, finds the product table row for its code and
 * reads the AWIPS id from the text header. It then checks the header blocks in turn: the scan date
 * and time, how far the scan is ahead of the clock, product code against message code, and the
 * site position. Only after those checks does it decode and parse the symbology. The packet form
 * sets the code width and the range layout, and the row's scheme turns the codes into values that
 * are kept beside the raw codes.
 */
#include "backends/nexrad_level3/decode.hpp"

#include <cmath>
#include <limits>
#include <fmt/format.h>
#include <type_traits>
#include <variant>

#include "backends/common/metadata.hpp"
#include "backends/nexrad_level3/decode/header.hpp"
#include "backends/nexrad_level3/decode/products.hpp"
#include "backends/nexrad_level3/decode/symbology.hpp"
#include "platform/numfmt.hpp"

namespace vardle::backends::nexrad_level3::decode {

namespace {

constexpr double kFeetToMetres = 0.3048;
constexpr int64_t kSecondsPerDay = 86400;

// Whole seconds from `now` to the scan time t, the fraction dropped toward
// zero. Kept in integers so that no clock value can overflow or round.
int64_t seconds_ahead(int64_t t, const UtcDateTime& now) {
  // Example: t = 1000 with now at 995.3 s gives diff = 5 and a nonzero nanosecond, so 4 is
  // returned, which is 4.7 truncated toward zero.
  const int64_t diff = t - now.unix_seconds();
  // t - (now_s + f) with 0 <= f < 1: truncation gives diff - 1 for a positive
  // diff and diff otherwise.
  if (now.nanosecond() > 0 && diff > 0) return diff - 1;
  return diff;
}

// Only one of u8 (radial packets) or u16 (generic packets) is ever set, depending on the branch
// taken; azimuths give the rows and range gives the columns.
struct Grid {
  std::optional<Array2D<uint8_t>> u8;
  std::optional<Array2D<uint16_t>> u16;
  std::vector<double> azimuths;
  std::vector<float> range;
};

// The range of gate centres: packets 16 and AF1F place gate i at the middle
// of its spacing; packet 28 gives the range of gate 0 itself.
std::vector<float> radial_range(std::size_t gates, float spacing) {
  std::vector<float> r(gates);
  const float half = 0.5f * spacing;
  for (std::size_t i = 0; i < gates; ++i) {
    const float start = static_cast<float>(i) * spacing;
    // Example: a spacing of 250 gives 125, 375, 625, and so on, each gate centre half a spacing
    // past the gate's start.
    r[i] = start + half;
  }
  return r;
}

std::vector<float> generic_range(std::size_t gates, float bin_size, float first_range) {
  std::vector<float> r(gates);
  for (std::size_t i = 0; i < gates; ++i) {
    const float start = static_cast<float>(i) * bin_size;
    // No half-gate shift is applied here, so gate 0 sits at first_range itself; bin_size 250 with
    // first_range 2125 gives 2125, 2375, and so on.
    r[i] = start + first_range;
  }
  return r;
}

MomentData make_moment(const products::ProductInfo& row, products::SchemeResult scheme) {
  MomentData m;
  m.name = std::string(row.moment);
  // A moment with no metadata entry keeps empty units and names; the declared scale and the data
  // still come from the scheme.
  if (const auto* md = common::metadata::lookup_moment_metadata(row.moment)) {
    m.units = std::string(md->units);
    m.standard_name = std::string(md->standard_name);
    m.long_name = std::string(md->long_name);
  }
  m.declared_scale = scheme.declared_scale;
  m.data = std::move(scheme.data);
  return m;
}

}  // namespace

Result<VolumeData> decode_product(ByteView bytes) { return decode_product(bytes, UtcDateTime::now); }

Result<VolumeData> decode_product(ByteView bytes, const Clock& now) {
  const std::size_t length = bytes.size();
  VARDLE_TRY(const std::size_t msg, header::find_message_header(bytes));
  // A located header always has a row: the search accepts only table codes.
  const products::ProductInfo* row = products::lookup_product(be_u16(bytes, msg));
  if (row == nullptr) return Error::decode("message code without a product table row");
  VARDLE_TRY(header::AwipsId awips, header::parse_text_header(bytes));
  const products::AwipsClass awips_class = products::classify_awips_category(awips.product_category);

  // The header blocks are 120 bytes counted from the message header; this test is what
  // HeaderBlocks relies on, since it copies them only when all of them fit.
  if (length < msg + header::kHeaderBlocksLen)
    return Error::decode(
        fmt::format("truncated before the product description block ({} bytes, need {})", length,
                    msg + header::kHeaderBlocksLen));
  const header::HeaderBlocks hb(bytes, msg);

  const uint16_t days = hb.hw(header::hw::kScanDate);
  const uint32_t seconds = hb.hw_u32(header::hw::kScanTime);
  // Days count from 1 at the epoch, so day 0 is refused, and the seconds must fall within one day.
  if (days == 0 || seconds >= kSecondsPerDay)
    return Error::decode(fmt::format("implausible scan date/time (days={}, seconds={})", days,
                                     static_cast<int32_t>(seconds)));
  // Example: days = 2 and seconds = 3600 give t = 86400 + 3600 = 90000 seconds after the epoch.
  const int64_t t = (int64_t{days} - 1) * kSecondsPerDay + seconds;

  // A clock far behind the product's stamp means a corrupt date; old products
  // are never refused.
  const int64_t ahead = seconds_ahead(t, now());
  // The error reports the lead in days, rounded to no decimals.
  if (ahead > kMaxFutureSeconds)
    return Error::decode(fmt::format("scan time is {} days in the future",
                                     fmt_fixed(static_cast<double>(ahead) / 86400.0, 0)));

  const uint16_t message_code = hb.hw(header::hw::kMessageCode);
  const uint16_t product_code = hb.hw(header::hw::kProductCode);
  if (product_code != message_code)
    return Error::decode(fmt::format("product code {} disagrees with message code {}",
                                     static_cast<int16_t>(product_code),
                                     static_cast<int16_t>(message_code)));

  // Both values are signed thousandths of a degree, so 35333 becomes 35.333.
  const double latitude = hb.hw_i32(header::hw::kLatitude) / 1000.0;
  const double longitude = hb.hw_i32(header::hw::kLongitude) / 1000.0;
  if (std::fabs(latitude) > 90.0 || std::fabs(longitude) > 180.0)
    return Error::decode(fmt::format("site position ({}, {}) is not on Earth",
                                     fmt_shortest(latitude), fmt_shortest(longitude)));
  // The height is a signed halfword in feet; 1200 ft gives 365.76 m.
  const double altitude = hb.hw_i16(header::hw::kRadarHeight) * kFeetToMetres;

  // The symbology starts right after the 120 header bytes.
  VARDLE_TRY(Bytes payload, symbology::decode_payload(bytes.subspan(msg + header::kHeaderBlocksLen)));
  // Rows without an elevation give 0, which also becomes the sweep's fixed angle and the metadata
  // angle.
  const double elevation = row->has_elevation ? hb.hw_i16(header::hw::kElevation) / 10.0 : 0.0;

  VARDLE_TRY(symbology::SymbologyData symbology, symbology::parse_symbology(payload));
  // The payload buffer is released by swapping it with an empty one as soon as it has been parsed,
  // so from this point only the parsed grid stays alive.
  Bytes().swap(payload);

  // Decode the codes and lay out the gate axis according to the packet form.
  Grid grid;
  std::optional<products::SchemeResult> scheme;
  if (auto* r8 = std::get_if<symbology::Radial8>(&symbology)) {
    VARDLE_TRY(products::SchemeResult sr, products::apply_decode_scheme(row->scheme, r8->code_grid, hb, *row));
    scheme = std::move(sr);
    // A gate spacing given in the row takes precedence; rows with kNoSpacing fall back to the
    // packet's range scale.
    const float spacing = row->gate_spacing_m.value_or(static_cast<float>(r8->range_scale));
    grid.range = radial_range(r8->code_grid.cols(), spacing);
    grid.azimuths = std::move(r8->azimuths);
    grid.u8 = std::move(r8->code_grid);
  } else {
    // Any symbology that is not Radial8 is taken here as Generic16.
    auto& g16 = std::get<symbology::Generic16>(symbology);
    VARDLE_TRY(products::SchemeResult sr, products::apply_decode_scheme(row->scheme, g16.code_grid, hb, *row));
    scheme = std::move(sr);
    grid.range = generic_range(g16.code_grid.cols(), g16.bin_size, g16.first_range);
    grid.azimuths = std::move(g16.azimuths);
    grid.u16 = std::move(g16.code_grid);
  }

  MomentData moment = make_moment(*row, std::move(*scheme));
  // The codes are moved only after the scheme has read them, so the moment holds both the values
  // and the codes; just one of the two code fields is set.
  moment.raw_codes = std::move(grid.u8);
  moment.raw_codes_u16 = std::move(grid.u16);

  const std::size_t rays = grid.azimuths.size();
  Coordinates coords;
  coords.time.assign(rays, static_cast<double>(t));
  coords.azimuth.reserve(rays);
  // Azimuths are narrowed from double to float at this point.
  for (const double az : grid.azimuths) coords.azimuth.push_back(static_cast<float>(az));
  coords.elevation.assign(rays, static_cast<float>(elevation));
  coords.range = std::move(grid.range);
  // A product gives neither per ray; every ray has the product's scan time,
  // whose date and seconds were checked above.
  coords.nyquist_velocity.assign(rays, std::numeric_limits<float>::quiet_NaN());
  coords.unambiguous_range.assign(rays, std::numeric_limits<float>::quiet_NaN());
  // Nanoseconds: even the largest t, under day 65535 times 86400 (about 5.66e9), times 1e9 stays
  // below the int64 limit.
  coords.time_utc.assign(rays, t * 1'000'000'000);

  SweepData sweep;
  sweep.sweep_number = 0;
  sweep.fixed_angle = elevation;
  sweep.sweep_mode = SweepMode::AzimuthSurveillance;
  sweep.is_complete = true;
  // The VCP is read from its header halfword, and the tilt classification comes from the AWIPS
  // category.
  sweep.level3_attrs = NexradLevel3SweepAttrs{awips.radar_id, awips.product_category,
                                              awips_class.awips_known, awips_class.tilt_index,
                                              message_code, hb.hw(header::hw::kVcp)};
  sweep.coordinates = std::move(coords);
  std::string name = moment.name;
  insert_moment(sweep.moment_map, std::move(name), std::move(moment));

  // This is the same instant as t; the scan start and the scan end are both set to it.
  const UtcDateTime scan_time = UtcDateTime::from_parts(int64_t{days} - 1, seconds, 0);
  VolumeData volume;
  volume.metadata =
      VolumeMetadata::new_(awips.radar_id, scan_time, scan_time, latitude, longitude, altitude);
  volume.metadata.set_sweep_group_names(1);
  volume.metadata.sweep_fixed_angles = {elevation};
  volume.metadata.volume_number = 0;
  volume.metadata.platform_type = PlatformType::Fixed;
  volume.metadata.site_id = awips.radar_id;
  volume.sweeps.push_back(std::move(sweep));
  return volume;
}

}  // namespace vardle::backends::nexrad_level3::decode

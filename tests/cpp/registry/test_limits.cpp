// The cell limits shared by the formats (backends/common/limits.hpp), one
// row per limit and format: a small input whose declared sizes just pass the
// limit, read as a user reads it, and the error text the user gets. Each
// input is sized from the limit, so a row fails when its limit moves.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/cfradial1/backend.hpp"
#include "backends/common/limits.hpp"
#include "backends/nexrad/backend.hpp"
#include "backends/sigmet/backend.hpp"
#include "cfradial1/fixture.hpp"
#include "nexrad/l2_fixtures.hpp"
#include "sigmet/iris_builder.hpp"

namespace {

using vardle::Result;
using vardle::VolumeData;
using vardle::backends::common::kMaxArrayCells;
using vardle::backends::common::kMaxReadCells;
namespace cf = vardle::testing::cfradial;
namespace iris = vardle::testing::iris;
namespace l2 = vardle::nexrad::fixtures;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer shadows every byte the library fills: the row that holds
// 2 GiB of values would take some 12 GB, and it runs no threads of its own.
constexpr bool kHeavyRows = false;
#else
constexpr bool kHeavyRows = true;
#endif

// The most gates a SIGMET volume can declare (a 16-bit count).
constexpr std::size_t kSigmetGates = 65535;

// A SIGMET sweep of `rays` rays of 8-bit data of each type in `types`, every
// ray empty (one end-of-ray code each).
iris::Sweep sigmet_sweep(int16_t number, std::size_t rays, const std::vector<uint16_t>& types) {
  iris::Sweep s{number, {}, {}};
  for (uint16_t type : types) {
    iris::DataHeader h;
    h.type = type;
    h.bits = 8;
    h.rays_expected = static_cast<int16_t>(rays);
    s.headers.push_back(h);
  }
  s.words.assign(rays * types.size(), 1);
  return s;
}

Result<VolumeData> read_sigmet(std::vector<iris::Sweep> sweeps) {
  iris::File f;
  f.gates = static_cast<uint16_t>(kSigmetGates);
  f.sweeps = std::move(sweeps);
  return vardle::backends::sigmet::SigmetBackend().read_bytes(f.build());
}

// `n` copies of `value`, as CDL data.
std::string cdl_values(std::size_t n, const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + value;
  return out;
}

// A CfRadial1 volume (netCDF-4) of one sweep of `rays` x `gates` with
// `moments` float moments, none of them with data stored: a file of
// kilobytes whose reads return fill values. The coordinates are stored
// unless `coordinates_stored` is false.
Result<VolumeData> read_cfradial1(std::size_t rays, std::size_t gates, std::size_t moments,
                                  bool coordinates_stored = true) {
  cf::Cdl c = cf::base_volume();
  c.dims["time"] = std::to_string(rays);
  c.dims["range"] = std::to_string(gates);
  c.dims["sweep"] = "1";
  c.data("time", coordinates_stored ? cdl_values(rays, "0") : "");
  c.data("azimuth", coordinates_stored ? cdl_values(rays, "0") : "");
  c.data("elevation", coordinates_stored ? cdl_values(rays, "0.5") : "");
  c.data("range", coordinates_stored ? cdl_values(gates, "100") : "");
  c.data("sweep_number", "0");
  c.data("fixed_angle", "0.5");
  c.data("sweep_start_ray_index", "0");
  c.data("sweep_end_ray_index", std::to_string(rays - 1));
  c.data("sweep_mode", "\"ppi\"");
  c.drop("DBZ");
  for (std::size_t k = 0; k < moments; ++k) {
    const std::string name = "M" + std::to_string(k);
    c.var(name, "float " + name + "(time, range) ;\n  " + name + ":_FillValue = -9999.f ;");
  }
  const cf::ScratchDir dir;
  const std::string path = cf::make_file(dir, c, "nc4");
  return vardle::backends::cfradial1::CfRadial1Backend().read(path);
}

struct LimitCase {
  const char* format;
  const char* what;
  std::size_t limit;
  std::function<Result<VolumeData>()> read;
  std::string error;
  bool heavy = false;  // holds gigabytes before it fails
};

TEST(CellLimits, EachFormatRefusesTheInputThatPassesEachLimit) {
  using vardle::nexrad::IncompleteSweepPolicy;
  using vardle::nexrad::read_nexrad_buffer;
  // A NEXRAD sweep of two radials with 0.25-degree steps is padded to 1440
  // rays; its seven grids are 360 rays each at 1-degree steps.
  const std::size_t l2_gates = kMaxArrayCells / 1440 + 1;
  const std::size_t sigmet_rays = kMaxArrayCells / kSigmetGates;  // a full type within the limit
  const std::vector<LimitCase> cases = {
      {"NEXRAD Level II", "one moment grid", kMaxArrayCells,
       [&] {
         return read_nexrad_buffer(l2::open_two_radial_sweeps(1, 0, 0.25f, static_cast<uint16_t>(l2_gates)),
                                   IncompleteSweepPolicy::Pad);
       },
       "Data conversion error: array shape 1440 x 46604 exceeds the limit of 67108864 cells per moment"},
      {"NEXRAD Level II", "the grids of a read (with each radial's charge)", kMaxReadCells,
       [] {
         // Three padded sweeps of 360 x 65534 x 7 cells fit, the fourth does not.
         return read_nexrad_buffer(l2::open_two_radial_sweeps(4, 2, 1.0f), IncompleteSweepPolicy::Pad);
       },
       "Data conversion error: Level II volume over its budget of 536870912 cells: the 360 x 65534 cells of each "
       "of the 7 moment grids of sweep 3 bring it to 660583744 cells"},
      {"SIGMET", "one data type of a sweep", kMaxArrayCells,
       [&] { return read_sigmet({sigmet_sweep(1, sigmet_rays + 1, {2})}); },
       "Invalid file format: sweep 0 declares 1025 rays x 65535 gates = 67173375 cells per data type, above the "
       "limit of 67108864 cells"},
      {"SIGMET", "the data types declared by the sweeps so far", kMaxReadCells,
       [&] {
         const std::vector<uint16_t> types = {1, 2, 3, 4, 5};
         return read_sigmet({sigmet_sweep(1, sigmet_rays, types), sigmet_sweep(2, sigmet_rays, types)});
       },
       "Invalid file format: sweeps 0 to 1 declare 671078400 cells of moment data, above the limit of "
       "536870912 cells"},
      {"CfRadial1", "one variable read", kMaxArrayCells,
       [] { return read_cfradial1(kMaxArrayCells + 1, 1, 1, false); },
       "Invalid file format: variable time holds more than 67108864 values, too many to read"},
      {"CfRadial1", "the moments of a read", kMaxReadCells,
       [] {
         // Each moment is one full array; the read holds the limit when the
         // next one passes it.
         return read_cfradial1(8192, kMaxArrayCells / 8192, kMaxReadCells / kMaxArrayCells + 1);
       },
       "Invalid file format: the moments of the requested sweeps hold more than 536870912 values, too many to "
       "read",
       true},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(std::string(c.format) + ": " + c.what);
    if (c.heavy && !kHeavyRows) continue;
    auto r = c.read();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_NE(c.error.find(std::to_string(c.limit)), std::string::npos);
  }
}

}  // namespace

// The classic-header size check, on ncgen files in the three classic kinds
// and on copies damaged in one count.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/cfradial1/classic_header.hpp"
#include "backends/cfradial1/netcdf.hpp"
#include "fixture.hpp"

namespace cf = vardle::backends::cfradial1;
using cf::ClassicHeader;
using vardle::ErrorKind;
using namespace vardle::testing::cfradial;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spill(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::size_t find(const Bytes& b, std::string_view what) {
  const auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
  EXPECT_NE(it, b.end()) << what;
  return static_cast<std::size_t>(it - b.begin());
}

void put_be32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Offsets of fields in base_volume() written as CDF-1: magic 4, record
// count 4, then the dimension list (tag, count, first name's length).
constexpr std::size_t kDimCount = 12, kDimNameLength = 16;

// The variable list's tag (0x0B) followed by its count (13 variables).
std::size_t variable_tag(const Bytes& b) {
  return find(b, std::string_view("\0\0\0\x0B\0\0\0\x0D", 8));
}
// The value count of the attribute whose name starts at `name_at`.
std::size_t value_count_after(std::size_t name_at, std::size_t name_length) {
  return name_at + (name_length + 3) / 4 * 4 + 4;  // padded name, type
}

class ClassicHeaderCheck : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& b) {
    const std::string p = (dir_.path() / name).string();
    spill(p, b);
    return p;
  }
  ScratchDir dir_;
};

TEST_F(ClassicHeaderCheck, WholeFilesOfEveryClassicKindFit) {
  for (const char* kind : {"classic", "64-bit-offset", "cdf5"}) {
    SCOPED_TRACE(kind);
    const std::string path = make_file(dir_, base_volume(), kind, std::string(kind) + ".nc");
    const Bytes bytes = slurp(path);
    ASSERT_GT(bytes.size(), 100u);
    EXPECT_EQ(cf::check_classic_header(bytes), ClassicHeader::WithinFile);
    EXPECT_EQ(cf::check_classic_header(path), ClassicHeader::WithinFile);
    EXPECT_TRUE(cf::NcFile::open(path).ok());
  }
  const std::string nc4 = make_file(dir_, base_volume(), "nc4", "nc4.nc");
  EXPECT_EQ(cf::check_classic_header(nc4), ClassicHeader::NotClassic);
  EXPECT_EQ(cf::check_classic_header((dir_.path() / "missing.nc").string()), ClassicHeader::NotClassic);
}

// One count raised past what the file holds. Without the check libnetcdf
// trusts it: the dimension count 0x7fffffff overruns a table inside nc_open
// and brings the process down; the others make it allocate and fill as
// many entries or bytes as they declare before it fails.
TEST_F(ClassicHeaderCheck, ACountPastTheEndOfTheFileIsRefusedBeforeTheLibraryOpensIt) {
  const Bytes good = slurp(make_file(dir_, base_volume(), "classic"));
  const std::size_t vars = variable_tag(good);
  const std::size_t institution = find(good, "institution");
  const std::size_t long_name = find(good, "long_name");
  struct Case {
    const char* what;
    std::size_t at;
    uint32_t value;
  };
  const Case cases[] = {
      {"dimension count", kDimCount, 0x7fffffff},
      {"dimension count, a smaller lie", kDimCount, 0x10000000},
      {"dimension name length", kDimNameLength, 0x7fffff00},
      {"global attribute value count", value_count_after(institution, 11), 0x40000000},
      {"variable count", vars + 4, 0x7fffffff},
      {"variable dimension count", vars + 16, 0x20000000},
      {"variable attribute count", vars + 28, 0x7fffffff},
      {"variable attribute value count", value_count_after(long_name, 9), 0x00100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    put_be32(bad, c.at, c.value);
    EXPECT_EQ(cf::check_classic_header(bad), ClassicHeader::PastEnd);
    const std::string path = write("bad.nc", bad);
    EXPECT_EQ(cf::check_classic_header(path), ClassicHeader::PastEnd);
    auto opened = cf::NcFile::open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ErrorKind::Netcdf);
    EXPECT_EQ(opened.error().message(),
              "NetCDF error: netcdf error(-64): NetCDF: File likely truncated or possibly corrupted");
  }
}

TEST_F(ClassicHeaderCheck, AHeaderCutShortIsPastTheEnd) {
  const Bytes good = slurp(make_file(dir_, base_volume(), "classic"));
  const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(variable_tag(good) + 10));
  EXPECT_EQ(cf::check_classic_header(cut), ClassicHeader::PastEnd);
  EXPECT_EQ(cf::check_classic_header(Bytes{'C', 'D', 'F', 1, 0, 0}), ClassicHeader::PastEnd);
}

// The last attribute of the last variable, damaged in each kind: the walk
// reaches it only by reading every earlier field at its width (CDF-2 has
// 8-byte variable offsets, CDF-5 8-byte counts and sizes too). A CDF-5
// count is damaged in its high half, which a 4-byte read would not see.
TEST_F(ClassicHeaderCheck, TheWalkReachesTheEndOfTheHeaderInEveryKind) {
  struct Kind {
    const char* name;
    uint8_t version;
    std::size_t count_bytes;
  };
  for (const Kind& k : {Kind{"classic", 1, 4}, Kind{"64-bit-offset", 2, 4}, Kind{"cdf5", 5, 8}}) {
    SCOPED_TRACE(k.name);
    Bytes bad = slurp(make_file(dir_, base_volume(), k.name, std::string(k.name) + ".nc"));
    ASSERT_EQ(bad[3], k.version);
    const std::size_t name = find(bad, "long_name");
    const std::size_t count = name + 12 + 4;  // padded name, type
    if (k.count_bytes == 8) {
      ASSERT_EQ(bad[count], 0);
      bad[count + 3] = 1;
    } else {
      put_be32(bad, count, 0x00100000);
    }
    EXPECT_EQ(cf::check_classic_header(bad), ClassicHeader::PastEnd);
  }
}

// What the walk does not understand it leaves to libnetcdf, which refuses
// it with its own status.
TEST_F(ClassicHeaderCheck, AnUnknownTagIsLeftToTheLibrary) {
  Bytes odd = slurp(make_file(dir_, base_volume(), "classic"));
  put_be32(odd, kDimCount - 4, 0x0D);
  EXPECT_EQ(cf::check_classic_header(odd), ClassicHeader::WithinFile);
  auto opened = cf::NcFile::open(write("odd.nc", odd));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Netcdf);
  EXPECT_EQ(opened.error().message().find("netcdf error(-64)"), std::string::npos);
  EXPECT_EQ(cf::check_classic_header(Bytes{'C', 'D', 'F', 3, 0, 0, 0, 0}), ClassicHeader::NotClassic);
}

}  // namespace

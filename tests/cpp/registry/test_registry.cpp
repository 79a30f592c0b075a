/*
 * Checks how a file or byte prefix is matched to a radar backend. It covers the registry's fixed
 * list of four backends and its order, detection by file name and extension before content, and
 * detection from an in-memory prefix. A last test walks the sample data and checks each file
 * against the expectation for its top-level directory. The helpers turn each detection result into
 * the backend name or the error's display text, so every case compares one string. TempDir gives a
 * test a scratch directory that is removed when it goes out of scope.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backends/nexrad_level3/backend.hpp"
#include "backends/registry.hpp"
#include "test_data.hpp"

using namespace vardle;
using vardle::backends::auto_backend;
using vardle::backends::auto_backend_for_bytes;
using vardle::backends::registered_backends;

namespace {

// "name" of the detected backend, or the display text of the error.
std::string detect_path(const std::string& path) {
  auto r = auto_backend(path);
  return r.ok() ? std::string(r.value()->name()) : r.error().message();
}

// Same as detect_path for an in-memory prefix; the error text reports how many bytes were
// examined, capped at 8 as the DetectBytes cases show.
std::string detect_bytes(const std::vector<uint8_t>& head) {
  auto r = auto_backend_for_bytes(head);
  return r.ok() ? std::string(r.value()->name()) : r.error().message();
}

// Each int is truncated to its low 8 bits, so cases can mix hex literals and character literals in
// one list.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Reads at most n bytes and shrinks the string to what was actually read, so a short or missing
// file gives a short or empty string rather than one padded with NULs that a prefix test could
// match.
std::string head_of(const std::filesystem::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// The directory name combines the object's address and the process id, so two live instances, or
// parallel test processes, do not share a directory.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("vardle_registry_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" +
             std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before a detector opens it; the returned path string is then used inside expected
  // error messages.
  std::string write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Names a path inside the directory without creating it, to show which rules decide from the
  // name alone without opening the file.
  std::string missing(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The explicit length keeps the embedded NUL bytes, which the const char* constructor would cut
// off at the first NUL.
const std::string kNetcdfClassic("CDF\x01\0\0\0\0", 8);
const std::string kHdf5("\x89HDF\r\n\x1a\n", 8);

}  // namespace

// Detection asks backends in this order and the first match wins, which is why a .nc file with
// Level II content still comes out as cfradial1 in DetectPaths.
TEST(Registry, OrderAndConstantAnswers) {
  auto list = registered_backends();
  ASSERT_EQ(list.size(), 4u);
  const char* names[] = {"cfradial1", "nexrad_level2", "sigmet", "nexrad_level3"};
  const char* descriptions[] = {"CF/Radial NetCDF format (version 1)", "NOAA NEXRAD Level II (Archive II / AR2V)",
                                "Vaisala SIGMET / IRIS RAW (ICD 2620002AA)",
                                "NEXRAD Level 3 (NIDS) digital radial products"};
  // The Level 3 backend lists no extensions, so it can only be chosen from a file's content.
  const std::vector<std::vector<std::string_view>> exts = {{"nc", "nc4", "netcdf"}, {"ar2", "ar2v"}, {"raw", "iris"}, {}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i]->name(), names[i]);
    EXPECT_EQ(list[i]->description(), descriptions[i]);
    auto e = list[i]->extensions();
    EXPECT_EQ(std::vector<std::string_view>(e.begin(), e.end()), exts[i]) << names[i];
  }
}

TEST(Registry, DetectPaths) {
  TempDir dir;
  // A 24-byte Level II body: the AR2V text followed by 12 NULs; the SIGMET body is 0x17 0x00 then
  // 30 filler bytes.
  const std::string ar2v_content = "AR2V0006.123" + std::string(12, '\0');
  const std::string sigmet_content = std::string("\x17\0", 2) + std::string(30, 'x');
  struct Case {
    std::string path;
    std::string expect;
    const char* why;
  };
  // Cases built with missing() prove a rule needs only the name; cases built with write() have no
  // extension the earlier backends claim, so content decides. .NC fails while .AR2V and .Iris
  // pass, so only the CfRadial1 extension test is case-sensitive.
  const Case cases[] = {
      {dir.missing("scan.nc"), "cfradial1", "extension alone, file never opened"},
      {dir.missing("scan.nc4"), "cfradial1", "nc4 extension"},
      {dir.missing("scan.NC"), "Invalid file format: No backend found for file: " + dir.missing("scan.NC"),
       "the CfRadial1 extension test is case-sensitive"},
      {dir.missing("x.AR2V"), "nexrad_level2", "Level II extension, case-insensitive"},
      {dir.missing("x.Iris"), "sigmet", "SIGMET extension, case-insensitive"},
      {dir.missing("missing.dat"), "Invalid file format: No backend found for file: " + dir.missing("missing.dat"),
       "missing file with an unknown extension"},
      {dir.write("level2.nc", ar2v_content), "cfradial1", "first match wins: CfRadial1 never reads content"},
      {dir.write("sigmet.ar2v", sigmet_content), "nexrad_level2", "Level II extension before SIGMET content"},
      {dir.write("noext_sigmet", sigmet_content), "sigmet", "17 00 prefix"},
      {dir.write("noext_sigmet2", std::string("\x1b\0", 2) + "abc"), "sigmet", "1B 00 prefix"},
      {dir.write("noext_ar2v", ar2v_content), "nexrad_level2", "AR2V prefix"},
      {dir.write("noext_archive2", "ARCHIVE2.031" + std::string(12, '\0')), "nexrad_level2",
       "ARCHIVE2 prefix of the older volume header"},
      {dir.write("noext_gzip", std::string("\x1f\x8b\x08\x00", 4)), "nexrad_level2", "gzip prefix"},
      {dir.write("noext_netcdf", kNetcdfClassic), "Invalid file format: No backend found for file: " + dir.missing("noext_netcdf"),
       "netCDF content without a CfRadial1 extension is not recognised by path"},
      {dir.write("noext_hdf5", kHdf5), "Invalid file format: No backend found for file: " + dir.missing("noext_hdf5"),
       "HDF5 content without a CfRadial1 extension"},
      {dir.write(".ar2v", "garbage"), "Invalid file format: No backend found for file: " + dir.missing(".ar2v"),
       "a hidden file named only by a dot and ar2v has no extension"},
      {dir.missing("20260328-201457-001-S"), "nexrad_level2", "real-time chunk name"},
      {dir.missing("KLBB20160601_150025_V06"), "nexrad_level2", "Archive II volume name"},
  };
  // The case's reason is streamed into the failure message, so a broken expectation names the rule
  // it covers.
  for (const auto& c : cases) EXPECT_EQ(detect_path(c.path), c.expect) << c.why;
}

// The file "noext" exists with Level II content, but the same path with a trailing NUL must not be
// opened, so detection fails and the error text keeps the NUL.
TEST(Registry, PathWithNulIsNeverOpened) {
  TempDir dir;
  const std::string real = dir.write("noext", "AR2V0006");
  const std::string with_nul = real + std::string("\0", 1);
  EXPECT_EQ(detect_path(with_nul), "Invalid file format: No backend found for file: " + with_nul);
  // Extension tests still apply to such a path.
  EXPECT_EQ(detect_path(std::string("a\0b.ar2v", 8)), "nexrad_level2");
}

// Each prefix must start at offset 0: CDF needs its fourth byte and rejects version 0x05, the HDF5
// signature needs all 8 bytes, and bytes later in hdf5_more that would match other backends at the
// start do not change the answer. For the BZh9 cases, the four bytes before it decide: 00 00 00 40
// passes where 00 00 00 3F fails, and 01 00 00 01 fails.
TEST(Registry, DetectBytes) {
  const std::string no8 = "Invalid file format: No backend found for in-memory buffer (first 8 bytes)";
  struct Case {
    std::vector<uint8_t> head;
    std::string expect;
  };
  std::vector<uint8_t> hdf5_more(kHdf5.begin(), kHdf5.end());
  hdf5_more.insert(hdf5_more.end(), {'A', 'R', '2', 'V', 0x17, 0x00});
  const Case cases[] = {
      {bytes({0x43, 0x44, 0x46, 0x01}), "cfradial1"},
      {bytes({0x43, 0x44, 0x46, 0x02, 0, 0}), "cfradial1"},
      {bytes({0x43, 0x44, 0x46}), "Invalid file format: No backend found for in-memory buffer (first 3 bytes)"},
      {bytes({0x43, 0x44, 0x46, 0x05, 0, 0, 0, 0, 0, 0}), no8},
      {hdf5_more, "cfradial1"},
      {bytes({0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A}), "Invalid file format: No backend found for in-memory buffer (first 7 bytes)"},
      {bytes({'A', 'R', '2', 'V'}), "nexrad_level2"},
      {bytes({'A', 'R', 'C', 'H', 'I', 'V', 'E', '2'}), "nexrad_level2"},
      {bytes({'A', 'R', 'C', 'H', 'I', 'V', 'E'}), "Invalid file format: No backend found for in-memory buffer (first 7 bytes)"},
      {bytes({0x1F, 0x8B}), "nexrad_level2"},
      {bytes({0x00, 0x00, 0x10, 0x00, 0x42, 0x5A, 0x68, 0x39}), "nexrad_level2"},
      {bytes({0xFF, 0xFF, 0xF0, 0x00, 0x42, 0x5A, 0x68, 0x39}), "nexrad_level2"},
      {bytes({0x00, 0x00, 0x00, 0x3F, 0x42, 0x5A, 0x68, 0x39}), no8},
      {bytes({0x01, 0x00, 0x00, 0x01, 0x42, 0x5A, 0x68, 0x39}), no8},
      {bytes({0x00, 0x00, 0x00, 0x40, 0x42, 0x5A, 0x68, 0x39}), "nexrad_level2"},
      {bytes({0x17, 0x00}), "sigmet"},
      {bytes({0x1B, 0x00, 0x08, 0x00}), "sigmet"},
      {bytes({0x17}), "Invalid file format: No backend found for in-memory buffer (first 1 bytes)"},
      {{}, "Invalid file format: No backend found for in-memory buffer (first 0 bytes)"},
  };
  // The failing input is printed as hex, since the cases have no names.
  for (const auto& c : cases) {
    std::string hex;
    for (auto b : c.head) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(detect_bytes(c.head), c.expect) << hex;
  }
}

// The test is skipped when no sample directory is configured; otherwise each file's path detection
// is compared with the expectation for its first directory component.
TEST(Registry, EverySampleFileDetected) {
  const auto dir = vardle::testing::test_data_dir();
  if (dir.empty()) GTEST_SKIP() << "sample data not found (set VARDLE_TEST_DATA)";
  const backends::nexrad_level3::NexradLevel3Backend level3;
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const auto rel = std::filesystem::relative(entry.path(), dir).string();
    // Splitting on '/' assumes the relative path uses forward slashes; when there is no slash, top
    // equals the whole name.
    const auto top = rel.substr(0, rel.find('/'));
    if (top == rel) continue;  // README, checksums
    ++seen;
    const std::string path = entry.path().string();
    const std::string got = detect_path(path);
    const std::string head = head_of(entry.path(), 8);
    std::string expect;
    // Each branch sets the expected string; a file in a directory not listed below is counted in
    // seen but not checked.
    if (top == "cfradial1") {
      expect = "cfradial1";  // claimed by the .nc extension, CfRadial or not
    } else if (top == "nexrad_level2" || top == "nexrad_level2_chunks") {
      // Archive II names, chunk names, AR2V and gzip prefixes; a whole-file
      // bzip2 wrapper matches nothing.
      expect = head.rfind("BZh", 0) == 0 ? "Invalid file format: No backend found for file: " + path
                                         : "nexrad_level2";
    } else if (top == "sigmet") {
      // IRIS files by their first bytes; the gzip-wrapped product is claimed
      // by the Level II gzip signature, which is asked first.
      expect = head.rfind("\x1f\x8b", 0) == 0 ? "nexrad_level2" : "sigmet";
    } else if (top == "nexrad_level3") {
      // Products that the reader decodes must be detected; the others are
      // either detected by their headers or match nothing.
      if (level3.read(path).ok()) expect = "nexrad_level3";
      else if (got != "nexrad_level3") expect = "Invalid file format: No backend found for file: " + path;
      else expect = got;
    } else {
      continue;
    }
    EXPECT_EQ(got, expect) << rel;
    // The byte route agrees for content-identified files.
    if (top == "sigmet" || top == "nexrad_level3") {
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> prefix(4096);
      in.read(reinterpret_cast<char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
      prefix.resize(static_cast<std::size_t>(in.gcount()));
      const std::string by_bytes = detect_bytes(prefix);
      // Byte detection is compared only when path detection found a content backend, so a
      // gzip-wrapped SIGMET product, which path detection gives to nexrad_level2, is left out.
      if (got == "sigmet" || got == "nexrad_level3") {
        EXPECT_EQ(by_bytes, got) << rel;
      }
    }
  }
  // Fails if the data directory held only top-level files, which would leave every check above
  // unexercised.
  EXPECT_GT(seen, 0u);
}

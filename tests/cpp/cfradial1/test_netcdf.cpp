// The netCDF access layer against real libnetcdf on files made by ncgen.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backends/cfradial1/netcdf.hpp"
#include "backends/cfradial1/netcdf_lock.hpp"
#include "fixture.hpp"
#include "platform/file_io.hpp"

namespace cf = vardle::backends::cfradial1;
using vardle::ErrorKind;
using namespace vardle::testing::cfradial;

namespace {

// One netCDF-4 file holding every shape and attribute kind the layer sorts.
const char* kAccessCdl = R"(netcdf access {
dimensions:
  time = 3 ;
  sweep = 2 ;
  strlen = 6 ;
  empty = UNLIMITED ;
  huge = 200000000 ;
variables:
  double per_ray(time) ;
  double scalar ;
  double grid(time, sweep) ;
  double none(empty) ;
  float huge_var(huge) ;
  string modes(sweep) ;
  char cmodes(sweep, strlen) ;
  string smodes(sweep, time) ;
  int scalar_int ;
  float moment(time, sweep) ;
    moment:_FillValue = -9999.f ;
    moment:units = "dBZ" ;
  short packed(time, sweep) ;
    packed:_FillValue = -32768s ;
    packed:missing_value = -1s, -2s ;
  :text = "hello" ;
  :f = 1.5f ;
  :fs = 1.5f, 2.5f ;
  :ub1 = 7ub ;
  :ubs = 104ub, 105ub ;
  :badutf = 104ub, 255ub, 105ub ;
  string :s = "str" ;
  string :s2 = "a", "b" ;
  :d = 2.0 ;
  :empty_text = "" ;
data:
  per_ray = 1.5, 2.5, 3.5 ;
  scalar = 7.25 ;
  grid = 1, 2, 3, 4, 5, 6 ;
  modes = "PPI", "rhi" ;
  cmodes = "sur", "rhi  " ;
  smodes = "a", "b", "c", "d", "e", "f" ;
  scalar_int = -5 ;
  moment = 0, 1, 10, 11, 20, 21 ;
  packed = 1, 2, 3, 4, 5, 6 ;
}
)";

// Fixture that builds one netCDF-4 file from kAccessCdl for the whole suite and gives each test
// its own freshly opened NcFile on it.
class NetcdfAccess : public ::testing::Test {
 protected:
  // Runs once before the suite's tests; "-k nc4" makes ncgen write netCDF-4, the format the CDL
  // needs for its string variables and string attributes such as modes, smodes, s and s2.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    const auto cdl = dir_->path() / "access.cdl";
    {
      std::ofstream f(cdl);
      f << kAccessCdl;
    }
    path_ = (dir_->path() / "access.nc").string();
    // Both paths are single-quoted for the shell, so a scratch path containing spaces stays one
    // argument.
    const std::string cmd = "ncgen -k nc4 -o '" + path_ + "' '" + cdl.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ncgen (netcdf-bin) is needed for these tests";
  }
  // Frees the ScratchDir made in SetUpTestSuite and clears the pointer so nothing refers to it
  // afterwards.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Each test opens its own handle, so no test sees handle state left by another; if the open
  // fails, ASSERT_TRUE returns early and file_ stays empty.
  void SetUp() override {
    auto f = cf::NcFile::open(path_);
    ASSERT_TRUE(f.ok()) << f.error().message();
    file_.emplace(std::move(f).value());
  }
  // Dereferences file_ unchecked, so it is only valid once SetUp has succeeded.
  const cf::NcFile& file() const { return *file_; }

  // Static inline members let the suite-level setup share the directory and path with every test
  // instance.
  static inline ScratchDir* dir_ = nullptr;
  static inline std::string path_;
  // Kept in an optional so the fixture can be constructed before SetUp has an NcFile to put in it.
  std::optional<cf::NcFile> file_;
};

// per_ray is one-dimensional, so index zero gives 1.5; scalar and scalar_int have no dimensions,
// so their single value is returned.
TEST_F(NetcdfAccess, ReadFirstTakesIndexZeroOrTheScalarValue) {
  EXPECT_EQ(cf::read_first_f64(file(), "per_ray").value(), 1.5);
  EXPECT_EQ(cf::read_first_f64(file(), "scalar").value(), 7.25);
  EXPECT_EQ(cf::read_first_i32(file(), "scalar_int").value(), -5);
}

// grid is two-dimensional, none has an unlimited dimension with no records, and absent is not
// declared; for each, both the error kind and the exact message are checked.
TEST_F(NetcdfAccess, ReadFirstFailures) {
  struct Case {
    const char* var;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"grid", ErrorKind::Netcdf, "NetCDF error: indices does not match in length with the variable"},
      {"none", ErrorKind::Netcdf, "NetCDF error: No elements returned"},
      {"absent", ErrorKind::MissingVariable, "Missing required variable: absent"},
  };
  for (const auto& c : cases) {
    auto r = cf::read_first_f64(file(), c.var);
    ASSERT_FALSE(r.ok()) << c.var;
    EXPECT_EQ(r.error().kind(), c.kind) << c.var;
    EXPECT_EQ(r.error().message(), c.message) << c.var;
  }
}

// grid is (time=3, sweep=2) and its data is listed row by row, so the flat result is 1 to 6
// whether it is read as doubles or as int32.
TEST_F(NetcdfAccess, ReadAllIsRowMajorAndCoversScalars) {
  EXPECT_EQ(cf::read_all_f64(file(), "scalar").value(), std::vector<double>{7.25});
  EXPECT_EQ(cf::read_all_f64(file(), "grid").value(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(cf::read_all_i32(file(), "grid").value(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  // An unlimited dimension with no records gives an empty success, not an error.
  EXPECT_TRUE(cf::read_all_f32(file(), "none").value().empty());
  EXPECT_EQ(cf::read_all_f32(file(), "absent").error().kind(), ErrorKind::MissingVariable);
  // Text cannot be converted to numbers: a library failure.
  auto chars = cf::read_all_f32(file(), "cmodes");
  ASSERT_FALSE(chars.ok());
  EXPECT_EQ(chars.error().kind(), ErrorKind::Netcdf);
  // rfind starting at position 0 only matches at the start, so this checks that the detail begins
  // with the prefix.
  EXPECT_EQ(chars.error().detail().rfind("netcdf error(", 0), 0u) << chars.error().detail();
}

// huge_var declares 200000000 floats; at 4 bytes each that is the 800 MB the error must refuse.
// The detail has to name the variable.
TEST_F(NetcdfAccess, OversizedDimensionIsRefusedBeforeAllocating) {
  // 200 million declared values, none stored: the read would allocate 800 MB
  // of fill values.
  auto r = cf::read_all_f32(file(), "huge_var");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFormat);
  EXPECT_NE(r.error().detail().find("huge_var"), std::string::npos);
}

TEST_F(NetcdfAccess, StringEntries) {
  EXPECT_EQ(cf::read_string_entries(file(), "modes").value(),
            (std::vector<std::string>{"PPI", "rhi"}));
  // Character rows lose their NUL and blank padding.
  EXPECT_EQ(cf::read_string_entries(file(), "cmodes").value(),
            (std::vector<std::string>{"sur", "rhi"}));
  // scalar has no dimension, so there are no per-entry strings and the result is empty.
  EXPECT_TRUE(cf::read_string_entries(file(), "scalar").value().empty());
  // Entries that are not one string each read as "unknown".
  EXPECT_EQ(cf::read_string_entries(file(), "per_ray").value(),
            (std::vector<std::string>(3, "unknown")));
  // smodes is (sweep=2, time=3), so each of its 2 rows holds three strings and each row reads as
  // "unknown"; per_ray's 3 doubles likewise give 3 entries.
  EXPECT_EQ(cf::read_string_entries(file(), "smodes").value(),
            (std::vector<std::string>(2, "unknown")));
  EXPECT_EQ(cf::read_string_entries(file(), "absent").error().kind(), ErrorKind::MissingVariable);
}

// Each of these has no single text value: a two-entry string array, a numeric variable, and an
// undeclared name all give nullopt.
TEST_F(NetcdfAccess, TextVariable) {
  EXPECT_EQ(cf::read_text_variable(file(), "modes"), std::nullopt);  // two strings
  EXPECT_EQ(cf::read_text_variable(file(), "per_ray"), std::nullopt);
  EXPECT_EQ(cf::read_text_variable(file(), "absent"), std::nullopt);
}

// Global attributes of each kind: the test expects a lone ubyte to read as its number "7", a ubyte
// array to read as text bytes, the byte 255 in badutf to become U+FFFD, and a two-string, float,
// double or missing attribute to give nullopt.
TEST_F(NetcdfAccess, TextAttributeKinds) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"text", "hello"},          {"empty_text", ""},        {"ub1", "7"},
      {"ubs", "hi"},              {"badutf", "h\uFFFDi"},    {"s", "str"},
      {"s2", std::nullopt},       {"f", std::nullopt},       {"d", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cf::text_attribute(file(), cf::kGlobal, c.name), c.expected) << c.name;
}

// Only an NC_FLOAT of length one qualifies: fs has two values, d is a double, and text is
// characters.
TEST_F(NetcdfAccess, F32AttributeOnlyForOneFloat) {
  EXPECT_EQ(cf::f32_attribute(file(), cf::kGlobal, "f"), 1.5f);
  EXPECT_EQ(cf::f32_attribute(file(), cf::kGlobal, "fs"), std::nullopt);
  EXPECT_EQ(cf::f32_attribute(file(), cf::kGlobal, "d"), std::nullopt);
  EXPECT_EQ(cf::f32_attribute(file(), cf::kGlobal, "text"), std::nullopt);
  const auto moment = cf::find_variable(file(), "moment");
  const auto packed = cf::find_variable(file(), "packed");
  ASSERT_TRUE(moment && packed);
  EXPECT_EQ(cf::f32_attribute(file(), moment->id, "_FillValue"), -9999.f);
  // packed's _FillValue is a short, so f32_attribute refuses it, while f64_attribute_values widens
  // packed's two short missing_value entries to doubles.
  EXPECT_EQ(cf::f32_attribute(file(), packed->id, "_FillValue"), std::nullopt);  // NC_SHORT
  EXPECT_EQ(cf::f64_attribute_values(file(), packed->id, "missing_value"),
            (std::vector<double>{-1, -2}));
  EXPECT_EQ(cf::f64_attribute_values(file(), cf::kGlobal, "text"), std::nullopt);
}

TEST_F(NetcdfAccess, FindAndListVariables) {
  const auto grid = cf::find_variable(file(), "grid");
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->shape, (std::vector<std::size_t>{3, 2}));
  EXPECT_FALSE(cf::find_variable(file(), "absent"));
  // The string has length 6 with an embedded NUL; it must not match "grid", even though a C call
  // taking the name would stop at the NUL.
  EXPECT_FALSE(cf::find_variable(file(), std::string("grid\0x", 6)));
  // The expected order is the order the variables are declared in the CDL.
  const auto names = cf::list_variables(file());
  const std::vector<std::string> expected = {"per_ray", "scalar",     "grid",   "none",
                                             "huge_var", "modes",     "cmodes", "smodes",
                                             "scalar_int", "moment", "packed"};
  EXPECT_EQ(names, expected);
}

// moment is (time=3, sweep=2) holding 0,1,10,11,20,21; rays 1 through 2 (last inclusive) with 2
// gates give rows 1 and 2, which is 10,11,20,21, and rays 0 through 0 with 1 gate give just 0.
TEST_F(NetcdfAccess, Blocks) {
  const auto moment = cf::find_variable(file(), "moment");
  ASSERT_TRUE(moment);
  EXPECT_EQ(cf::read_f32_block(file(), *moment, 1, 2, 2).value(),
            (vardle::CellVector<float>{10, 11, 20, 21}));
  EXPECT_EQ(cf::read_f32_block(file(), *moment, 0, 0, 1).value(), vardle::CellVector<float>{0});
  // Past the last ray or the last gate: refused, nothing read.
  for (auto [first, last, gates] : {std::tuple{2, 3, 2}, {0, 0, 3}, {3, 3, 1}}) {
    auto r = cf::read_f32_block(file(), *moment, first, last, gates);
    ASSERT_FALSE(r.ok()) << first << " " << last << " " << gates;
    EXPECT_EQ(r.error().kind(), ErrorKind::Netcdf);
  }
}

// A missing file, a plain text file and a directory must all fail with the Netcdf kind and the
// same message prefix.
TEST(NetcdfOpen, Failures) {
  ScratchDir dir;
  const auto text_file = (dir.path() / "not_netcdf.nc").string();
  std::ofstream(text_file) << "this is not a netCDF file\n";
  // The baseline is taken after the text file's temporary stream has closed, so the later equality
  // shows the failed opens left no descriptors open.
  const int fds = open_fd_count();
  for (const std::string& path : {(dir.path() / "missing.nc").string(), text_file,
                                  dir.path().string()}) {
    auto r = cf::NcFile::open(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().kind(), ErrorKind::Netcdf) << path;
    EXPECT_EQ(r.error().message().rfind("NetCDF error: netcdf error(", 0), 0u)
        << r.error().message();
  }
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(NetcdfOpen, NulInPathIsRefusedBeforeTheLibrary) {
  ScratchDir dir;
  const std::string real = make_file(dir, base_volume(), "classic", "v.nc");
  // The library would stop at the NUL and open the real file.
  auto r = cf::NcFile::open(real + std::string("\0.extra", 7));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), std::string("I/O error: ") + std::string(vardle::kNulInPath));
}

// Opening raises the descriptor count, the handle moves out of the result into moved, and closing
// twice leaves the count back at its baseline.
TEST(NetcdfOpen, CloseIsIdempotentAndReleasesTheFile) {
  ScratchDir dir;
  const std::string path = make_file(dir, base_volume(), "nc4");
  const int fds = open_fd_count();
  auto f = cf::NcFile::open(path);
  ASSERT_TRUE(f.ok());
  EXPECT_GT(open_fd_count(), fds);
  cf::NcFile moved = std::move(f).value();
  moved.close();
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(open_fd_count(), fds);
}

// The lock is reentrant for its owner: two locks need two unlocks, and until the last unlock
// another thread's try_lock fails.
TEST(NetcdfLock, ReentrantAndExclusive) {
  auto& lock = cf::netcdf_lock();
  lock.lock();
  lock.lock();
  EXPECT_TRUE(lock.held_by_this_thread());
  // std::launch::async forces a separate thread, so try_lock tests exclusion rather than reentry;
  // get() waits for that thread's answer.
  auto other = [&] { return std::async(std::launch::async, [&] { return lock.try_lock(); }).get(); };
  EXPECT_FALSE(other());
  lock.unlock();
  EXPECT_TRUE(lock.held_by_this_thread());
  EXPECT_FALSE(other());
  lock.unlock();
  EXPECT_FALSE(lock.held_by_this_thread());
  // Free again: another thread takes and releases it.
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                const bool got = lock.try_lock();
                if (got) lock.unlock();
                return got;
              }).get());
}

// While this thread holds the lock, an open on another thread must still be pending after 200 ms;
// once the lock is released, it completes and succeeds.
TEST(NetcdfLock, EveryLibraryCallWaitsForTheLock) {
  ScratchDir dir;
  const std::string path = make_file(dir, base_volume(), "nc4");
  auto& lock = cf::netcdf_lock();
  lock.lock();
  auto opened = std::async(std::launch::async, [&] { return cf::NcFile::open(path).ok(); });
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  lock.unlock();
  EXPECT_TRUE(opened.get());
}

// Whether HDF5 prints its error stack automatically on the calling thread;
// absent when the test program has no HDF5 of 1.10 or later (64-bit hid_t).
// The program links libnetcdf, so the HDF5 it loads is libnetcdf's.
std::optional<bool> hdf5_printing_on_this_thread() {
  using Libversion = int (*)(unsigned*, unsigned*, unsigned*);
  using Printer = int (*)(int64_t, void*);
  using GetAuto = int (*)(int64_t, Printer*, void**);
  // RTLD_DEFAULT searches the symbols already loaded into the process; a missing symbol gives null
  // and the function returns nullopt.
  const auto libversion = reinterpret_cast<Libversion>(dlsym(RTLD_DEFAULT, "H5get_libversion"));
  const auto get_auto = reinterpret_cast<GetAuto>(dlsym(RTLD_DEFAULT, "H5Eget_auto2"));
  unsigned major = 0, minor = 0, release = 0;
  // Versions before 1.10 are excluded because the signatures above pass hid_t as int64_t.
  if (!libversion || !get_auto || libversion(&major, &minor, &release) < 0 ||
      (major == 1 && minor < 10))
    return std::nullopt;
  Printer printer = nullptr;
  void* data = nullptr;
  if (get_auto(0 /* H5E_DEFAULT */, &printer, &data) < 0) return std::nullopt;
  // A non-null automatic printer means HDF5 prints its error stack on this thread.
  return printer != nullptr;
}

// HDF5 keeps its error printing per thread, and libnetcdf switches it off
// only on the thread of its first call; opening a netCDF-4 file makes HDF5
// lookups that fail by design. Every thread that calls the layer, whenever
// it starts, has printing off from its first call on and prints nothing.
TEST(NetcdfThreads, EveryCallingThreadHasHdf5PrintingOff) {
  ScratchDir dir;
  const std::string path = make_file(dir, base_volume(), "nc4");
  {
    // The scope closes the file before any worker thread starts, so the first library call happens
    // on the main thread.
    auto first = cf::NcFile::open(path);  // libnetcdf has made its first call by now
    ASSERT_TRUE(first.ok()) << first.error().message();
  }
  struct Seen {
    std::optional<bool> before, after;
    bool opened = false;
    std::string stderr_text;
  };
  // On a fresh thread, records HDF5 printing before and after and captures stderr around an
  // optional open plus a read of "DBZ" from the base volume.
  auto on_new_thread = [&](bool call_layer) {
    return std::async(std::launch::async, [&, call_layer] {
             Seen seen;
             seen.before = hdf5_printing_on_this_thread();
             ::testing::internal::CaptureStderr();
             if (call_layer) {
               auto f = cf::NcFile::open(path);
               seen.opened = f.ok() && cf::read_all_f32(f.value(), "DBZ").ok();
             }
             seen.stderr_text = ::testing::internal::GetCapturedStderr();
             seen.after = hdf5_printing_on_this_thread();
             return seen;
           }).get();
  };
  // Without HDF5 1.10 or later the test is skipped; if a new thread already sees printing off, the
  // setting is taken to be process-wide and the test is also skipped.
  const Seen idle = on_new_thread(false);
  if (!idle.before) GTEST_SKIP() << "no HDF5 1.10 or later in the process";
  if (!*idle.before) GTEST_SKIP() << "this HDF5 keeps one printing setting for the whole process";
  // A thread that never calls the layer keeps HDF5's default.
  EXPECT_EQ(idle.after, std::optional<bool>(true));
  // Two rounds show that each new thread, not only the first worker, has printing off after its
  // first call and writes nothing to stderr.
  for (int round = 0; round < 2; ++round) {
    const Seen reader = on_new_thread(true);
    EXPECT_TRUE(reader.opened) << round;
    EXPECT_EQ(reader.before, std::optional<bool>(true)) << round;
    EXPECT_EQ(reader.after, std::optional<bool>(false)) << round;
    EXPECT_TRUE(reader.stderr_text.empty()) << round << ": " << reader.stderr_text.substr(0, 600);
  }
}

}  // namespace

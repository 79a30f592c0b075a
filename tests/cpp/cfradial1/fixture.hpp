// Small CfRadial1 files made at test time: a volume described as CDL text,
// edited per test, and compiled by ncgen into netCDF classic or netCDF-4.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vardle::testing::cfradial {

// A CDL description. Variables keep their declaration (with attributes) and
// their data together so that a test can drop or replace one as a whole.
struct Cdl {
  struct Var {
    std::string decl;  // "float DBZ(time, range) ;\n  DBZ:units = \"dBZ\" ;"
    std::string data;  // "0, 1, 2" (empty: no data section entry)
  };
  std::map<std::string, std::string> dims;     // name -> length ("4" or "UNLIMITED")
  std::vector<std::pair<std::string, Var>> vars;  // in declaration order
  std::map<std::string, std::string> globals;  // name -> CDL value ("\"text\"", "1.5f")

  Cdl& var(const std::string& name, std::string decl, std::string data = {}) {
    for (auto& [n, v] : vars)
      if (n == name) {
        v = {std::move(decl), std::move(data)};
        return *this;
      }
    vars.push_back({name, {std::move(decl), std::move(data)}});
    return *this;
  }
  Cdl& drop(const std::string& name) {
    std::erase_if(vars, [&](const auto& p) { return p.first == name; });
    return *this;
  }
  Cdl& data(const std::string& name, std::string values) {
    for (auto& [n, v] : vars)
      if (n == name) v.data = std::move(values);
    return *this;
  }
  Cdl& global(const std::string& name, std::string value) {
    globals[name] = std::move(value);
    return *this;
  }
  Cdl& drop_global(const std::string& name) {
    globals.erase(name);
    return *this;
  }

  std::string text() const {
    std::string s = "netcdf fixture {\ndimensions:\n";
    for (const auto& [n, len] : dims) s += "  " + n + " = " + len + " ;\n";
    s += "variables:\n";
    for (const auto& [n, v] : vars) s += "  " + v.decl + "\n";
    for (const auto& [n, value] : globals) s += "  :" + n + " = " + value + " ;\n";
    s += "data:\n";
    for (const auto& [n, v] : vars)
      if (!v.data.empty()) s += "  " + n + " = " + v.data + " ;\n";
    s += "}\n";
    return s;
  }
};

// A valid two-sweep volume: sweep 0 is a PPI of rays 0-2, sweep 1 an RHI of
// rays 3-5; three gates; one float moment DBZ whose value is 10*ray + gate.
inline Cdl base_volume() {
  Cdl c;
  c.dims = {{"time", "6"}, {"range", "3"}, {"sweep", "2"}, {"string_length", "8"}};
  c.var("time", "double time(time) ;\n  time:units = \"seconds since 2020-01-01T00:00:00Z\" ;",
        "0, 0.5, 1, 1.5, 2, 2.5");
  c.var("range", "float range(range) ;\n  range:units = \"meters\" ;", "100, 200, 300");
  c.var("azimuth", "float azimuth(time) ;", "10, 20, 30, 45, 45, 45");
  c.var("elevation", "float elevation(time) ;", "0.5, 0.5, 0.5, 1, 2, 3");
  c.var("sweep_number", "int sweep_number(sweep) ;", "0, 1");
  c.var("fixed_angle", "float fixed_angle(sweep) ;", "0.5, 45");
  c.var("sweep_start_ray_index", "int sweep_start_ray_index(sweep) ;", "0, 3");
  c.var("sweep_end_ray_index", "int sweep_end_ray_index(sweep) ;", "2, 5");
  c.var("sweep_mode", "char sweep_mode(sweep, string_length) ;", "\"ppi\", \"rhi\"");
  c.var("latitude", "double latitude ;", "35.25");
  c.var("longitude", "double longitude ;", "-97.5");
  c.var("altitude", "double altitude ;", "370");
  c.var("DBZ",
        "float DBZ(time, range) ;\n  DBZ:units = \"dBZ\" ;\n  DBZ:_FillValue = -9999.f ;\n"
        "  DBZ:standard_name = \"equivalent_reflectivity_factor\" ;\n"
        "  DBZ:long_name = \"Reflectivity\" ;",
        "0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52");
  c.global("instrument_name", "\"TESTRAD\"");
  c.global("institution", "\"Test Institute\"");
  c.global("time_coverage_start", "\"2020-01-01T00:00:00Z\"");
  c.global("time_coverage_end", "\"2020-01-01T00:00:03Z\"");
  return c;
}

// A scratch directory removed when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("vardle_cf1_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Compiles the CDL with ncgen into dir/name in the given netCDF kind
// ("classic" or "nc4"). Fails the test when ncgen is missing or refuses.
inline std::string make_file(const ScratchDir& dir, const Cdl& cdl, const std::string& kind,
                             const std::string& name = "volume.nc") {
  const auto cdl_path = dir.path() / (name + ".cdl");
  const auto out = dir.path() / name;
  {
    std::ofstream f(cdl_path);
    f << cdl.text();
  }
  const std::string cmd = "ncgen -k " + kind + " -o '" + out.string() + "' '" + cdl_path.string() +
                          "' 2>'" + (dir.path() / "ncgen.err").string() + "'";
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::ifstream err(dir.path() / "ncgen.err");
    std::string msg((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    ADD_FAILURE() << "ncgen failed (" << rc << "): " << msg << "\n" << cdl.text();
  }
  return out.string();
}

// Number of open file descriptors of this process: a file left open by an
// error path keeps one.
inline int open_fd_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace vardle::testing::cfradial

// Locating the shared sample files: VARDLE_TEST_DATA, else ../shared/data
// beside the checkout. Tests that need them skip with a reason otherwise.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vardle::testing {

inline std::filesystem::path test_data_dir() {
  for (const char* var : {"VARDLE_TEST_DATA", "VARDLE_TEST_DATA_DEFAULT"}) {
    if (const char* v = std::getenv(var); v && *v && std::filesystem::is_directory(v))
      return std::filesystem::path(v);
  }
  return {};
}

// Full path of a sample file, or an empty path when the data are missing.
inline std::filesystem::path data_file(const std::string& rel) {
  auto dir = test_data_dir();
  if (dir.empty()) return {};
  auto p = dir / rel;
  return std::filesystem::exists(p) ? p : std::filesystem::path{};
}

}  // namespace vardle::testing

// Skips the current test when the sample file is not there.
#define VARDLE_REQUIRE_DATA(var, rel)                                              \
  const std::filesystem::path var = ::vardle::testing::data_file(rel);             \
  if (var.empty()) GTEST_SKIP() << "sample data not found: " << (rel)              \
                                << " (set VARDLE_TEST_DATA or provide ../shared/data)"

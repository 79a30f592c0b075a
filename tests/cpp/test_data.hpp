// Locating the shared sample files: VARDLE_TEST_DATA, else ../shared/data
// beside the checkout. Tests that need them skip with a reason otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"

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

// The decompressed content of a gzip sample, through the system's gzip (the
// readers never unwrap gzip themselves); nullopt when gzip cannot be started
// or fails on the file.
inline std::optional<Bytes> try_gunzip(const std::filesystem::path& p) {
  const std::string cmd = "gzip -dc '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  Bytes out;
  uint8_t buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  if (::pclose(f) != 0) return std::nullopt;
  return out;
}

// The same, failing the current test (and giving no bytes) when gzip fails.
inline Bytes gunzip(const std::filesystem::path& p) {
  std::optional<Bytes> out = try_gunzip(p);
  if (!out) {
    ADD_FAILURE() << "gzip failed on " << p;
    return {};
  }
  return std::move(*out);
}

}  // namespace vardle::testing

// Skips the current test when the sample file is not there.
#define VARDLE_REQUIRE_DATA(var, rel)                                              \
  const std::filesystem::path var = ::vardle::testing::data_file(rel);             \
  if (var.empty()) GTEST_SKIP() << "sample data not found: " << (rel)              \
                                << " (set VARDLE_TEST_DATA or provide ../shared/data)"

// Whole-file reads and single short head reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vardle {

using Bytes = std::vector<uint8_t>;

// Text of the Io error for a path that holds a NUL byte.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

// Reads the whole file. A path with a NUL byte, a missing file, a directory or
// any read failure becomes Error::Io.
Result<Bytes> read_whole_file(std::string_view path);

// Opens the file read-only and issues one read of at most max_bytes. Any
// failure (NUL in path, open or read error) gives nullopt.
std::optional<Bytes> read_file_head(std::string_view path, std::size_t max_bytes = 128);

}  // namespace vardle

// Format recognition by file name and the first bytes of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/bytes.hpp"

namespace vardle::backends::common::sniff {

using vardle::ByteView;

// Views of constant tables, so that a backend's spec is made at compile time.
struct SniffSpec {
  std::span<const std::string_view> extensions;  // ASCII case-insensitive
  std::span<const ByteView> magics;              // content prefixes
  bool (*name_check)(std::string_view path) = nullptr;
  bool (*header_check)(ByteView head) = nullptr;
};

// The extension of the path's file name, or false when it has none (no dot,
// only a leading dot, no file name). Sets *ext on success.
bool path_extension(std::string_view path, std::string_view* ext);
// The path's last component ignoring trailing separators and "." components.
std::string_view file_name(std::string_view path);
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;
bool starts_with(ByteView head, std::span<const uint8_t> magic) noexcept;

// The content half of a spec: whether `head` starts with one of its magics
// or passes its header test. A backend's sniff_bytes is this on its spec.
bool sniff_head(ByteView head, const SniffSpec& spec);

// The most bytes of a file that sniff_file reads for its content tests.
inline constexpr std::size_t kSniffHeadBytes = 128;

// Extension, then name test, then one read of at most kSniffHeadBytes bytes
// for the magics and the header test. Never fails: every problem reads as
// false.
bool sniff_file(std::string_view path, const SniffSpec& spec);

}  // namespace vardle::backends::common::sniff

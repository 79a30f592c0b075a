// The static table of CF texts for the ODIM moment names.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vardle::backends::common::metadata {

struct MomentMetadata {
  std::string_view name;
  std::string_view units;
  std::string_view standard_name;
  std::string_view long_name;
};

// One row per moment name; the count is the number of rows (metadata.cpp does
// not compile with another).
extern const std::array<MomentMetadata, 11> TABLE;

// Exact, case-sensitive match on the whole name; a pointer to the static row.
const MomentMetadata* lookup_moment_metadata(std::string_view odim_name) noexcept;

}  // namespace vardle::backends::common::metadata

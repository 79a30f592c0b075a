// The fixed list of format readers and detection over it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "backends/backend.hpp"
#include "error.hpp"

namespace vardle::backends {

// CfRadial1, NEXRAD Level II, SIGMET, NEXRAD Level III, in that order; a
// fresh list on every call.
std::vector<std::unique_ptr<Backend>> registered_backends();

// The first backend whose sniff_path accepts the path.
Result<std::unique_ptr<Backend>> auto_backend(std::string_view path);
// The first backend whose sniff_bytes accepts the prefix.
Result<std::unique_ptr<Backend>> auto_backend_for_bytes(std::span<const uint8_t> head);

}  // namespace vardle::backends

/*
 * Builds a fresh list of the four format readers on each call and hands back the first whose sniff
 * accepts a path or a byte prefix. Order decides ties: an earlier reader wins when two would
 * accept the same input.
 */
#include "backends/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "backends/cfradial1/backend.hpp"
#include "backends/nexrad/backend.hpp"
#include "backends/nexrad_level3/backend.hpp"
#include "backends/sigmet/backend.hpp"

namespace vardle::backends {

std::vector<std::unique_ptr<Backend>> registered_backends() {
  std::vector<std::unique_ptr<Backend>> list;
  list.reserve(4);
  list.push_back(std::make_unique<cfradial1::CfRadial1Backend>());
  list.push_back(std::make_unique<nexrad::NexradLevel2Backend>());
  list.push_back(std::make_unique<sigmet::SigmetBackend>());
  list.push_back(std::make_unique<nexrad_level3::NexradLevel3Backend>());
  return list;
}

Result<std::unique_ptr<Backend>> auto_backend(std::string_view path) {
  // The returned reader is moved out of the temporary list; the others are destroyed with it.
  for (auto& backend : registered_backends())
    if (backend->sniff_path(path)) return std::move(backend);
  return Error::invalid_format(fmt::format("No backend found for file: {}", path));
}

Result<std::unique_ptr<Backend>> auto_backend_for_bytes(std::span<const uint8_t> head) {
  for (auto& backend : registered_backends())
    if (backend->sniff_bytes(head)) return std::move(backend);
  // Only a count goes into the message, capped at 8: a 3-byte prefix reports 3, a 512-byte prefix
  // reports 8.
  return Error::invalid_format(fmt::format("No backend found for in-memory buffer (first {} bytes)",
                                           std::min<std::size_t>(head.size(), 8)));
}

}  // namespace vardle::backends

// Format recognition on untrusted bytes and names: each backend's byte-prefix
// test, the same bytes as a file judged by sniff_file through each reader's
// descriptor, and the input taken as a path for the name tests; and what the
// module tells of a failed read's input (its kind, the file's head read
// again). None of them may fail, hang or read outside what it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backends/cfradial1/backend.hpp"
#include "backends/common/input_kind.hpp"
#include "backends/common/sniff.hpp"
#include "backends/nexrad/backend.hpp"
#include "backends/nexrad/decode/framing.hpp"
#include "backends/nexrad_level3/backend.hpp"
#include "backends/registry.hpp"
#include "backends/sigmet/backend.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vardle;
namespace sniff = backends::common::sniff;
using fuzz::MemFile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nexrad::NexradLevel2Backend level2;
  static const backends::nexrad_level3::NexradLevel3Backend level3;
  static const backends::cfradial1::CfRadial1Backend cfradial1;
  static const backends::sigmet::SigmetBackend sigmet;
  static MemFile file("vardle-fuzz-sniff");

  const std::span<const uint8_t> head(data, size);
  const bool l2_bytes = level2.sniff_bytes(head);
  const bool l3_bytes = level3.sniff_bytes(head);
  const bool cf_bytes = cfradial1.sniff_bytes(head);
  const bool sigmet_bytes = sigmet.sniff_bytes(head);

  // Detection over the registry: the first backend in registry order whose
  // byte test accepts, or the documented refusal.
  auto found = backends::auto_backend_for_bytes(head);
  if (found.ok()) {
    fuzz::require(found.value()->sniff_bytes(head), "detection chose a backend that refuses the bytes");
  } else {
    static constexpr std::string_view kTexts[] = {
        "No backend found for in-memory buffer (first {} bytes)"};
    fuzz::require_error(found.error(), {ErrorKind::InvalidFormat}, kTexts);
    fuzz::require(!l2_bytes && !sigmet_bytes && !l3_bytes && !cf_bytes, "detection missed a backend that accepts the bytes");
  }
  const auto kind = backends::common::classify_input_head(head);
  fuzz::require((kind == backends::common::InputKind::Empty) == (size == 0), "only no bytes are empty");
  (void)nexrad::looks_like_ldm_record(head);
  (void)nexrad::is_uncompressed_archive2(head);

  // The path tests see at most 128 bytes of the file, so their answer must
  // be the byte test's answer on that prefix for the content-only readers.
  if (file.hold(data, size)) {
    const std::span<const uint8_t> prefix(data, size < 128 ? size : 128);
    const bool l3_path = sniff::sniff_file(file.path, backends::nexrad_level3::level3_sniff_spec());
    fuzz::require(l3_path == level3.sniff_bytes(prefix), "Level III path and prefix tests differ");
    (void)sniff::sniff_file(file.path, nexrad::nexrad_level2_sniff_spec());
    (void)level2.sniff_path(file.path);
    (void)cfradial1.sniff_path(file.path);
    (void)sigmet.sniff_path(file.path);
    // The head read after a failed read: the file's first bytes, no more.
    const auto again = backends::common::read_input_head(file.path);
    const std::size_t want = std::min(size, backends::common::kInputHeadBytes);
    fuzz::require(again && again->size() == want && std::equal(again->begin(), again->end(), data),
                  "the head read again is not the file's first bytes");
    auto by_path = backends::auto_backend(file.path);
    if (!by_path.ok()) fuzz::require_error(by_path.error(), {ErrorKind::InvalidFormat}, {});
  }

  // The same bytes as a path: only the name tests may answer, and a path
  // under a directory that does not exist cannot be opened.
  const std::string_view as_text(reinterpret_cast<const char*>(data), size);
  std::string_view ext;
  (void)sniff::path_extension(as_text, &ext);
  (void)sniff::file_name(as_text);
  (void)nexrad::match_archive2_file_name(as_text);
  (void)nexrad::is_level2_file_name(as_text);
  const std::string missing = "/nonexistent-vardle-fuzz/" + std::string(as_text);
  (void)level2.sniff_path(missing);
  (void)level3.sniff_path(missing);
  (void)cfradial1.sniff_path(missing);
  (void)sigmet.sniff_path(missing);
  auto by_name = backends::auto_backend(missing);
  if (!by_name.ok()) fuzz::require_error(by_name.error(), {ErrorKind::InvalidFormat}, {});
  return 0;
}

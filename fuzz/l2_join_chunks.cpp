// Real-time chunk lists: the input is split into chunks at each "--CHUNK--"
// separator (none: one chunk; empty input: an empty list), joined with
// join_chunks, and the same list read as users read it: scan_nexrad_chunks
// on every input, and one input length in four also read_nexrad_chunks
// under a policy chosen by the length (the grids cost far more than the
// rest). The read must fail where the join or the scan fails, with the
// same error.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "backends/nexrad/backend.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vardle;

constexpr std::string_view kSeparator = "--CHUNK--";

std::vector<Bytes> split_chunks(const uint8_t* data, size_t size) {
  std::vector<Bytes> chunks;
  if (size == 0) return chunks;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (true) {
    const std::size_t at = all.find(kSeparator, start);
    const std::size_t end = at == std::string_view::npos ? size : at;
    chunks.emplace_back(data + start, data + end);
    if (at == std::string_view::npos) break;
    start = at + kSeparator.size();
  }
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::single_worker_pool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Bytes> chunks = split_chunks(data, size);
  std::size_t total = 0;
  for (const Bytes& c : chunks) total += c.size();
  const bool empty_list = chunks.empty();

  auto joined = nexrad::join_chunks(chunks);
  auto scan = nexrad::scan_nexrad_chunks(chunks);
  if (!joined.ok()) {
    static constexpr std::string_view kTexts[] = {
        "empty chunk list — pass the volume's chunks in scan order (S, I01.., E)",
        "{}",  // the later-chunk text names the chunk; its kind is what matters
    };
    fuzz::require_error(joined.error(), {ErrorKind::InvalidFormat}, kTexts);
    fuzz::require(!scan.ok() && scan.error().message() == joined.error().message(),
                  "the scan does not fail as the join does");
  } else {
    fuzz::require(!empty_list, "an empty chunk list was joined");
    fuzz::require(joined.value().size() == total, "joined length is not the sum of the chunks");
    Bytes().swap(joined.value());
    if (!scan.ok())
      fuzz::require_error(scan.error(), {ErrorKind::Decode, ErrorKind::DataConversion}, {});
  }

  if (size % 4 != 0) return 0;
  const auto policy = static_cast<nexrad::IncompleteSweepPolicy>((size / 4) % 3);
  auto volume = nexrad::read_nexrad_chunks(std::move(chunks), policy);
  if (!scan.ok()) {
    fuzz::require(!volume.ok() && volume.error().message() == scan.error().message(),
                  "the read does not fail as the scan does");
    return 0;
  }
  if (!volume.ok()) {
    fuzz::require_error(volume.error(), {ErrorKind::Decode, ErrorKind::MalformedRecord, ErrorKind::DataConversion},
                        {});
    return 0;
  }
  fuzz::check_volume(volume.value());
  fuzz::require(volume.value().metadata.incomplete_sweeps == scan.value().incomplete_sweeps,
                "the read and the scan split apart");
  return 0;
}

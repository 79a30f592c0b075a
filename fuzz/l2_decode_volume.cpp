// Level II volume decoding from untrusted bytes: decode_volume on the whole
// input (Archive II with LDM records, uncompressed Archive II, bare LDM
// records) and the metadata a scan builds from it. One input length in four
// also goes through the adaptation to the volume model, under one of the
// three incomplete-sweep policies (chosen by the length too, so that the
// input itself stays a plain file image): building and padding the moment
// grids costs far more than decoding, and would otherwise set the pace of
// the whole run. The chunk target adapts every volume it decodes.
#include <cstddef>
#include <cstdint>

#include "backends/nexrad/adapter.hpp"
#include "backends/nexrad/backend.hpp"
#include "backends/nexrad/decode/volume.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vardle;

constexpr std::string_view kDecodeTexts[] = {
    "unsupported NEXRAD record format (LDM expected; CTM not yet supported)",
    "unexpected EOF at offset {}: needed {} bytes, {} available",
    "bzip2 decompression failed at record offset {}: {}",
    "malformed header at offset {}: {}",
    "MSG_5 (Volume Coverage Pattern) missing from file",
};

constexpr std::string_view kSweepTexts[] = {
    "sweep {} has no radials",
    "sweep {} has no supported moments",
    "arithmetic overflow in array shape {} x {}",
    "array shape {} x {} exceeds the limit of {} cells per moment",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::single_worker_pool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nexrad::ByteView bytes(data, size);
  auto decoded = nexrad::decode_volume(bytes);
  if (!decoded.ok()) {
    fuzz::require_error(decoded.error(), {ErrorKind::Decode}, kDecodeTexts);
    return 0;
  }
  // The scan path reads the same volume without building sweeps.
  VolumeMetadata meta = nexrad::build_nexrad_metadata(decoded.value(), nexrad::kBytesSourceLabel);
  (void)meta;

  if (size % 4 != 0) return 0;
  const auto policy = static_cast<nexrad::IncompleteSweepPolicy>((size / 4) % 3);
  auto volume = nexrad::adapt_volume(std::move(decoded).value(), nexrad::kBytesSourceLabel, policy);
  if (!volume.ok()) {
    fuzz::require_error(volume.error(), {ErrorKind::MalformedRecord, ErrorKind::DataConversion},
                        kSweepTexts);
    return 0;
  }
  fuzz::check_volume(volume.value());
  return 0;
}

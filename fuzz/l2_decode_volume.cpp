// Level II volumes from untrusted bytes, through the entries users call:
// scan_nexrad_buffer on every input (Archive II with LDM records,
// uncompressed Archive II, bare LDM records), and one input length in four
// also through read_nexrad_buffer under one of the three incomplete-sweep
// policies (chosen by the length too, so that the input itself stays a
// plain file image): building and padding the moment grids costs far more
// than decoding, and would otherwise set the pace of the whole run. Both are
// the one pipeline, so the read must fail where the scan fails, with the
// same error, and agree with it on the sweeps it found. The chunk target
// reads every volume it joins.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backends/nexrad/backend.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vardle;

constexpr std::string_view kReadTexts[] = {
    "unsupported NEXRAD record format (LDM expected; CTM not yet supported)",
    "unexpected EOF at offset {}: needed {} bytes, {} available",
    "bzip2 decompression failed at record offset {}: {}",
    "malformed header at offset {}: {}",
    "MSG_5 (Volume Coverage Pattern) missing from file",
    "sweep {} has no radials",
    "sweep {} has no supported moments",
    "arithmetic overflow in array shape {} x {}",
    "array shape {} x {} exceeds the limit of {} cells per moment",
    "Level II volume over its budget of {} cells: {} bring it to {} cells",
};

bool same_angles(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::single_worker_pool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto scan = nexrad::scan_nexrad_buffer(Bytes(data, data + size));
  if (!scan.ok())
    fuzz::require_error(scan.error(), {ErrorKind::Decode, ErrorKind::DataConversion}, kReadTexts);

  if (size % 4 != 0) return 0;
  const auto policy = static_cast<nexrad::IncompleteSweepPolicy>((size / 4) % 3);
  auto volume = nexrad::read_nexrad_buffer(Bytes(data, data + size), policy);
  if (!volume.ok()) {
    fuzz::require_error(volume.error(), {ErrorKind::Decode, ErrorKind::MalformedRecord, ErrorKind::DataConversion},
                        kReadTexts);
    if (!scan.ok())
      fuzz::require(volume.error().message() == scan.error().message(), "the read and the scan fail differently",
                    volume.error().message());
    return 0;
  }
  fuzz::require(scan.ok(), "the read passes where the scan fails", scan.ok() ? "" : scan.error().message());
  fuzz::check_volume(volume.value());
  const VolumeMetadata& read_meta = volume.value().metadata;
  const VolumeMetadata& scan_meta = scan.value();
  fuzz::require(read_meta.incomplete_sweeps == scan_meta.incomplete_sweeps, "the read and the scan split apart");
  if (policy != nexrad::IncompleteSweepPolicy::Drop) {
    fuzz::require(read_meta.sweep_group_names == scan_meta.sweep_group_names, "the read and the scan split apart");
    fuzz::require(same_angles(read_meta.sweep_fixed_angles, scan_meta.sweep_fixed_angles),
                  "the read and the scan pair cuts apart");
  }
  return 0;
}

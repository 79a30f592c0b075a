// SIGMET/IRIS RAW volumes from untrusted bytes: the buffer reader behind
// read_sigmet_bytes (headers, task configuration, record walk, run-length
// rays, then the sweep builders).
#include <cstddef>
#include <cstdint>

#include "backends/sigmet/backend.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vardle::fuzz::single_worker_pool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardle;
  static const backends::sigmet::SigmetBackend backend;
  auto volume = backend.read_bytes(Bytes(data, data + size));
  if (!volume.ok()) {
    // Header and walk failures, and the caps on the moment data a file may
    // declare.
    fuzz::require_error(volume.error(),
                        {ErrorKind::MalformedRecord, ErrorKind::InvalidFormat,
                         ErrorKind::DataConversion},
                        {});
    return 0;
  }
  fuzz::check_volume(volume.value());
  return 0;
}

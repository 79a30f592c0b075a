// Placeholder for the functions of helper 'sigmet', who replaces this file.
#include "host.hpp"

namespace vardle::py {

VARDLE_MODULE_FUNCTION(read_sigmet) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "read_sigmet is not built yet"};
  });
}

VARDLE_MODULE_FUNCTION(scan_sigmet) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "scan_sigmet is not built yet"};
  });
}

VARDLE_MODULE_FUNCTION(read_sigmet_bytes) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "read_sigmet_bytes is not built yet"};
  });
}

}  // namespace vardle::py

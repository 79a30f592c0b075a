// Placeholder for the functions of helper 'cfradial1', who replaces this file.
#include "host.hpp"

namespace vardle::py {

VARDLE_MODULE_FUNCTION(read_cfradial1) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "read_cfradial1 is not built yet"};
  });
}

VARDLE_MODULE_FUNCTION(scan_cfradial1) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "scan_cfradial1 is not built yet"};
  });
}

}  // namespace vardle::py

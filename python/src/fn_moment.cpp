// Placeholder for the functions of helper 'l2moment', who replaces this file.
#include "host.hpp"

namespace vardle::py {

VARDLE_MODULE_FUNCTION(decode_nexrad_record_moment) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "decode_nexrad_record_moment is not built yet"};
  });
}

VARDLE_MODULE_FUNCTION(decode_nexrad_sweep_moment) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "decode_nexrad_sweep_moment is not built yet"};
  });
}

VARDLE_MODULE_FUNCTION(nexrad_record_moment_encoding) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "nexrad_record_moment_encoding is not built yet"};
  });
}

VARDLE_MODULE_FUNCTION(nexrad_sweep_moment_encoding) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "nexrad_sweep_moment_encoding is not built yet"};
  });
}

}  // namespace vardle::py

// Placeholder for the functions of helper 'lead', who replaces this file.
#include "host.hpp"

namespace vardle::py {

VARDLE_MODULE_FUNCTION(auto_backend_name) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "auto_backend_name is not built yet"};
  });
}

VARDLE_MODULE_FUNCTION(auto_backend_name_for_bytes) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "auto_backend_name_for_bytes is not built yet"};
  });
}

}  // namespace vardle::py

// Placeholder for the functions of helper 'dealias', who replaces this file.
#include "host.hpp"

namespace vardle::py {

VARDLE_MODULE_FUNCTION(dealias_region_based) {
  return guarded([]() -> Outcome {
    return PendingError{ExcClass::NotImplementedError, "dealias_region_based is not built yet"};
  });
}

}  // namespace vardle::py

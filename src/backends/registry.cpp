// Backend registry and detection: filled in as the readers land.
#include "backends/backend.hpp"

// The Backend interface is header-only; this unit anchors its vtable.
#include "backends/backend.hpp"

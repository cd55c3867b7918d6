// What a connected TCP socket still holds for its peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/utils/error.h"

namespace k7::platform {

// Bytes written to the connected TCP socket `native` (its system handle) that the
// peer's system has not acknowledged yet: sent and unacknowledged, or still queued.
// A process that dies takes these bytes with it.
Result<size_t> UnacknowledgedBytes(uintptr_t native);

}  // namespace k7::platform

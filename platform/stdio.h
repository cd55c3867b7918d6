// Standard error of the process.
#pragma once

#include "lib/utils/error.h"
#include "platform/fs.h"

namespace k7::platform {

// Makes `file` the process's standard error: everything written to standard error
// from now on, crash reports included, lands in it.
Error RedirectStderr(const File& file);

}  // namespace k7::platform

// Known folders.
#pragma once

#include <string>

#include "lib/utils/error.h"

namespace k7::platform {

// The machine-wide application data folder (Windows: CSIDL_COMMON_APPDATA).
// Linux: $PROGRAMDATA when set, else /var/lib. An empty text when the variable is
// set but empty; the caller reports that.
Result<std::string> CommonAppDataFolder();

// The path separator of the platform.
inline constexpr char kPathSeparator = '/';

}  // namespace k7::platform

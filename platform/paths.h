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
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace k7::platform

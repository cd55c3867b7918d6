// Registry values of the local machine (read only).
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/error.h"

#ifdef _WIN32
// <windows.h> names its entry points of these names as macros; included before this
// header, they would rename the functions below.
#undef ExpandEnvironmentStrings
#endif

namespace k7::platform {

// Windows system error for a key or value that does not exist.
inline constexpr long kErrorFileNotFound = 2;

// A key under HKEY_LOCAL_MACHINE opened for query. Errors carry the domain "registry"
// and the Windows system error code (2 when the key or value does not exist).
class RegistryKey {
 public:
  static Result<RegistryKey> OpenLocalMachine(std::string_view path);
  Result<std::string> GetStringValue(std::string_view name) const;

 private:
  std::string path_;
};

// Replaces each %NAME% by the value of the environment variable NAME; references
// to undefined variables stay as written.
Result<std::string> ExpandEnvironmentStrings(std::string_view text);

// The folder that holds registry values on Linux (see docs/platform-linux.md).
std::string RegistryRoot();

}  // namespace k7::platform

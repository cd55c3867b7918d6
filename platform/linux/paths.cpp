#include "platform/paths.h"

#include <cstdlib>

namespace k7::platform {

Result<std::string> CommonAppDataFolder() {
  // PROGRAMDATA is the variable Windows itself defines for this folder; honouring it
  // lets an installation (or a test) place the data folder elsewhere.
  if (const char* v = std::getenv("PROGRAMDATA")) return std::string(v);
  return std::string("/var/lib");
}

}  // namespace k7::platform

// Starting the installer: until the Windows service brings it, it says plainly that it
// is not there.
#include "platform/windows/win.h"
#include "platform/process.h"

namespace k7::platform {

Error StartDetached(const std::string& program, const std::vector<std::string>&, bool) {
  return Errorf("start {}: not supported on Windows yet", program);
}

}  // namespace k7::platform

// Registry values the agent reads.
#pragma once

#include <string>

#include "lib/utils/error.h"

namespace k7::utils {

// The machine GUID of the installation.
Result<std::string> GetMachineGuid();
// The administrator's custom prefix for the BIOS UUID, or empty text when there is
// no usable one.
std::string GetCustomBiosUUIDPrefix();

}  // namespace k7::utils

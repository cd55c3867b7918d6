// The two system facts that bind the hardware key to this computer, behind an
// interface so the key manager can be tested with other values.
#pragma once

#include <string>

#include "lib/utils/error.h"

namespace k7::system {

// The firmware's system serial number and UUID.
struct HardwareIdInfo {
  std::string SN;
  std::string Uuid;
};

class ISystemUuid {
 public:
  virtual ~ISystemUuid() = default;
  // The identifier of the system volume.
  virtual Result<std::string> GetSystemVolumeUuid() = 0;
  // The firmware identifiers; fails when the firmware table cannot be read.
  virtual Result<HardwareIdInfo> HwIdInfo() = 0;
};

}  // namespace k7::system

// The disks behind a volume and what a disk says of itself (platform/windows/sysinfo.cpp).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace k7::platform::win {

// The disk numbers a volume ("C:") lies on, in the order of its extents; empty when
// the volume reports none.
Result<std::vector<DWORD>> VolumeDisks(const std::string& drive);

// The serial number a disk reports in its storage device descriptor, as it stands
// (leading blanks included); empty when the disk reports none.
Result<std::string> DiskSerial(DWORD disk);

}  // namespace k7::platform::win

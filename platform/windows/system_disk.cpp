// The serial number of the system's disk, in a file of its own: the agent that the
// end-to-end run starts under Wine (which has no disk behind its volumes) links a
// stand-in in its place (tests/windows/wine_system_disk.cpp). Nothing else belongs
// here, or the stand-in could no longer replace it.
#include "platform/sysinfo.h"
#include "platform/windows/disks.h"

namespace k7::platform {

// The disk under the first extent of the system volume, and the serial number that
// disk reports in its storage device descriptor.
Result<std::string> SystemVolumeDiskSerial() {
  auto drive = SystemDrive();
  if (!drive.ok()) return drive.error();
  auto disks = win::VolumeDisks(*drive);
  if (!disks.ok()) return disks.error();
  if (disks->empty()) return Errorf("the volume {} reports no disk extent", *drive);
  return win::DiskSerial(disks->front());
}

}  // namespace k7::platform

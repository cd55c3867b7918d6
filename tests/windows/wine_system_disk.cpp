// The system disk's serial number for the programs of the end-to-end run under Wine,
// linked in place of platform/windows/system_disk.cpp (the linker then leaves that
// file out of the library). Wine's volumes lie on no disk: where the system volume
// reports no disk extent, its volume serial number stands in for the disk's, so the
// device signature is collected, stored and compared as on a real machine. A volume
// with a disk gives the production answer; an error stays an error.
#include <windows.h>

#include <fmt/format.h>

#include "platform/sysinfo.h"
#include "platform/windows/disks.h"
#include "platform/windows/win.h"

namespace k7::platform {

Result<std::string> SystemVolumeDiskSerial() {
  auto drive = SystemDrive();
  if (!drive.ok()) return drive.error();
  auto disks = win::VolumeDisks(*drive);
  if (!disks.ok()) return disks.error();
  if (!disks->empty()) return win::DiskSerial(disks->front());
  auto root = win::Wide(*drive + "\\");
  if (!root.ok()) return root.error();
  DWORD serial = 0;
  if (!::GetVolumeInformationW(root->c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return win::WinError("GetVolumeInformation", *drive, ::GetLastError());
  }
  return fmt::format("wine-volume-{:08X}", serial);
}

}  // namespace k7::platform

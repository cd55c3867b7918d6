// System facts as the operating system reports them: host, processor, memory, OS
// release, volumes, boot clock, network interfaces, volume encryption, firmware tables
// and the identifiers that tie an installation to its machine.
//
// Where a machine exposes no firmware data (virtual machines, containers) the Linux
// realisation falls back to other sources that stay the same from one start to the
// next; docs/platform-linux.md lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

#ifdef _WIN32
// <windows.h> names its entry points of these names as macros; included before this
// header, they would rename the functions below.
#undef GetDiskFreeSpace
#endif

namespace k7::platform {

Result<std::string> Hostname();

// The processor's brand text.
Result<std::string> ProcessorName();
// One entry per physical core: the number of logical processors it runs.
Result<std::vector<uint32_t>> ProcessorCores();

// Total physical memory in bytes.
Result<uint64_t> TotalPhysicalMemory();

// The text of the OS release description (os-release on Linux).
Result<std::string> OsReleaseText();

// The drive (Windows: "C:") or mount point (Linux: "/") that holds the system.
Result<std::string> SystemDrive();

// A volume: its name ("\\?\Volume{GUID}\") and its first mount point. An error in
// MountPointError means its mount points could not be read.
struct Volume {
  std::string Name;
  std::string MountPoint;
  Error MountPointError;
};
Result<std::vector<Volume>> EnumVolumes();

struct DiskSpace {
  uint64_t Total = 0;
  uint64_t TotalFree = 0;
};
Result<DiskSpace> GetDiskFreeSpace(const std::string& mountPoint);

// Milliseconds since the system booted (suspended time included).
uint64_t TickCount64();
// Milliseconds since 1970-01-01 UTC.
int64_t NowMillis();

// Network interfaces in the order the system lists them.
struct NetInterface {
  std::string Name;
  bool Up = false;
  Bytes HardwareAddr;          // empty when the interface has none
  std::vector<Bytes> Addrs;    // IP addresses: 4 or 16 bytes each
};
Result<std::vector<NetInterface>> NetInterfaces();

// Whether the volume that holds the system drive is encrypted. False, without error,
// where the system has no volume encryption to ask about.
Result<bool> IsSystemVolumeEncrypted(const std::string& systemDrive);

// The firmware's SMBIOS data in the "RSMB" layout (8-byte header, then the structure
// table). Fails with ErrNoFirmwareTable() when the machine exposes none.
Result<Bytes> SystemFirmwareTable();
const Error& ErrNoFirmwareTable();

// A stable identity of this machine as UUID text (upper case), for machines whose
// firmware gives none.
Result<std::string> MachineUuid();

// The serial number of the disk that holds the system volume.
Result<std::string> SystemVolumeDiskSerial();

}  // namespace k7::platform

// Linux sources of the system facts that need parsing: file system superblocks, block
// devices in sysfs, the kernel's SMBIOS export. Kept apart so they can be tested on
// fixture files.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"

namespace k7::platform::linux_facts {

// Bytes of a block device's start that FileSystemUuid looks at.
inline constexpr size_t kSuperblockProbeSize = 0x10100;

// The UUID (lower case, 8-4-4-4-12) of an ext2/3/4, XFS or Btrfs file system from the
// first bytes of its device; "" for other or unidentified file systems.
std::string FileSystemUuid(std::span<const uint8_t> head);

// 32 hexadecimal digits (a machine id) as an upper-case UUID text; "" when malformed.
std::string MachineIdToUuid(std::string_view machineId);

// Whether a block device (its sysfs folder) is a dm-crypt mapping or sits on one.
bool IsOnDmCrypt(const std::string& deviceDir);

// The sysfs folder of the disk under a block device: through device-mapper slaves and
// from a partition to its disk. "" when there is none.
std::string DiskOfBlockDevice(const std::string& deviceDir);

// The serial number (or world-wide id) a disk's sysfs folder reports; "" when none.
std::string DiskSerial(const std::string& diskDir);

// The "RSMB" layout (8-byte header, then the table) from the kernel's SMBIOS entry
// point and DMI table files.
Result<Bytes> RsmbFromSysfs(std::span<const uint8_t> entryPoint, std::span<const uint8_t> table);

}  // namespace k7::platform::linux_facts

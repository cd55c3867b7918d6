// System facts: host, processor, memory, operating system, storage of the system
// volume, boot time, primary IPv4 address, disk encryption, firmware identifiers and
// the system volume's identifier. Every fact is read fresh on each call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/system/system_uuid.h"
#include "lib/utils/encoding.h"
#include "lib/utils/error.h"
#include "platform/sysinfo.h"

namespace k7::system {

struct cpuInfo {
  std::string Name;
  uint32_t PhysicalCores = 0;
  uint32_t LogicalCores = 0;
};

struct osInfo {
  std::string Name;
  std::string Version;
};

struct storageInfo {
  int64_t Total = 0;
  int64_t Usage = 0;
};

// The value the reporter sends as the platform of the device.
inline constexpr std::string_view kPlatform = "Windows";

class Manager : public ISystemUuid {
 public:
  Result<std::string> Hostname();
  std::string Platform() const { return std::string(kPlatform); }
  // On failure `out` still carries the processor name, with zero counts.
  Error CpuInfo(cpuInfo& out);
  Result<uint64_t> Memory();
  Result<osInfo> OsInfo();
  Result<storageInfo> StorageInfo();
  // The moment the system booted, in seconds since 1970-01-01 UTC.
  Result<uint64_t> Uptime();
  // Empty text (no error) when no interface holds a usable address.
  Result<std::string> PrimaryIP();
  Result<bool> IsDiskEncrypted();
  Result<HardwareIdInfo> HwIdInfo() override;
  Result<std::string> GetSystemVolumeUuid() override;
};

// The process-wide provider.
Manager& DefaultManager();

// ---- the logic behind the facts, over platform data (also used by the tests) ----

// Firmware (SMBIOS) data in the "RSMB" layout: an 8-byte header whose Length (offset 4)
// gives the size of the structure table that follows.
Result<HardwareIdInfo> parseSmbios(std::span<const uint8_t> raw);
// The firmware's product UUID as the operating system reports it: lower case,
// 8-4-4-4-12, the first three fields byte-reversed when the header's SMBIOS version is
// 2.6 or later. "" when the table holds no System Information UUID, or its sixteen
// bytes are all 0x00 or all 0xFF (no UUID set). Unlike the display text of `uuid`, a
// single 0x00 or 0xFF byte is an ordinary part of a UUID here.
Result<std::string> productUuid(std::span<const uint8_t> raw);
// String number `n` of the structure at `structure` (formatted area of `formattedLen`
// bytes, then its string set), within `table`. Number 0, or one past the set, is "".
std::string FieldString(std::span<const uint8_t> table, size_t structure, size_t formattedLen, uint8_t n);
// The UUID text of 16 firmware bytes, as the version text of the structure decides.
std::string uuid(std::span<const uint8_t, 16> b, std::string_view version);

// The first up, non-loopback IPv4 address of the interfaces in order, or "".
std::string primaryIPv4(const std::vector<platform::NetInterface>& ifaces);

// Caption and version from the text of an os-release file; empty when it has none.
osInfo parseOsRelease(std::string_view text);

// The volume walk: the first volume mounted on the system drive for which `step`
// succeeds (returns true).
void walkSystemVolumes(const std::vector<platform::Volume>& volumes, std::string_view systemDrive,
                       const std::function<bool(const platform::Volume&)>& step);

}  // namespace k7::system

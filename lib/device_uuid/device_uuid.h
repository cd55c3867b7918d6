// The device signature: the hardware identities an enrolment is bound to (firmware
// system UUID, serial number of the system disk, network hardware addresses), and the
// comparison that decides whether the installation moved to other hardware.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/encoding.h"
#include "lib/utils/error.h"
#include "lib/utils/json.h"

namespace k7::device_uuid {

struct DeviceSignature {
  int64_t Version = 0;
  std::string BiosUuid;
  std::vector<std::string> DiskUuids;
  std::vector<std::string> MacAddrs;

  static constexpr auto Fields() {
    return std::tuple{json::F("version", &DeviceSignature::Version), json::F("bios_uuid", &DeviceSignature::BiosUuid),
                      json::F("disk_uuids", &DeviceSignature::DiskUuids),
                      json::F("mac_addrs", &DeviceSignature::MacAddrs)};
  }
  friend bool operator==(const DeviceSignature&, const DeviceSignature&) = default;
};

// The firmware's product UUID in lower case, as the operating system reports it. Where
// the machine has no firmware table, or the table records no UUID (no System
// Information UUID, or all sixteen bytes 0x00 or all 0xFF), the machine's own identity
// stands in.
Result<std::string> GetBiosUuid();
// The same from the result of reading the firmware table.
Result<std::string> BiosUuidFromFirmware(const Result<Bytes>& table);
// The UUID hashed with the administrator's custom prefix, or unchanged without one.
std::string mergeWithCustomPrefix(std::string_view uuid);
// The same with a given prefix.
std::string mergeWithPrefix(std::string_view prefix, std::string_view uuid);
// 128-bit FNV-1 (multiply, then XOR), as 16 big-endian bytes.
std::array<uint8_t, 16> fnv1_128(std::span<const uint8_t> data);
// The serial number of the disk that holds the system volume.
Result<std::string> GetSystemVolumeDiskUuid();
// Hardware addresses of the network interfaces ("aa:bb:cc:dd:ee:ff"), in system order.
Result<std::vector<std::string>> GetMacAddrs();

// The current signature with the given version. On failure `out` holds what was
// collected before the failing step.
Error CollectDeviceSignature(int64_t version, DeviceSignature& out);

// Elements of `a` equal to some element of `b`, in the order of `a`.
std::vector<std::string> intersection(const std::vector<std::string>& a, const std::vector<std::string>& b);
// True when the signatures differ too much: the machine counts as the same only with
// the same BIOS UUID and a common MAC address or disk id.
bool CompareSignature(const DeviceSignature& old, const DeviceSignature& cur);

Result<DeviceSignature> LoadFromFile(const std::string& path);
// Written whole (mode 0600, replaced atomically).
Error SaveToFile(const std::string& path, const DeviceSignature& sig);

}  // namespace k7::device_uuid

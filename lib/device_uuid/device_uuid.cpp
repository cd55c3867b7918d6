/*
 * Gathers the identities that make up a device signature, scores one signature against another and
 * keeps signatures as JSON files. CollectDeviceSignature asks its sources in turn, firmware UUID,
 * system disk serial, network addresses, and stops at the first failure. The UUID goes through the
 * custom prefix hash before it is stored, so a changed prefix looks like a changed UUID to
 * CompareSignature.
 */
#include "lib/device_uuid/device_uuid.h"

#include <algorithm>
#include <cctype>

#include "lib/device_uuid/log.h"
#include "lib/system/system.h"
#include "lib/utils/files.h"
#include "lib/utils/registry.h"
#include "platform/sysinfo.h"

namespace k7::device_uuid {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char above 0x7F can yield.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Result<std::string> BiosUuidFromFirmware(const Result<Bytes>& table) {
  // The UUID bytes themselves decide, not the report's display text: a single 0x00 or
  // 0xFF byte is common in real UUIDs. The machine id lives on the disk and would follow
  // it to other hardware, so it stands in only where the firmware records no UUID.
  if (table.ok()) {
    auto id = system::productUuid(*table);
    if (!id.ok()) return id.error();
    if (!id->empty()) return std::move(*id);
  } else if (!table.error().Is(platform::ErrNoFirmwareTable())) {
    // Any other read failure goes to the caller. Falling back here would swap the identity for the
    // machine id, and a later comparison would see a different BIOS UUID.
    return table.error();
  }
  auto id = platform::MachineUuid();
  if (!id.ok()) return id.error();
  return lower(*id);
}

Result<std::string> GetBiosUuid() { return BiosUuidFromFirmware(platform::SystemFirmwareTable()); }

std::array<uint8_t, 16> fnv1_128(std::span<const uint8_t> data) {
  using u128 = unsigned __int128;
  constexpr u128 kOffsetBasis = (u128{0x6c62272e07bb0142ULL} << 64) | u128{0x62b821756295c58dULL};
  constexpr u128 kPrime = (u128{0x0000000001000000ULL} << 64) | u128{0x000000000000013BULL};
  u128 h = kOffsetBasis;
  for (uint8_t b : data) {
    // Unsigned arithmetic wraps, which gives the reduction modulo 2^128 that the hash needs.
    h *= kPrime;
    h ^= b;
  }
  std::array<uint8_t, 16> out{};
  // Filled from the back because the cast keeps the lowest 8 bits: a hash ending in 0x0102 puts
  // 0x02 in out[15] and 0x01 in out[14].
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(h);
    h >>= 8;
  }
  return out;
}

std::string mergeWithPrefix(std::string_view prefix, std::string_view uuid) {
  if (prefix.empty()) return std::string(uuid);
  const std::string text = std::string(prefix) + "--" + std::string(uuid);
  const auto sum = fnv1_128(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const std::string hex = HexEncode(sum);
  // The 16 hash bytes give 32 hex digits, cut 8-4-4-4-12 so that the result has the shape of a
  // UUID.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string mergeWithCustomPrefix(std::string_view uuid) {
  return mergeWithPrefix(utils::GetCustomBiosUUIDPrefix(), uuid);
}

Result<std::string> GetSystemVolumeDiskUuid() { return platform::SystemVolumeDiskSerial(); }

Result<std::vector<std::string>> GetMacAddrs() {
  auto ifaces = platform::NetInterfaces();
  if (!ifaces.ok()) return ifaces.error();
  std::vector<std::string> out;
  for (const auto& iface : *ifaces) {
    // An empty entry would count as a common address between two signatures and earn 25 points in
    // CompareSignature.
    if (iface.HardwareAddr.empty()) continue;
    std::string text;
    for (uint8_t b : iface.HardwareAddr) {
      if (!text.empty()) text.push_back(':');
      text += fmt::format("{:02x}", b);
    }
    out.push_back(std::move(text));
  }
  return out;
}

Error CollectDeviceSignature(int64_t version, DeviceSignature& out) {
  out = DeviceSignature{};
  out.Version = version;
  auto bios = GetBiosUuid();
  if (!bios.ok()) return bios.error();
  out.BiosUuid = mergeWithCustomPrefix(*bios);
  auto disk = GetSystemVolumeDiskUuid();
  if (!disk.ok()) return disk.error();
  out.DiskUuids = {*disk};
  auto macs = GetMacAddrs();
  if (!macs.ok()) return macs.error();
  out.MacAddrs = std::move(*macs);
  return {};
}

std::vector<std::string> intersection(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) out.push_back(x);
  }
  return out;
}

// The UUID weighs 50, a shared address 25 and a shared disk 25, once each however many entries
// match. UUID plus disk gives 75, so false; the UUID alone, or address and disk without it, gives
// 50, so true. Version does not count.
bool CompareSignature(const DeviceSignature& old, const DeviceSignature& cur) {
  int score = 0;
  if (old.BiosUuid == cur.BiosUuid) score += 50;
  if (!intersection(old.MacAddrs, cur.MacAddrs).empty()) score += 25;
  if (!intersection(old.DiskUuids, cur.DiskUuids).empty()) score += 25;
  Log().Info("Compare Signature:");
  Log().Info("old: {}", json::Encode(old));
  Log().Info("new: {}", json::Encode(cur));
  return score <= 50;
}

Result<DeviceSignature> LoadFromFile(const std::string& path) {
  DeviceSignature sig;
  if (auto err = utils::ReadFileToStruct(path, sig)) return err;
  return sig;
}

Error SaveToFile(const std::string& path, const DeviceSignature& sig) {
  return utils::WriteFileAtomic(path, json::Encode(sig), 0600);
}

}  // namespace k7::device_uuid

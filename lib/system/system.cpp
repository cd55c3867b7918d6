/*
 * Collects facts about the machine in two layers: free functions that work on bytes, text and
 * lists passed in, and Manager methods that fetch that input through the platform calls and hand
 * it over. Firmware data goes through findSystemInformation, which checks bounds once so that
 * parseSmbios and productUuid can read fixed offsets from its result. Facts about the system
 * volume go through walkSystemVolumes, with a callback that decides whether a volume will do.
 * Nothing is cached between calls. Failures travel back as Result or Error, while some missing
 * facts are only logged and come back empty or zero.
 */
#include "lib/system/system.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "lib/system/log.h"

namespace k7::system {

namespace {

// All structure offsets below count from the end of this header, so raw offset 8 is table offset
// 0.
constexpr size_t kSmbiosHeaderSize = 8;
constexpr uint8_t kSystemInformationType = 1;
constexpr size_t kSystemInformationUuidEnd = 24;  // the UUID ends at offset 24

// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more cannot overflow
// a signed int. The bytes 10 01 00 00 give 0x110 = 272. The caller must ensure that at + 3 is
// inside the span.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// Index of the first double NUL at or after `from`, or npos.
size_t findDoubleNul(std::span<const uint8_t> t, size_t from) {
  // Writing the bound as i + 1 < size keeps the second read inside the span, and an empty span or
  // a start past the end gives npos without any read.
  for (size_t i = from; i + 1 < t.size(); ++i) {
    if (t[i] == 0 && t[i + 1] == 0) return i;
  }
  return std::string::npos;
}

// The offset reported is relative to the structure table; add the 8 header bytes to find the place
// in the raw data.
Error malformed(std::string_view what, size_t at) {
  return Errorf("malformed firmware table: {} at offset {}", what, at);
}

}  // namespace

// Walks the NUL-terminated strings that follow the formatted area, counting from 1. With
// "Acme\0X1\0\0", number 2 skips to offset 5 of the set and returns "X1"; number 3 lands on the
// closing NUL at offset 8 and returns "". The 8-bit counter cannot wrap, because the walk returns
// at i == n, at the latest at 255.
std::string FieldString(std::span<const uint8_t> table, size_t structure, size_t formattedLen, uint8_t n) {
  if (n == 0) return "";
  size_t pos = structure + formattedLen;
  for (uint8_t i = 1; pos < table.size(); ++i) {
    if (table[pos] == 0) return "";  // the end of the set
    size_t end = pos;
    while (end < table.size() && table[end] != 0) ++end;
    if (end == table.size()) return "";  // unterminated
    if (i == n) return std::string(table.begin() + static_cast<ptrdiff_t>(pos), table.begin() + static_cast<ptrdiff_t>(end));
    pos = end + 1;
  }
  return "";
}

// The result reaches callers through HardwareIdInfo, which helps bind the hardware key to this
// computer, so a change to the letter case, the byte order or the fixed texts changes that input.
std::string uuid(std::span<const uint8_t, 16> b, std::string_view version) {
  if (std::find(b.begin(), b.end(), 0x00) != b.end()) return "Not present";
  if (std::find(b.begin(), b.end(), 0xFF) != b.end()) return "Not settable";
  if (version <= std::string_view("2.6")) {
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  }
  // The first three fields are taken as little-endian and turned round: stored bytes 33 22 11 00
  // 55 44 77 66 print as 00112233-4455-6677. The last eight bytes keep their stored order.
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

namespace {

// Where the first System Information structure sits in the structure table.
struct SystemInformationAt {
  // A view into the caller's raw buffer, which must outlive this record.
  std::span<const uint8_t> table;
  size_t pos = 0;
  size_t len = 0;  // its formatted area, header included
};

// The header's checks, then the walk to the first type 1 structure; nullopt when the
// table has none.
Result<std::optional<SystemInformationAt>> findSystemInformation(std::span<const uint8_t> raw) {
  if (raw.size() < kSmbiosHeaderSize) {
    return Errorf("GetSystemFirmwareTable dry run: {}", fmt::format("size {} below the header", raw.size()));
  }
  // Added in 64 bits: a length field near 0xFFFFFFFF plus 8 would wrap in 32 bits and pass the
  // size check below. Bytes beyond the declared length are cut off and never parsed.
  const uint64_t need = uint64_t{le32(raw, 4)} + kSmbiosHeaderSize;
  if (need > raw.size()) return Errorf("GetSystemFirmwareTable: buffer too small({} > {})", need, raw.size());
  auto table = raw.subspan(kSmbiosHeaderSize, need - kSmbiosHeaderSize);

  size_t pos = 0;
  // A structure starts with four bytes: type, length and a two-byte handle. Fewer than four left
  // means the walk is over.
  while (pos + 4 <= table.size()) {
    const uint8_t type = table[pos];
    const size_t len = table[pos + 1];
    if (type == kSystemInformationType) {
      // The serial number's string number sits at offset 7.
      if (len < 8) return malformed("System Information structure too short", pos);
      // Together with the minimum length above, this lets callers read offsets 6 and 7 without a
      // check of their own; offsets 8 to 23 still need len >= 24.
      if (pos + len > table.size()) return malformed("System Information structure past the table's end", pos);
      if (findDoubleNul(table, pos + len) == std::string::npos) {
        return malformed("System Information strings without their end", pos);
      }
      return std::optional(SystemInformationAt{table, pos, len});
    }
    // The search starts after the formatted area, since zero bytes inside it are ordinary data.
    // The minimum of 4 skips the header even when the length byte is smaller, so each round moves
    // forward by at least 6 bytes.
    const size_t end = findDoubleNul(table, pos + std::max<size_t>(len, 4));
    // A structure of another type without its end stops the walk and counts as "none found", not
    // as an error.
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return std::optional<SystemInformationAt>();
}

}  // namespace

Result<HardwareIdInfo> parseSmbios(std::span<const uint8_t> raw) {
  auto found = findSystemInformation(raw);
  if (!found.ok()) return found.error();
  // A table without the structure is a success with both fields empty.
  if (!*found) return HardwareIdInfo{};
  const auto& [table, pos, len] = **found;
  HardwareIdInfo info;
  // Bytes 6 and 7 hold string numbers, not text; FieldString looks them up in the set behind the
  // structure.
  const std::string version = FieldString(table, pos, len, table[pos + 6]);
  info.SN = FieldString(table, pos, len, table[pos + 7]);
  if (len >= kSystemInformationUuidEnd) {
    info.Uuid = uuid(std::span<const uint8_t, 16>(table.subspan(pos + 8, 16)), version);
  } else {
    info.Uuid = "Not present";  // firmware older than the UUID field
  }
  return info;
}

Result<std::string> productUuid(std::span<const uint8_t> raw) {
  auto found = findSystemInformation(raw);
  if (!found.ok()) return found.error();
  // A structure too short for a UUID gives "" without an error, so callers must test for empty
  // text as well as for failure.
  if (!*found || (*found)->len < kSystemInformationUuidEnd) return std::string();
  const auto b = (*found)->table.subspan((*found)->pos + 8, 16);
  if (std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0x00; }) ||
      std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; })) {
    return std::string();
  }
  // From SMBIOS 2.6 on the first three fields are stored little-endian; the operating
  // system decides by the SMBIOS version in the header, not by the Version string.
  const bool littleEndian = raw[1] > 2 || (raw[1] == 2 && raw[2] >= 6);
  // order[i] is the stored index of the i-th printed byte. In the little-endian case the first
  // printed byte is b[3], the fifth b[5] and the seventh b[7].
  const std::array<size_t, 16> order =
      littleEndian ? std::array<size_t, 16>{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15}
                   : std::array<size_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[order[i]]);
  }
  return out;
}

std::string primaryIPv4(const std::vector<platform::NetInterface>& ifaces) {
  // The prefix of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 address is the last four
  // of its 16 bytes.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (const auto& iface : ifaces) {
    if (!iface.Up) continue;
    for (const auto& a : iface.Addrs) {
      const uint8_t* v4 = nullptr;
      if (a.size() == 4) {
        v4 = a.data();
      } else if (a.size() == 16 && std::equal(a.begin(), a.begin() + 12, kMappedPrefix)) {
        v4 = a.data() + 12;
      }
      // Other IPv6 addresses leave v4 null and are passed over, as is the whole 127.x.x.x loopback
      // range.
      if (!v4 || v4[0] == 127) continue;
      return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    }
  }
  return "";
}

osInfo parseOsRelease(std::string_view text) {
  // Scans the text from the start for each key and returns the value of the first line that has
  // it, even if that value is empty.
  auto value = [&](std::string_view key) -> std::string {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string_view::npos) eol = text.size();
      std::string_view line = text.substr(pos, eol - pos);
      pos = eol + 1;
      // The length test comes first so that line[key.size()] exists. Requiring '=' right there
      // keeps the key VERSION from matching a VERSION_ID line.
      if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
      std::string_view v = line.substr(key.size() + 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      std::string out;
      if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        const char q = v.front();
        // Copying stops at the closing quote, and whatever follows is dropped. Inside double
        // quotes a backslash makes the next character literal, so "a\"b" yields a"b; inside single
        // quotes it is an ordinary character.
        for (size_t i = 1; i < v.size() && v[i] != q; ++i) {
          if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
          out.push_back(v[i]);
        }
      } else {
        out = std::string(v);
      }
      return out;
    }
    return "";
  };
  osInfo info;
  info.Name = value("PRETTY_NAME");
  // The fallback also applies when PRETTY_NAME is present but empty.
  if (info.Name.empty()) info.Name = value("NAME");
  info.Version = value("VERSION_ID");
  if (info.Version.empty()) info.Version = value("VERSION");
  return info;
}

void walkSystemVolumes(const std::vector<platform::Volume>& volumes, std::string_view systemDrive,
                       const std::function<bool(const platform::Volume&)>& step) {
  for (const auto& v : volumes) {
    if (v.MountPointError) {
      Log().Error("getVolumeMountPoint '{}'", v.Name);
      continue;
    }
    // A prefix test: the drive "C:" accepts the mount points "C:\" and "C:\mnt" alike. When step
    // returns false the walk goes on to the next match.
    if (v.MountPoint.rfind(systemDrive, 0) == 0 && step(v)) return;
  }
}

// ---- Manager ----

namespace {
Result<std::string> systemDrive() {
  auto drive = platform::SystemDrive();
  if (!drive.ok()) Log().Error("GetSystemWindowsDirectory: {}", drive.error());
  return drive;
}
}  // namespace

Result<std::string> Manager::Hostname() { return platform::Hostname(); }

Error Manager::CpuInfo(cpuInfo& out) {
  out = cpuInfo{};
  auto name = platform::ProcessorName();
  if (name.ok()) {
    out.Name = *name;
  } else {
    // A missing name is only logged; the core counts decide whether the call succeeds.
    Log().Warn("get ProcessorNameString: {}", name.error());
  }
  auto cores = platform::ProcessorCores();
  if (!cores.ok()) return cores.error();
  if (cores->empty()) return Error::New("no cpu info");
  uint32_t logical = 0;
  // The list has one entry per physical core, holding its number of logical processors: {2, 2, 1,
  // 1} gives 4 physical and 6 logical cores.
  for (uint32_t n : *cores) logical += n;
  out.PhysicalCores = static_cast<uint32_t>(cores->size());
  out.LogicalCores = logical;
  return {};
}

Result<uint64_t> Manager::Memory() {
  auto total = platform::TotalPhysicalMemory();
  if (!total.ok()) Log().Error("GlobalMemoryStatusEx: {}", total.error());
  return total;
}

Result<osInfo> Manager::OsInfo() {
  auto text = platform::OsReleaseText();
  if (!text.ok()) return text.error();
  osInfo info = parseOsRelease(*text);
  // Text without usable keys is logged, yet the empty record is still returned as a success.
  if (info.Name.empty() && info.Version.empty()) Log().Error("OsInfo: no data");
  return info;
}

Result<storageInfo> Manager::StorageInfo() {
  auto drive = systemDrive();
  if (!drive.ok()) return drive.error();
  auto volumes = platform::EnumVolumes();
  if (!volumes.ok()) return volumes.error();
  storageInfo info;
  // A volume whose space cannot be read is skipped. If none succeeds, the caller gets zero for
  // both numbers and no error.
  walkSystemVolumes(*volumes, *drive, [&](const platform::Volume& v) {
    auto space = platform::GetDiskFreeSpace(v.MountPoint);
    if (!space.ok()) {
      Log().Error("GetDiskFreeSpaceEx '{}'", v.MountPoint);
      return false;
    }
    info.Total = static_cast<int64_t>(space->Total);
    info.Usage = static_cast<int64_t>(space->Total - space->TotalFree);
    return true;
  });
  return info;
}

Result<uint64_t> Manager::Uptime() {
  // Wall clock minus time since boot, both in milliseconds: 1700000000000 - 5000500 =
  // 1699994999500, returned as 1699994999 seconds. Setting the clock shifts the result, so two
  // calls can differ.
  const int64_t boot = platform::NowMillis() - static_cast<int64_t>(platform::TickCount64());
  return static_cast<uint64_t>(boot / 1000);
}

Result<std::string> Manager::PrimaryIP() {
  auto ifaces = platform::NetInterfaces();
  if (!ifaces.ok()) return Wrapf(ifaces.error(), "failed to get Primary IP, {}", ifaces.error());
  std::string ip = primaryIPv4(*ifaces);
  if (ip.empty()) Log().Warn("no connected and valid net address");
  return ip;
}

Result<bool> Manager::IsDiskEncrypted() {
  auto drive = systemDrive();
  if (!drive.ok()) return drive.error();
  return platform::IsSystemVolumeEncrypted(*drive);
}

Result<HardwareIdInfo> Manager::HwIdInfo() {
  auto raw = platform::SystemFirmwareTable();
  if (raw.ok()) return parseSmbios(*raw);
  // Only the "no table" error leads to the fallback; another read failure is returned, so it
  // cannot silently switch the machine to a different identity.
  if (!raw.error().Is(platform::ErrNoFirmwareTable())) return raw.error();
  // No firmware table on this machine: its stable machine identity stands in for the
  // firmware UUID; there is no serial number.
  auto id = platform::MachineUuid();
  // The original table error is reported here, not the one from MachineUuid.
  if (!id.ok()) return raw.error();
  return HardwareIdInfo{"", *id};
}

Result<std::string> Manager::GetSystemVolumeUuid() {
  auto drive = systemDrive();
  if (!drive.ok()) return drive.error();
  auto volumes = platform::EnumVolumes();
  if (!volumes.ok()) return Wrapf(volumes.error(), "enumVolume '{}'", volumes.error());
  std::string found;
  walkSystemVolumes(*volumes, *drive, [&](const platform::Volume& v) {
    // A Windows volume name has the form \\?\Volume{GUID}\: 11 characters before the GUID, 36 for
    // it and 2 after, 49 in all. The length test keeps substr inside the name.
    if (v.Name.size() > 48) {
      found = v.Name.substr(11, 36);
      return true;
    }
    Log().Error("DeviceID length is not 49 '{}'", v.Name);
    return false;
  });
  // Reached when no volume is mounted on the drive and also when each match had too short a name.
  if (found.empty()) return Errorf("cannot find system volume '{}'", *drive);
  return found;
}

Manager& DefaultManager() {
  // Allocated once and never deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static auto* m = new Manager();
  return *m;
}

}  // namespace k7::system

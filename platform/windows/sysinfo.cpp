#include <algorithm>
#include <vector>

#include "platform/windows/win.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

// The facts the Windows build reads today; the rest come with the Windows service
// (volumes, disks, network interfaces, volume encryption) and say so.
namespace k7::platform {
namespace {

Error NotYet(std::string_view fact) { return Errorf("{}: not supported on Windows yet", fact); }

}  // namespace

Result<std::string> Hostname() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return win::WinError("GetComputerNameEx", "host name", ::GetLastError());
  }
  return win::Narrow(std::wstring_view(buf, n));
}

Result<std::string> ProcessorName() {
  auto key = RegistryKey::OpenLocalMachine("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
  if (!key.ok()) return key.error();
  return key->GetStringValue("ProcessorNameString");
}

Result<std::vector<uint32_t>> ProcessorCores() {
  DWORD size = 0;
  ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return win::WinError("GetLogicalProcessorInformationEx", "cores", ::GetLastError());
  }
  std::vector<uint8_t> buf(size);
  auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
  if (!::GetLogicalProcessorInformationEx(RelationProcessorCore, info, &size)) {
    return win::WinError("GetLogicalProcessorInformationEx", "cores", ::GetLastError());
  }
  std::vector<uint32_t> cores;
  for (DWORD off = 0; off < size;) {
    auto* e = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
    uint32_t logical = 0;
    for (WORD g = 0; g < e->Processor.GroupCount; ++g) {
      logical += static_cast<uint32_t>(__builtin_popcountll(e->Processor.GroupMask[g].Mask));
    }
    cores.push_back(logical);
    off += e->Size;
  }
  return cores;
}

Result<uint64_t> TotalPhysicalMemory() {
  MEMORYSTATUSEX st{};
  st.dwLength = sizeof st;
  if (!::GlobalMemoryStatusEx(&st)) return win::WinError("GlobalMemoryStatusEx", "memory", ::GetLastError());
  return static_cast<uint64_t>(st.ullTotalPhys);
}

Result<std::string> OsReleaseText() { return NotYet("OS release"); }

Result<std::string> SystemDrive() {
  auto drive = ExpandEnvironmentStrings("%SystemDrive%");
  if (!drive.ok()) return drive.error();
  if (*drive == "%SystemDrive%") return std::string("C:");
  return drive;
}

Result<std::vector<Volume>> EnumVolumes() { return NotYet("volumes"); }

Result<DiskSpace> GetDiskFreeSpace(const std::string& mountPoint) {
  auto path = win::WidePath(mountPoint);
  if (!path.ok()) return path.error();
  ULARGE_INTEGER avail{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(path->c_str(), &avail, &total, &free)) {
    return win::WinError("GetDiskFreeSpaceEx", mountPoint, ::GetLastError());
  }
  return DiskSpace{total.QuadPart, free.QuadPart};
}

uint64_t TickCount64() { return ::GetTickCount64(); }

int64_t NowMillis() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  // 100 ns units since 1601-01-01.
  const int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return ticks / 10000 - 11644473600000LL;
}

Result<std::vector<NetInterface>> NetInterfaces() { return NotYet("network interfaces"); }

Result<bool> IsSystemVolumeEncrypted(const std::string&) { return NotYet("volume encryption"); }

const Error& ErrNoFirmwareTable() {
  static const Error err = Error::New("the machine exposes no SMBIOS firmware table");
  return err;
}

Result<Bytes> SystemFirmwareTable() {
  constexpr DWORD kRsmb = 'R' << 24 | 'S' << 16 | 'M' << 8 | 'B';
  UINT size = ::GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  if (size == 0) return ErrNoFirmwareTable();
  Bytes out(size);
  UINT got = ::GetSystemFirmwareTable(kRsmb, 0, out.data(), size);
  if (got == 0 || got > size) return ErrNoFirmwareTable();
  out.resize(got);
  return out;
}

Result<std::string> MachineUuid() {
  auto key = RegistryKey::OpenLocalMachine("SOFTWARE\\Microsoft\\Cryptography");
  if (!key.ok()) return key.error();
  auto guid = key->GetStringValue("MachineGuid");
  if (!guid.ok()) return guid.error();
  std::string out = *guid;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

Result<std::string> SystemVolumeDiskSerial() { return NotYet("disk serial number"); }

}  // namespace k7::platform

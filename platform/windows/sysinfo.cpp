// System facts on Windows: the documented calls first (registry, processor topology,
// volumes and their disks through DeviceIoControl, the adapter list, the firmware
// table); WMI only for the one fact nothing else gives, the drive encryption's state.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the adapter list needs its types.
#include <iphlpapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/windows/disks.h"
#include "platform/windows/win.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace k7::platform {
namespace {

constexpr DWORD kRsmb = 'R' << 24 | 'S' << 16 | 'M' << 8 | 'B';
// How long a WMI query may take before the fact fails; the query itself is left to end
// on its own thread.
constexpr auto kWmiLimit = std::chrono::seconds(60);
// The volume encryption namespace does not exist where the system has no drive
// encryption.
constexpr HRESULT kWbemInvalidNamespace = static_cast<HRESULT>(0x8004100E);

Error HresultError(std::string_view op, HRESULT hr) {
  return Error::Code(fmt::format("{}: {} (0x{:08X})", op, win::ErrorText(static_cast<DWORD>(hr)),
                                 static_cast<uint32_t>(hr)),
                     "hresult", static_cast<long>(static_cast<uint32_t>(hr)));
}

// Texts of the OS release in the form of an os-release file, quoted with its escapes.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    if (c == '\n' || c == '\r') c = ' ';
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

// The true version: GetVersionEx answers what the program's manifest claims to know.
Result<OSVERSIONINFOW> TrueVersion() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto rtl = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  if (!rtl) return win::WinError("RtlGetVersion", "of the system", ::GetLastError());
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (LONG status = rtl(&v); status != 0) return Errorf("RtlGetVersion: status 0x{:08X}", static_cast<uint32_t>(status));
  return v;
}

// The caption Windows shows for itself ("Microsoft Windows 10 Pro"). Windows 11 kept
// "Windows 10" in ProductName; its build number tells them apart.
std::string Caption(std::string product, DWORD major, DWORD build) {
  if (product.empty()) product = "Windows";
  if (major == 10 && build >= 22000) {
    if (auto at = product.find("Windows 10"); at != std::string::npos) product.replace(at, 10, "Windows 11");
  }
  if (product.rfind("Microsoft ", 0) != 0) product = "Microsoft " + product;
  return product;
}

// Frees a COM interface when it goes out of scope.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
};

struct Bstr {
  BSTR p;
  explicit Bstr(const wchar_t* text) : p(::SysAllocString(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(p); }
};

// The unsigned 32-bit property of the first row of a WQL query; nullopt without a row.
// Runs on the calling thread, in a COM apartment of its own.
Result<std::optional<uint32_t>> WmiFirstUint32(const std::wstring& ns, const std::wstring& query,
                                               const wchar_t* property) {
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return HresultError("CoInitializeEx", hr);
  struct Uninit {
    ~Uninit() { ::CoUninitialize(); }
  } uninit;
  Com<IWbemLocator> locator;
  hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<void**>(&locator.p));
  if (FAILED(hr)) return HresultError("WMI locator", hr);
  Com<IWbemServices> services;
  Bstr nsText(ns.c_str());
  hr = locator.p->ConnectServer(nsText.p, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services.p);
  if (FAILED(hr)) return HresultError("WMI namespace", hr);
  // The calls go out with this process's identity.
  hr = ::CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return HresultError("WMI proxy security", hr);
  Com<IEnumWbemClassObject> rows;
  Bstr language(L"WQL");
  Bstr queryText(query.c_str());
  hr = services.p->ExecQuery(language.p, queryText.p, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             &rows.p);
  if (FAILED(hr)) return HresultError("WMI query", hr);
  Com<IWbemClassObject> row;
  ULONG got = 0;
  hr = rows.p->Next(WBEM_INFINITE, 1, &row.p, &got);
  if (FAILED(hr)) return HresultError("WMI query", hr);
  if (got == 0 || !row.p) return std::optional<uint32_t>();
  VARIANT value;
  ::VariantInit(&value);
  hr = row.p->Get(property, 0, &value, nullptr, nullptr);
  if (FAILED(hr)) return HresultError("WMI property", hr);
  std::optional<uint32_t> out;
  if (value.vt == VT_I4 || value.vt == VT_UI4) out = static_cast<uint32_t>(value.ulVal);
  ::VariantClear(&value);
  if (!out) return Errorf("WMI property: {} is not a number", win::Narrow(property).value_or("?"));
  return out;
}

// The query on a thread of its own, given up after kWmiLimit.
Result<std::optional<uint32_t>> WmiFirstUint32Limited(std::wstring ns, std::wstring query, const wchar_t* property) {
  auto task = std::make_shared<std::packaged_task<Result<std::optional<uint32_t>>()>>(
      [ns = std::move(ns), query = std::move(query), property] { return WmiFirstUint32(ns, query, property); });
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(kWmiLimit) != std::future_status::ready) {
    return Errorf("WMI query: no answer within {} s", kWmiLimit.count());
  }
  return answer.get();
}

}  // namespace

namespace win {

// The disk numbers a volume lies on, in the order of its extents.
Result<std::vector<DWORD>> VolumeDisks(const std::string& drive) {
  auto path = win::Wide("\\\\.\\" + drive);
  if (!path.ok()) return path.error();
  // No access rights: the extents query needs none, and an unprivileged caller may ask.
  win::Handle volume(::CreateFileW(path->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
  if (!volume.valid()) return win::WinError("open volume", drive, ::GetLastError());
  alignas(VOLUME_DISK_EXTENTS) uint8_t buf[4096] = {};
  DWORD got = 0;
  if (!::DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf, sizeof buf, &got,
                         nullptr)) {
    return win::WinError("disk extents of", drive, ::GetLastError());
  }
  if (got < offsetof(VOLUME_DISK_EXTENTS, Extents)) return Errorf("disk extents of {}: short answer", drive);
  const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buf);
  // Only the extents the answer holds, whatever count it claims.
  const size_t fit = (std::min<size_t>(got, sizeof buf) - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
  std::vector<DWORD> disks;
  for (DWORD i = 0; i < extents->NumberOfDiskExtents && i < fit; ++i) disks.push_back(extents->Extents[i].DiskNumber);
  return disks;
}

// The serial number a disk reports in its storage device descriptor, as it stands
// (leading blanks included); empty when the disk reports none.
Result<std::string> DiskSerial(DWORD disk) {
  const std::string name = fmt::format("\\\\.\\PhysicalDrive{}", disk);
  auto path = win::Wide(name);
  if (!path.ok()) return path.error();
  win::Handle drive(::CreateFileW(path->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  if (!drive.valid()) return win::WinError("open disk", name, ::GetLastError());
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_DESCRIPTOR_HEADER header{};
  DWORD got = 0;
  if (!::DeviceIoControl(drive.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header, &got,
                         nullptr)) {
    return win::WinError("device descriptor of", name, ::GetLastError());
  }
  std::vector<uint8_t> buf(std::clamp<DWORD>(header.Size, sizeof(STORAGE_DEVICE_DESCRIPTOR), 64 * 1024));
  if (!::DeviceIoControl(drive.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buf.data(),
                         static_cast<DWORD>(buf.size()), &got, nullptr)) {
    return win::WinError("device descriptor of", name, ::GetLastError());
  }
  got = std::min<DWORD>(got, static_cast<DWORD>(buf.size()));
  if (got < offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) + sizeof(DWORD)) {
    return Errorf("device descriptor of {}: short answer", name);
  }
  const auto* desc = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buf.data());
  const DWORD at = desc->SerialNumberOffset;
  if (at == 0 || at >= got) return std::string();
  const auto* begin = reinterpret_cast<const char*>(buf.data()) + at;
  return std::string(begin, ::strnlen(begin, got - at));
}

}  // namespace win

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
    if (e->Size == 0) return Error::New("zero info size");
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

// The caption and version Windows reports for itself (as its Win32_OperatingSystem
// class does: "Microsoft Windows 10 Pro", "10.0.19045"), in the os-release form the
// facts reader takes.
Result<std::string> OsReleaseText() {
  auto version = TrueVersion();
  if (!version.ok()) return version.error();
  std::string product;
  if (auto key = RegistryKey::OpenLocalMachine("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"); key.ok()) {
    product = key->GetStringValue("ProductName").value_or("");
  }
  const std::string caption = Caption(product, version->dwMajorVersion, version->dwBuildNumber);
  const std::string number =
      fmt::format("{}.{}.{}", version->dwMajorVersion, version->dwMinorVersion, version->dwBuildNumber);
  return fmt::format("NAME={0}\nPRETTY_NAME={0}\nVERSION_ID={1}\n", Quoted(caption), Quoted(number));
}

// The drive of the Windows folder ("C:").
Result<std::string> SystemDrive() {
  wchar_t buf[MAX_PATH + 1] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(buf, static_cast<UINT>(std::size(buf)));
  if (n == 0 || n > MAX_PATH) return win::WinError("GetSystemWindowsDirectory", "", ::GetLastError());
  if (n < 2 || buf[1] != L':') return Errorf("GetSystemWindowsDirectory: no drive in the Windows folder");
  return win::Narrow(std::wstring_view(buf, 2));
}

Result<std::vector<Volume>> EnumVolumes() {
  wchar_t name[MAX_PATH + 1] = {};
  HANDLE find = ::FindFirstVolumeW(name, static_cast<DWORD>(std::size(name)));
  if (find == INVALID_HANDLE_VALUE) return win::WinError("FindFirstVolume", "", ::GetLastError());
  struct Close {
    HANDLE h;
    ~Close() { ::FindVolumeClose(h); }
  } close{find};
  std::vector<Volume> out;
  for (;;) {
    Volume v;
    auto text = win::Narrow(name);
    if (!text.ok()) return text.error();
    v.Name = std::move(*text);
    // The mount points: a list of texts, each ending in a zero, the list in another.
    std::vector<wchar_t> paths(1024);
    DWORD need = 0;
    BOOL ok = ::GetVolumePathNamesForVolumeNameW(name, paths.data(), static_cast<DWORD>(paths.size()), &need);
    if (!ok && ::GetLastError() == ERROR_MORE_DATA && need > paths.size()) {
      paths.assign(need, L'\0');
      ok = ::GetVolumePathNamesForVolumeNameW(name, paths.data(), static_cast<DWORD>(paths.size()), &need);
    }
    if (!ok) {
      v.MountPointError = win::WinError("GetVolumePathNamesForVolumeName", v.Name, ::GetLastError());
    } else {
      paths.back() = L'\0';
      auto first = win::Narrow(paths.data());
      if (first.ok()) {
        v.MountPoint = std::move(*first);
      } else {
        v.MountPointError = first.error();
      }
    }
    out.push_back(std::move(v));
    if (!::FindNextVolumeW(find, name, static_cast<DWORD>(std::size(name)))) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return win::WinError("FindNextVolume", "", err);
    }
  }
  return out;
}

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

Result<std::vector<NetInterface>> NetInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the size's answer and the next call: a few rounds.
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>();
  if (rc != ERROR_SUCCESS) return win::WinError("GetAdaptersAddresses", "", rc);
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface ni;
    auto name = win::Narrow(a->FriendlyName ? a->FriendlyName : L"");
    ni.Name = name.ok() ? std::move(*name) : std::string(a->AdapterName ? a->AdapterName : "");
    ni.Up = a->OperStatus == IfOperStatusUp;
    const ULONG macLen = std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    ni.HardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + macLen);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET && u->Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        ni.Addrs.emplace_back(b, b + 4);
      } else if (sa->sa_family == AF_INET6 && u->Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        ni.Addrs.emplace_back(b, b + 16);
      }
    }
    out.push_back(std::move(ni));
  }
  return out;
}

// BitLocker's own state of the volume: WMI is the only documented source of it.
Result<bool> IsSystemVolumeEncrypted(const std::string& systemDrive) {
  // A drive letter and its colon, nothing else: the text becomes part of the query.
  if (systemDrive.size() != 2 || systemDrive[1] != ':' || !std::isalpha(static_cast<unsigned char>(systemDrive[0]))) {
    return Errorf("IsDiskEncrypted: \"{}\" is not a drive", systemDrive);
  }
  const std::wstring query = L"SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = '" +
                             std::wstring(1, static_cast<wchar_t>(systemDrive[0])) + L":'";
  auto status = WmiFirstUint32Limited(L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption", query, L"ProtectionStatus");
  if (!status.ok()) {
    if (auto hr = status.error().Find("hresult"); hr && hr->code() == static_cast<long>(static_cast<uint32_t>(kWbemInvalidNamespace))) {
      return false;
    }
    return status.error();
  }
  return status->has_value() && **status == 1;
}

const Error& ErrNoFirmwareTable() {
  static const Error err = Error::New("the machine exposes no SMBIOS firmware table");
  return err;
}

// Exactly the bytes the system returned: the header and the structure table are
// checked by the reader, which also turns a short or malformed table into an error.
Result<Bytes> SystemFirmwareTable() {
  UINT size = ::GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  if (size == 0) return ErrNoFirmwareTable();
  // The table may grow between the size's answer and the read (never in practice):
  // the answer then is the size needed, and the read is made again.
  for (int round = 0; round < 3; ++round) {
    Bytes out(size);
    const UINT got = ::GetSystemFirmwareTable(kRsmb, 0, out.data(), size);
    if (got == 0) return win::WinError("GetSystemFirmwareTable", "RSMB", ::GetLastError());
    if (got <= size) {
      out.resize(got);
      return out;
    }
    size = got;
  }
  return Errorf("GetSystemFirmwareTable: the table kept growing");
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

}  // namespace k7::platform

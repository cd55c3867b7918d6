// The Windows system facts against the real calls (under Wine on the build machine),
// each checked against another of the system's own answers: the registry, the volume
// mount points, the adapter table, WMI where it answers, the raw firmware table.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/device_uuid/device_uuid.h"
#include "lib/system/system.h"
#include "platform/sysinfo.h"
#include "tests/support/support.h"
#include "tests/support/wide.h"

namespace k7::platform {
namespace {

using k7test::U;

// Blanks go from both ends, so "  ab " becomes "ab". A string of nothing but blanks is emptied by
// the first erase, and the second then works from npos + 1, which is 0, on an empty string.
std::string Trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The text properties of every row of a WQL query in the default namespace; the
// HRESULT of the first failing step when WMI does not answer.
using Row = std::map<std::wstring, std::string>;
// Each step runs only while hr still holds success, so hr keeps the first failure and one shared
// cleanup at the end releases whatever was obtained. The rows are appended to *rows, and rows read
// before a failing Next stay there.
HRESULT WmiRows(const wchar_t* query, const std::vector<const wchar_t*>& properties, std::vector<Row>* rows) {
  // A thread that already has COM initialised in this mode gets S_FALSE, which counts as success
  // and also needs the matching CoUninitialize below. On failure nothing has been acquired yet, so
  // returning at once leaves nothing behind.
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return hr;
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* found = nullptr;
  // WMI's interfaces take BSTRs, which carry their length in front of the text, so plain wide
  // literals cannot be passed. All three are freed at the end whatever the outcome.
  BSTR ns = ::SysAllocString(L"ROOT\\CIMV2"), wql = ::SysAllocString(L"WQL"), text = ::SysAllocString(query);
  hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<void**>(&locator));
  if (SUCCEEDED(hr)) hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  if (SUCCEEDED(hr)) {
    // Calls on the services pointer go through a proxy, and WMI needs to impersonate the caller to
    // answer them. Without this blanket the query may be refused for lack of access.
    hr = ::CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  }
  if (SUCCEEDED(hr)) hr = services->ExecQuery(wql, text, WBEM_FLAG_FORWARD_ONLY, nullptr, &found);
  while (SUCCEEDED(hr)) {
    IWbemClassObject* row = nullptr;
    ULONG got = 0;
    // The end of the rows is the success code WBEM_S_FALSE with got at 0, not an error. The test
    // on got therefore ends the loop, and row is not touched in that case.
    hr = found->Next(WBEM_INFINITE, 1, &row, &got);
    if (FAILED(hr) || got == 0) break;
    Row r;
    for (const wchar_t* p : properties) {
      VARIANT v;
      ::VariantInit(&v);
      // A NULL or non-text property gets no entry in the row. A caller that reads it with
      // operator[] then sees an empty string.
      if (SUCCEEDED(row->Get(p, 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR) r[p] = U(v.bstrVal);
      ::VariantClear(&v);
    }
    rows->push_back(std::move(r));
    row->Release();
  }
  // Folds the success code left by the last Next, WBEM_S_FALSE, into plain S_OK.
  if (SUCCEEDED(hr)) hr = S_OK;
  if (found) found->Release();
  if (services) services->Release();
  if (locator) locator->Release();
  ::SysFreeString(ns);
  ::SysFreeString(wql);
  ::SysFreeString(text);
  ::CoUninitialize();
  return hr;
}

// Gives "" for a missing key or value, a value that is not REG_SZ and one too long for the buffer,
// so callers cannot tell these apart. The 64-bit view is asked for because a 32-bit build would
// otherwise be redirected to its own copy of SOFTWARE.
std::string RegistryText(const wchar_t* key, const wchar_t* value) {
  wchar_t buf[512] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return "";
  }
  return U(buf);
}

TEST(WindowsFacts, OsReleaseGivesTheCaptionAndVersionWindowsReports) {
  auto text = OsReleaseText();
  ASSERT_TRUE(text.ok()) << text.error();
  const system::osInfo info = system::parseOsRelease(*text);
  EXPECT_TRUE(info.Name.starts_with("Microsoft Windows")) << info.Name;
  EXPECT_TRUE(std::regex_match(info.Version, std::regex(R"(\d+\.\d+\.\d+)"))) << info.Version;
  // The build number the registry records, and the product name in the caption.
  const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const std::string build = RegistryText(kKey, L"CurrentBuildNumber");
  ASSERT_FALSE(build.empty());
  // The leading dot makes the whole last part count: for build 22631, "10.0.22631" passes and
  // "10.0.122631" does not.
  EXPECT_TRUE(info.Version.ends_with("." + build)) << info.Version << " / " << build;
  std::string product = RegistryText(kKey, L"ProductName");
  // The prefix is ten characters with its blank. It is taken off here because the comparison below
  // puts it back, and a name that already had it would otherwise carry it twice.
  if (product.starts_with("Microsoft ")) product.erase(0, 10);
  // Windows 11 still records "Windows 10" as its product name, and its builds start at 22000. With
  // build 22631, "Windows 10 Pro" becomes "Windows 11 Pro"; a server's name lacks the prefix and
  // stays as it is.
  if (std::stoul(build) >= 22000 && product.starts_with("Windows 10")) product.replace(0, 10, "Windows 11");
  EXPECT_EQ(info.Name, "Microsoft " + product);
  // What Windows' own management classes say, where they answer.
  std::vector<Row> rows;
  const HRESULT hr = WmiRows(L"SELECT Caption, Version FROM Win32_OperatingSystem", {L"Caption", L"Version"}, &rows);
  if (FAILED(hr) || rows.empty()) GTEST_SKIP() << "WMI gives no Win32_OperatingSystem here (0x" << std::hex << hr << ")";
  EXPECT_EQ(info.Version, rows[0][L"Version"]);
  if (k7test::UnderWine()) GTEST_SKIP() << "Wine's WMI caption is its own text: " << rows[0][L"Caption"];
  EXPECT_EQ(info.Name, Trimmed(rows[0][L"Caption"]));
}

TEST(WindowsFacts, SystemDriveIsTheWindowsFoldersDrive) {
  auto drive = SystemDrive();
  ASSERT_TRUE(drive.ok()) << drive.error();
  wchar_t dir[MAX_PATH];
  // The call returns 0 on failure, so asking for more than 2 also guarantees the two characters
  // taken below: "C:\Windows" gives "C:".
  ASSERT_GT(::GetSystemWindowsDirectoryW(dir, MAX_PATH), 2u);
  EXPECT_EQ(*drive, U(std::wstring(dir, 2)));
}

TEST(WindowsFacts, VolumesWithTheirMountPointsAndTheSystemVolume) {
  auto volumes = EnumVolumes();
  ASSERT_TRUE(volumes.ok()) << volumes.error();
  ASSERT_FALSE(volumes->empty());
  const std::regex guidName(R"(\\\\\?\\Volume\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}\\)");
  for (const auto& v : *volumes) {
    EXPECT_TRUE(std::regex_match(v.Name, guidName)) << v.Name;
    EXPECT_FALSE(v.MountPointError) << v.Name << ": " << v.MountPointError;
  }
  // The system volume, as the mount point of the system drive names it.
  const std::string drive = *SystemDrive();
  wchar_t name[64];
  // Widening byte by byte is enough here because a drive is plain ASCII such as "C:".
  const std::wstring root(drive.begin(), drive.end());
  // The call accepts a mount point only with its trailing backslash, hence "C:\" and not "C:". The
  // name it returns has 49 characters and a terminator, which fits in 64.
  ASSERT_TRUE(::GetVolumeNameForVolumeMountPointW((root + L"\\").c_str(), name, 64));
  auto system = std::find_if(volumes->begin(), volumes->end(), [&](const Volume& v) { return v.Name == U(name); });
  ASSERT_NE(system, volumes->end()) << U(name);
  EXPECT_EQ(system->MountPoint, drive + "\\");

  // The facts built on the walk: the volume's GUID, its size and use.
  auto uuid = system::DefaultManager().GetSystemVolumeUuid();
  ASSERT_TRUE(uuid.ok()) << uuid.error();
  // The text before the GUID, "\\?\Volume{", has 11 characters and the GUID itself 36, so the
  // closing brace and backslash are left out.
  EXPECT_EQ(*uuid, U(name).substr(11, 36));
  auto storage = system::DefaultManager().StorageInfo();
  ASSERT_TRUE(storage.ok()) << storage.error();
  ULARGE_INTEGER avail{}, total{}, free{};
  ASSERT_TRUE(::GetDiskFreeSpaceExW((root + L"\\").c_str(), &avail, &total, &free));
  // The total is steady and can be compared exactly. Usage may change between the two calls, so it
  // is only held between 0 and the total.
  EXPECT_EQ(storage->Total, static_cast<int64_t>(total.QuadPart));
  EXPECT_GT(storage->Total, 0);
  EXPECT_GE(storage->Usage, 0);
  EXPECT_LE(storage->Usage, storage->Total);
}

TEST(WindowsFacts, NetworkInterfacesAsTheAdapterTablesGiveThem) {
  auto ifaces = NetInterfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error();
  ASSERT_FALSE(ifaces->empty());
  std::set<std::string> ours;
  size_t with_address = 0;
  for (const auto& i : *ifaces) {
    EXPECT_FALSE(i.Name.empty());
    for (const auto& a : i.Addrs) EXPECT_TRUE(a.size() == 4 || a.size() == 16) << i.Name;
    // Interfaces without a hardware address, such as loopback, are left out of both the set and
    // the count. Two interfaces sharing one address are a single entry in the set but add two to
    // the count, and GetMacAddrs is held to the count below.
    if (i.HardwareAddr.empty()) continue;
    ours.insert(std::string(i.HardwareAddr.begin(), i.HardwareAddr.end()));
    ++with_address;
  }
  // Every adapter of the older IPv4 table, by its hardware address.
  ULONG size = 0;
  // With no buffer the call fails on purpose and reports the size needed, which the second call
  // then uses.
  ASSERT_EQ(::GetAdaptersInfo(nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &size), static_cast<ULONG>(NO_ERROR));
  for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()); a; a = a->Next) {
    if (a->AddressLength == 0) continue;
    // Checked in one direction: our list may hold adapters that the older table lacks, but not the
    // reverse.
    EXPECT_TRUE(ours.count(std::string(a->Address, a->Address + a->AddressLength))) << a->Description;
  }
  // The primary address is an IPv4 address of an interface that is up.
  auto ip = system::DefaultManager().PrimaryIP();
  ASSERT_TRUE(ip.ok()) << ip.error();
  if (ip->empty()) GTEST_SKIP() << "no interface with an IPv4 address is up here";
  in_addr addr{};
  ASSERT_EQ(::inet_pton(AF_INET, ip->c_str(), &addr), 1) << *ip;
  const Bytes want(reinterpret_cast<uint8_t*>(&addr), reinterpret_cast<uint8_t*>(&addr) + 4);
  EXPECT_TRUE(std::any_of(ifaces->begin(), ifaces->end(), [&](const NetInterface& i) {
    return i.Up && std::find(i.Addrs.begin(), i.Addrs.end(), want) != i.Addrs.end();
  })) << *ip;
  auto macs = device_uuid::GetMacAddrs();
  ASSERT_TRUE(macs.ok()) << macs.error();
  EXPECT_EQ(macs->size(), with_address);
  for (const auto& mac : *macs) EXPECT_TRUE(std::regex_match(mac, std::regex("[0-9a-f]{2}(:[0-9a-f]{2})+"))) << mac;
}

TEST(WindowsFacts, VolumeEncryptionIsAskedOnlyForADrive) {
  auto drive = SystemDrive();
  ASSERT_TRUE(drive.ok());
  auto encrypted = IsSystemVolumeEncrypted(*drive);
  ASSERT_TRUE(encrypted.ok()) << encrypted.error();
  // Wine has no drive encryption: its namespace does not exist, which means "no".
  if (k7test::UnderWine()) {
    EXPECT_FALSE(*encrypted);
  }
  // Texts that are not a drive never become part of a query.
  for (const std::string bad : {"", "C", "C:\\", "1:", "C:' OR DriveLetter LIKE '%", "CC:"}) {
    // The texts cover an empty drive, a missing colon, a trailing path, a digit as the letter, a
    // quote that would widen the query's condition, and two letters. Each must give an error, not
    // the answer "not encrypted".
    auto answer = IsSystemVolumeEncrypted(bad);
    EXPECT_FALSE(answer.ok()) << bad;
  }
}

TEST(WindowsFacts, FirmwareTableIsExactlyWhatTheSystemReturned) {
  auto table = SystemFirmwareTable();
  // Only the error that stands for "no table" skips the test; another error fails at the next
  // line.
  if (!table.ok() && table.error().Is(ErrNoFirmwareTable())) GTEST_SKIP() << "the system gives no firmware table here";
  ASSERT_TRUE(table.ok()) << table.error();
  // The provider's signature is its four letters packed with R in the top byte, 0x52534D42.
  const DWORD kRsmb = 'R' << 24 | 'S' << 16 | 'M' << 8 | 'B';
  const UINT size = ::GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  Bytes raw(size);
  ASSERT_EQ(::GetSystemFirmwareTable(kRsmb, 0, raw.data(), size), size);
  EXPECT_EQ(*table, raw);
  auto info = system::parseSmbios(*table);
  ASSERT_TRUE(info.ok()) << info.error();
  auto hw = system::DefaultManager().HwIdInfo();
  ASSERT_TRUE(hw.ok()) << hw.error();
  EXPECT_EQ(hw->Uuid, info->Uuid);
  EXPECT_EQ(hw->SN, info->SN);

  // Every cut of the real table, and its length field overstated: an error or a result,
  // never a read past the data.
  for (size_t cut = 0; cut < raw.size(); ++cut) {
    auto part = system::parseSmbios(std::span(raw.data(), cut));
    // Bytes 4 to 7 hold the table's length, lowest byte first, after an 8-byte header. With 00 04
    // 00 00 the length is 1024, so a cut below 1032 must fail. A longer cut holds the declared
    // table, and its result is left open.
    if (cut < 8 + (uint32_t{raw[4]} | uint32_t{raw[5]} << 8 | uint32_t{raw[6]} << 16 | uint32_t{raw[7]} << 24)) {
      EXPECT_FALSE(part.ok()) << cut;
    }
  }
  Bytes overstated = raw;
  // Setting the two low bytes makes the header claim at least 65535 bytes, whatever the two high
  // bytes hold.
  overstated[4] = 0xFF;
  overstated[5] = 0xFF;
  auto over = system::parseSmbios(overstated);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().message().find("buffer too small"), std::string::npos) << over.error();
}

TEST(WindowsFacts, SystemVolumeDiskSerialFromTheDisksDescriptor) {
  auto serial = SystemVolumeDiskSerial();
  if (!serial.ok() && k7test::UnderWine() && serial.error().message().find("no disk extent") != std::string::npos) {
    GTEST_SKIP() << "Wine reports no disk extent for its drives: " << serial.error();
  }
  ASSERT_TRUE(serial.ok()) << serial.error();
  auto again = SystemVolumeDiskSerial();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*serial, *again);
  // The disk under the system volume, and what Windows' management classes give for it.
  const std::string drive = *SystemDrive();
  // Without a trailing backslash "\\.\C:" opens the volume itself and not its root folder. Access
  // 0 is enough for asking about its extents.
  HANDLE volume = ::CreateFileW((L"\\\\.\\" + std::wstring(drive.begin(), drive.end())).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  alignas(VOLUME_DISK_EXTENTS) uint8_t buf[4096];
  DWORD got = 0;
  ASSERT_TRUE(::DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf, sizeof buf, &got, nullptr));
  ::CloseHandle(volume);
  // A volume may span several disks; the first extent's disk is the one compared. Disk 0 is looked
  // up below as "\\.\PHYSICALDRIVE0".
  const DWORD disk = reinterpret_cast<VOLUME_DISK_EXTENTS*>(buf)->Extents[0].DiskNumber;
  std::vector<Row> rows;
  const HRESULT hr = WmiRows(L"SELECT DeviceID, SerialNumber FROM Win32_DiskDrive", {L"DeviceID", L"SerialNumber"}, &rows);
  if (FAILED(hr)) GTEST_SKIP() << "WMI gives no Win32_DiskDrive here (0x" << std::hex << hr << ")";
  const std::string id = "\\\\.\\PHYSICALDRIVE" + std::to_string(disk);
  // The row is taken by non-const reference because operator[] inserts an empty text when a row
  // has no DeviceID.
  auto row = std::find_if(rows.begin(), rows.end(), [&](Row& r) { return r[L"DeviceID"] == id; });
  ASSERT_NE(row, rows.end()) << id;
  EXPECT_EQ(Trimmed(*serial), Trimmed((*row)[L"SerialNumber"]));
}

}  // namespace
}  // namespace k7::platform

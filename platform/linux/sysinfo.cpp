/*
 * Gathers facts about the machine from /proc, /sys, /etc and system calls. The linux_facts part
 * parses superblocks, sysfs folders and SMBIOS data from paths or bytes it is given; the rest
 * finds the real sources and passes them in. Identifiers start at the root mount: its device
 * number leads to a sysfs folder for the disk and encryption checks, and to a device node for the
 * file system UUID. Where these yield nothing, the machine id steps in. An empty string means "not
 * available here", which lets a caller try its next source, while an Error stops that search.
 */
#include "platform/sysinfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/fs.h"
#include "platform/linux/sysfacts.h"

namespace fs = std::filesystem;

namespace k7::platform {

namespace linux_facts {

namespace {

std::string uuidText(const uint8_t* b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

bool allZero(const uint8_t* b, size_t n) {
  return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// A missing or unreadable file gives the same "" as an empty one, so callers treat all three as
// "no such attribute".
std::string readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sysfs attributes end in a newline, which would otherwise become part of serial numbers and map
// keys.
std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// Device-mapper slaves of a block device, in name order.
std::vector<fs::path> slavesOf(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path target = fs::canonical(it->path(), ec);
    if (!ec) out.push_back(target);
    // An entry that can't be resolved is skipped; without the reset its error would end the loop
    // and hide the remaining slaves.
    ec.clear();
  }
  // Directory order is arbitrary. Sorting keeps the choice of the first slave in DiskOfBlockDevice
  // the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

bool isOnDmCrypt(const fs::path& dir, int depth) {
  // Bounds the recursion; a stack deeper than this counts as not encrypted.
  if (depth > 16) return false;
  if (trim(readSmallFile(dir / "dm" / "uuid")).rfind("CRYPT-", 0) == 0) return true;
  // The mapping may lie further down: a logical volume on an encrypted partition has no CRYPT-
  // prefix itself, but its slave does. One encrypted slave is enough.
  for (const auto& s : slavesOf(dir)) {
    if (isOnDmCrypt(s, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::string FileSystemUuid(std::span<const uint8_t> head) {
  // Gives null when the range passes the end of `head`, so short input is never overread. With
  // 1100 bytes the ext magic (1080 to 1081) can be checked, but the UUID (1128 to 1143) can't, and
  // the result is "".
  auto at = [&](size_t off, size_t n) { return off + n <= head.size() ? head.data() + off : nullptr; };
  // ext2/3/4: superblock at 1024, magic 0xEF53 at +0x38, UUID at +0x68.
  if (const uint8_t* m = at(1024 + 0x38, 2); m && m[0] == 0x53 && m[1] == 0xEF) {
    if (const uint8_t* u = at(1024 + 0x68, 16); u && !allZero(u, 16)) return uuidText(u);
    return "";
  }
  // XFS: "XFSB" at 0, UUID at 32.
  if (const uint8_t* m = at(0, 4); m && std::memcmp(m, "XFSB", 4) == 0) {
    if (const uint8_t* u = at(32, 16); u && !allZero(u, 16)) return uuidText(u);
    return "";
  }
  // Btrfs: superblock at 64 KiB, magic "_BHRfS_M" at +0x40, fsid at +0x20.
  if (const uint8_t* m = at(0x10000 + 0x40, 8); m && std::memcmp(m, "_BHRfS_M", 8) == 0) {
    if (const uint8_t* u = at(0x10000 + 0x20, 16); u && !allZero(u, 16)) return uuidText(u);
    return "";
  }
  return "";
}

// Trailing white space, such as the file's final newline, is accepted; any other stray character
// makes the id malformed. MachineIdAsGuid in the registry code differs: it drops such characters
// and gives lower case.
std::string MachineIdToUuid(std::string_view id) {
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return "";
  }
  // An id of zeros identifies no machine, so it counts as malformed too.
  if (std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; })) return "";
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(id[i]))));
  }
  return out;
}

bool IsOnDmCrypt(const std::string& deviceDir) {
  std::error_code ec;
  // Paths under /sys/dev/block are symbolic links. Resolving them gives the real device folder,
  // whose parent is the disk when the device is a partition.
  fs::path dir = fs::canonical(deviceDir, ec);
  return !ec && isOnDmCrypt(dir, 0);
}

std::string DiskOfBlockDevice(const std::string& deviceDir) {
  std::error_code ec;
  fs::path dir = fs::canonical(deviceDir, ec);
  if (ec) return "";
  for (int depth = 0; depth < 16; ++depth) {
    auto slaves = slavesOf(dir);
    if (slaves.empty()) break;
    // Only the first slave is followed, so a mirror over sda1 and sdb1 leads to sda alone.
    dir = slaves.front();
  }
  // The kernel puts a `partition` file only in partition folders, and those lie directly inside
  // the folder of their disk.
  if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
  return dir.string();
}

std::string DiskSerial(const std::string& diskDir) {
  const fs::path d(diskDir);
  // Real serial numbers are preferred to world-wide ids. Changing this order would change the
  // identifier of disks that report both.
  for (const fs::path& p : {d / "serial", d / "device" / "serial", d / "wwid", d / "device" / "wwid"}) {
    std::string s = trim(readSmallFile(p));
    if (!s.empty()) return s;
  }
  return "";
}

Result<Bytes> RsmbFromSysfs(std::span<const uint8_t> ep, std::span<const uint8_t> table) {
  uint8_t major = 0, minor = 0, rev = 0;
  // The size checks cover the last byte read from each form: index 9 here, index 7 for the older
  // "_SM_" form, which leaves the revision at 0.
  if (ep.size() >= 10 && std::memcmp(ep.data(), "_SM3_", 5) == 0) {
    major = ep[7];
    minor = ep[8];
    rev = ep[9];
  } else if (ep.size() >= 8 && std::memcmp(ep.data(), "_SM_", 4) == 0) {
    major = ep[6];
    minor = ep[7];
  } else {
    return Error::New("unknown SMBIOS entry point");
  }
  if (table.size() > 0xFFFFFFFFu) return Error::New("SMBIOS table too large");
  const auto len = static_cast<uint32_t>(table.size());
  // The length is stored low byte first: a table of 0x1234 bytes gives 34 12 00 00. It counts the
  // table without this header.
  Bytes out = {0, major, minor, rev, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

}  // namespace linux_facts

using namespace linux_facts;

namespace {

Error sysError(std::string_view op, std::string_view what, int err) { return OsError(op, what, err); }

bool allZeroBytes(const uint8_t* b, size_t n) {
  return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// Reads at most `limit` bytes from the start, which suits both block devices and sysfs files.
// Reaching the end sooner is no error: the result is just shorter. Anything beyond the limit is
// left out without notice.
Result<Bytes> readBinary(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  Bytes out(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause of the failed read is saved first.
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The root file system's mount: its device number and source, from mountinfo (the
// last "/" entry wins, as later mounts hide earlier ones).
struct RootMount {
  unsigned major = 0;
  unsigned minor = 0;
  std::string source;
};

RootMount rootMount() {
  RootMount root;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devno, rootPath, mountPoint;
    ls >> id >> parent >> devno >> rootPath >> mountPoint;
    if (mountPoint != "/") continue;
    // A varying number of optional fields precedes the "-" separator, so the type and source can
    // be found only by scanning for it.
    std::string tok;
    while (ls >> tok && tok != "-") {
    }
    std::string fstype, source;
    ls >> fstype >> source;
    unsigned ma = 0, mi = 0;
    if (std::sscanf(devno.c_str(), "%u:%u", &ma, &mi) == 2) {
      root = RootMount{ma, mi, source};
    }
  }
  // Some file systems, Btrfs among them, show an anonymous device number with major 0. The mount
  // source then names the real block device, whose own number is used instead.
  if (root.major == 0 && root.source.rfind("/dev/", 0) == 0) {
    struct stat st {};
    if (::stat(root.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      root.major = ::major(st.st_rdev);
      root.minor = ::minor(st.st_rdev);
    }
  }
  return root;
}

// The sysfs folder of the root file system's block device, or "" (overlay, tmpfs, ...).
std::string rootDeviceDir() {
  RootMount r = rootMount();
  if (r.major == 0) return "";
  std::string dir = fmt::format("/sys/dev/block/{}:{}", r.major, r.minor);
  std::error_code ec;
  return fs::exists(dir, ec) ? dir : "";
}

// Failures that are properties of the environment, the same at every start: no such
// node, no right to it. Anything else (an I/O error) is a passing failure.
bool fromEnvironment(const Error& err) {
  // The errno is looked up under "os"; an error without that part counts as a passing failure.
  auto os = err.Find("os");
  if (!os) return false;
  const long e = os->code();
  return e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM || e == ENXIO || e == ENODEV;
}

// The root file system's UUID from its superblock; "" where the environment offers none
// (no block device, no device node, no right to read it, no UUID). A device that is
// there but fails to read is an error: falling back then would change the identifier,
// and with it every key derived from it, for one start.
Result<std::string> rootFileSystemUuid() {
  RootMount r = rootMount();
  if (r.major == 0) return std::string();
  std::string node;
  std::istringstream uevent(readSmallFile(fmt::format("/sys/dev/block/{}:{}/uevent", r.major, r.minor)));
  for (std::string kv; std::getline(uevent, kv);) {
    // "DEVNAME=" is 8 characters long, so DEVNAME=sda1 becomes /dev/sda1.
    if (kv.rfind("DEVNAME=", 0) == 0) node = "/dev/" + kv.substr(8);
  }
  if (node.empty()) return std::string();
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) {
    Error err = sysError("stat", node, errno);
    if (fromEnvironment(err)) return std::string();
    return err;
  }
  // The node must carry the root device's own number. In a container, /dev may hold a different
  // device under the same name, and its UUID would be the wrong one.
  if (!S_ISBLK(st.st_mode) || ::major(st.st_rdev) != r.major || ::minor(st.st_rdev) != r.minor) return std::string();
  auto head = readBinary(node, kSuperblockProbeSize);
  if (!head.ok()) {
    if (fromEnvironment(head.error())) return std::string();
    return head.error();
  }
  return FileSystemUuid(*head);
}

}  // namespace

Result<std::string> Hostname() {
  // The buffer is zeroed and its last byte withheld, so the name stays terminated even if it is
  // cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return sysError("gethostname", "", errno);
  return std::string(buf);
}

Result<std::string> ProcessorName() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) return sysError("open", "/proc/cpuinfo", errno);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(line.substr(0, colon));
    // Which label appears depends on the architecture; the first matching line in the file wins.
    if (key == "model name" || key == "Model" || key == "Hardware") return trim(line.substr(colon + 1));
  }
  return Error::New("no processor name in /proc/cpuinfo");
}

// Returns one entry per physical core, holding its number of online hardware threads. Processors
// are grouped by package and core id, because core ids repeat between packages. Four processors on
// two cores of one package give {2, 2}.
Result<std::vector<uint32_t>> ProcessorCores() {
  std::map<std::pair<std::string, std::string>, uint32_t> cores;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/devices/system/cpu", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Accepts cpu0 or cpu12, but not neighbours such as cpufreq and cpuidle.
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    const fs::path topo = it->path() / "topology";
    if (!fs::exists(topo)) continue;  // offline processors have no topology
    std::string pkg = trim(readSmallFile(topo / "physical_package_id"));
    std::string core = trim(readSmallFile(topo / "core_id"));
    cores[{pkg, core}]++;
  }
  std::vector<uint32_t> out;
  for (const auto& [key, n] : cores) out.push_back(n);
  // Without topology data, each online processor counts as a core with one thread.
  if (out.empty()) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return Error::New("no cpu info");
    out.assign(static_cast<size_t>(n), 1);
  }
  return out;
}

Result<uint64_t> TotalPhysicalMemory() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return sysError("sysinfo", "", errno);
  // totalram counts units of mem_unit bytes; widening it first avoids overflow where unsigned long
  // has 32 bits.
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

Result<std::string> OsReleaseText() {
  auto text = ReadFile("/etc/os-release");
  if (text.ok()) return text;
  auto lib = ReadFile("/usr/lib/os-release");
  if (lib.ok()) return lib;
  // When both files fail, the error of the /etc one is reported.
  return text.error();
}

Result<std::string> SystemDrive() { return std::string("/"); }

Result<std::vector<Volume>> EnumVolumes() {
  // The system lives on one volume here: the root file system. Its identifier is the
  // file system's UUID, or the machine's identity where it has none to read.
  auto fsUuid = rootFileSystemUuid();
  // A passing read failure is handed on rather than replaced by the machine id, which would give
  // the volume another identifier for this start.
  if (!fsUuid.ok()) return fsUuid.error();
  std::string id = std::move(*fsUuid);
  if (id.empty()) {
    auto machine = MachineUuid();
    if (machine.ok()) {
      id = *machine;
      // MachineUuid returns upper case, while FileSystemUuid returns lower case; this gives both
      // sources one form.
      std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    }
  }
  // The text has the shape of a Windows volume name, \\?\Volume{id}\. If no source gave an id, the
  // braces stay empty and the call still succeeds.
  return std::vector<Volume>{Volume{"\\\\?\\Volume{" + id + "}\\", "/", {}}};
}

Result<DiskSpace> GetDiskFreeSpace(const std::string& mountPoint) {
  struct statvfs sv {};
  if (::statvfs(mountPoint.c_str(), &sv) != 0) return sysError("statvfs", mountPoint, errno);
  // Both counts are in f_frsize units. f_bfree includes blocks reserved for privileged users, so
  // ordinary users may be able to write less than this.
  return DiskSpace{static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize, static_cast<uint64_t>(sv.f_bfree) * sv.f_frsize};
}

// Milliseconds since boot, including time spent suspended. 12 s and 345678901 ns give 12345.
uint64_t TickCount64() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Wall-clock time since the Unix epoch. It can jump when the clock is set, so measure intervals
// with TickCount64.
int64_t NowMillis() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Result<std::vector<NetInterface>> NetInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return sysError("getifaddrs", "", errno);
  // getifaddrs lists an interface once per address, so entries are merged by interface index.
  std::map<unsigned, NetInterface> byIndex;
  for (auto* a = list; a; a = a->ifa_next) {
    const unsigned index = ::if_nametoindex(a->ifa_name);
    // Index 0 means the name no longer resolves, for instance because the interface vanished after
    // the list was taken.
    if (index == 0) continue;
    NetInterface& ni = byIndex[index];
    ni.Name = a->ifa_name;
    ni.Up = (a->ifa_flags & IFF_UP) != 0;
    // An entry may carry no address; the interface is still reported with its name and state.
    if (!a->ifa_addr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // sll_halen can exceed the 8 bytes sll_addr holds, as with InfiniBand's 20-byte addresses,
        // so the copy is capped. An all-zero address, as on loopback, is left out.
        const size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
        if (n > 0 && !allZeroBytes(ll->sll_addr, n)) ni.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        ni.Addrs.emplace_back(b, b + 4);
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        ni.Addrs.emplace_back(b, b + 16);
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  // The map yields the interfaces by ascending index.
  for (auto& [index, ni] : byIndex) out.push_back(std::move(ni));
  return out;
}

Result<bool> IsSystemVolumeEncrypted(const std::string&) {
  // Only a root file system on a block device can sit on dm-crypt.
  std::string dir = rootDeviceDir();
  if (dir.empty()) return false;
  return IsOnDmCrypt(dir);
}

const Error& ErrNoFirmwareTable() {
  // One shared object stands for "no table here", which keeps that case apart from a table that
  // exists but can't be read.
  static const Error err = Error::New("the machine exposes no SMBIOS firmware table");
  return err;
}

Result<Bytes> SystemFirmwareTable() {
  constexpr const char* kTable = "/sys/firmware/dmi/tables/DMI";
  constexpr const char* kEntry = "/sys/firmware/dmi/tables/smbios_entry_point";
  std::error_code ec;
  if (!fs::exists(kTable, ec)) return ErrNoFirmwareTable();
  // A table longer than 1 MiB is cut at that size, and the length in the header then describes the
  // cut table.
  auto table = readBinary(kTable, 1 << 20);
  if (!table.ok()) return table.error();
  auto entry = readBinary(kEntry, 64);
  if (!entry.ok()) return entry.error();
  return RsmbFromSysfs(*entry, *table);
}

Result<std::string> MachineUuid() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = ReadFile(path);
    if (!text.ok()) continue;
    // An unreadable or malformed file is passed over in favour of the next path.
    std::string id = MachineIdToUuid(*text);
    if (!id.empty()) return id;
  }
  return Error::New("no machine id in /etc/machine-id or /var/lib/dbus/machine-id");
}

Result<std::string> SystemVolumeDiskSerial() {
  if (std::string dev = rootDeviceDir(); !dev.empty()) {
    if (std::string disk = DiskOfBlockDevice(dev); !disk.empty()) {
      if (std::string serial = DiskSerial(disk); !serial.empty()) return serial;
    }
  }
  // No serial number to read (virtual disks, containers): the root file system's UUID,
  // then the machine's identity.
  auto id = rootFileSystemUuid();
  // Both a UUID and a read error are returned as they are; only an empty result moves on to the
  // machine id.
  if (!id.ok() || !id->empty()) return id;
  return MachineUuid();
}

}  // namespace k7::platform

// System facts: the logic over platform data, and the Manager on this machine.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/system/system.h"
#include "platform/linux/sysfacts.h"
#include "tests/support/support.h"

namespace k7::system {
namespace {

using k7::logger::Level;
namespace lf = platform::linux_facts;
namespace fs = std::filesystem;

// The first tests call the logic for addresses, os-release text and volumes directly, with
// hand-made platform data. The next group reads superblock images, machine ids and a fake sysfs
// tree in a temporary directory, so disk and encryption lookups need no real devices. The final
// tests ask the Manager about the running machine and check it against the system's own calls, or
// against a second call where there is no independent answer.
platform::NetInterface iface(std::string name, bool up, std::vector<Bytes> addrs) {
  return platform::NetInterface{std::move(name), up, {}, std::move(addrs)};
}

TEST(Facts, PrimaryIpIsTheFirstUpNonLoopbackIPv4) {
  const Bytes lo = {127, 0, 0, 1};
  const Bytes v6(16, 0x20);
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192, mapped[13] = 168, mapped[14] = 1, mapped[15] = 7;
  struct Case {
    const char* name;
    std::vector<platform::NetInterface> ifaces;
    std::string want;
  };
  // Interfaces and their addresses are tried in the order given, without ranking. In the first row
  // lo and the down eth0 are passed over, then eth1's IPv6 address, leaving 10.0.0.2. Finding
  // nothing gives empty text.
  const std::vector<Case> cases = {
      {"loopback and down skipped",
       {iface("lo", true, {lo}), iface("eth0", false, {{10, 0, 0, 1}}), iface("eth1", true, {v6, {10, 0, 0, 2}})},
       "10.0.0.2"},
      {"IPv4-mapped form", {iface("eth0", true, {v6, mapped})}, "192.168.1.7"},
      {"first in order wins", {iface("a", true, {{172, 16, 0, 9}}), iface("b", true, {{10, 1, 1, 1}})}, "172.16.0.9"},
      {"nothing usable", {iface("lo", true, {lo, v6}), iface("eth0", false, {{10, 0, 0, 1}})}, ""},
      {"no interfaces", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(primaryIPv4(c.ifaces), c.want) << c.name;
}

TEST(Facts, OsReleaseGivesCaptionAndVersion) {
  struct Case {
    std::string text;
    std::string name;
    std::string version;
  };
  // PRETTY_NAME wins over NAME, and VERSION serves when VERSION_ID is missing. Either kind of
  // quote is stripped, \" is unescaped and a carriage return at the line's end is dropped. Keys
  // must match whole, so XPRETTY_NAME and PRETTY_NAME_EXTRA count for nothing.
  const std::vector<Case> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)", "12"},
      {"NAME='Plain'\nVERSION=\"1 (x)\"\n", "Plain", "1 (x)"},
      {"PRETTY_NAME=\"Quote \\\"q\\\" OS\"\r\nVERSION_ID=3.19.1\r\n", "Quote \"q\" OS", "3.19.1"},
      {"# comment\nXPRETTY_NAME=no\nPRETTY_NAME_EXTRA=no\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto info = parseOsRelease(c.text);
    EXPECT_EQ(info.Name, c.name) << c.text;
    EXPECT_EQ(info.Version, c.version) << c.text;
  }
}

TEST(Facts, VolumeWalkTakesTheFirstMatchAndSkipsUnreadableVolumes) {
  k7test::LogCapture logs;
  std::vector<platform::Volume> volumes = {
      {"\\\\?\\Volume{11111111-1111-1111-1111-111111111111}\\", "D:\\", {}},
      {"\\\\?\\Volume{22222222-2222-2222-2222-222222222222}\\", "", Error::New("access denied")},
      {"\\\\?\\Volume{33333333-3333-3333-3333-333333333333}\\", "C:\\mnt\\", {}},
      {"\\\\?\\Volume{44444444-4444-4444-4444-444444444444}\\", "C:\\", {}},
  };
  std::vector<std::string> seen;
  walkSystemVolumes(volumes, "C:", [&](const platform::Volume& v) {
    seen.push_back(v.MountPoint);
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"C:\\mnt\\"});
  EXPECT_TRUE(logs.Contains(Level::kError, "getVolumeMountPoint '\\\\?\\Volume{22222222"));
  seen.clear();
  // Returning false keeps the walk going, so both volumes on C: are seen. The unreadable one does
  // not reach the callback in either walk; it is logged and skipped.
  walkSystemVolumes(volumes, "C:", [&](const platform::Volume& v) {
    seen.push_back(v.MountPoint);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\mnt\\", "C:\\"}));
}

// ---- Linux sources on fixtures ----

TEST(LinuxSources, FileSystemUuidFromSuperblocks) {
  const Bytes id = {0x3f, 0x0e, 0x1c, 0x2a, 0x7b, 0x4d, 0x4e, 0x5f, 0x9a, 0x8b, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b};
  const std::string text = "3f0e1c2a-7b4d-4e5f-9a8b-1c2d3e4f5a6b";
  // The image is zero except for a magic number and a UUID at the given offsets. The copies are
  // unchecked, so both must fit within kSuperblockProbeSize.
  auto image = [&](size_t magicAt, Bytes magic, size_t uuidAt, const Bytes& uuid) {
    Bytes b(lf::kSuperblockProbeSize, 0);
    std::copy(magic.begin(), magic.end(), b.begin() + static_cast<ptrdiff_t>(magicAt));
    std::copy(uuid.begin(), uuid.end(), b.begin() + static_cast<ptrdiff_t>(uuidAt));
    return b;
  };
  // The ext superblock starts at byte 1024, which puts its magic at 1080 and its UUID at 1128. XFS
  // has both in its first block, and Btrfs keeps its superblock at 0x10000. UUID bytes are printed
  // in stored order, with no field reversed.
  EXPECT_EQ(lf::FileSystemUuid(image(1024 + 0x38, {0x53, 0xEF}, 1024 + 0x68, id)), text);
  EXPECT_EQ(lf::FileSystemUuid(image(0, {'X', 'F', 'S', 'B'}, 32, id)), text);
  EXPECT_EQ(lf::FileSystemUuid(image(0x10040, ToBytes("_BHRfS_M"), 0x10020, id)), text);
  // An all-zero UUID counts as none, and so does a magic with one wrong byte, even with a good
  // UUID in place.
  EXPECT_EQ(lf::FileSystemUuid(image(1024 + 0x38, {0x53, 0xEF}, 1024 + 0x68, Bytes(16, 0))), "");
  EXPECT_EQ(lf::FileSystemUuid(image(1024 + 0x38, {0x54, 0xEF}, 1024 + 0x68, id)), "");
  EXPECT_EQ(lf::FileSystemUuid(Bytes(1100, 0)), "");
  EXPECT_EQ(lf::FileSystemUuid(Bytes{}), "");
}

// Exactly 32 hex digits are needed, after which they are grouped and put in upper case. The last
// input has 31, and an id of all zeros is refused like an empty one.
TEST(LinuxSources, MachineIdAsUuid) {
  EXPECT_EQ(lf::MachineIdToUuid("3d1219c7c4c5404aaa1f6d2a48adfda4\n"), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
  EXPECT_EQ(lf::MachineIdToUuid(""), "");
  EXPECT_EQ(lf::MachineIdToUuid("uninitialized\n"), "");
  EXPECT_EQ(lf::MachineIdToUuid(std::string(32, '0')), "");
  EXPECT_EQ(lf::MachineIdToUuid("3d1219c7c4c5404aaa1f6d2a48adfda"), "");
}

// A small sysfs: vda (disk) with partition vda2, dm-1 (LVM) on dm-0 (crypt) on vda2,
// and sdb, a plain disk with a SCSI serial number.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path r = dir.path();
    mk(r / "devices/virtual/block/vda/serial", "VIRTIO-SERIAL-1\n");
    mk(r / "devices/virtual/block/vda/vda2/partition", "2\n");
    mk(r / "devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123456789abcdef-root\n");
    mk(r / "devices/virtual/block/dm-1/dm/uuid", "LVM-abcdef\n");
    mk(r / "devices/scsi/block/sdb/device/serial", "  WD-12345  \n");
    mk(r / "devices/scsi/block/sdb/sdb1/partition", "1\n");
    // The slaves directories must exist before the links go in, because create_directory_symlink
    // does not create parent directories.
    fs::create_directories(r / "devices/virtual/block/dm-0/slaves");
    fs::create_directories(r / "devices/virtual/block/dm-1/slaves");
    fs::create_directory_symlink(r / "devices/virtual/block/vda/vda2", r / "devices/virtual/block/dm-0/slaves/vda2");
    fs::create_directory_symlink(r / "devices/virtual/block/dm-0", r / "devices/virtual/block/dm-1/slaves/dm-0");
    mk(r / "devices/virtual/block/nvme0n1/wwid", "eui.0025388b71b1a2c3\n");
  }
  void mk(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  std::string at(const std::string& sub) { return dir.Path(sub); }
  k7test::TempDir dir;
};

TEST_F(FakeSysfs, DmCryptIsFoundThroughSlaves) {
  // dm-1's own uuid starts with LVM, so the answer comes from following its slaves link to dm-0,
  // whose uuid starts with CRYPT. A path that does not exist is simply false.
  EXPECT_TRUE(lf::IsOnDmCrypt(at("devices/virtual/block/dm-1")));
  EXPECT_TRUE(lf::IsOnDmCrypt(at("devices/virtual/block/dm-0")));
  EXPECT_FALSE(lf::IsOnDmCrypt(at("devices/virtual/block/vda/vda2")));
  EXPECT_FALSE(lf::IsOnDmCrypt(at("devices/scsi/block/sdb/sdb1")));
  EXPECT_FALSE(lf::IsOnDmCrypt(at("no/such/device")));
}

TEST_F(FakeSysfs, DiskSerialOfTheDiskUnderAVolume) {
  // The search goes from dm-1 to dm-0, then to vda2, which is a partition, and so up to its parent
  // vda.
  const std::string vda = lf::DiskOfBlockDevice(at("devices/virtual/block/dm-1"));
  EXPECT_EQ(fs::path(vda).filename(), "vda");
  EXPECT_EQ(lf::DiskSerial(vda), "VIRTIO-SERIAL-1");
  const std::string sdb = lf::DiskOfBlockDevice(at("devices/scsi/block/sdb/sdb1"));
  EXPECT_EQ(fs::path(sdb).filename(), "sdb");
  // sdb has its serial under device/ and padded with spaces, which are trimmed; vda's lies
  // directly in its directory. nvme0n1 has no serial file, so its wwid is used.
  EXPECT_EQ(lf::DiskSerial(sdb), "WD-12345");
  EXPECT_EQ(lf::DiskSerial(at("devices/virtual/block/nvme0n1")), "eui.0025388b71b1a2c3");
  EXPECT_EQ(lf::DiskSerial(at("devices/virtual/block/dm-0")), "");
  EXPECT_EQ(lf::DiskOfBlockDevice(at("missing")), "");
}

// ---- the Manager on this machine ----

TEST(Manager, FactsMatchTheSystemsOwnAnswers) {
  Manager m;
  // The buffer is zeroed and gethostname is given one byte less, so the name is terminated even if
  // it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(*m.Hostname(), host);
  // The platform name is the fixed text "Windows" on Linux too.
  EXPECT_EQ(m.Platform(), "Windows");

  cpuInfo cpu;
  ASSERT_FALSE(m.CpuInfo(cpu));
  EXPECT_EQ(cpu.LogicalCores, static_cast<uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(cpu.PhysicalCores, 1u);
  EXPECT_LE(cpu.PhysicalCores, cpu.LogicalCores);

  EXPECT_EQ(*m.Memory(), static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE));

  auto os = m.OsInfo();
  ASSERT_TRUE(os.ok());
  EXPECT_FALSE(os->Name.empty());

  auto storage = m.StorageInfo();
  ASSERT_TRUE(storage.ok());
  struct statvfs sv {};
  ASSERT_EQ(::statvfs("/", &sv), 0);
  // statvfs counts f_blocks in units of f_frsize, not f_bsize.
  EXPECT_EQ(storage->Total, static_cast<int64_t>(sv.f_blocks * sv.f_frsize));
  EXPECT_GT(storage->Usage, 0);
  EXPECT_LE(storage->Usage, storage->Total);

  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  // Uptime returns the moment of boot in seconds since the epoch, not a duration. It is compared
  // with the current time minus the seconds in /proc/uptime; the two clock readings and the
  // rounding are why 2 seconds are allowed.
  const auto boot = static_cast<int64_t>(*m.Uptime());
  EXPECT_NEAR(static_cast<double>(boot), static_cast<double>(::time(nullptr)) - up, 2.0);

  // The primary address is one of this machine's own IPv4 addresses.
  auto ip = m.PrimaryIP();
  ASSERT_TRUE(ip.ok());
  // Empty text means that no usable address was found, which is valid on a machine without a
  // network.
  if (!ip->empty()) {
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    bool found = false;
    for (auto* a = list; a; a = a->ifa_next) {
      // getifaddrs may list an interface with a null address, so that is tested before the family
      // is read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      char buf[32] = {};
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      // sin_addr is in network byte order, so its bytes in memory are already in the order they
      // are printed.
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      found = found || *ip == buf;
    }
    ::freeifaddrs(list);
    EXPECT_TRUE(found) << *ip;
  }
  // Whether the disk is encrypted depends on the machine, so only the success of the query is
  // checked.
  EXPECT_TRUE(m.IsDiskEncrypted().ok());
}

TEST(Manager, MachineIdentifiersAreStableAndWellFormed) {
  Manager m;
  auto hw1 = m.HwIdInfo();
  auto hw2 = m.HwIdInfo();
  ASSERT_TRUE(hw1.ok()) << hw1.error();
  EXPECT_EQ(hw1->Uuid, hw2->Uuid);
  EXPECT_EQ(hw1->SN, hw2->SN);
  EXPECT_EQ(hw1->Uuid.size(), 36u);
  // With no firmware table to read, HwIdInfo must give the platform's machine UUID unchanged.
  if (!fs::exists("/sys/firmware/dmi/tables/DMI")) {
    EXPECT_EQ(hw1->Uuid, *platform::MachineUuid());
  }
  auto v1 = m.GetSystemVolumeUuid();
  ASSERT_TRUE(v1.ok()) << v1.error();
  EXPECT_EQ(v1->size(), 36u);
  EXPECT_EQ(*m.GetSystemVolumeUuid(), *v1);
  // The volume UUID is lower-case hex and hyphens, 36 characters long; BIOS UUIDs from parseSmbios
  // use upper case, so the two kinds of text are not interchangeable.
  EXPECT_EQ(v1->find_first_not_of("0123456789abcdef-"), std::string::npos) << *v1;
}

}  // namespace
}  // namespace k7::system

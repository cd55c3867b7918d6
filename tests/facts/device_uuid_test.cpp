// The device signature: hashing, comparison, the file and collection on this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "lib/device_uuid/device_uuid.h"
#include "lib/utils/encoding.h"
#include "platform/sysinfo.h"
#include "tests/facts/firmware_tables.h"
#include "tests/support/mode.h"
#include "tests/support/support.h"

namespace k7::device_uuid {
namespace {

using k7::logger::Level;

// The empty input returns the 128-bit FNV offset basis untouched. The other vectors tell FNV-1,
// which multiplies before it XORs a byte in, from FNV-1a, which does so afterwards: with the steps
// swapped the first would still pass.
TEST(DeviceUuid, Fnv1Of128BitsMatchesPublishedVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "6c62272e07bb014262b821756295c58d"},
      {"a", "d228cb69101a8caf78912b704e4a141e"},
      {"ab", "0880945aeeab1be95aa073305526c088"},
      {"abc", "a68bb2a4348b5822836dbc78c6aee73b"},
  };
  for (const auto& [in, want] : vectors) {
    auto sum = fnv1_128(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
    EXPECT_EQ(HexEncode(sum), want) << in;
  }
}

// The prefix and the UUID are joined by two hyphens, and the 16-byte hash of that text is written
// out as a new UUID. An empty prefix skips the hashing and returns the UUID as it came, so a
// machine without a prefix keeps its identity.
TEST(DeviceUuid, PrefixMergeHashesPrefixAndUuid) {
  const std::string id = "4c4c4544-0042-3010-8052-b2c04f4b3732";
  EXPECT_EQ(mergeWithPrefix("", id), id);
  const std::string merged = mergeWithPrefix("ACME", id);
  const std::string text = "ACME--" + id;
  // Sixteen bytes give 32 hex digits, which the cuts at 8, 12, 16 and 20 split into groups of 8,
  // 4, 4, 4 and 12.
  const std::string hex = HexEncode(fnv1_128(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(merged, hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                        "-" + hex.substr(20));
  EXPECT_TRUE(std::regex_match(merged, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_NE(mergeWithPrefix("ACME2", id), merged);
  EXPECT_EQ(mergeWithPrefix("ACME", id), merged);
}

TEST(DeviceUuid, CustomPrefixComesFromTheRegistry) {
  const std::string id = "4c4c4544-0042-3010-8052-b2c04f4b3732";
  k7test::PrivateRegistry registry;
  EXPECT_EQ(mergeWithCustomPrefix(id), id);
  ASSERT_TRUE(registry.PutString("SOFTWARE/Ostrinda/K7IdentityAgentCustom", "CustomUUIDPrefix", "Tenant-7"));
  EXPECT_EQ(mergeWithCustomPrefix(id), mergeWithPrefix("Tenant-7", id));
}

// The scores in the case names fit 50 points for the BIOS UUID and 25 each for a shared disk and a
// shared MAC. A score of 75 still counts as the same device and 50 does not, so a device may
// change its disk or its MACs but not both, and a new BIOS UUID alone is a change.
TEST(DeviceUuid, CompareSignatureScores) {
  const DeviceSignature base{1, "bios-a", {"disk-1"}, {"aa:aa", "bb:bb"}};
  struct Case {
    const char* name;
    DeviceSignature cur;
    bool changed;
  };
  // One shared MAC earns the full 25 points: in the third case bb:bb alone lifts the BIOS's 50 to
  // 75. Where the BIOS differs in case, disk and MAC give 50; a comparison that ignored case would
  // reach 100 and report no change.
  const std::vector<Case> cases = {
      {"identical", base, false},
      {"same bios and disk, new MACs (75)", {1, "bios-a", {"disk-1"}, {"cc:cc"}}, false},
      {"same bios and one MAC, new disk (75)", {1, "bios-a", {"disk-2"}, {"cc:cc", "bb:bb"}}, false},
      {"same bios only (50)", {1, "bios-a", {"disk-2"}, {"cc:cc"}}, true},
      {"new bios, same MACs and disk (50)", {1, "bios-b", {"disk-1"}, {"aa:aa", "bb:bb"}}, true},
      {"bios differs in case", {1, "BIOS-A", {"disk-1"}, {"aa:aa"}}, true},
      {"nothing in common", {1, "bios-b", {}, {}}, true},
  };
  k7test::LogCapture logs;
  for (const auto& c : cases) EXPECT_EQ(CompareSignature(base, c.cur), c.changed) << c.name;
  EXPECT_TRUE(logs.Contains(Level::kInfo, "Compare Signature:"));
  EXPECT_TRUE(logs.Contains(Level::kInfo, R"(old: {"version":1,"bios_uuid":"bios-a")"));
  // The last case has no disks and no MACs, and empty lists are written as null, not as [].
  EXPECT_TRUE(logs.Contains(Level::kInfo, R"(new: {"version":1,"bios_uuid":"bios-b","disk_uuids":null,"mac_addrs":null})"));
  // The result follows the first list, in its order and with its duplicates: y occurs twice there
  // and once in the second list, and comes out twice.
  EXPECT_EQ(intersection({"x", "y", "z", "y"}, {"y", "z"}), (std::vector<std::string>{"y", "z", "y"}));
  EXPECT_TRUE(intersection({"A"}, {"a"}).empty());
}

TEST(DeviceUuid, FileRoundTripWithNullLists) {
  k7test::TempDir dir;
  const std::string path = dir.Path("device_signature");
  // A missing file is reported as missing (the signature check fails on it), not as
  // a file that failed to decode.
  auto missing = LoadFromFile(path);
  ASSERT_FALSE(missing.ok());
  auto os = missing.error().Find("os");
  ASSERT_TRUE(os) << missing.error();
  EXPECT_EQ(os->code(), ENOENT) << missing.error();

  DeviceSignature sig{0, "bios", {}, {}};
  ASSERT_FALSE(SaveToFile(path, sig));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"version":0,"bios_uuid":"bios","disk_uuids":null,"mac_addrs":null})");
  EXPECT_EQ(k7test::ModeOf(path), k7test::ModeShown(std::filesystem::perms(0600)));

  // Keys match whatever their case, and the unknown key x is ignored. The unnamed stream is
  // destroyed at the end of the statement, which flushes and closes the file before LoadFromFile
  // opens it.
  std::ofstream(path, std::ios::trunc) << R"({"VERSION":3,"Bios_UUID":"B","disk_uuids":["d"],"mac_addrs":["m1","m2"],"x":1})";
  auto loaded = LoadFromFile(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (DeviceSignature{3, "B", {"d"}, {"m1", "m2"}}));
  std::ofstream(path, std::ios::trunc) << "{broken";
  auto broken = LoadFromFile(path);
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().Find("os")) << broken.error();
}

TEST(DeviceUuid, BiosUuidIsTheFirmwaresProductUuid) {
  using namespace facts_fixture;
  auto machine = platform::MachineUuid();
  ASSERT_TRUE(machine.ok()) << machine.error();
  std::string fallback = *machine;
  std::transform(fallback.begin(), fallback.end(), fallback.begin(), [](unsigned char c) { return std::tolower(c); });

  // A real vendor UUID, 4C4C4544-0042-3010-8052-B2C04F4B3732, stored little-endian: one 0x00 byte.
  const Bytes vendor = {0x44, 0x45, 0x4C, 0x4C, 0x42, 0x00, 0x10, 0x30,
                        0x80, 0x52, 0xB2, 0xC0, 0x4F, 0x4B, 0x37, 0x32};
  // Index 9 holds 0x0A in kCounting, so the expected text has 09ff in place of 090a. A single 0xFF
  // byte must not be taken for an unset UUID, whose 16 bytes are all alike.
  Bytes oneFF = kCounting;
  oneFF[9] = 0xFF;
  const Bytes zeros(16, 0x00), ones(16, 0xFF);
  auto table = [](const Bytes& uuid, const char* version, uint8_t major, uint8_t minor) {
    return rsmb({structure(0, {1, 2, 0, 0xE8, 0x03}, {"Vendor", "1.0"}),
                 systemInformation(3, 4, uuid, {"Maker", "Box", version, "SN-1"})},
                0, major, minor);
  };
  struct Case {
    const char* name;
    Result<Bytes> firmware;
    std::string want;
  };
  // From SMBIOS 2.6 on, the first three fields are little-endian: 01 02 03 04, 05 06, 07 08
  // becomes 04030201-0605-0807, while the last eight bytes keep their order. The final row's
  // structure is 8 bytes long, header included, and the UUID would start at offset 8, just past
  // its end.
  const std::vector<Case> cases = {
      {"one 0x00 byte", table(vendor, "1.0", 3, 4), "4c4c4544-0042-3010-8052-b2c04f4b3732"},
      {"one 0xFF byte", table(oneFF, "1.0", 3, 4), "04030201-0605-0807-09ff-0b0c0d0e0f10"},
      {"SMBIOS 2.6 reverses the first fields", table(kCounting, "1.0", 2, 6), "04030201-0605-0807-090a-0b0c0d0e0f10"},
      {"SMBIOS 2.5 keeps stored order", table(kCounting, "Rev 3", 2, 5), "01020304-0506-0708-090a-0b0c0d0e0f10"},
      {"all 0x00", table(zeros, "1.0", 3, 4), fallback},
      {"all 0xFF", table(ones, "1.0", 3, 4), fallback},
      {"no firmware table", platform::ErrNoFirmwareTable(), fallback},
      {"no System Information structure", rsmb({structure(0, {1, 2, 0, 0xE8, 0x03}, {"Vendor", "1.0"})}), fallback},
      {"System Information without the UUID field", rsmb({structure(1, {1, 2, 0, 3}, {"M", "P", "OLD-SN"})}), fallback},
  };
  for (const auto& c : cases) {
    auto got = BiosUuidFromFirmware(c.firmware);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // A table that cannot be read or parsed fails rather than falling back: a fallback
  // for one start would change the identity.
  const Error unreadable = Error::New("read /sys/firmware/dmi/tables/DMI: input/output error");
  auto failed = BiosUuidFromFirmware(unreadable);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(unreadable)) << failed.error();
  Bytes cut = table(kCounting, "1.0", 3, 4);
  cut.resize(cut.size() - 3);  // the header's length now reaches past the data
  EXPECT_FALSE(BiosUuidFromFirmware(cut).ok());
}

TEST(DeviceUuid, CollectsThisMachinesSignatureTheSameEachTime) {
  k7test::ScopedEnv root("K7_REGISTRY_ROOT", std::nullopt);
  DeviceSignature a, b;
  const Error first = CollectDeviceSignature(7, a);
  // Only this one failure under Wine skips the test; any other error, or the same one elsewhere,
  // reaches the assertion below.
  if (first && k7test::UnderWine() && first.message().find("no disk extent") != std::string::npos) {
    GTEST_SKIP() << "Wine reports no disk extent for its drives: " << first;
  }
  ASSERT_FALSE(first) << first;
  ASSERT_FALSE(CollectDeviceSignature(7, b));
  EXPECT_EQ(a.Version, 7);
  EXPECT_EQ(a.BiosUuid.size(), 36u);
  EXPECT_EQ(a.BiosUuid.find_first_of("ABCDEF"), std::string::npos);
  ASSERT_EQ(a.DiskUuids.size(), 1u);
  EXPECT_FALSE(a.DiskUuids[0].empty());
  for (const auto& mac : a.MacAddrs) {
    EXPECT_TRUE(std::regex_match(mac, std::regex("[0-9a-f]{2}(:[0-9a-f]{2})+"))) << mac;
  }
  EXPECT_EQ(a.BiosUuid, b.BiosUuid);
  EXPECT_EQ(a.DiskUuids, b.DiskUuids);
  // The MAC lists are not compared directly: the equal BIOS UUID and disk already score 75, so an
  // interface that comes or goes between the two collections does not fail the test.
  EXPECT_FALSE(CompareSignature(a, b));
}

}  // namespace
}  // namespace k7::device_uuid

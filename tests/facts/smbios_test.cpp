// The firmware table parser on small fixture tables, well-formed and broken.
#include <gtest/gtest.h>

#include <random>

#include "lib/system/system.h"
#ifndef _WIN32
#include "platform/linux/sysfacts.h"
#endif
#include "tests/facts/firmware_tables.h"

namespace k7::system {
namespace {

using namespace facts_fixture;

// These tests run parseSmbios and its helpers over small byte tables put together with structure,
// systemInformation and rsmb. The text rules for UUIDs are checked first on bare bytes, then
// through whole tables, where the serial number and UUID come from the first type 1 structure.
// Broken tables must give an error or an empty result, and randomly damaged ones must at least
// return. The last test turns Linux's headerless export into the RSMB layout and parses it the
// same way.
const Bytes kBios = structure(0, {1, 2, 0, 0xE8, 0x03}, {"Vendor Inc.", "1.2.3"});
// Type 127 marks the end of an SMBIOS table. With no strings the structure is its 4-byte header
// and two NULs.
const Bytes kEnd = structure(127, {}, {});

TEST(Smbios, UuidTextRules) {
  struct Case {
    Bytes bytes;
    std::string version;
    std::string want;
  };
  Bytes oneZero = {0x4C, 0x4C, 0x45, 0x44, 0x00, 0x42, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
  Bytes oneFF = kCounting;
  oneFF[9] = 0xFF;
  Bytes zeroAndFF = oneFF;
  zeroAndFF[2] = 0x00;
  // Here the order depends on the product's version string, and the rows fit a plain text
  // comparison with "2.6": "", "1.0" and "2.6" keep the stored order, while "2.61", "2.7" and "Rev
  // 3" sort after it and reverse the first three fields. One 0x00 byte anywhere gives "Not
  // present" and one 0xFF "Not settable"; with both, "Not present" wins.
  const std::vector<Case> cases = {
      {kCounting, "1.0", "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {kCounting, "2.6", "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {kCounting, "", "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {kCounting, "Rev 3", "04030201-0605-0807-090A-0B0C0D0E0F10"},
      {kCounting, "2.7", "04030201-0605-0807-090A-0B0C0D0E0F10"},
      {kCounting, "2.61", "04030201-0605-0807-090A-0B0C0D0E0F10"},
      {{0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF1, 0x23, 0x45, 0x67, 0x89, 0xAB}, "1.0",
       "ABCDEF12-3456-789A-BCDE-F123456789AB"},
      {oneZero, "1.0", "Not present"},
      {oneFF, "1.0", "Not settable"},
      {zeroAndFF, "1.0", "Not present"},
  };
  for (const auto& c : cases) {
    // The fixed-size span requires exactly 16 bytes, so each row added to the table must supply
    // that many.
    EXPECT_EQ(uuid(std::span<const uint8_t, 16>(c.bytes.data(), 16), c.version), c.want) << c.version;
  }
}

TEST(Smbios, ReadsTheFirstSystemInformationStructure) {
  struct Case {
    const char* name;
    Bytes raw;
    std::string sn;
    std::string uuidText;
  };
  // String numbers count from 1. Number 0, or one past the set such as 9 with a single string,
  // reads as empty text, and an empty version keeps the stored byte order. In the last row the
  // header claims 28 bytes, the size of kBios, although 57 follow, so the type 1 structure is out
  // of bounds and ignored.
  const std::vector<Case> cases = {
      {"version 1.0", rsmb({kBios, systemInformation(3, 4, kCounting, {"Maker", "Box", "1.0", "SN-42"}), kEnd}),
       "SN-42", "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {"version Rev 3", rsmb({kBios, systemInformation(3, 4, kCounting, {"Maker", "Box", "Rev 3", "SN-42"})}),
       "SN-42", "04030201-0605-0807-090A-0B0C0D0E0F10"},
      {"no version string", rsmb({systemInformation(0, 1, kCounting, {"SN-1"})}), "SN-1",
       "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {"serial number 0", rsmb({systemInformation(3, 0, kCounting, {"Maker", "Box", "Rev 3"})}), "",
       "04030201-0605-0807-090A-0B0C0D0E0F10"},
      {"serial number past the set", rsmb({systemInformation(1, 9, kCounting, {"2.0"})}), "",
       "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {"empty string set", rsmb({structure(2, {}, {}), systemInformation(0, 0, kCounting, {})}), "",
       "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {"second type 1 ignored",
       rsmb({systemInformation(0, 1, kCounting, {"first"}), systemInformation(0, 1, kCounting, {"second"})}),
       "first", "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {"no type 1", rsmb({kBios, kEnd}), "", ""},
      {"empty table", rsmb({}), "", ""},
      {"old firmware without UUID field", rsmb({structure(1, {1, 2, 0, 3}, {"M", "P", "OLD-SN"})}), "OLD-SN",
       "Not present"},
      {"structures past the header's length are not read",
       rsmb({kBios, systemInformation(0, 1, kCounting, {"SN"})}, -static_cast<int>(systemInformation(0, 1, kCounting, {"SN"}).size())),
       "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseSmbios(c.raw);
    // A table without a type 1 structure is a success with both fields empty, not an error.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->SN, c.sn) << c.name;
    EXPECT_EQ(r->Uuid, c.uuidText) << c.name;
  }
}

TEST(Smbios, MalformedTablesFailWithoutReadingPastTheEnd) {
  // This structure has 29 bytes: 25 formatted, with the UUID at offsets 8 to 23, then "SN", its
  // NUL and the NUL closing the set. The cuts below rely on those offsets: 15 keeps seven UUID
  // bytes, and 27 ends right after "SN".
  Bytes good = systemInformation(0, 1, kCounting, {"SN"});
  Bytes truncatedFormatted(good.begin(), good.begin() + 15);      // cut inside the UUID
  Bytes noStringEnd(good.begin(), good.begin() + 27);              // "SN" without its NULs
  Bytes tooShort = structure(1, {1, 2}, {"M"});                    // 6-byte formatted area
  Bytes huge = systemInformation(0, 1, kCounting, {"SN"});
  huge[1] = 0xFF;                                                  // length beyond the table
  struct Case {
    const char* name;
    Bytes raw;
    std::string want;
  };
  // In the second row the header claims 29 + 5 = 34 bytes; with its own 8 that makes 42, against
  // 37 present.
  const std::vector<Case> cases = {
      {"shorter than the header", Bytes{0, 3, 4}, "GetSystemFirmwareTable dry run:"},
      {"length beyond the buffer", rsmb({good}, 5), "GetSystemFirmwareTable: buffer too small(42 > 37)"},
      {"truncated formatted area", rsmb({truncatedFormatted}), "malformed firmware table"},
      {"unterminated strings", rsmb({noStringEnd}), "malformed firmware table"},
      {"formatted area too short", rsmb({tooShort}), "malformed firmware table"},
      {"length past the table", rsmb({kBios, huge}), "malformed firmware table"},
  };
  for (const auto& c : cases) {
    auto r = parseSmbios(c.raw);
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test and any detail
    // after it is left free.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error();
  }
  // A structure before type 1 whose strings never end stops the walk: nothing found.
  Bytes openBios = {0, 8, 0, 0, 1, 2, 0, 0, 'V', 'e', 'n'};
  Bytes raw = rsmb({openBios});
  auto r = parseSmbios(raw);
  // The same fault inside a type 1 structure is an error, as in the table above; before one it
  // merely ends the search.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Uuid, "");
}

TEST(Smbios, RandomJunkNeverCrashes) {
  // The fixed seed gives the same sequence of damaged tables on each run, so a crash can be
  // reproduced.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    Bytes raw = rsmb({kBios, systemInformation(3, 4, kCounting, {"a", "b", "c", "d"})});
    // Damage a few bytes of the table, sometimes its length field.
    const int hits = 1 + static_cast<int>(rng() % 6);
    for (int h = 0; h < hits; ++h) raw[rng() % raw.size()] = static_cast<uint8_t>(rng());
    // The new length can be anything from 0 to the full size, which includes buffers too short for
    // the 8-byte header.
    raw.resize(rng() % (raw.size() + 1));
    (void)parseSmbios(raw);
  }
}

TEST(Smbios, FieldStringCountsFromOne) {
  // The formatted area is the 4-byte header and two bytes, so the strings start at offset 6, the
  // third argument below.
  Bytes s = structure(5, {0, 0}, {"one", "two", "three"});
  EXPECT_EQ(FieldString(s, 0, 6, 0), "");
  EXPECT_EQ(FieldString(s, 0, 6, 1), "one");
  EXPECT_EQ(FieldString(s, 0, 6, 3), "three");
  EXPECT_EQ(FieldString(s, 0, 6, 4), "");
  Bytes open = {5, 4, 0, 0, 'a', 'b'};  // no terminating NUL
  EXPECT_EQ(FieldString(open, 0, 4, 1), "");
}

TEST(Smbios, KernelExportBecomesTheSameLayout) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux's export of the table; Windows hands out the RSMB layout itself";
#else
  using platform::linux_facts::RsmbFromSysfs;
  Bytes table = rsmb({systemInformation(3, 4, kCounting, {"M", "P", "3.0", "SN9"})});
  // Linux exports the bare table, so the 8-byte RSMB header is removed to imitate it.
  table.erase(table.begin(), table.begin() + 8);
  // Each entry point keeps its version at a different offset: bytes 7 and 8 after "_SM3_" (3.2
  // here), bytes 6 and 7 after "_SM_" (2.8). RsmbFromSysfs must copy it into bytes 1 and 2 of the
  // header it builds.
  Bytes ep64 = {'_', 'S', 'M', '3', '_', 0x00, 0x18, 3, 2, 1, 0, 0};
  Bytes ep32 = {'_', 'S', 'M', '_', 0x00, 0x1F, 2, 8};
  for (const auto& ep : {ep64, ep32}) {
    auto raw = RsmbFromSysfs(ep, table);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ((*raw)[1], ep == ep64 ? 3 : 2);
    EXPECT_EQ((*raw)[2], ep == ep64 ? 2 : 8);
    auto info = parseSmbios(*raw);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->SN, "SN9");
    // The product version "3.0" sorts after "2.6", hence the reversed fields, for both entry
    // points.
    EXPECT_EQ(info->Uuid, "04030201-0605-0807-090A-0B0C0D0E0F10");
  }
  EXPECT_FALSE(RsmbFromSysfs(Bytes{'j', 'u', 'n', 'k'}, table).ok());
#endif
}

}  // namespace
}  // namespace k7::system

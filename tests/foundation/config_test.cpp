/*
 * Exercises settings kept as files in the data folder, the decoding of JSON files, and the lookup
 * of the device prefix and machine GUID in the registry. Tests that touch files first create a
 * temporary data folder, into which the library's own path lookup then resolves. Config() keeps
 * the values it has read, so the order of writes and reads inside a test decides what it sees. The
 * registry tests share a fixture that gives each one a private registry and a log capture.
 */
#include "lib/utils/config.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <csignal>

#include <filesystem>

#include "lib/utils/files.h"
#include "lib/utils/registry.h"
#include "tests/support/mode.h"
#include "tests/support/support.h"

namespace k7::utils {
namespace {

// Backslashes count as separators and .. is resolved, so log/../tenant and tenant name the same
// path.
TEST(DataFolder, JoinsAndCleansSubPaths) {
  k7test::TempDataFolder df;
  EXPECT_EQ(*GetDataFolder(), df.data());
  EXPECT_EQ(*GetDataFolder("data/verifier.db"), df.Path("data/verifier.db"));
  EXPECT_EQ(*GetDataFolder("data\\verifier.db"), df.Path("data/verifier.db"));
  EXPECT_EQ(*GetDataFolder("log/../tenant"), df.Path("tenant"));
}

TEST(DataFolder, EmptyApplicationDataFolderIsAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no empty variables: setting one to empty removes it";
#endif
  k7test::TempDataFolder df;
  k7test::ScopedEnv empty("PROGRAMDATA", "");
  auto p = GetDataFolder("x");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "unable to find program data path");
}

// The whole content must be a decimal integer with an optional sign: a newline, a space or an
// exponent gives the default of 43200, and so does 99999999999999999999, which is beyond the
// int64_t maximum of 9223372036854775807.
TEST(ConfigManager, IntegerValuesAndDefaults) {
  k7test::TempDataFolder df;
  struct Case {
    const char* content;  // nullptr: no file
    int64_t want;
  } cases[] = {
      {"60", 60},     {"4", 4},      {"60\n", 43200}, {"abc", 43200}, {"+7", 7},       {"-12", -12},
      {"", 43200},    {" 60", 43200}, {"6 0", 43200},  {"1e3", 43200}, {"99999999999999999999", 43200},
      {"\x00\x01", 43200}, {nullptr, 43200},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own key, since a value once read is cached and would answer for the
    // following cases.
    std::string key = "k" + std::to_string(i++);
    if (c.content) df.Write(key, c.content);
    EXPECT_EQ(Config().GetIntConfig(key, 43200), c.want) << (c.content ? c.content : "(missing)");
  }
}

TEST(ConfigManager, ValuesAreReadOnceAndCached) {
  k7test::TempDataFolder df;
  EXPECT_FALSE(Config().GetConfig("tenant").ok()) << "missing key is an error";
  df.Write("tenant", "acme\n");
  auto v = Config().GetConfig("tenant");
  ASSERT_TRUE(v.ok()) << "a failed read is not cached";
  EXPECT_EQ(*v, "acme\n") << "values are taken byte for byte";
  df.Write("tenant", "other");
  EXPECT_EQ(*Config().GetConfig("tenant"), "acme\n") << "a cached value is never re-read";
}

TEST(ConfigManager, SetConfigReplacesTheFileWholeAndCaches) {
  k7test::TempDataFolder df;
  // The old value is the longer one, so an overwrite in place without truncation would leave its
  // tail behind the new text.
  df.Write("agent_version", "a much longer older value than the new one");
  ASSERT_FALSE(Config().SetConfig("agent_version", "1.0.0-00302"));
  EXPECT_EQ(df.Read("agent_version"), "1.0.0-00302");
  EXPECT_EQ(k7test::ModeOf(df.Path("agent_version")), k7test::ModeShown(std::filesystem::perms(0600)));
  std::filesystem::remove(df.Path("agent_version"));
  EXPECT_EQ(*Config().GetConfig("agent_version"), "1.0.0-00302") << "served from the cache";
  // Nothing but the file itself is left in the folder.
  for (auto& e : std::filesystem::directory_iterator(df.data())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// A write that fails half-way (here: the file size limit) must leave the old file
// whole and the cache unchanged; even root cannot get past that limit.
TEST(ConfigManager, FailedWriteKeepsOldFileAndCache) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a file size limit that fails a write half-way (Linux's RLIMIT_FSIZE)";
#else
  k7test::TempDataFolder df;
  df.Write("domain", "old.example.com");
  // This read puts the old value in the cache, so that the check after the failed write can show
  // the cache was not touched.
  ASSERT_EQ(*Config().GetConfig("domain"), "old.example.com");
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write fails with
  // an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered, so it can be raised again without privileges. Eight bytes hold
  // part of the 20-byte new value, so the write fails part-way. The limit covers the whole
  // process, which is why it is put back before any check runs.
  rlimit small = old;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Error err = Config().SetConfig("domain", "new.example.com:8443");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Failed to write file '"), std::string::npos) << err.message();
  EXPECT_EQ(df.Read("domain"), "old.example.com");
  EXPECT_EQ(*Config().GetConfig("domain"), "old.example.com");
  for (auto& e : std::filesystem::directory_iterator(df.data())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left: " << e.path();
  }
#endif
}

TEST(WriteFile, ReportsOpenAndWriteErrorsWithPath) {
  k7test::TempDataFolder df;
  std::string missing = df.Path("no/such/folder/file");
  Error err = WriteFile(missing, "x", platform::kWriteOnly | platform::kCreate | platform::kTruncate, 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Failed to open file '" + missing + "' (", 0), 0u) << err.message();
  EXPECT_TRUE(err.Find("os").has_value());

  std::string path = df.Path("plain");
  ASSERT_FALSE(WriteFile(path, "abc", platform::kWriteOnly | platform::kCreate | platform::kTruncate, 0600));
  EXPECT_EQ(df.Read("plain"), "abc");
}

TEST(ReadFileToStruct, DecodesJsonFiles) {
  struct Sig {
    std::string Uuid;
    static constexpr auto Fields() { return std::tuple{json::F("uuid", &Sig::Uuid)}; }
  };
  k7test::TempDataFolder df;
  // The key UUID fills the field declared as uuid: names match whatever their case.
  df.Write("sig", R"({"UUID":"abc"})");
  Sig s;
  ASSERT_FALSE(ReadFileToStruct(df.Path("sig"), s));
  EXPECT_EQ(s.Uuid, "abc");
  df.Write("junk", "\x01\x02 not json");
  EXPECT_TRUE(ReadFileToStruct(df.Path("junk"), s));
  EXPECT_TRUE(ReadFileToStruct(df.Path("missing"), s));
}

// Values of HKEY_LOCAL_MACHINE, in a registry private to the test.
class Registry : public ::testing::Test {
 protected:
  void Put(const std::string& key, const std::string& name, const std::string& value) {
    ASSERT_TRUE(registry.PutString(key, name, value)) << key << "\\" << name;
  }
  static constexpr const char* kAgentKey = "SOFTWARE/Ostrinda/K7IdentityAgentCustom";
  k7test::PrivateRegistry registry;
  k7test::LogCapture logs;
};

// Both kinds of absence are tried, first no key and then a key without the value. An unset prefix
// is a normal state, so no line may be logged at error level.
TEST_F(Registry, MissingKeyOrValueGivesEmptyPrefixWithInfoOnly) {
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
  EXPECT_TRUE(logs.Contains(logger::Level::kInfo, "Registry K7IdentityAgentCustom does not exists"));
  ASSERT_TRUE(registry.MakeKey(kAgentKey));
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
  EXPECT_TRUE(logs.Contains(logger::Level::kInfo, "Key CustomUUIDPrefix does not exists"));
  for (auto& line : logs.Lines()) EXPECT_EQ(line.find("level=error"), std::string::npos) << line;
}

TEST_F(Registry, PlaceholderInAnyCaseYieldsMachineGuid) {
  const std::string guid = "5d1c8f6e-0000-4bbb-8ccc-1234567890ab";
  Put("SOFTWARE/Microsoft/Cryptography", "MachineGuid", guid);
  Put(kAgentKey, "CustomUUIDPrefix", "%zarnMachineGuid%");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), guid);
  // The changed value takes effect at once: the prefix is read anew on each call, unlike the
  // settings behind Config().
  Put(kAgentKey, "CustomUUIDPrefix", "%ZARNMACHINEGUID%");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), guid);
}

TEST_F(Registry, EnvironmentReferencesAreExpanded) {
  k7test::ScopedEnv name("COMPUTERNAME", "WS-042");
  Put(kAgentKey, "CustomUUIDPrefix", "%COMPUTERNAME%-lab");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "WS-042-lab");
  // An undefined name stays as written, percent signs included, and expansion goes on after it.
  Put(kAgentKey, "CustomUUIDPrefix", "%K7_NOT_DEFINED%x%COMPUTERNAME%");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "%K7_NOT_DEFINED%xWS-042");
}

// The machine's own GUID on Windows; on Linux, with no registry value, /etc/machine-id.
TEST(MachineGuid, IsTheMachinesOwnAndStable) {
#ifndef _WIN32
  k7test::PrivateRegistry empty;
  if (!std::filesystem::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id here";
#endif
  auto guid = GetMachineGuid();
  ASSERT_TRUE(guid.ok()) << guid.error();
  // On Linux, /etc/machine-id holds 32 hex digits without hyphens, so a length of 36 shows that
  // the four hyphens of a GUID were put in.
  ASSERT_EQ(guid->size(), 36u);
  EXPECT_EQ((*guid)[8], '-');
  EXPECT_EQ(*GetMachineGuid(), *guid) << "stable";
}

}  // namespace
}  // namespace k7::utils

// What every tool shares, run as a person runs it: --version, the exit status of a
// usage error, no log lines unless --verbose; and k7-provision's checked settings.
#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace k7test {
namespace {

const char* const kTools[] = {"tools/status/k7-status",     "tools/signin/k7-signin",
                              "tools/sysinfo/k7-sysinfo",   "tools/accounts/k7-accounts",
                              "tools/provision/k7-provision", "tools/provision/k7-provision-sim",
                              "tools/directory_sim/k7-directory-sim", "tools/demo/k7-demo"};

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(ToolsTest, VersionHelpAndUsageErrors) {
  for (const char* tool : kTools) {
    SCOPED_TRACE(tool);
    const std::string program = BuiltProgram(tool);
    auto v = RunProgram({program, "--version"});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    EXPECT_EQ(v.out, NameOf(tool) + " 1.0.0-00302\n");
    auto h = RunProgram({program, "--help"});
    EXPECT_EQ(h.exit_code, 0) << h.err;
    EXPECT_NE(h.out.find("--verbose"), std::string::npos) << h.out;
    auto bad = RunProgram({program, "--no-such-option"});
    EXPECT_EQ(bad.exit_code, 2) << bad.out << bad.err;
    // The reason (the first one CLI11 finds) and the way to help.
    EXPECT_NE(bad.err.find("--help"), std::string::npos) << bad.err;
  }
}

// The production tool's help names no simulator option; the test build keeps them.
TEST(ToolsTest, SimulatorOptionsOnlyInTheTestBuild) {
  auto prod = RunProgram({BuiltProgram("tools/provision/k7-provision"), "--help"});
  auto sim = RunProgram({BuiltProgram("tools/provision/k7-provision-sim"), "--help"});
  for (const char* option : {"--directory-status", "--control"}) {
    EXPECT_EQ(prod.out.find(option), std::string::npos) << option << "\n" << prod.out;
    EXPECT_NE(sim.out.find(option), std::string::npos) << option << "\n" << sim.out;
  }
  auto refused = RunProgram({BuiltProgram("tools/provision/k7-provision"), "--tenant", "t", "--domain", "h",
                             "--registration", "r.json", "--control", "/tmp/x"});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
}

// k7-sysinfo's libraries log as they work; only --verbose shows it, on standard error.
TEST(ToolsTest, LogLinesOnlyWhenAskedFor) {
  TempDataFolder df;
  const std::string sysinfo = BuiltProgram("tools/sysinfo/k7-sysinfo");
  auto quiet = RunProgram({sysinfo, "--compact"});
  EXPECT_EQ(quiet.out.find("level="), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.err.find("level="), std::string::npos) << quiet.err;
  auto verbose = RunProgram({sysinfo, "--compact", "--verbose"});
  EXPECT_EQ(verbose.out.find("level="), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.err.find("level="), std::string::npos) << verbose.err;
}

// The domain is checked before anything is written, and reconfigure keeps the keys.
TEST(ToolsTest, ProvisionChecksAndReconfigures) {
  TempDataFolder df;
  TempDir dir;
  const std::string provision = BuiltProgram("tools/provision/k7-provision");
  auto bad = RunProgram({provision, "--tenant", "acme", "--domain", "dir.example.com:8443\n", "--registration",
                         dir.Path("r.json")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("is not host[:port]"), std::string::npos) << bad.err;
  EXPECT_FALSE(df.Exists("k2"));

  auto before = RunProgram({provision, "reconfigure", "--domain", "dir.example.com"});
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_NE(before.err.find("not provisioned"), std::string::npos) << before.err;

  auto ok = RunProgram({provision, "--tenant", "acme", "--domain", "dir.example.com:8443", "--registration",
                        dir.Path("r.json")});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  const std::string k2 = df.Read("k2"), key = df.Read("private.key");
  auto changed = RunProgram({provision, "reconfigure", "--tenant", "acme-2", "--domain", "[::1]:9443"});
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_EQ(df.Read("tenant"), "acme-2");
  EXPECT_EQ(df.Read("domain"), "[::1]:9443");
  EXPECT_EQ(df.Read("k2"), k2);
  EXPECT_EQ(df.Read("private.key"), key);
  auto unusable = RunProgram({provision, "reconfigure", "--domain", "wss://dir.example.com"});
  EXPECT_EQ(unusable.exit_code, 1);
  EXPECT_EQ(df.Read("domain"), "[::1]:9443");
  auto empty = RunProgram({provision, "reconfigure"});
  EXPECT_EQ(empty.exit_code, 2) << empty.err;
}

}  // namespace
}  // namespace k7test

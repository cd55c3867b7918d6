#include "lib/quit_manager/quit_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lib/utils/system_lock.h"
#include "tests/support/mode.h"
#include "tests/support/support.h"
#include "tests/sync/local_computer.h"

namespace k7::quit_manager {
namespace {

using namespace std::chrono_literals;
using k7test::LocalComputer;
namespace acc = k7::platform::accounts;

class QuitManagerTest : public ::testing::Test {
 protected:
  // State that quit_manager keeps in the process would otherwise pass from one test to the next,
  // so it is dropped on both sides.
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
  std::string TrackingFile() const { return df_.Read("quit_manager"); }
  void WriteTrackingFile(const std::string& text) { df_.Write("quit_manager", text); }

  // Track and DoQuit take no path; they find the file in the data folder that this member
  // provides.
  k7test::TempDataFolder df_;
  k7test::LogCapture logs_;
};

// ---- Track ----

TEST_F(QuitManagerTest, TrackRecordsTheBuiltInAdministratorAsFound) {
  struct Case {
    const char* name;
    bool present;
    bool enabled;
    const char* file;
  };
  const std::string sid = acc::AccountsModel::State{}.machine_sid + "-500";
  const std::string enabled = R"({"user_map":{"Administrator":{"enabled":true,"sid":")" + sid + R"("}}})";
  const std::string disabled = R"({"user_map":{"Administrator":{"enabled":false,"sid":")" + sid + R"("}}})";
  for (const Case& c : {Case{"enabled", true, true, enabled.c_str()}, Case{"disabled", true, false, disabled.c_str()},
                        Case{"absent", false, false, R"({"user_map":{}})"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(df_.Path("quit_manager"));
    LocalComputer pc({}, c.present);
    if (c.present) pc.SetEnabled("Administrator", c.enabled);
    ASSERT_FALSE(Track());
    EXPECT_EQ(TrackingFile(), c.file);
    EXPECT_EQ(k7test::ModeOf(df_.Path("quit_manager")),
              k7test::ModeShown(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
    if (!c.present) {
      EXPECT_TRUE(logs_.Contains(logger::Level::kInfo, "quit_manager track for Administrator not exists"));
    }
  }
}

TEST_F(QuitManagerTest, OnlyTheFirstApprovalIsTracked) {
  LocalComputer pc;
  pc.SetEnabled("Administrator", true);
  ASSERT_FALSE(Track());
  pc.SetEnabled("Administrator", false);
  ASSERT_FALSE(Track());
  EXPECT_EQ(TrackingFile(), R"({"user_map":{"Administrator":{"enabled":true,"sid":")" +
                                acc::AccountsModel::State{}.machine_sid + R"(-500"}}})");
  EXPECT_FALSE(df_.Exists("quit_manager.tmp"));
}

TEST_F(QuitManagerTest, AccountReadFailuresAreLoggedAndLeaveTheAccountOut) {
  struct Case {
    const char* op;
    const char* log;
  };
  for (const Case& c : {Case{"GetUserInfo23", "user.IsExists failed "}, Case{"GetUserInfo10", "user.GetEnabled failed "}}) {
    SCOPED_TRACE(c.op);
    std::filesystem::remove(df_.Path("quit_manager"));
    LocalComputer pc;
    pc.Fail(c.op, "Administrator");
    ASSERT_FALSE(Track());
    EXPECT_EQ(TrackingFile(), R"({"user_map":{}})");
    EXPECT_TRUE(logs_.Contains(logger::Level::kError, c.log));
  }
}

TEST_F(QuitManagerTest, TrackReportsAFileThatCannotBeWritten) {
  LocalComputer pc;
  // With the folder gone the write fails, and unlike a failed account read this is returned to the
  // caller.
  std::filesystem::remove_all(df_.data());
  EXPECT_TRUE(Track());
}

// ---- DoQuit ----

TEST_F(QuitManagerTest, AnotherEnabledAdministratorLeavesEverythingAsItIs) {
  LocalComputer pc({{"alice", true, true}, {"bob", true, false}});
  // Administrator starts disabled and is tracked as enabled, so finding it still disabled below
  // shows that recovery was skipped as well.
  WriteTrackingFile(R"({"user_map":{"Administrator":{"enabled":true}}})");
  DoQuit();
  EXPECT_TRUE(logs_.Contains(logger::Level::kInfo, "DoQuit: There's an enabled admin (alice), skip"));
  // Looks at the calls rather than the end state, so rewriting a flag word with the same value
  // would be noticed too.
  EXPECT_TRUE(pc.FlagWrites().empty());
  EXPECT_FALSE(pc.Enabled("bob"));
  EXPECT_FALSE(pc.Enabled("Administrator"));
}

// The default computer already holds zarnk7iaaccount as an enabled administrator, so DoQuit must
// pass over it to reach the quit branch.
TEST_F(QuitManagerTest, OnlyTheAgentAccountEnabledHandsTheComputerBack) {
  // An enabled plain user does not count; the agent's own account is matched in any
  // letter case.
  LocalComputer pc({{"bob", true, false}, {"carol", false, true}, {"ZARNK7IAACCOUNT", false, true}});
  WriteTrackingFile(R"({"user_map":{"Administrator":{"enabled":true}}})");
  DoQuit();
  EXPECT_TRUE(logs_.Contains(logger::Level::kInfo, "DoQuit: There's no enabled admin, do quit"));
  EXPECT_TRUE(logs_.Contains(logger::Level::kInfo, "enableAdmins: re-enable bob"));
  EXPECT_TRUE(logs_.Contains(logger::Level::kInfo, "DoQuitRecover for Administrator, {enabled:true}"));
  EXPECT_TRUE(pc.Enabled("Administrator"));
  EXPECT_TRUE(pc.Enabled("bob"));
  EXPECT_TRUE(pc.Enabled("zarnk7iaaccount"));
  EXPECT_TRUE(pc.Enabled("carol"));
}

TEST_F(QuitManagerTest, RecoveryDisablesTheBuiltInAdministratorAgainWhenItWasTrackedDisabled) {
  LocalComputer pc({{"bob", true, false}});
  // It is enabled by default; switched off here so that the re-enabling can be seen.
  pc.SetEnabled("zarnk7iaaccount", false);
  WriteTrackingFile(R"({"user_map":{"Administrator":{"enabled":false}}})");
  DoQuit();
  EXPECT_FALSE(pc.Enabled("Administrator"));
  EXPECT_TRUE(pc.Enabled("bob"));
  EXPECT_TRUE(pc.Enabled("zarnk7iaaccount")) << "the agent's own account is re-enabled like any administrator";
  auto writes = pc.FlagWrites();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "Administrator"), 2) << "enabled, then disabled again";
  // The last write belongs to recovery: it must follow the whole re-enabling loop, or
  // Administrator would end enabled.
  EXPECT_EQ(writes.back(), "Administrator");
}

// The tracked account is the built-in one by its identity: renamed, it is still found
// and still the one restored, and an account that took its old name is left alone.
TEST_F(QuitManagerTest, RenamesNeitherHideTheBuiltInAdministratorNorLendItsNameToAnother) {
  LocalComputer pc({{"bob", true, false}});
  pc.SetEnabled("Administrator", false);
  ASSERT_FALSE(k7::user::Get().Rename("Administrator", "root-admin"));
  ASSERT_FALSE(Track());
  EXPECT_NE(TrackingFile().find(R"("Administrator":{"enabled":false,"sid":")"), std::string::npos) << TrackingFile();
  // Renamed back and a directory user's account now called like it was.
  ASSERT_FALSE(k7::user::Get().Rename("root-admin", "builtin"));
  acc::AccountsModel::Account other;
  other.name = "Administrator";
  other.flags = acc::kUfScript | acc::kUfNormalAccount | acc::kUfAccountDisable;
  pc.model().PutAccount(other);
  pc.SetEnabled("zarnk7iaaccount", false);
  ResetForTest();
  DoQuit();
  EXPECT_FALSE(pc.Enabled("builtin")) << "re-enabled, then its tracked (disabled) state restored";
  EXPECT_FALSE(pc.Enabled("Administrator")) << "not an administrator, not tracked: untouched";
  EXPECT_TRUE(pc.Enabled("bob"));
  auto writes = pc.FlagWrites();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "Administrator"), 0);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "builtin"), 2);
}

// A file written before the SID was kept: its entry is the built-in administrator.
TEST_F(QuitManagerTest, TrackingFileOfTheEarlierFormStandsForTheBuiltInAdministrator) {
  LocalComputer pc;
  ASSERT_FALSE(k7::user::Get().Rename("Administrator", "builtin"));
  pc.SetEnabled("zarnk7iaaccount", false);
  WriteTrackingFile(R"({"user_map":{"Administrator":{"enabled":true}}})");
  DoQuit();
  EXPECT_TRUE(pc.Enabled("builtin"));
  EXPECT_TRUE(logs_.Contains(logger::Level::kInfo, "DoQuitRecover for Administrator, {enabled:true}"));
  WriteTrackingFile(R"({"user_map":{"Administrator":{"enabled":true,"sid":"S-1-5-21-9-9-9-500"}}})");
  pc.SetEnabled("builtin", false);
  pc.SetEnabled("zarnk7iaaccount", false);
  DoQuit();
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "no account has the SID S-1-5-21-9-9-9-500 any more"));
}

// Runs the full cycle on the file that Track itself wrote, instead of on text prepared by the
// test.
TEST_F(QuitManagerTest, TrackThenQuitRestoresTheStateOfTheFirstApproval) {
  LocalComputer pc({{"bob", true, false}});
  pc.SetEnabled("Administrator", true);
  ASSERT_FALSE(Track());
  // Later on the directory's sync disabled the administrators.
  pc.SetEnabled("Administrator", false);
  pc.SetEnabled("zarnk7iaaccount", false);
  ResetForTest();  // a new process reads the file back
  DoQuit();
  EXPECT_TRUE(pc.Enabled("Administrator"));
  EXPECT_TRUE(pc.Enabled("bob"));
}

TEST_F(QuitManagerTest, MissingOrCorruptTrackingFileStillReEnablesTheAdministrators) {
  // In order: no file, JSON that breaks off, an array where an object belongs, and a string where
  // a bool belongs.
  for (const char* content : {"", "{\"user_map\":", "[1,2]", "{\"user_map\":{\"Administrator\":{\"enabled\":\"yes\"}}}"}) {
    SCOPED_TRACE(content);
    LocalComputer pc({{"bob", true, false}});
    std::filesystem::remove(df_.Path("quit_manager"));
    if (*content) WriteTrackingFile(content);
    // A fresh capture per pass; the fixture's would still hold the same line from the pass before
    // and match it.
    k7test::LogCapture logs;
    DoQuit();
    EXPECT_TRUE(logs.Contains(logger::Level::kError, "recoverTracked: ReadFileToStruct failed, "));
    EXPECT_TRUE(pc.Enabled("bob"));
    EXPECT_TRUE(pc.Enabled("Administrator")) << "re-enabled and not recovered";
  }
}

TEST_F(QuitManagerTest, AccountFailuresAreLoggedAndTheOthersStillHandled) {
  struct Case {
    const char* op;
    const char* account;
    const char* log;
    bool bob_enabled;  // whether bob (a disabled administrator) ends enabled
  };
  for (const Case& c : {
           // A fault hits every call of that name for that account. In the last row both the
           // re-enabling of Administrator and its recovery fail, and the expected line is the one
           // from recovery.
           Case{"GetLocalGroups", "carol", "enableAdmins: IsUserInAdminGroup for carol failed, ", true},
           Case{"GetUserInfo10", "carol", "enableAdmins: GetEnabled for carol failed, ", true},
           Case{"SetUserFlags", "bob", "enableAdmins: SetEnabled for bob failed, ", false},
           Case{"SetUserFlags", "Administrator", "DoQuitRecover for Administrator, {enabled:true} failed ", true},
       }) {
    SCOPED_TRACE(std::string(c.op) + " " + c.account);
    // dave is added after the accounts that fail, so his ending enabled shows that one failure
    // does not stop the loop.
    LocalComputer pc({{"bob", true, false}, {"carol", true, false}, {"dave", true, false}});
    WriteTrackingFile(R"({"user_map":{"Administrator":{"enabled":true}}})");
    pc.Fail(c.op, c.account);
    k7test::LogCapture logs;
    DoQuit();
    EXPECT_TRUE(logs.Contains(logger::Level::kError, c.log));
    EXPECT_EQ(pc.Enabled("bob"), c.bob_enabled);
    EXPECT_TRUE(pc.Enabled("dave")) << "the loop goes on";
  }
}

TEST_F(QuitManagerTest, AccountsThatCannotBeListedAreReported) {
  LocalComputer pc({{"bob", true, false}});
  // An empty name makes the fault match whatever the arguments are.
  pc.Fail("EnumUsers", "");
  DoQuit();
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "DoQuit: List failed, "));
  EXPECT_TRUE(pc.FlagWrites().empty());
}

TEST_F(QuitManagerTest, BusySyncCriticalChangesNothing) {
  LocalComputer pc({{"bob", true, false}});
  // Keeps the wait for the held lock short.
  SetLockTimeout(0ms);  // one attempt of 500 ms
  ASSERT_FALSE(utils::SyncCritical().Lock());
  std::thread quit([] { DoQuit(); });
  // Joined before Unlock, so the lock is held for the whole of that DoQuit.
  quit.join();
  ASSERT_FALSE(utils::SyncCritical().Unlock());
  EXPECT_TRUE(logs_.Contains(logger::Level::kError, "lock user.SyncCritical, file lock is locked"));
  EXPECT_TRUE(pc.FlagWrites().empty());
  // And DoQuit leaves the lock free when it is done.
  DoQuit();
  // Getting the lock within 100 ms shows that DoQuit released it; it is then unlocked so that
  // later tests find it free.
  EXPECT_FALSE(utils::SyncCritical().TryLock(100ms));
  EXPECT_FALSE(utils::SyncCritical().Unlock());
}

}  // namespace
}  // namespace k7::quit_manager

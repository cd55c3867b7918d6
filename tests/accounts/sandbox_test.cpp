// The sandbox computer in a file, and the setting that chooses the realisation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"
#include "platform/fs.h"
#include "tests/support/mode.h"
#include "tests/support/support.h"

namespace k7::user {
namespace {

namespace acc = platform::accounts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Sandbox, AMissingFileIsTheDefaultComputerAndChangesPersist) {
  k7test::TempDir dir;
  const std::string file = dir.Path("computer.json");
  UserPlatform first(std::make_shared<acc::SandboxAccounts>(file));
  auto names = first.List();
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_THAT(*names, ElementsAre("Administrator", "Guest", "zarnk7iaaccount"));

  UserCtx u;
  u.Username = "alice";
  u.DisplayName = "Alice";
  u.Privilege = "general";
  // An Error converts to true when something failed, so ASSERT_FALSE on a call means that it must
  // succeed. The same reading holds for the changes in the other tests.
  ASSERT_FALSE(first.Create(u, "secret-pass"));

  // Another process (here: another instance) sees the change.
  UserPlatform second(std::make_shared<acc::SandboxAccounts>(file));
  EXPECT_EQ(*second.GetDisplayName("ALICE"), "Alice");
  EXPECT_EQ(*second.GetPrivilege("alice"), "general");
  EXPECT_EQ(*second.GetPrivilege("Administrator"), "administrator");

  EXPECT_EQ(k7test::ModeOf(file), k7test::ModeShown(std::filesystem::perms(0600)));
  auto text = platform::ReadFile(file);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("secret-pass")));
}

TEST(Sandbox, SessionsCanBeEndedFromAnotherInstance) {
  k7test::TempDir dir;
  acc::SandboxAccounts tool(dir.Path("c.json"));
  // Update hands the state to the callback and writes the result back to the file. The session's
  // user is spelled "Bob" and the account "bob", so the log-off below has to match them without
  // regard to case.
  ASSERT_FALSE(tool.Update([](acc::AccountsModel::State& s) {
    s.accounts.push_back({"bob", 0x10241, "", "", 1, false});
    s.sessions.push_back({"1", "Console", "Bob"});
  }));
  UserPlatform agent(std::make_shared<acc::SandboxAccounts>(dir.Path("c.json")));
  ASSERT_FALSE(agent.Logout("bob"));
  // Load reads the file again, so the first instance sees the removal made by the second.
  EXPECT_TRUE(tool.Load()->sessions.empty());
  EXPECT_TRUE(agent.Logout("bob").Is(ErrUserAlreadyLoggedOut()));
}

TEST(Sandbox, ConcurrentChangesAreNotLost) {
  k7test::TempDir dir;
  const std::string file = dir.Path("c.json");
  // Each thread opens its own instance, so no object in memory is shared and only the handling of
  // the file itself can keep one read-change-write from undoing another. The bases 0 and 100 give
  // the ids 0 to 19 and 100 to 119, so 40 distinct sessions must remain.
  auto add_sessions = [&](int base) {
    acc::SandboxAccounts s(file);
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(s.Update([&](acc::AccountsModel::State& st) {
        st.sessions.push_back({std::to_string(base + i), "RDP", "u"});
      }));
    }
  };
  std::thread a(add_sessions, 0), b(add_sessions, 100);
  a.join();
  b.join();
  EXPECT_EQ(acc::SandboxAccounts(file).Load()->sessions.size(), 40u);
}

// A pass reads the file once and saves it once, at its end; what another instance
// saved meanwhile stays, with the pass's changes made again on it. Outside a pass a call
// that changes nothing saves nothing.
TEST(Sandbox, APassSavesOnceAndKeepsWhatOthersSavedMeanwhile) {
  k7test::TempDir dir;
  const std::string file = dir.Path("computer.json");
  auto box = std::make_shared<acc::SandboxAccounts>(file);
  UserPlatform users(box);
  for (const char* name : {"alice", "bob"}) {
    UserCtx u;
    u.Username = name;
    u.Privilege = "general";
    ASSERT_FALSE(users.Create(u, ""));
  }
  auto stamp = [&] { return std::filesystem::last_write_time(file); };
  const auto saved = stamp();
  ASSERT_FALSE(users.SetDisplayName("alice", ""));
  ASSERT_FALSE(users.SetPrivilege("alice", "general"));
  EXPECT_EQ(stamp(), saved) << "nothing changed, nothing saved";

  ASSERT_FALSE(users.BeginPass());
  ASSERT_FALSE(users.SetDisplayName("alice", "Alice"));
  ASSERT_FALSE(users.SetPrivilege("bob", "administrator"));
  EXPECT_EQ(*users.GetDisplayName("alice"), "Alice");
  EXPECT_EQ(stamp(), saved) << "not saved before the pass ends";
  UserPlatform other(std::make_shared<acc::SandboxAccounts>(file));
  UserCtx carol;
  carol.Username = "carol";
  carol.Privilege = "general";
  ASSERT_FALSE(other.Create(carol, ""));
  ASSERT_FALSE(other.SetDisplayName("bob", "Bob"));
  EXPECT_THAT(*users.List(), ::testing::Not(::testing::Contains("carol"))) << "the pass read the file once";
  ASSERT_FALSE(users.EndPass());

  UserPlatform fresh(std::make_shared<acc::SandboxAccounts>(file));
  EXPECT_THAT(*fresh.List(), ::testing::Contains("carol"));
  EXPECT_EQ(*fresh.GetDisplayName("alice"), "Alice");
  EXPECT_EQ(*fresh.GetDisplayName("bob"), "Bob");
  EXPECT_EQ(*fresh.GetPrivilege("bob"), "administrator");
}

TEST(Sandbox, ACorruptFileFailsInsteadOfStartingOver) {
  k7test::TempDir dir;
  const std::string file = dir.Path("c.json");
  std::ofstream(file) << "{not json";
  UserPlatform u(std::make_shared<acc::SandboxAccounts>(file));
  auto names = u.List();
  ASSERT_FALSE(names.ok());
  EXPECT_THAT(names.error().message(), HasSubstr("sandbox accounts"));
  // A change has to read the state first, so it fails as well, and the check after it shows that
  // the unreadable content was not overwritten.
  EXPECT_TRUE(u.SetEnabled("Administrator", true));
  EXPECT_EQ(*platform::ReadFile(file), "{not json");
}

TEST(AccountsSetting, ChoosesTheRealisation) {
  k7test::TempDir dir;
  {
    k7test::ScopedEnv env("K7_ACCOUNTS", "sandbox:" + dir.Path("c.json"));
    UserPlatform u(acc::OpenAccountsFromEnvironment());
    EXPECT_THAT(*u.List(), ElementsAre("Administrator", "Guest", "zarnk7iaaccount"));
  }
  {
    k7test::ScopedEnv env("K7_ACCOUNTS", "cloud");
    UserPlatform u(acc::OpenAccountsFromEnvironment());
    auto names = u.List();
    ASSERT_FALSE(names.ok());
    EXPECT_THAT(names.error().message(), HasSubstr("unusable K7_ACCOUNTS setting \"cloud\""));
  }
  {
    // The agent's own accounts are the machine's whatever the setting says: only tools
    // and the test build of the agent read it.
    k7test::ScopedEnv env("K7_ACCOUNTS", "sandbox:" + dir.Path("c.json"));
    auto previous = Replace(nullptr);
    EXPECT_FALSE(Get().IsExists("zarnk7iaaccount").value_or(true));
    Replace(previous);
  }
}

}  // namespace
}  // namespace k7::user

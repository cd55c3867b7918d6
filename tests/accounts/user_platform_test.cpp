// The account operations over the in-memory model of a Windows computer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"
#include "tests/support/support.h"

namespace k7::user {
namespace {

namespace acc = platform::accounts;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The flags Create gives a new account, as the AddUser check further down shows. Disabling such an
// account sets the bit 0x2 and gives 0x10243.
constexpr uint32_t kCreated = 0x10241;

// The tests prepare or break the model directly, act through user_, and then look at the model's
// state and its log of calls. Both members share one model, so a change made on either side is
// visible to the other at once.
class ModelTest : public ::testing::Test {
 protected:
  // The order matters. The state is completed before it is moved into the model, and the log is
  // cleared last because building a UserPlatform already looks up the group names. Without that,
  // tests comparing whole call lists would see calls they did not make.
  ModelTest() {
    acc::AccountsModel::State s = acc::AccountsModel::DefaultComputer();
    s.computer_name = "PC1";
    s.accounts.push_back({"alice", kCreated, "Alice", "", acc::kUserPrivUser, true});
    s.accounts.push_back({"bob", kCreated, "", "", acc::kUserPrivUser, true});
    s.groups[1].members = {"alice", "bob"};  // Users
    model_ = std::make_shared<acc::AccountsModel>(std::move(s));
    user_ = std::make_unique<UserPlatform>(model_);
    model_->ClearCalls();
  }

  // Fails every call named `op` with `fault`.
  void Fail(std::string op, acc::AccountsModel::Fault fault) {
    // Returning nothing lets a call run normally, while a Fault replaces its outcome. The model
    // holds one hook at a time, so a second Fail ends the effect of the first.
    model_->SetFaultHook([op, fault](std::string_view called, const std::vector<std::string>&) {
      return called == op ? std::optional(fault) : std::nullopt;
    });
  }

  std::vector<std::string> CallsOf(std::string_view op) const {
    std::vector<std::string> out;
    for (auto& c : model_->Calls()) {
      // The opening bracket is part of the match, so that asking for GetUserInfo1 does not also
      // return the calls of GetUserInfo10.
      if (c.rfind(std::string(op) + "(", 0) == 0) out.push_back(c);
    }
    return out;
  }

  // Compares the group name exactly and returns an empty list for an unknown group. A check that
  // somebody is not a member therefore means something only if the group is spelled as the model
  // has it.
  std::vector<std::string> Members(const std::string& group) const {
    for (auto& g : model_->state().groups) {
      if (g.name == group) return g.members;
    }
    return {};
  }

  // Gives 0 when no account has exactly this name; unlike the operations under test, it does not
  // ignore case.
  uint32_t FlagsOf(const std::string& name) const {
    for (auto& a : model_->state().accounts) {
      if (a.name == name) return a.flags;
    }
    return 0;
  }

  std::shared_ptr<acc::AccountsModel> model_;
  std::unique_ptr<UserPlatform> user_;
};

// ---- start-up group names ----

TEST_F(ModelTest, GroupNamesComeFromTheWellKnownSids) {
  EXPECT_EQ(user_->group_names().administrators, "Administrators");
  EXPECT_EQ(user_->group_names().users, "Users");

  auto s = model_->state();
  s.administrators_group = "Administratoren";
  s.users_group = "Benutzer";
  model_->set_state(s);
  // Group names are looked up when a UserPlatform is built, so a new one is needed after the state
  // has changed.
  UserPlatform localised(model_);
  EXPECT_EQ(localised.group_names().administrators, "Administratoren");
  EXPECT_EQ(localised.group_names().users, "Benutzer");
}

TEST_F(ModelTest, FailedGroupLookupsKeepTheDefaults) {
  struct Case {
    std::function<std::optional<acc::AccountsModel::Fault>(std::string_view, const std::vector<std::string>&)> hook;
    std::string logged;
  } cases[] = {
      // A dry run that succeeds has no data.
      {[](std::string_view op, const std::vector<std::string>& a) {
         // The lookup runs twice for each group: a dry run with size 0 that should report the
         // space needed, then the real call. The second argument tells them apart. An empty Fault
         // makes the dry run report success, which leaves no size to continue with.
         return op == "LookupAccountSid" && a[1] == "0" ? std::optional(acc::AccountsModel::Fault{}) : std::nullopt;
       },
       "Unable to get admins group name: get name of sid S-1-5-32-544 but no data"},
      {[](std::string_view op, const std::vector<std::string>& a) {
         return op == "LookupAccountSid" && a[1] == "0" ? std::optional(acc::AccountsModel::Fault{acc::kErrorAccessDenied})
                                                         : std::nullopt;
       },
       "Unable to get admins group name: LookupAccountSid dry run: Access is denied."},
      {[](std::string_view op, const std::vector<std::string>& a) {
         // Any size other than 0 marks the real call, so here the dry run works and the lookup
         // fails one step later.
         return op == "LookupAccountSid" && a[1] != "0" ? std::optional(acc::AccountsModel::Fault{acc::kErrorNoneMapped})
                                                         : std::nullopt;
       },
       "Unable to get users group name: LookupAccountSid: No mapping between account names and security IDs was done."},
      {[](std::string_view op, const std::vector<std::string>&) {
         return op == "CreateWellKnownSid" ? std::optional(acc::AccountsModel::Fault{0, Error::New("no sid")})
                                           : std::nullopt;
       },
       "Unable to get users group name: no sid"},
  };
  // The model's names differ from the defaults on purpose. If they were equal, the checks below
  // could not tell a fallback from a lookup that worked.
  auto s = model_->state();
  s.administrators_group = "Admins";
  s.users_group = "People";
  model_->set_state(s);
  for (auto& c : cases) {
    k7test::LogCapture log;
    // The hook and the log capture must both be in place before the next line, since the lookups
    // and their error messages happen while the UserPlatform is being built.
    model_->SetFaultHook(c.hook);
    UserPlatform u(model_);
    EXPECT_EQ(u.group_names().administrators, "Administrators");
    EXPECT_EQ(u.group_names().users, "Users");
    EXPECT_TRUE(log.Contains(logger::Level::kError, c.logged)) << c.logged;
  }
}

// ---- List ----

TEST_F(ModelTest, ListReadsEveryPageInOrder) {
  auto s = model_->state();
  // The account svc$ takes up no room in a page: the six normal accounts fill three pages of two,
  // starting at 0, 2 and 4. If all seven counted, a fourth call would be needed.
  s.page_size = 2;
  s.accounts.push_back({"svc$", acc::kUfScript | 0x1000, "", "", 1, false});  // not a normal account
  s.accounts.push_back({"carol", kCreated, "", "", 1, false});
  model_->set_state(s);
  auto names = user_->List();
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_THAT(*names, ElementsAre("Administrator", "Guest", "zarnk7iaaccount", "alice", "bob", "carol"));
  EXPECT_THAT(CallsOf("EnumUsers"), ElementsAre("EnumUsers(0)", "EnumUsers(2)", "EnumUsers(4)"));
}

TEST_F(ModelTest, ListFailuresNameTheirCause) {
  // In order: a call that returns an error code, one that gives back no resume handle, and one
  // that reports success but has no entries. The ret=5 in the first text is the code of the access
  // error.
  std::pair<acc::AccountsModel::Fault, std::string> cases[] = {
      {{acc::kErrorAccessDenied}, "error fetching user entry, Access is denied.:ret=5,read=0,total=0"},
      {{0, {}, true}, "no resume handle"},
      {{}, "null pointer while fetching entry"},
  };
  for (auto& [fault, text] : cases) {
    Fail("EnumUsers", fault);
    auto names = user_->List();
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().message(), text);
    // A failure must not look like ErrUserEnumDone, or a caller could take a broken listing for a
    // complete one.
    EXPECT_FALSE(names.error().Is(ErrUserEnumDone()));
  }
}

// A page that says more is to come but gives no way to get it must not start over.
TEST_F(ModelTest, ListRefusesAPageWithoutResumeHandleThatPromisesMore) {
  class Stuck : public acc::AccountsModel {
   public:
    acc::UserPage EnumUsers(uint32_t* resume) override {
      ++calls;
      *resume = 0;
      // One account read of two in total says that more is to come, yet the handle is back at 0,
      // the value a listing starts with. Going on would fetch this same page again without end,
      // which is why the call count is checked as well.
      return {{}, std::vector<std::string>{"a"}, 1, 2};
    }
    int calls = 0;
  };
  auto stuck = std::make_shared<Stuck>();
  UserPlatform u(stuck);
  auto names = u.List();
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().message(), "no resume handle");
  EXPECT_EQ(stuck->calls, 1);
}

// ---- IsExists and reading an account ----

TEST_F(ModelTest, IsExists) {
  EXPECT_TRUE(*user_->IsExists("ALICE"));
  auto unknown = user_->IsExists("nobody");
  // An unknown account is a valid answer of false, not an error. Only other failures, such as
  // denied access below, come back as errors, so a caller can tell "does not exist" from "could
  // not find out".
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  Fail("GetUserInfo1", {acc::kErrorAccessDenied});
  auto failed = user_->IsExists("alice");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Find("netapi")->code(), acc::kErrorAccessDenied);
}

TEST_F(ModelTest, EnabledStateIsTheDisableBitAlone) {
  ASSERT_TRUE(*user_->GetEnabled("alice"));
  ASSERT_FALSE(user_->SetEnabled("alice", false));
  EXPECT_FALSE(*user_->GetEnabled("Alice"));
  ASSERT_FALSE(user_->SetEnabled("alice", true));
  // The flags are read, one bit is changed and the whole value is written back: 0x10241 with 0x2
  // set is 0x10243, and clearing it restores 0x10241. Every other bit has to survive the round
  // trip.
  EXPECT_THAT(CallsOf("SetUserFlags"), ElementsAre("SetUserFlags(alice, 0x10243)", "SetUserFlags(alice, 0x10241)"));
  EXPECT_EQ(FlagsOf("alice"), kCreated);
  EXPECT_EQ(*user_->GetDisplayName("alice"), "Alice");
}

TEST_F(ModelTest, AMissingBufferFailsTheReadAndWritesNothing) {
  Fail("GetUserInfo10", {acc::kErrorAccessDenied});
  auto enabled = user_->GetEnabled("alice");
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().message(), "unable to get data structure");
  // SetEnabled needs the current flags before it can write new ones, so a failed read ends it.
  // Writing without them would lose the account's other bits.
  EXPECT_EQ(user_->SetEnabled("alice", false).message(), "unable to get data structure");
  EXPECT_TRUE(CallsOf("SetUserFlags").empty());
  EXPECT_EQ(user_->GetDisplayName("nobody").error().message(), "unable to get data structure");

  // This replaces the hook on GetUserInfo10, so the read works again and the failure now comes
  // from the write, whose code 5 appears in the message.
  Fail("SetUserFlags", {acc::kErrorAccessDenied});
  Error err = user_->SetEnabled("alice", false);
  EXPECT_EQ(err.message(), "unable to process. 5");
  EXPECT_EQ(FlagsOf("alice"), kCreated);
}

// ---- privilege ----

TEST_F(ModelTest, SetPrivilegeMovesBetweenTheTwoGroups) {
  // Only the exact text "administrator" grants the administrators' group; everything else,
  // including the empty string and a capital A, means general. The rows run one after another on
  // the same account, so their order matters: the repeated last row checks that setting a
  // privilege already held succeeds.
  std::pair<std::string, bool> cases[] = {{"administrator", true}, {"general", false}, {"sudo", false},
                                          {"local_admin", false},  {"", false},        {"Administrator", false},
                                          {"administrator", true}, {"administrator", true}};
  for (auto& [privilege, admin] : cases) {
    Error err = user_->SetPrivilege("alice", privilege);
    ASSERT_FALSE(err) << privilege << ": " << err;
    // A count of exactly 1 also catches an account entered twice. Together with the next check it
    // requires alice to be in one of the two groups and not in the other.
    EXPECT_EQ(admin, std::ranges::count(Members("Administrators"), "alice") == 1) << privilege;
    EXPECT_EQ(admin, std::ranges::count(Members("Users"), "alice") == 0) << privilege;
    EXPECT_EQ(*user_->GetPrivilege("alice"), admin ? "administrator" : "general") << privilege;
    EXPECT_EQ(*user_->IsUserInAdminGroup("alice"), admin) << privilege;
  }
  // The member is named COMPUTER\account; the last two calls found nothing to do.
  auto calls = model_->Calls();
  EXPECT_THAT(calls, Contains("DelLocalGroupMember(Users, PC1\\alice)"));
  EXPECT_THAT(calls, Contains("AddLocalGroupMember(Administrators, PC1\\alice)"));
}

TEST_F(ModelTest, SetPrivilegeStopsAtAFailedRemoval) {
  Fail("DelLocalGroupMember", {acc::kErrorAccessDenied});
  EXPECT_EQ(user_->SetPrivilege("alice", "administrator").message(), "unable to process. 5");
  // The old group is left before the new one is joined. When leaving fails, nothing is added, so
  // the account keeps its former privilege instead of ending up in both groups.
  EXPECT_TRUE(CallsOf("AddLocalGroupMember").empty());
  EXPECT_THAT(Members("Users"), Contains("alice"));

  model_->SetFaultHook(nullptr);
  // Not being a member of the group to leave is tolerated, as the repeated rows of the previous
  // test show, but an account that does not exist is an error whose code stays reachable through
  // Find.
  Error err = user_->SetPrivilege("nobody", "general");
  EXPECT_EQ(err.message(), "unable to process. 1387");
  EXPECT_EQ(err.Find("netapi")->code(), acc::kErrorNoSuchMember);
}

TEST_F(ModelTest, GetPrivilegeFollowsIndirectMembership) {
  // bob reaches Administrators only through Helpdesk and is still a direct member of Users. The
  // indirect membership must be followed, and it outweighs the direct one.
  model_->PutGroup({"Helpdesk", {"bob"}});
  model_->PutGroup({"Administrators", {"Administrator", "zarnk7iaaccount", "Helpdesk"}});
  EXPECT_EQ(*user_->GetPrivilege("bob"), "administrator");
  Fail("GetLocalGroups", {acc::kErrorAccessDenied});
  EXPECT_EQ(user_->GetPrivilege("bob").error().message(), "error fetching user entry");
  EXPECT_FALSE(user_->IsUserInAdminGroup("bob").ok());
}

TEST_F(ModelTest, ComputerNameBufferGrows) {
  auto s = model_->state();
  s.computer_name = std::string(80, 'C');
  model_->set_state(s);
  ASSERT_FALSE(user_->SetPrivilege("alice", "administrator"));
  // The first try offers room for 64 characters. The name has 80 and needs one more for the
  // closing zero, so the second call asks for 81.
  EXPECT_THAT(CallsOf("GetComputerNameEx"), ElementsAre("GetComputerNameEx(4, 64)", "GetComputerNameEx(4, 81)"));
  EXPECT_THAT(model_->Calls(), Contains("AddLocalGroupMember(Administrators, " + s.computer_name + "\\alice)"));

  Fail("GetComputerNameEx", {acc::kErrorAccessDenied});
  // The member name needs the computer name in front, so this failure comes before any group is
  // touched. The log was not cleared, hence the one removal left over from the successful change
  // above.
  Error err = user_->SetPrivilege("alice", "general");
  EXPECT_EQ(err.message(), "unable to get computer name (unable to get computer name (Access is denied.))");
  EXPECT_TRUE(CallsOf("DelLocalGroupMember").size() == 1);  // only the first, successful call
}

// ---- Modify ----

TEST_F(ModelTest, ModifyAppliesNameGroupAndStateInOrder) {
  UserCtx u;
  u.Username = "ALICE";
  u.DisplayName = "";
  u.Privilege = "administrator";
  u.UserStatus = "Disabled";
  ASSERT_FALSE(user_->Modify(u));
  auto calls = model_->Calls();
  // Gives the position of the first call that starts with the text, or the length of the list when
  // there is none. The left side of each comparison must therefore have been called.
  auto at = [&](std::string_view op) {
    return std::find_if(calls.begin(), calls.end(), [&](auto& c) { return c.rfind(op, 0) == 0; }) - calls.begin();
  };
  EXPECT_LT(at("SetUserFullName"), at("DelLocalGroupMember"));
  EXPECT_LT(at("AddLocalGroupMember"), at("SetUserFlags"));
  EXPECT_EQ(*user_->GetDisplayName("alice"), "");  // an empty name clears
  EXPECT_EQ(*user_->GetPrivilege("alice"), "administrator");
  EXPECT_FALSE(*user_->GetEnabled("alice"));
}

// The first failure is the result and ends the changes, except that a record saying
// "Disabled" still disables the account: it must not stay usable.
TEST_F(ModelTest, ModifyStopsAtTheFirstFailureButStillDisables) {
  struct Case {
    const char* failing;
    const char* status;
    const char* error;  // a part of the result
    bool group_change_tried;
    bool enabled_after;
  };
  // Failing AddLocalGroupMember still leaves a recorded removal, because leaving the old group
  // comes first; that is how group_change_tried is measured. Failing SetUserFullName stops Modify
  // before the groups. The two "Active" rows show that only "Disabled" is carried out after a
  // failure.
  const Case cases[] = {
      {"SetUserFullName", "Disabled", "SetDisplayName procNetUserSetInfo.Call failed, Access is denied.", false, false},
      {"AddLocalGroupMember", "Disabled", "unable to process. 5", true, false},
      {"SetUserFullName", "Active", "SetDisplayName procNetUserSetInfo.Call failed, Access is denied.", false, true},
      {"AddLocalGroupMember", "Active", "unable to process. 5", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " " + c.status);
    // The rows share one account that an earlier row may have disabled. It is enabled again first,
    // and the log is cleared afterwards so that this reset is not counted as a SetUserFlags call
    // made by Modify.
    ASSERT_FALSE(user_->SetEnabled("alice", true));
    model_->ClearCalls();
    UserCtx u;
    u.Username = "alice";
    u.DisplayName = "New";
    u.Privilege = "administrator";
    u.UserStatus = c.status;
    Fail(c.failing, {acc::kErrorAccessDenied});
    EXPECT_THAT(user_->Modify(u).message(), HasSubstr(c.error));
    EXPECT_EQ(CallsOf("DelLocalGroupMember").empty(), !c.group_change_tried);
    EXPECT_EQ(CallsOf("SetUserFlags").empty(), c.enabled_after);
    model_->SetFaultHook(nullptr);
    EXPECT_EQ(*user_->GetEnabled("alice"), c.enabled_after);
  }
  // The name was written in the rows where only the group change failed: steps done before a
  // failure are not undone.
  EXPECT_EQ(*user_->GetDisplayName("alice"), "New");
}

// ---- Rename and ForceRename ----

TEST_F(ModelTest, RenameOutcomes) {
  EXPECT_TRUE(user_->Rename("alice", "BOB").Is(ErrUserExistsWhileRename()));
  ASSERT_FALSE(user_->Rename("alice", "Alice"));  // a change of case is the same account
  ASSERT_FALSE(user_->Rename("Alice", "alicia"));
  EXPECT_TRUE(*user_->IsExists("alicia"));
  // Group membership moves along with the new name, so a rename does not change the account's
  // privilege.
  EXPECT_THAT(Members("Users"), Contains("alicia"));
  EXPECT_THAT(user_->Rename("ghost", "ghost2").message(),
              HasSubstr("Rename procNetUserSetInfo.Call failed, The user name could not be found."));
}

// The model answers lookups from an index over its accounts and groups: after every
// kind of change, the next lookup must see the accounts as they now are.
TEST_F(ModelTest, LookupsFollowEveryChange) {
  ASSERT_TRUE(*user_->IsExists("ALICE"));  // the state is indexed now
  model_->PutAccount({"carol", kCreated, "Carol", "", 1, true});
  EXPECT_TRUE(*user_->IsExists("Carol")) << "an account put in after a lookup";
  model_->PutGroup({"Backup Operators", {"carol"}});
  // carol is in Backup Operators but not in Users, so the removal step finds nothing to do and the
  // change must still go on to add her.
  ASSERT_FALSE(user_->SetPrivilege("carol", "administrator"));
  EXPECT_EQ(*user_->GetPrivilege("carol"), "administrator");
  ASSERT_FALSE(user_->SetPrivilege("CAROL", "general"));
  EXPECT_EQ(*user_->GetPrivilege("carol"), "general");
  EXPECT_THAT(Members("Administrators"), Not(Contains("carol")));

  ASSERT_FALSE(user_->Rename("alice", "alicia"));
  EXPECT_FALSE(*user_->IsExists("alice"));
  EXPECT_TRUE(*user_->IsExists("ALICIA"));
  EXPECT_TRUE(user_->Rename("carol", "Alicia").Is(ErrUserExistsWhileRename()));
  ASSERT_FALSE(user_->Rename("alicia", "Alicia"));  // letter case only
  EXPECT_EQ(*user_->GetDisplayName("alicia"), "Alice");

  // Removing the first account moves every later one in the model's list.
  ASSERT_FALSE(user_->Remove(UserCtx{.Username = "Administrator"}));
  EXPECT_FALSE(*user_->IsExists("administrator"));
  EXPECT_EQ(*user_->GetDisplayName("alicia"), "Alice");
  EXPECT_EQ(*user_->GetDisplayName("carol"), "Carol");
  EXPECT_EQ(*user_->GetPrivilege("zarnk7iaaccount"), "administrator");

  UserCtx dave{.Username = "dave", .Privilege = "administrator"};
  ASSERT_FALSE(user_->Create(dave, "x"));
  EXPECT_EQ(*user_->GetPrivilege("DAVE"), "administrator");
  // A name differing only by case counts as taken, so creating "Dave" next to "dave" is refused.
  dave.Username = "Dave";
  EXPECT_EQ(user_->Create(dave, "x").message(), "unable to process: status=2224 error=0");

  // Replacing the whole state adds one account and drops another in a single step, so lookups must
  // forget bob as well as find erin.
  auto s = model_->state();
  s.accounts.push_back({"erin", kCreated, "Erin", "", 1, true});
  std::erase_if(s.accounts, [](const auto& a) { return a.name == "bob"; });
  model_->set_state(s);
  EXPECT_TRUE(*user_->IsExists("erin"));
  EXPECT_FALSE(*user_->IsExists("bob"));
  EXPECT_EQ(*user_->GetDisplayName("Erin"), "Erin");
}

TEST_F(ModelTest, ForceRenameMovesTheHolderToTheFirstFreeName) {
  model_->PutAccount({"old", kCreated, "", "", 1, true});
  model_->PutAccount({"bob-1", kCreated, "", "", 1, true});
  model_->AddSession({"0", "Services", ""});
  model_->AddSession({"2", "Console", "BOB"});
  k7test::LogCapture log;
  ASSERT_FALSE(user_->ForceRename("old", "bob", "%s-%d", 999));
  EXPECT_THAT(CallsOf("LogoffSession"), ElementsAre("LogoffSession(2, nowait)"));
  // The first attempt finds bob taken. After the holder's session is logged off, bob-1 is refused
  // because it exists, bob-2 is free, and then the original rename is repeated and succeeds. The
  // session is found although its user is written "BOB".
  EXPECT_THAT(CallsOf("SetUserName"), ElementsAre("SetUserName(old, bob)", "SetUserName(bob, bob-1)",
                                                  "SetUserName(bob, bob-2)", "SetUserName(old, bob)"));
  EXPECT_TRUE(log.Contains(logger::Level::kInfo, "Conflict user 'bob' is renamed to 'bob-2'"));
  auto names = *user_->List();
  EXPECT_THAT(names, Contains("bob-2"));
  EXPECT_THAT(names, Not(Contains("old")));
  EXPECT_EQ(*user_->GetDisplayName("bob-2"), "");  // the former bob
}

TEST_F(ModelTest, ForceRenameGivesUpAtTheLimitAndOnOtherErrors) {
  model_->PutAccount({"old", kCreated, "", "", 1, true});
  model_->PutAccount({"bob-1", kCreated, "", "", 1, true});
  model_->PutAccount({"bob-2", kCreated, "", "", 1, true});
  // With a limit of 2 only bob-1 and bob-2 are tried, and both exist. The rename then gives up
  // with both accounts under their old names. The pattern may use either {} or % placeholders.
  EXPECT_TRUE(user_->ForceRename("old", "bob", "{}-{}", 2).Is(ErrUserExistsWhileRename()));
  EXPECT_TRUE(*user_->IsExists("old"));
  EXPECT_TRUE(*user_->IsExists("bob"));

  // A log-off that fails is logged and ends the rename.
  model_->AddSession({"5", "RDP", "bob"});
  // The log-off comes before the holder is renamed, so when it fails no name has changed yet. The
  // error is both logged and returned.
  Fail("LogoffSession", {0, Error::New("wts down")});
  k7test::LogCapture log;
  Error err = user_->ForceRename("old", "bob", "%s-%d", 999);
  EXPECT_EQ(err.message(), "Logout user failed (wts down)");
  EXPECT_TRUE(log.Contains(logger::Level::kError, "LogoutWithoutCheck bob: Logout user failed (wts down)"));
  EXPECT_TRUE(*user_->IsExists("old"));
}

TEST_F(ModelTest, ForceRenameCutsLongConflictNames) {
  model_->PutAccount({"old", kCreated, "", "", 1, true});
  model_->PutAccount({"abcdefghijklmnopqrst", kCreated, "", "", 1, true});
  ASSERT_FALSE(user_->ForceRename("old", "abcdefghijklmnopqrst", "%s-%d", 999));
  // The holder's name has 20 characters. To stay within 20 the base is cut to 18, through the
  // letter r, before "-1" is added; a name of 21 characters is refused, as the last test shows.
  EXPECT_TRUE(*user_->IsExists("abcdefghijklmnopqr-1"));
}

// ---- sessions ----

TEST_F(ModelTest, LogoutFindsTheSessionWithoutRegardToCase) {
  model_->AddSession({"0", "Services", ""});
  // The explicit length keeps the zero character and the text after it in the string. The
  // session's user name must be read only up to that zero, which leaves "ALICE".
  model_->AddSession({"1", "Console", std::string("ALICE\0junk", 10)});
  model_->AddSession({"3", "RDP", "alice"});
  ASSERT_FALSE(user_->Logout("alice"));
  EXPECT_THAT(CallsOf("LogoffSession"), ElementsAre("LogoffSession(1, nowait)"));  // the first match only

  model_->ClearCalls();
  EXPECT_TRUE(user_->Logout("bob").Is(ErrUserAlreadyLoggedOut()));
  // Where Logout reports that the user is already logged out, LogoutWithoutCheck treats a missing
  // session as success. ForceRename depends on this when the holder of a name has no session.
  EXPECT_FALSE(user_->LogoutWithoutCheck("bob"));
  EXPECT_TRUE(CallsOf("LogoffSession").empty());

  // No account has the services session, not even an empty name.
  EXPECT_TRUE(user_->Logout("").Is(ErrUserAlreadyLoggedOut()));
  EXPECT_TRUE(CallsOf("LogoffSession").empty());
}

TEST_F(ModelTest, LogoutReportsSessionQueryFailures) {
  model_->AddSession({"1", "Console", "alice"});
  // A failed query must not be taken for "no session", which LogoutWithoutCheck would report as
  // success. The error comes back unchanged and no session is ended.
  Fail("QuerySessionUserName", {0, Error::New("query failed")});
  EXPECT_EQ(user_->LogoutWithoutCheck("alice").message(), "query failed");
  Fail("EnumerateSessions", {0, Error::New("enum failed")});
  EXPECT_EQ(user_->Logout("alice").message(), "enum failed");
  EXPECT_TRUE(CallsOf("LogoffSession").empty());
}

// ---- Create and Remove ----

TEST_F(ModelTest, CreateAddsAnEnabledAccountWithNameAndPrivilege) {
  UserCtx u;
  u.Username = "carol";
  u.DisplayName = "Carol C";
  u.Privilege = "administrator";
  ASSERT_FALSE(user_->Create(u, "pa:ss word"));
  EXPECT_THAT(CallsOf("AddUser"), ElementsAre("AddUser(carol, 0x10241)"));
  EXPECT_TRUE(*user_->GetEnabled("carol"));
  EXPECT_EQ(*user_->GetDisplayName("carol"), "Carol C");
  EXPECT_EQ(*user_->GetPrivilege("carol"), "administrator");
  // The model's log records the calls with their arguments, so this checks that the password is
  // left out of it.
  for (auto& c : model_->Calls()) EXPECT_THAT(c, Not(HasSubstr("pa:ss")));

  Error err = user_->Create(u, "x");
  EXPECT_EQ(err.message(), "unable to process: status=2224 error=0");
  u.Username = "bad/name";
  EXPECT_EQ(user_->Create(u, "x").message(), "unable to process: status=2202 error=1");

  ASSERT_FALSE(user_->Remove(UserCtx{.Username = "carol"}));
  EXPECT_FALSE(*user_->IsExists("carol"));
  // Removing the account also takes it out of its groups; otherwise a later account of the same
  // name would inherit the privilege.
  EXPECT_THAT(Members("Administrators"), Not(Contains("carol")));
  EXPECT_EQ(user_->Remove(UserCtx{.Username = "carol"}).message(), "unable to process. 2221");
  EXPECT_FALSE(user_->CleanupUserSetting("alice"));
}

// ---- bad input ----

// A name that holds a zero character would reach the platform cut short, naming
// another account: every operation refuses it before any call.
TEST_F(ModelTest, ZeroCharactersNeverReachThePlatform) {
  // The length of 7 covers "alice", the zero and the "x". Without it the string would end at the
  // zero and name the existing account alice, which is just the mix-up this test rules out.
  const std::string name("alice\0x", 7);
  const std::string encode = "unable to encode username to UTF16";
  UserCtx u;
  u.Username = name;
  EXPECT_EQ(user_->IsExists(name).error().message(), encode);
  EXPECT_EQ(user_->GetEnabled(name).error().message(), encode);
  EXPECT_EQ(user_->SetEnabled(name, false).message(), encode);
  EXPECT_EQ(user_->GetDisplayName(name).error().message(), encode);
  EXPECT_EQ(user_->Remove(u).message(), encode);
  EXPECT_EQ(user_->SetPrivilege(name, "general").message(), encode);
  EXPECT_EQ(user_->Rename(name, "x").message(), "invalid argument");
  EXPECT_EQ(user_->Rename("alice", name).message(), "invalid argument");
  EXPECT_EQ(user_->SetDisplayName(name, "x").message(), "invalid argument");
  EXPECT_EQ(user_->SetDisplayName("alice", std::string("a\0b", 3)).message(), "invalid argument");
  EXPECT_EQ(user_->GetPrivilege(name).error().message(), "invalid argument");
  EXPECT_EQ(user_->Create(u, "pw").message(), "unable to encode username to UTF16: invalid argument");
  u.Username = "carol";
  EXPECT_EQ(user_->Create(u, std::string("p\0w", 3)).message(), "unable to encode password to UTF16: invalid argument");
  // Logout compares the name with the listed sessions itself and does not pass it on, so the
  // result is simply that no session matches.
  EXPECT_TRUE(user_->Logout(name).Is(ErrUserAlreadyLoggedOut()));
  for (auto& c : model_->Calls()) {
    // These two calls are allowed because neither carries the account name: SetPrivilege asks for
    // the computer name, and Logout lists the sessions.
    EXPECT_TRUE(c.rfind("GetComputerNameEx", 0) == 0 || c.rfind("EnumerateSessions", 0) == 0) << c;
  }
}

TEST_F(ModelTest, NamesWindowsRefusesLeaveTheAccountAsItWas) {
  const auto before = model_->state();
  // The first name has 21 letters, one more than the longest allowed. The others hold a refused
  // character, consist only of dots or spaces, are empty, or are not valid UTF-8.
  for (std::string bad : {"abcdefghijklmnopqrstu", "a/b", "a\\b", "a;b", "a\"b", "a|b", "a*b", "a?b", "a<b", "a>b",
                          "a,b", "a=b", "a+b", "a[b]", "...", "   ", "", "a\nb", "\xff\xfe"}) {
    Error err = user_->Rename("alice", bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Find("netapi")->code(), acc::kNerrBadUsername) << bad;
  }
  // Comparing the encoded state as a whole also catches side effects outside alice's own entry,
  // such as a group that already lists the refused name.
  EXPECT_EQ(json::Encode(model_->state()), json::Encode(before));
  // Letters of other scripts are names like any other.
  ASSERT_FALSE(user_->Rename("alice", "Jürgen"));
  // Ignoring case has to work beyond ASCII too: "ü" and "Ü" must be treated as the same letter.
  EXPECT_TRUE(*user_->IsExists("JÜRGEN"));
}

}  // namespace
}  // namespace k7::user

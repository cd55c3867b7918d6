// The machine's local accounts, groups and sessions against the real network-management
// and terminal-services calls (under Wine on the build machine). Every answer is checked
// against the system's own calls made here directly. Tests that change accounts touch
// only accounts they created, under a name of their own, and delete them again.
#include <gtest/gtest.h>
#include <windows.h>

#include <lm.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

// <windows.h> would rename these methods of the interface to their W entry points.
#undef GetComputerNameEx
#undef LookupAccountSid

#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"
#include "tests/support/support.h"
#include "tests/support/wide.h"

namespace k7::platform::accounts {
namespace {

using k7test::W;
using k7test::U;

// The account this process runs as, asked of the system directly: name and domain.
std::pair<std::string, std::string> ProcessAccount() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  ::CloseHandle(token);
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use{};
  EXPECT_TRUE(::LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, name, &n, domain, &d,
                                  &use));
  return {U(name), U(domain)};
}

std::string ComputerName() {
  wchar_t buf[64];
  DWORD n = 64;
  EXPECT_TRUE(::GetComputerNameExW(ComputerNamePhysicalNetBIOS, buf, &n));
  return U(std::wstring(buf, n));
}

// The name of a well-known group, asked of the system directly.
std::string WellKnownName(WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid, &size));
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use{};
  EXPECT_TRUE(::LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use));
  return U(name);
}

// A fresh account name of this test run: at most 20 characters, the Windows limit.
std::string TestName(std::string_view stem) {
  static std::atomic<int> counter{0};
  return fmt::format("{}{}x{}", stem, ::GetCurrentProcessId() % 100000, counter++);
}

// A password that meets the usual complexity rules, different on each run.
std::string TestPassword() {
  std::random_device rd;
  return fmt::format("K7t!{:08x}{:08x}a", rd(), rd());
}

// Deletes the accounts a test made (under any name they were given), with the system's
// own call, whatever the test's outcome.
class CreatedAccounts {
 public:
  ~CreatedAccounts() {
    for (const auto& name : names_) ::NetUserDel(nullptr, W(name).c_str());
  }
  void Add(const std::string& name) { names_.push_back(name); }

 private:
  std::vector<std::string> names_;
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& x) { return EqualFold(x, s); });
}

// The running user's name, when it is a local account of this computer (a domain or
// service account is not among the local accounts).
std::string LocalProcessUser() {
  auto [name, domain] = ProcessAccount();
  return EqualFold(domain, ComputerName()) ? name : "";
}

TEST(WindowsSystemAccounts, EnumerationListsTheLocalAccountsWithTheRunningUser) {
  auto api = OpenSystemAccounts();
  uint32_t resume = 0;
  UserPage page = api->EnumUsers(&resume);
  ASSERT_TRUE(page.status.ok()) << StatusText(page.status);
  ASSERT_TRUE(page.buffer);
  EXPECT_EQ(page.entries_read, page.buffer->size());
  EXPECT_EQ(page.entries_read, page.total_entries);
  EXPECT_EQ(resume, 0u) << "one page holds every account";

  // The same names, in the same order, as the system's own call gives.
  LPBYTE raw = nullptr;
  DWORD read = 0, total = 0, raw_resume = 0;
  ASSERT_EQ(::NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &raw, MAX_PREFERRED_LENGTH, &read, &total, &raw_resume),
            NERR_Success);
  std::vector<std::string> direct;
  for (DWORD i = 0; i < read; ++i) direct.push_back(U(reinterpret_cast<USER_INFO_0*>(raw)[i].usri0_name));
  ::NetApiBufferFree(raw);
  EXPECT_EQ(*page.buffer, direct);

  const std::string me = LocalProcessUser();
  if (me.empty()) GTEST_SKIP() << "this process does not run as a local account";
  EXPECT_TRUE(Contains(*page.buffer, me)) << me;
}

TEST(WindowsSystemAccounts, TheRunningUsersInformationAndAnUnknownName) {
  auto api = OpenSystemAccounts();
  const std::string me = LocalProcessUser();
  if (me.empty()) GTEST_SKIP() << "this process does not run as a local account";
  auto info1 = api->GetUserInfo1(me);
  ASSERT_TRUE(info1.status.ok()) << StatusText(info1.status);
  ASSERT_TRUE(info1.buffer);
  EXPECT_TRUE(EqualFold(info1.buffer->name, me)) << info1.buffer->name;
  EXPECT_TRUE(info1.buffer->password.empty());
  auto info10 = api->GetUserInfo10(me);
  ASSERT_TRUE(info10.status.ok()) << StatusText(info10.status);
  ASSERT_TRUE(info10.buffer);
  EXPECT_TRUE(EqualFold(info10.buffer->name, me));
  // The flag word as the system's own call reads it.
  LPBYTE raw = nullptr;
  ASSERT_EQ(::NetUserGetInfo(nullptr, W(me).c_str(), 1, &raw), NERR_Success);
  EXPECT_EQ(info1.buffer->flags, reinterpret_cast<USER_INFO_1*>(raw)->usri1_flags);
  ::NetApiBufferFree(raw);
  // Windows marks every normal account so; Wine answers a flag word of 0.
  if (!k7test::UnderWine()) {
    EXPECT_TRUE(info1.buffer->flags & kUfNormalAccount) << info1.buffer->flags;
  }

  const std::string unknown = TestName("k7none");
  auto missing = api->GetUserInfo1(unknown);
  EXPECT_EQ(missing.status.code, kNerrUserNotFound);
  EXPECT_FALSE(missing.buffer);
  EXPECT_EQ(api->DeleteUser(unknown).code, kNerrUserNotFound);
}

TEST(WindowsSystemAccounts, TextsWithoutAUtf16FormNeverReachACall) {
  auto api = OpenSystemAccounts();
  CreatedAccounts created;
  const struct {
    std::string text;
    uint32_t code;
  } cases[] = {{std::string("ali\0ce", 6), kErrorInvalidParameter}, {"bad\xC3", ERROR_NO_UNICODE_TRANSLATION},
               {"\xED\xA0\x80x", ERROR_NO_UNICODE_TRANSLATION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto info = api->GetUserInfo1(c.text);
    EXPECT_EQ(info.status.code, c.code);
    EXPECT_FALSE(info.buffer);
    EXPECT_TRUE(info.status.detail);
    EXPECT_EQ(api->GetUserInfo10(c.text).status.code, c.code);
    EXPECT_EQ(api->GetLocalGroups(c.text).status.code, c.code);
    EXPECT_EQ(api->DeleteUser(c.text).code, c.code);
    EXPECT_EQ(api->AddLocalGroupMember("Users", c.text).code, c.code);
    EXPECT_EQ(api->DelLocalGroupMember(c.text, "X\\y").code, c.code);
    uint32_t name_size = 0, domain_size = 0;
    std::string name, domain;
    EXPECT_EQ(api->LookupAccountSid(c.text, &name_size, &name, &domain_size, &domain).code, c.code);
    // The failing field is named, and no account is made.
    uint32_t parm_err = 0;
    UserInfo1 bad_name{c.text, TestPassword(), 0, kUserPrivUser, "", "", kUfScript | kUfNormalAccount, ""};
    EXPECT_EQ(api->AddUser(bad_name, &parm_err).code, c.code);
    EXPECT_EQ(parm_err, static_cast<uint32_t>(USER_NAME_PARMNUM));
    UserInfo1 bad_password{TestName("k7pw"), c.text, 0, kUserPrivUser, "", "", kUfScript | kUfNormalAccount, ""};
    created.Add(bad_password.name);
    EXPECT_EQ(api->AddUser(bad_password, &parm_err).code, c.code);
    EXPECT_EQ(parm_err, static_cast<uint32_t>(USER_PASSWORD_PARMNUM));
    EXPECT_EQ(api->GetUserInfo1(bad_password.name).status.code, kNerrUserNotFound);
  }
}

// Names Windows refuses, too long, or outside ASCII: whatever the system answers
// comes back as its status, and a refused name makes no account.
TEST(WindowsSystemAccounts, AwkwardNamesGetTheSystemsOwnStatus) {
  auto api = OpenSystemAccounts();
  std::vector<std::string> forbidden;
  for (char c : std::string("/\\[]:;|=,+*?<>\"")) forbidden.push_back(TestName("k7") + c);
  const std::string too_long = TestName("k7long") + std::string(20, 'q');
  CreatedAccounts created;
  const auto attempt = [&](const std::string& name) {
    created.Add(name);
    uint32_t parm_err = 0;
    UserInfo1 info{name, TestPassword(), 0, kUserPrivUser, "", "", kUfScript | kUfNormalAccount, ""};
    return api->AddUser(info, &parm_err);
  };
  for (const auto& name : forbidden) {
    SCOPED_TRACE(name);
    // Reading never finds such a name.
    auto info = api->GetUserInfo1(name);
    EXPECT_NE(info.status.code, kSuccess);
    EXPECT_FALSE(info.buffer);
    Status added = attempt(name);
    if (added.code == kErrorAccessDenied) GTEST_SKIP() << "making accounts needs administrator rights here";
    if (k7test::UnderWine()) continue;  // Wine's NetUserAdd checks only the length (below)
    EXPECT_EQ(added.code, kNerrBadUsername) << StatusText(added);
  }
  Status long_added = attempt(too_long);
  EXPECT_EQ(long_added.code, kNerrBadUsername) << StatusText(long_added);
  EXPECT_EQ(api->GetUserInfo1(too_long).status.code, kNerrUserNotFound);

  // A password past the longest the calls take (256 units) is refused, and the status
  // comes with a text of its own, not just its number.
  const std::string long_password_name = TestName("k7pwlen");
  created.Add(long_password_name);
  uint32_t parm_err = 0;
  UserInfo1 long_password{long_password_name, TestPassword() + std::string(300, 'p'), 0, kUserPrivUser, "", "",
                          kUfScript | kUfNormalAccount, ""};
  Status refused = api->AddUser(long_password, &parm_err);
  EXPECT_NE(refused.code, kSuccess);
  EXPECT_FALSE(StatusText(refused).starts_with("status ")) << StatusText(refused);
  EXPECT_EQ(api->GetUserInfo1(long_password_name).status.code, kNerrUserNotFound);

  // Letters outside ASCII are ordinary in account names.
  const std::string accented = TestName("k7é");
  Status accented_added = attempt(accented);
  ASSERT_TRUE(accented_added.ok()) << StatusText(accented_added);
  auto back = api->GetUserInfo1(accented);
  if (!back.buffer && k7test::UnderWine()) {
    EXPECT_EQ(api->DeleteUser(accented).code, kSuccess);
    GTEST_SKIP() << "Wine keeps an added account only in the adding process and reads it back under no name";
  }
  ASSERT_TRUE(back.status.ok()) << StatusText(back.status);
  EXPECT_EQ(back.buffer->name, accented);
  EXPECT_EQ(api->DeleteUser(accented).code, kSuccess);
  EXPECT_EQ(api->GetUserInfo1(accented).status.code, kNerrUserNotFound);
}

// The whole life of an account through the interface: made, read, renamed, its flags
// and full name written, its groups changed, deleted.
TEST(WindowsSystemAccounts, AnAccountOfTheTestsOwnThroughItsWholeLife) {
  auto api = OpenSystemAccounts();
  CreatedAccounts created;
  const std::string name = TestName("k7life");
  const std::string renamed = TestName("k7moved");
  created.Add(name);
  created.Add(renamed);
  uint32_t parm_err = 0;
  const uint32_t flags = kUfScript | kUfPasswdCantChange | kUfNormalAccount | kUfDontExpirePasswd;
  UserInfo1 info{name, TestPassword(), 0, kUserPrivUser, "", "made by a test", flags, ""};
  Status added = api->AddUser(info, &parm_err);
  if (added.code == kErrorAccessDenied) GTEST_SKIP() << "making accounts needs administrator rights here";
  ASSERT_TRUE(added.ok()) << StatusText(added) << " field " << parm_err;
  auto read = api->GetUserInfo1(name);
  if (k7test::UnderWine() && (!read.buffer || read.buffer->flags != flags)) {
    EXPECT_EQ(api->DeleteUser(name).code, kSuccess);
    GTEST_SKIP() << "Wine keeps an added account only in the adding process, without its flags or comment, has no "
                    "NetUserSetInfo (calling it ends the process), and its group calls answer success and keep nothing";
  }
  ASSERT_TRUE(read.status.ok()) << StatusText(read.status);
  EXPECT_EQ(read.buffer->name, name);
  EXPECT_EQ(read.buffer->comment, "made by a test");
  EXPECT_EQ(read.buffer->flags & ~kUfAccountDisable, flags);
  EXPECT_EQ(api->AddUser(info, &parm_err).code, kNerrUserExists);

  // Flags and full name, read back with the system's own call.
  ASSERT_TRUE(api->SetUserFlags(name, flags | kUfAccountDisable).ok());
  ASSERT_TRUE(api->SetUserFullName(name, "Zoë Test-Person").ok());
  LPBYTE raw = nullptr;
  ASSERT_EQ(::NetUserGetInfo(nullptr, W(name).c_str(), 1, &raw), NERR_Success);
  EXPECT_EQ(reinterpret_cast<USER_INFO_1*>(raw)->usri1_flags, flags | kUfAccountDisable);
  ::NetApiBufferFree(raw);
  EXPECT_EQ(api->GetUserInfo10(name).buffer->full_name, "Zoë Test-Person");
  ASSERT_TRUE(api->SetUserFullName(name, "").ok());
  EXPECT_EQ(api->GetUserInfo10(name).buffer->full_name, "");

  // Groups: membership by "COMPUTER\account" in the built-in Users group.
  const std::string users = WellKnownName(WinBuiltinUsersSid);
  const std::string member = ComputerName() + "\\" + name;
  Status joined = api->AddLocalGroupMember(users, member);
  EXPECT_TRUE(joined.code == kSuccess || joined.code == kErrorMemberInAlias) << StatusText(joined);
  EXPECT_EQ(api->AddLocalGroupMember(users, member).code, kErrorMemberInAlias);
  auto groups = api->GetLocalGroups(name);
  ASSERT_TRUE(groups.status.ok()) << StatusText(groups.status);
  EXPECT_TRUE(Contains(*groups.buffer, users));
  EXPECT_EQ(api->DelLocalGroupMember(users, member).code, kSuccess);
  EXPECT_EQ(api->DelLocalGroupMember(users, member).code, kErrorMemberNotInAlias);
  EXPECT_FALSE(Contains(*api->GetLocalGroups(name).buffer, users));
  EXPECT_EQ(api->AddLocalGroupMember(TestName("k7nogrp"), member).code, kNerrGroupNotFound);
  EXPECT_EQ(api->AddLocalGroupMember(users, ComputerName() + "\\" + TestName("k7nobody")).code, kErrorNoSuchMember);

  // Renamed: the old name is gone, the account keeps its flags.
  ASSERT_TRUE(api->SetUserName(name, renamed).ok());
  EXPECT_EQ(api->GetUserInfo1(name).status.code, kNerrUserNotFound);
  auto moved = api->GetUserInfo1(renamed);
  ASSERT_TRUE(moved.buffer);
  EXPECT_EQ(moved.buffer->flags, flags | kUfAccountDisable);
  EXPECT_EQ(api->DeleteUser(renamed).code, kSuccess);
  EXPECT_EQ(api->GetUserInfo1(renamed).status.code, kNerrUserNotFound);
}

TEST(WindowsSystemAccounts, TheRunningUsersGroupsAreLocalGroups) {
  auto api = OpenSystemAccounts();
  const std::string me = LocalProcessUser();
  if (me.empty()) GTEST_SKIP() << "this process does not run as a local account";
  auto groups = api->GetLocalGroups(me);
  ASSERT_TRUE(groups.status.ok()) << StatusText(groups.status);
  ASSERT_TRUE(groups.buffer);
  ASSERT_FALSE(groups.buffer->empty());
  for (const auto& g : *groups.buffer) {
    // Each is a local group (an alias) the system knows by that name.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    wchar_t domain[256];
    DWORD d = 256;
    SID_NAME_USE use{};
    EXPECT_TRUE(::LookupAccountNameW(nullptr, W(g).c_str(), sid, &size, domain, &d, &use)) << g;
    EXPECT_EQ(use, SidTypeAlias) << g;
  }
}

TEST(WindowsSystemAccounts, WellKnownGroupsByIdentifierWithTheBufferProtocol) {
  auto api = OpenSystemAccounts();
  const struct {
    int type;
    const char* sid;
    WELL_KNOWN_SID_TYPE win;
  } groups[] = {{kWinBuiltinAdministratorsSid, "S-1-5-32-544", WinBuiltinAdministratorsSid},
                {kWinBuiltinUsersSid, "S-1-5-32-545", WinBuiltinUsersSid}};
  for (const auto& g : groups) {
    auto sid = api->CreateWellKnownSid(g.type);
    ASSERT_TRUE(sid.ok()) << sid.error();
    EXPECT_EQ(*sid, g.sid);
    const std::string want = WellKnownName(g.win);
    // The dry run learns the sizes (terminating zero included), the call then fits.
    uint32_t name_size = 0, domain_size = 0;
    std::string name, domain;
    Status dry = api->LookupAccountSid(*sid, &name_size, &name, &domain_size, &domain);
    EXPECT_EQ(dry.code, kErrorInsufficientBuffer);
    EXPECT_EQ(name_size, W(want).size() + 1);
    EXPECT_GT(domain_size, 1u);
    // One size short (no room for the terminating zero) is still too small on Windows;
    // Wine fills such a buffer.
    uint32_t short_name = name_size - 1, full_domain = domain_size;
    Status short_st = api->LookupAccountSid(*sid, &short_name, &name, &full_domain, &domain);
    if (!k7test::UnderWine()) {
      EXPECT_EQ(short_st.code, kErrorInsufficientBuffer);
    }
    Status st = api->LookupAccountSid(*sid, &name_size, &name, &domain_size, &domain);
    ASSERT_TRUE(st.ok()) << StatusText(st);
    EXPECT_EQ(name, want);
    EXPECT_EQ(name_size, W(want).size());
    EXPECT_EQ(domain_size, W(domain).size());
    EXPECT_FALSE(domain.empty());
  }
  // The account logic finds the same names this way.
  auto names = user::LookupGroupNames(*api);
  EXPECT_EQ(names.administrators, WellKnownName(WinBuiltinAdministratorsSid));
  EXPECT_EQ(names.users, WellKnownName(WinBuiltinUsersSid));

  auto bad_type = api->CreateWellKnownSid(9999);
  ASSERT_FALSE(bad_type.ok());
  EXPECT_EQ(bad_type.error().Find("win32")->code(), ERROR_INVALID_PARAMETER);
  uint32_t n = 64, d = 64;
  std::string name, domain;
  EXPECT_EQ(api->LookupAccountSid("S-1-x-not-a-sid", &n, &name, &d, &domain).code, static_cast<uint32_t>(ERROR_INVALID_SID));
}

TEST(WindowsSystemAccounts, ComputerNameWithTheBufferProtocol) {
  auto api = OpenSystemAccounts();
  const std::string want = ComputerName();
  const auto units = static_cast<uint32_t>(W(want).size());
  for (uint32_t capacity : {0u, 1u, units}) {
    uint32_t size = capacity;
    std::string name = "untouched";
    Status st = api->GetComputerNameEx(kComputerNamePhysicalNetBIOS, &size, &name);
    EXPECT_EQ(st.code, kErrorMoreData) << capacity;
    EXPECT_EQ(size, units + 1) << capacity;
    EXPECT_EQ(name, "untouched");
  }
  uint32_t size = units + 1;
  std::string name;
  ASSERT_TRUE(api->GetComputerNameEx(kComputerNamePhysicalNetBIOS, &size, &name).ok());
  EXPECT_EQ(name, want);
  EXPECT_EQ(size, units);
  size = 64;
  EXPECT_EQ(api->GetComputerNameEx(99, &size, &name).code, kErrorInvalidParameter);
}

TEST(WindowsSystemAccounts, SessionsAsTheSystemListsThem) {
  auto api = OpenSystemAccounts();
  auto sessions = api->EnumerateSessions();
  ASSERT_TRUE(sessions.ok()) << sessions.error();
  PWTS_SESSION_INFOW raw = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &raw, &count));
  std::vector<SessionInfo> direct;
  DWORD highest = 0;
  for (DWORD i = 0; i < count; ++i) {
    direct.push_back({std::to_string(raw[i].SessionId), U(raw[i].pWinStationName)});
    highest = std::max(highest, raw[i].SessionId);
  }
  ::WTSFreeMemory(raw);
  EXPECT_EQ(*sessions, direct);
  for (const auto& s : *sessions) {
    auto user = api->QuerySessionUserName(s.id);
    EXPECT_TRUE(user.ok()) << s.id << ": " << user.error();
    if (user.ok()) {
      EXPECT_EQ(user->find('\0'), std::string::npos);
    }
  }
  DWORD mine = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &mine));
  if (k7test::UnderWine()) {
    EXPECT_TRUE(sessions->empty());
    GTEST_SKIP() << "Wine lists no sessions, answers every session query with success and has no WTSLogoffSession";
  }
  EXPECT_TRUE(std::any_of(sessions->begin(), sessions->end(), [&](const SessionInfo& s) { return s.id == std::to_string(mine); }))
      << "the process's own session " << mine;
  // A session that does not exist: both calls fail (nothing is logged off).
  const std::string none = std::to_string(highest + 1000);
  EXPECT_FALSE(api->QuerySessionUserName(none).ok());
  EXPECT_TRUE(api->LogoffSession(none, false));
}

TEST(WindowsSystemAccounts, SessionIdsThatNoEnumerationGivesAreRefused) {
  auto api = OpenSystemAccounts();
  // 4294967295 is WTS_CURRENT_SESSION: it would log off this very session.
  for (const std::string id : {"", "abc", "-1", "1.5", " 1", "4294967295", "99999999999", "184467440737095516150"}) {
    EXPECT_FALSE(api->QuerySessionUserName(id).ok()) << id;
    EXPECT_TRUE(api->LogoffSession(id, false)) << id;
  }
}

// The account logic above the interface, on this computer's accounts.
TEST(WindowsSystemAccounts, TheAccountLogicRunsOnTheSystemsAccounts) {
  user::UserPlatform platform(OpenSystemAccounts());
  EXPECT_EQ(platform.group_names().administrators, WellKnownName(WinBuiltinAdministratorsSid));
  auto list = platform.List();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_FALSE(list->empty());
  for (const auto& name : *list) {
    auto exists = platform.IsExists(name);
    ASSERT_TRUE(exists.ok()) << name << ": " << exists.error();
    EXPECT_TRUE(*exists) << name;
  }
  const std::string unknown = TestName("k7none");
  auto exists = platform.IsExists(unknown);
  ASSERT_TRUE(exists.ok()) << exists.error();
  EXPECT_FALSE(*exists);
  // No session of an unknown account: nothing to log off.
  EXPECT_FALSE(platform.LogoutWithoutCheck(unknown));
  EXPECT_TRUE(platform.Logout(unknown).Is(user::ErrUserAlreadyLoggedOut()));
}

TEST(WindowsSystemAccounts, TheSettingChoosesTheAccounts) {
  {
    k7test::ScopedEnv env("K7_ACCOUNTS", "bogus");
    uint32_t resume = 0;
    UserPage page = OpenAccountsFromEnvironment()->EnumUsers(&resume);
    EXPECT_FALSE(page.status.ok());
    EXPECT_NE(StatusText(page.status).find("bogus"), std::string::npos) << StatusText(page.status);
  }
  k7test::TempDir dir;
  k7test::ScopedEnv env("K7_ACCOUNTS", "sandbox:" + dir.Path("computer.json"));
  uint32_t size = 64;
  std::string name;
  ASSERT_TRUE(OpenAccountsFromEnvironment()->GetComputerNameEx(kComputerNamePhysicalNetBIOS, &size, &name).ok());
  EXPECT_EQ(name, "K7-SANDBOX");
}

}  // namespace
}  // namespace k7::platform::accounts

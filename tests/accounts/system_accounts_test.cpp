// The Linux system accounts, run against a throw-away root holding account files of
// its own (never the machine's), with the real shadow tools.
#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"
#include "platform/fs.h"
#include "tests/support/support.h"

namespace k7::user {
namespace {

namespace acc = platform::accounts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "alice:x:1000:1000:Alice A,Room 1,,,:/home/alice:/bin/bash\n"
    "bob:x:1001:1001::/home/bob:/bin/sh\n"
    "svc:x:1002:1002:Service:/var/svc:/usr/sbin/nologin\n"
    "zoë:x:1003:1003:Zoë:/home/zoë:/bin/bash\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "far:x:70000:70000::/home/far:/bin/bash\n";
const char* const kShadow =
    "root:*:19000:0:99999:7:::\n"
    "daemon:*:19000:0:99999:7:::\n"
    "alice:$6$saltsalt$0123456789abcdef:19000:0:99999:7:::\n"
    "bob:!:19000:0:99999:7:::\n"
    "svc:!:19000:0:99999:7:::\n"
    "zoë:!:19000:0:90:7:::\n"
    "nobody:*:19000:0:99999:7:::\n"
    "far:!:19000:0:99999:7:::\n";
const char* const kGroup =
    "root:x:0:\n"
    "daemon:x:1:\n"
    "sudo:x:27:alice\n"
    "users:x:100:bob\n"
    "alice:x:1000:\n"
    "bob:x:1001:\n"
    "svc:x:1002:\n"
    "zoë:x:1003:\n"
    "nogroup:x:65534:\n";
const char* const kGshadow =
    "root:*::\n"
    "daemon:*::\n"
    "sudo:*::alice\n"
    "users:*::bob\n"
    "alice:!::\n"
    "bob:!::\n"
    "svc:!::\n"
    "zoë:!::\n"
    "nogroup:*::\n";

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    std::filesystem::create_directories(root_ + "/etc/default");
    std::filesystem::create_directories(root_ + "/home");
    Write("etc/passwd", kPasswd, 0644);
    Write("etc/shadow", kShadow, 0640);
    Write("etc/group", kGroup, 0644);
    Write("etc/gshadow", kGshadow, 0640);
    Write("etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\nENCRYPT_METHOD SHA512\nUSERGROUPS_ENAB yes\n", 0644);
    Write("etc/default/useradd", "SHELL=/bin/bash\n", 0644);
    Write("etc/hostname", "testbox.example.org\n", 0644);
  }

  // Changes need root, as they do on a real installation.
  bool CanChange() const { return ::geteuid() == 0; }

  void Write(const std::string& rel, const std::string& text, mode_t mode) {
    std::string path = root_ + "/" + rel;
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }
  std::string Read(const std::string& rel) const { return platform::ReadFile(root_ + "/" + rel).value_or(""); }
  // The line of `name` in an account file.
  std::string Line(const std::string& rel, const std::string& name) const {
    std::istringstream in(Read(rel));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ":", 0) == 0) return line;
    }
    return "";
  }
  std::string AccountFiles() const {
    return Read("etc/passwd") + Read("etc/shadow") + Read("etc/group") + Read("etc/gshadow");
  }

  std::shared_ptr<acc::AccountsApi> Api(acc::SystemOptions o = {}) {
    o.root = root_;
    return acc::OpenSystemAccounts(std::move(o));
  }
  UserPlatform Users(acc::SystemOptions o = {}) { return UserPlatform(Api(std::move(o))); }

  k7test::TempDir dir_;
  std::string root_;
};

TEST_F(SystemTest, NormalAccountsAreLoginAccountsInTheUidRange) {
  auto u = Users();
  auto names = u.List();
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_THAT(*names, ElementsAre("alice", "bob", "zoë"));

  acc::SystemOptions paged;
  paged.page_size = 1;
  auto p = Users(paged);
  EXPECT_THAT(*p.List(), ElementsAre("alice", "bob", "zoë"));

  EXPECT_TRUE(*u.IsExists("ALICE"));
  EXPECT_TRUE(*u.IsExists("ZOË"));
  for (const char* absent : {"daemon", "root", "svc", "far", "nobody", "carol", "alice\n", "ali"}) {
    auto exists = u.IsExists(absent);
    ASSERT_TRUE(exists.ok()) << absent << ": " << exists.error();
    EXPECT_FALSE(*exists) << absent;
  }
}

TEST_F(SystemTest, GroupNamesAreSudoAndUsers) {
  EXPECT_EQ(Users().group_names().administrators, "sudo");
  EXPECT_EQ(Users().group_names().users, "users");

  // Where wheel is the administrators' group; without a users group the default stays.
  Write("etc/group", "root:x:0:\nwheel:x:10:alice\nalice:x:1000:\n", 0644);
  k7test::LogCapture log;
  auto u = Users();
  EXPECT_EQ(u.group_names().administrators, "wheel");
  EXPECT_EQ(u.group_names().users, "Users");
  EXPECT_TRUE(log.Contains(logger::Level::kError, "Unable to get users group name: LookupAccountSid dry run: "));
  EXPECT_EQ(*u.GetPrivilege("alice"), "administrator");
}

TEST_F(SystemTest, ReadsFlagsAndFullName) {
  auto u = Users();
  EXPECT_TRUE(*u.GetEnabled("alice"));
  EXPECT_TRUE(*u.GetEnabled("bob"));  // a locked password alone does not disable
  EXPECT_EQ(*u.GetDisplayName("alice"), "Alice A");
  EXPECT_EQ(*u.GetDisplayName("zoë"), "Zoë");
  EXPECT_EQ(*u.GetPrivilege("alice"), "administrator");
  EXPECT_EQ(*u.GetPrivilege("bob"), "general");
  auto api = Api();
  EXPECT_EQ(api->GetUserInfo1("alice").buffer->flags, 0x10201u);
  EXPECT_EQ(api->GetUserInfo1("zoë").buffer->flags, 0x201u);  // its password expires
  EXPECT_EQ(u.GetEnabled("daemon").error().message(), "unable to get data structure");
}

TEST_F(SystemTest, DisabledIsLockedAndExpired) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  auto u = Users();
  const std::string hash = "$6$saltsalt$0123456789abcdef";
  ASSERT_FALSE(u.SetEnabled("alice", false));
  EXPECT_EQ(Line("etc/shadow", "alice"), "alice:!" + hash + ":19000:0:99999:7::1:");
  EXPECT_FALSE(*u.GetEnabled("ALICE"));
  ASSERT_FALSE(u.SetEnabled("alice", false));  // already disabled: nothing to do
  ASSERT_FALSE(u.SetEnabled("alice", true));
  EXPECT_EQ(Line("etc/shadow", "alice"), "alice:" + hash + ":19000:0:99999:7:::");
  EXPECT_TRUE(*u.GetEnabled("alice"));

  // An account without a password stays without one.
  ASSERT_FALSE(u.SetEnabled("bob", false));
  EXPECT_FALSE(*u.GetEnabled("bob"));
  ASSERT_FALSE(u.SetEnabled("bob", true));
  EXPECT_TRUE(*u.GetEnabled("bob"));
  EXPECT_EQ(Line("etc/shadow", "bob"), "bob:!:19000:0:99999:7:::");

  // Only the disabled bit can be written.
  EXPECT_EQ(Api()->SetUserFlags("alice", 0x10201 | acc::kUfPasswdCantChange).code, acc::kErrorInvalidParameter);
}

TEST_F(SystemTest, DisplayNameIsTheGecosName) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  auto u = Users();
  ASSERT_FALSE(u.SetDisplayName("alice", "Doe, John: Jr\n"));
  EXPECT_EQ(Line("etc/passwd", "alice"), "alice:x:1000:1000:Doe  John  Jr ,Room 1,,,:/home/alice:/bin/bash");
  EXPECT_EQ(*u.GetDisplayName("alice"), "Doe  John  Jr ");
  ASSERT_FALSE(u.SetDisplayName("BOB", "Jürgen \"$(id)\" Müller"));
  EXPECT_EQ(*u.GetDisplayName("bob"), "Jürgen \"$(id)\" Müller");
  ASSERT_FALSE(u.SetDisplayName("bob", ""));
  EXPECT_EQ(Line("etc/passwd", "bob"), "bob:x:1001:1001::/home/bob:/bin/sh");
}

TEST_F(SystemTest, PrivilegeIsMembershipOfSudoOrUsers) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  auto u = Users();
  ASSERT_FALSE(u.SetPrivilege("bob", "administrator"));
  EXPECT_EQ(Line("etc/group", "sudo"), "sudo:x:27:alice,bob");
  EXPECT_EQ(Line("etc/group", "users"), "users:x:100:");
  EXPECT_EQ(Line("etc/gshadow", "sudo"), "sudo:*::alice,bob");
  EXPECT_EQ(*u.GetPrivilege("bob"), "administrator");
  ASSERT_FALSE(u.SetPrivilege("bob", "administrator"));  // already there: both steps succeed

  for (const char* privilege : {"sudo", "local_admin", "general"}) {
    ASSERT_FALSE(u.SetPrivilege("alice", privilege));
    EXPECT_EQ(*u.GetPrivilege("alice"), "general") << privilege;
  }
  EXPECT_EQ(Line("etc/group", "sudo"), "sudo:x:27:bob");
  EXPECT_EQ(Line("etc/group", "users"), "users:x:100:alice");

  // Members are named by this computer's name; another computer's account is unknown.
  auto api = Api();
  EXPECT_EQ(api->AddLocalGroupMember("sudo", "TESTBOX\\alice").code, acc::kSuccess);
  EXPECT_EQ(api->AddLocalGroupMember("sudo", "OTHERPC\\alice").code, acc::kErrorNoSuchMember);
  EXPECT_EQ(api->AddLocalGroupMember("sudo", "TESTBOX\\daemon").code, acc::kErrorNoSuchMember);
  EXPECT_EQ(api->AddLocalGroupMember("wheel", "TESTBOX\\alice").code, acc::kNerrGroupNotFound);
  EXPECT_EQ(api->DelLocalGroupMember("alice", "TESTBOX\\alice").code, acc::kErrorAccessDenied);  // primary group
}

TEST_F(SystemTest, ModifyStopsAtTheFirstFailure) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  // No users group: the privilege step fails, and the account stays enabled.
  Write("etc/group", "root:x:0:\nsudo:x:27:alice\nalice:x:1000:\nbob:x:1001:\n", 0644);
  Write("etc/gshadow", "root:*::\nsudo:*::alice\nalice:!::\nbob:!::\n", 0640);
  auto u = Users();
  UserCtx rec;
  rec.Username = "alice";
  rec.DisplayName = "Alice B";
  rec.Privilege = "general";
  rec.UserStatus = "Disabled";
  Error err = u.Modify(rec);
  EXPECT_EQ(err.message(), "unable to process. 2220");
  EXPECT_EQ(*u.GetDisplayName("alice"), "Alice B");
  EXPECT_TRUE(*u.GetEnabled("alice"));
  EXPECT_EQ(Line("etc/shadow", "alice"), "alice:$6$saltsalt$0123456789abcdef:19000:0:99999:7:::");

  Write("etc/group", kGroup, 0644);
  Write("etc/gshadow", kGshadow, 0640);
  auto fixed = Users();
  ASSERT_FALSE(fixed.Modify(rec));
  EXPECT_FALSE(*fixed.GetEnabled("alice"));
  EXPECT_EQ(*fixed.GetPrivilege("alice"), "general");
}

TEST_F(SystemTest, RenameAndForceRename) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  auto u = Users();
  EXPECT_TRUE(u.Rename("alice", "BOB").Is(ErrUserExistsWhileRename()));
  EXPECT_TRUE(u.Rename("alice", "daemon").Is(ErrUserExistsWhileRename()));  // system accounts count
  ASSERT_FALSE(u.Rename("alice", "Alice"));
  ASSERT_FALSE(u.Rename("ALICE", "alicia"));
  EXPECT_EQ(Line("etc/passwd", "alicia"), "alicia:x:1000:1000:Alice A,Room 1,,,:/home/alice:/bin/bash");
  EXPECT_THAT(Line("etc/shadow", "alicia"), HasSubstr("alicia:$6$saltsalt$"));
  EXPECT_EQ(Line("etc/group", "sudo"), "sudo:x:27:alicia");

  // bob and bob-1 exist: bob becomes bob-2 and alicia becomes bob.
  ASSERT_FALSE(u.Rename("zoë", "bob-1"));
  ASSERT_FALSE(u.ForceRename("alicia", "bob", "%s-%d", 999));
  EXPECT_THAT(*u.List(), UnorderedElementsAre("bob", "bob-2", "bob-1"));  // usermod appends renamed lines
  EXPECT_EQ(*u.GetPrivilege("bob"), "administrator");  // the former alicia
  EXPECT_EQ(*u.GetPrivilege("bob-2"), "general");

  // A system account's name is never taken over: renaming it away fails.
  Error err = u.ForceRename("bob", "daemon", "%s-%d", 999);
  EXPECT_THAT(err.message(), HasSubstr("Rename procNetUserSetInfo.Call failed, The user name could not be found."));
  EXPECT_EQ(Line("etc/passwd", "daemon"), "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin");
}

// Names from the directory reach the tools as single arguments, never through a
// shell; names the platform cannot hold are refused before any tool runs.
TEST_F(SystemTest, BadNamesNeverReachTheFilesAsText) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  auto u = Users();
  const std::string before = AccountFiles();
  const std::string canary = dir_.Path("canary");
  for (std::string bad : std::vector<std::string>{"a;touch " + canary, "$(touch " + canary + ")", "a/b", "../etc", "a b", "a\tb", "a\nb",
                          "a:b", "a,b", "a\\b", "dq\"x", "-rf", "+nis", "12345", "..", "abcdefghijklmnopqrstuvwxyz0123456",
                          std::string("al\0ice", 6), "\xff\xfe"}) {
    Error err = u.Rename("alice", bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_TRUE(u.SetDisplayName(bad, "x")) << bad;  // no account has such a name
    EXPECT_EQ(AccountFiles(), before) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(canary));

  // What both systems take is taken literally, quotes and dollar signs included.
  const std::string odd = "q'$(id)`x`&!";
  ASSERT_FALSE(u.Rename("alice", odd));
  EXPECT_EQ(Line("etc/passwd", odd), odd + ":x:1000:1000:Alice A,Room 1,,,:/home/alice:/bin/bash");
  ASSERT_FALSE(u.SetEnabled(odd, false));
  EXPECT_FALSE(*u.GetEnabled(odd));
  ASSERT_FALSE(u.Rename(odd, "Jürgen"));
  EXPECT_TRUE(*u.IsExists("JÜRGEN"));
  EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST_F(SystemTest, CreateAndRemove) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  auto u = Users();
  UserCtx rec;
  rec.Username = "carol";
  rec.DisplayName = "Carol C";
  rec.Privilege = "administrator";
  const std::string password = "pa:ss word\\$1";
  ASSERT_FALSE(u.Create(rec, password));
  EXPECT_EQ(Line("etc/passwd", "carol").substr(0, 13), "carol:x:1004:");  // the next free id
  EXPECT_THAT(Line("etc/passwd", "carol"), HasSubstr(":Carol C,,,,Ostrinda K7 Identity Agent service account:"));
  EXPECT_TRUE(*u.GetEnabled("carol"));
  EXPECT_EQ(*u.GetPrivilege("carol"), "administrator");
  EXPECT_EQ(*u.GetDisplayName("carol"), "Carol C");
  // The stored hash is of the password as given.
  auto fields = Line("etc/shadow", "carol");
  std::string hash = fields.substr(6, fields.find(':', 6) - 6);
  ASSERT_EQ(hash.rfind("$6$", 0), 0u) << hash;
  crypt_data data{};
  EXPECT_EQ(std::string(crypt_r(password.c_str(), hash.c_str(), &data)), hash);

  EXPECT_EQ(u.Create(rec, "x").message(), "unable to process: status=2224 error=0");
  ASSERT_FALSE(u.Remove(rec));
  EXPECT_FALSE(*u.IsExists("carol"));
  EXPECT_EQ(u.Remove(rec).message(), "unable to process. 2221");
}

// ---- sessions ----

pid_t StartSessionLeader() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void WriteUtmp(const std::string& path, pid_t pid, const char* user, long login_time) {
  utmpx u{};
  u.ut_type = USER_PROCESS;
  u.ut_pid = pid;
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  std::strncpy(u.ut_line, "pts/9", sizeof u.ut_line);
  u.ut_tv.tv_sec = static_cast<decltype(u.ut_tv.tv_sec)>(login_time);
  std::ofstream(path, std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(&u), sizeof u);
}

// Waits for the child and tells whether a hang-up ended it.
bool EndedByHangUp(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

TEST_F(SystemTest, UtmpSessionsAreHungUp) {
  std::filesystem::create_directories(root_ + "/run");
  pid_t leader = StartSessionLeader();
  ASSERT_GT(leader, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A stale record whose process id now belongs to a younger process is no session.
  pid_t stranger = StartSessionLeader();
  WriteUtmp(root_ + "/run/utmp", stranger, "bob", std::time(nullptr) - 3600);
  WriteUtmp(root_ + "/run/utmp", leader, "alice", std::time(nullptr));

  auto u = Users();
  EXPECT_TRUE(u.Logout("bob").Is(ErrUserAlreadyLoggedOut()));
  ASSERT_FALSE(u.Logout("ALICE"));
  EXPECT_TRUE(EndedByHangUp(leader));
  EXPECT_TRUE(u.Logout("alice").Is(ErrUserAlreadyLoggedOut()));  // its process is gone

  int status = 0;
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0);  // untouched
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, &status, 0);
}

TEST_F(SystemTest, LogindSessionsAreTerminatedThroughLoginctl) {
  std::filesystem::create_directories(root_ + "/run/systemd/system");
  std::filesystem::create_directories(root_ + "/run/systemd/sessions");
  Write("run/systemd/sessions/c1", "UID=1000\nUSER=alice\nCLASS=background\nSTATE=active\n", 0644);
  Write("run/systemd/sessions/7", "UID=1000\nUSER=alice\nCLASS=user\nSTATE=active\nTTY=tty2\n", 0644);
  Write("run/systemd/sessions/12", "UID=1001\nUSER=bob\nCLASS=user\nSTATE=closing\n", 0644);
  Write("run/systemd/sessions/3", "UID=0\nUSER=root\nCLASS=user\nSTATE=active\nTTY=tty1\n", 0644);
  // A stand-in for loginctl that records its arguments one per line.
  const std::string record = dir_.Path("loginctl.args");
  Write("loginctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + "\n", 0755);
  acc::SystemOptions o;
  o.loginctl = root_ + "/loginctl";
  auto api = Api(o);
  auto sessions = api->EnumerateSessions();
  ASSERT_TRUE(sessions.ok()) << sessions.error();
  EXPECT_THAT(*sessions, ElementsAre(acc::SessionInfo{"7", "tty2"}));

  UserPlatform u(api);
  EXPECT_TRUE(u.Logout("bob").Is(ErrUserAlreadyLoggedOut()));  // closing already
  ASSERT_FALSE(u.Logout("Alice"));
  EXPECT_EQ(*platform::ReadFile(record), "terminate-session\n--\n7\n");
  // root's session is as far out of reach as root itself.
  EXPECT_TRUE(u.Logout("root").Is(ErrUserAlreadyLoggedOut()));
  EXPECT_TRUE(api->LogoffSession("3", false));
  EXPECT_FALSE(api->QuerySessionUserName("3").ok());
  EXPECT_EQ(*platform::ReadFile(record), "terminate-session\n--\n7\n");

  Write("loginctl", "#!/bin/sh\necho 'Failed to terminate session' >&2\nexit 1\n", 0755);
  EXPECT_THAT(u.Logout("alice").message(), HasSubstr("Logout user failed (loginctl terminate-session 7 failed (1)"));
}

}  // namespace
}  // namespace k7::user

// The Linux system accounts, run against a throw-away root holding account files of
// its own (never the machine's), with the real shadow tools.
#include <crypt.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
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
#include <optional>
#include <thread>

#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"
#include "platform/fs.h"
#include "platform/linux/run_tool.h"
#include "tests/support/mode.h"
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
    "alice:x:51000:51000:Alice A,Room 1,,,:/home/alice:/bin/bash\n"
    "bob:x:51001:51001::/home/bob:/bin/sh\n"
    "svc:x:51002:51002:Service:/var/svc:/usr/sbin/nologin\n"
    "zoë:x:51003:51003:Zoë:/home/zoë:/bin/bash\n"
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
    "alice:x:51000:\n"
    "bob:x:51001:\n"
    "svc:x:51002:\n"
    "zoë:x:51003:\n"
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
    WriteAccountFiles();
  }

  void WriteAccountFiles() {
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
  // Adds a login account with a group of its own, as useradd would.
  void AddAccount(const std::string& name, uint32_t uid) {
    const std::string id = std::to_string(uid);
    for (const auto& [rel, line] : std::vector<std::pair<std::string, std::string>>{
             {"etc/passwd", name + ":x:" + id + ":" + id + "::/home/" + name + ":/bin/sh"},
             {"etc/shadow", name + ":!:19000:0:99999:7:::"},
             {"etc/group", name + ":x:" + id + ":"},
             {"etc/gshadow", name + ":!::"}}) {
      std::ofstream(root_ + "/" + rel, std::ios::app) << line << "\n";
    }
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
  Write("etc/group", "root:x:0:\nwheel:x:10:alice\nalice:x:51000:\n", 0644);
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
  EXPECT_EQ(Line("etc/passwd", "alice"), "alice:x:51000:51000:Doe  John  Jr ,Room 1,,,:/home/alice:/bin/bash");
  EXPECT_EQ(*u.GetDisplayName("alice"), "Doe  John  Jr ");
  ASSERT_FALSE(u.SetDisplayName("BOB", "Jürgen \"$(id)\" Müller"));
  EXPECT_EQ(*u.GetDisplayName("bob"), "Jürgen \"$(id)\" Müller");
  ASSERT_FALSE(u.SetDisplayName("bob", ""));
  EXPECT_EQ(Line("etc/passwd", "bob"), "bob:x:51001:51001::/home/bob:/bin/sh");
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
  // A primary group that grants nothing counts as left already.
  EXPECT_EQ(api->DelLocalGroupMember("alice", "TESTBOX\\alice").code, acc::kErrorMemberNotInAlias);
}

// The lines of an account file without those of `name`.
std::string Without(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) != 0) out += line + "\n";
  }
  return out;
}

// A directory-disabled account ends disabled whatever becomes of its groups: a group
// change that fails is still the result, but no longer keeps the account usable.
TEST_F(SystemTest, ModifyDisablesEvenWhenTheGroupsCannotChange) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    const char* bob;  // bob's passwd line
    std::string group;
    const char* privilege;
    const char* error;  // empty: Modify succeeds
    const char* privilege_after;
  };
  const std::string group_users_unlisted = Without(kGroup, "users") + "users:x:100:\n";
  const Case cases[] = {
      {"administrator whose primary group is users", "bob:x:51001:100::/home/bob:/bin/sh", group_users_unlisted,
       "administrator", "", "administrator"},
      // Leaving a primary administrators' group cannot be claimed done.
      {"lowered, primary group sudo", "bob:x:51001:27::/home/bob:/bin/sh", kGroup, "general",
       "unable to process. 5", "administrator"},
      {"no users group", "bob:x:51001:51001::/home/bob:/bin/sh", Without(kGroup, "users"), "general",
       "unable to process. 2220", "general"},
      {"no administrators group", "bob:x:51001:51001::/home/bob:/bin/sh", Without(kGroup, "sudo"), "administrator",
       "unable to process. 2220", "general"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("etc/passwd", Without(kPasswd, "bob") + c.bob + "\n", 0644);
    Write("etc/shadow", kShadow, 0640);
    Write("etc/group", c.group, 0644);
    std::string gshadow = kGshadow;
    for (const char* g : {"users", "sudo"}) {
      if (c.group.find(std::string("\n") + g + ":") == std::string::npos) gshadow = Without(gshadow, g);
    }
    Write("etc/gshadow", gshadow, 0640);
    auto u = Users();
    UserCtx rec;
    rec.Username = "bob";
    rec.DisplayName = "Bob B";
    rec.Privilege = c.privilege;
    rec.UserStatus = "Disabled";
    EXPECT_EQ(u.Modify(rec).message(), c.error);
    EXPECT_FALSE(*u.GetEnabled("bob"));
    EXPECT_EQ(Line("etc/shadow", "bob"), "bob:!:19000:0:99999:7::1:");
    EXPECT_EQ(*u.GetDisplayName("bob"), "Bob B");
    EXPECT_EQ(*u.GetPrivilege("bob"), c.privilege_after);
  }
}

TEST_F(SystemTest, RenameAndForceRename) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  auto u = Users();
  EXPECT_TRUE(u.Rename("alice", "BOB").Is(ErrUserExistsWhileRename()));
  EXPECT_TRUE(u.Rename("alice", "daemon").Is(ErrUserExistsWhileRename()));  // system accounts count
  ASSERT_FALSE(u.Rename("alice", "Alice"));
  ASSERT_FALSE(u.Rename("ALICE", "alicia"));
  EXPECT_EQ(Line("etc/passwd", "alicia"), "alicia:x:51000:51000:Alice A,Room 1,,,:/home/alice:/bin/bash");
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

// ---- passes: the files read once, each changed file replaced once ----

TEST_F(SystemTest, PassReadsOnceAndReplacesEachChangedFileOnce) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  const std::string before = AccountFiles();
  auto api = Api();
  UserPlatform u(api);
  ASSERT_FALSE(u.BeginPass());
  ASSERT_FALSE(u.SetDisplayName("alice", "Alice B"));
  ASSERT_FALSE(u.SetDisplayName("bob", "Bob C"));
  ASSERT_FALSE(u.SetEnabled("alice", false));
  ASSERT_FALSE(u.SetPrivilege("bob", "administrator"));
  // The pass sees its changes; the files do not have them yet.
  EXPECT_EQ(*u.GetDisplayName("bob"), "Bob C");
  EXPECT_FALSE(*u.GetEnabled("alice"));
  EXPECT_EQ(*u.GetPrivilege("bob"), "administrator");
  EXPECT_EQ(AccountFiles(), before);
  ASSERT_FALSE(u.EndPass());
  // One replacement each: the backup the replacement keeps is the file from before.
  for (const auto& [rel, text] : std::vector<std::pair<std::string, std::string>>{
           {"etc/passwd", kPasswd}, {"etc/shadow", kShadow}, {"etc/group", kGroup}, {"etc/gshadow", kGshadow}}) {
    EXPECT_EQ(Read(rel + "-"), text) << rel;
  }
  EXPECT_EQ(Line("etc/passwd", "alice"), "alice:x:51000:51000:Alice B,Room 1,,,:/home/alice:/bin/bash");
  EXPECT_EQ(Line("etc/shadow", "alice"), "alice:!$6$saltsalt$0123456789abcdef:19000:0:99999:7::1:");
  EXPECT_EQ(Line("etc/group", "sudo"), "sudo:x:27:alice,bob");
  EXPECT_EQ(Line("etc/gshadow", "sudo"), "sudo:*::alice,bob");
  EXPECT_EQ(Line("etc/group", "users"), "users:x:100:");
  // The files keep their owners' modes, and the shadow tools take them as they are.
  using std::filesystem::perms;
  EXPECT_EQ(k7test::ModeOf(root_ + "/etc/shadow"), perms::owner_read | perms::owner_write | perms::group_read);
  EXPECT_EQ(k7test::ModeOf(root_ + "/etc/passwd"),
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  auto tool = platform::linux_impl::RunTool("/usr/sbin/usermod", {"-P", root_, "-c", "Bob D", "bob"}, {});
  ASSERT_TRUE(tool.ok() && tool->exit_code == 0) << (tool.ok() ? tool->output : tool.error().message());
  EXPECT_EQ(*u.GetDisplayName("bob"), "Bob D") << "a change by another program is seen at the next call";
}

// A program that changes the files while a pass runs keeps its change: the pass's changes
// are made again on what the files then hold.
TEST_F(SystemTest, ChangesByAnotherProgramDuringAPassAreKept) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  UserPlatform u(Api());
  ASSERT_FALSE(u.BeginPass());
  ASSERT_FALSE(u.SetDisplayName("alice", "Alice B"));
  ASSERT_FALSE(u.SetPrivilege("bob", "administrator"));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"/usr/sbin/useradd", "-P", root_, "-s", "/bin/bash", "carl"},
           {"/usr/sbin/usermod", "-P", root_, "-c", "Bob by hand", "bob"}}) {
    auto run = platform::linux_impl::RunTool(args[0], {args.begin() + 1, args.end()}, {});
    ASSERT_TRUE(run.ok() && run->exit_code == 0) << args[0];
  }
  EXPECT_THAT(*u.List(), Not(::testing::Contains("carl"))) << "the pass read the files once";
  ASSERT_FALSE(u.EndPass());
  EXPECT_THAT(*u.List(), ::testing::Contains("carl"));
  EXPECT_EQ(*u.GetDisplayName("bob"), "Bob by hand");
  EXPECT_EQ(*u.GetDisplayName("alice"), "Alice B");
  EXPECT_EQ(*u.GetPrivilege("bob"), "administrator");
}

// Lines that are not entries (comments, NIS) stay as they are.
TEST_F(SystemTest, LinesThatAreNoEntriesAreKept) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  Write("etc/passwd", std::string("# kept\n") + kPasswd + "+@netgroup::::::\n", 0644);
  UserPlatform u(Api());
  ASSERT_FALSE(u.SetDisplayName("bob", "Bob C"));
  const std::string text = Read("etc/passwd");
  EXPECT_EQ(text.rfind("# kept\n", 0), 0u);
  EXPECT_NE(text.find("\n+@netgroup::::::\n"), std::string::npos);
  EXPECT_EQ(Line("etc/passwd", "bob"), "bob:x:51001:51001:Bob C:/home/bob:/bin/sh");
}

// A write waits for the shadow suite's locks: a live holder's lock within the time-out
// (then the change fails and nothing is written), a lock left by a process that is gone
// is taken over.
TEST_F(SystemTest, WritesTakeTheShadowSuitesLocks) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  acc::SystemOptions o;
  o.files_lock_timeout = std::chrono::milliseconds(300);
  UserPlatform u(Api(o));
  const std::string lock = root_ + "/etc/passwd.lock";
  std::ofstream(lock) << ::getpid();  // held by a live process: this one
  const auto start = std::chrono::steady_clock::now();
  Error err = u.SetDisplayName("bob", "Bob C");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_THAT(err.message(), HasSubstr("locked"));
  EXPECT_EQ(Line("etc/passwd", "bob"), "bob:x:51001:51001::/home/bob:/bin/sh");
  EXPECT_TRUE(std::filesystem::exists(lock)) << "another's lock is left alone";

  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::ofstream(lock, std::ios::trunc) << gone;
  ASSERT_FALSE(u.SetDisplayName("bob", "Bob C"));
  EXPECT_EQ(Line("etc/passwd", "bob"), "bob:x:51001:51001:Bob C:/home/bob:/bin/sh");
  EXPECT_FALSE(std::filesystem::exists(lock)) << "taken over and released";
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
  EXPECT_EQ(Line("etc/passwd", odd), odd + ":x:51000:51000:Alice A,Room 1,,,:/home/alice:/bin/bash");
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
  EXPECT_EQ(Line("etc/passwd", "carol").substr(0, 14), "carol:x:51004:");  // the next free id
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

// ---- sessions and processes ----

// A uid that only this test run's processes hold: tests start processes under it, and
// renames wait for the processes of an account.
uint32_t RunUid() { return 52000 + static_cast<uint32_t>(::getpid()) % 8000; }

[[noreturn]] void SleepAs(uid_t uid) {
  if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
  ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
  ::_exit(127);
}

// The processes of a login: a leader in a session of its own and, optionally, one child
// of it, in the leader's session or in a session it leads itself (as login starts the
// shell). Each sleeps under the uid given.
struct Login {
  pid_t leader = -1;
  pid_t child = -1;
};
struct LoginShape {
  uid_t leader_uid = 0;
  std::optional<uid_t> child_uid;
  bool child_own_session = false;
  bool ignore_hangup = false;
};

Login StartLogin(const LoginShape& shape) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    if (shape.ignore_hangup) ::signal(SIGHUP, SIG_IGN);
    pid_t child = -1;
    if (shape.child_uid) {
      child = ::fork();
      if (child == 0) {
        if (shape.child_own_session) ::setsid();
        SleepAs(*shape.child_uid);
      }
    }
    (void)!::write(fds[1], &child, sizeof child);
    SleepAs(shape.leader_uid);
  }
  ::close(fds[1]);
  Login login{leader, -1};
  if (::read(fds[0], &login.child, sizeof login.child) != sizeof login.child) login.child = -1;
  ::close(fds[0]);
  return login;
}

// Whether the process runs (a zombie does not).
bool Running(pid_t pid) {
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  auto close = stat->rfind(") ");
  return close != std::string::npos && stat->at(close + 2) != 'Z';
}

// Waits for the process to stop running.
bool Ends(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (!Running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Stop(const Login& login) {
  for (pid_t pid : {login.child, login.leader}) {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  int status = 0;
  if (login.leader > 0) ::waitpid(login.leader, &status, 0);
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
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A utmp record only names a process: the log-off hangs up the processes of that
// session that belong to the record's account, and never anyone else's.
TEST_F(SystemTest, UtmpLogoffHangsUpOnlyTheAccountsProcesses) {
  if (!CanChange()) GTEST_SKIP() << "needs root to start processes under the account";
  std::filesystem::create_directories(root_ + "/run");
  const uid_t dave = RunUid();
  AddAccount("dave", dave);
  struct Case {
    const char* what;
    LoginShape shape;
    const char* error;  // empty: the log-off succeeds
    bool leader_hung_up;
    bool child_hung_up;
  };
  const Case cases[] = {
      {"the account's session leader", {dave}, "", true, false},
      {"a process of root's in the account's session", {dave, 0u}, "", true, false},
      {"login's way: root's leader, the account's shell leading a session", {0, dave, true}, "", false, true},
      {"a record naming a process of root's", {0}, "Logout user failed (login session {} has no process of dave)",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root_ + "/run/utmp");
    Login login = StartLogin(c.shape);
    ASSERT_GT(login.leader, 0);
    ASSERT_EQ(login.child > 0, c.shape.child_uid.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteUtmp(root_ + "/run/utmp", login.leader, "dave", std::time(nullptr));
    EXPECT_EQ(Users().Logout("DAVE").message(), fmt::format(fmt::runtime(c.error), login.leader));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c.leader_hung_up) {
      EXPECT_TRUE(EndedByHangUp(login.leader));
    } else {
      EXPECT_TRUE(Running(login.leader));
    }
    if (login.child > 0) {
      EXPECT_TRUE(c.child_hung_up ? Ends(login.child) : Running(login.child));
    }
    Stop(login);
  }

  // Its process gone, the record names no session.
  EXPECT_TRUE(Users().Logout("dave").Is(ErrUserAlreadyLoggedOut()));
  // Nor does a stale record whose process id now belongs to a younger process.
  Login stranger = StartLogin({dave});
  WriteUtmp(root_ + "/run/utmp", stranger.leader, "dave", std::time(nullptr) - 3600);
  EXPECT_TRUE(Users().Logout("dave").Is(ErrUserAlreadyLoggedOut()));
  EXPECT_TRUE(Running(stranger.leader));
  Stop(stranger);
}

// Renaming waits, within its bound, for the account's processes to end: the holder of
// a name is logged off moments before it is moved out of the way.
TEST_F(SystemTest, ForceRenameWaitsForTheLoggedOffHoldersProcesses) {
  if (!CanChange()) GTEST_SKIP() << "needs root";
  std::filesystem::create_directories(root_ + "/run");
  const uid_t dave = RunUid();
  struct Case {
    const char* what;
    bool ignore_hangup;
    std::chrono::milliseconds wait;
    const char* error;  // a part of the result; empty: success
  };
  const Case cases[] = {
      {"the session ends on the hang-up", false, std::chrono::seconds(10), ""},
      {"a process that ignores the hang-up", true, std::chrono::milliseconds(300),
       "Rename procNetUserSetInfo.Call failed, dave still has 1 running process(es)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAccountFiles();
    AddAccount("dave", dave);
    std::filesystem::remove(root_ + "/run/utmp");
    LoginShape shape{dave};
    shape.ignore_hangup = c.ignore_hangup;
    Login login = StartLogin(shape);
    ASSERT_GT(login.leader, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteUtmp(root_ + "/run/utmp", login.leader, "dave", std::time(nullptr));
    acc::SystemOptions o;
    o.rename_wait = c.wait;
    auto u = Users(o);
    const std::string id = std::to_string(dave);
    const auto start = std::chrono::steady_clock::now();
    Error err = u.ForceRename("alice", "dave", "%s-%d", 999);
    if (*c.error == '\0') {
      ASSERT_FALSE(err) << err;
      EXPECT_TRUE(EndedByHangUp(login.leader));
      EXPECT_EQ(Line("etc/passwd", "dave-1"), "dave-1:x:" + id + ":" + id + "::/home/dave:/bin/sh");
      EXPECT_THAT(Line("etc/passwd", "dave"), HasSubstr("dave:x:51000:51000:Alice A"));
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.wait);
      EXPECT_TRUE(Running(login.leader));
      EXPECT_EQ(Line("etc/passwd", "dave"), "dave:x:" + id + ":" + id + "::/home/dave:/bin/sh");
      EXPECT_TRUE(*u.IsExists("alice"));
    }
    Stop(login);
  }
}

TEST_F(SystemTest, LogindSessionsAreTerminatedThroughLoginctl) {
  std::filesystem::create_directories(root_ + "/run/systemd/system");
  std::filesystem::create_directories(root_ + "/run/systemd/sessions");
  Write("run/systemd/sessions/c1", "UID=51000\nUSER=alice\nCLASS=background\nSTATE=active\n", 0644);
  Write("run/systemd/sessions/7", "UID=51000\nUSER=alice\nCLASS=user\nSTATE=active\nTTY=tty2\n", 0644);
  Write("run/systemd/sessions/12", "UID=51001\nUSER=bob\nCLASS=user\nSTATE=closing\n", 0644);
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

// Linux keeps accounts whose names differ only by case apart: a session is never taken
// for the session of the other one.
TEST_F(SystemTest, SessionsOfNamesThatDifferOnlyByCase) {
  AddAccount("Alice", 51005);
  std::filesystem::create_directories(root_ + "/run/systemd/system");
  std::filesystem::create_directories(root_ + "/run/systemd/sessions");
  Write("run/systemd/sessions/7", "UID=51000\nUSER=alice\nCLASS=user\nSTATE=active\nTTY=tty2\n", 0644);
  const std::string record = dir_.Path("loginctl.args");
  Write("loginctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + "\n", 0755);
  acc::SystemOptions o;
  o.loginctl = root_ + "/loginctl";
  auto u = Users(o);
  EXPECT_TRUE(u.Logout("Alice").Is(ErrUserAlreadyLoggedOut()));
  EXPECT_FALSE(u.LogoutWithoutCheck("Alice"));
  EXPECT_FALSE(std::filesystem::exists(record));
  ASSERT_FALSE(u.Logout("alice"));
  EXPECT_EQ(*platform::ReadFile(record), "terminate-session\n--\n7\n");
}

}  // namespace
}  // namespace k7::user

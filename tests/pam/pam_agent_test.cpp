// pam_k7.so against the real agent process and the directory simulator, called by
// pamtester and by k7-pam-call through the machine's libpam and a throw-away service
// file in /etc/pam.d.
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "lib/protocol/messages.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/pam/pam_harness.h"

namespace k7test {
namespace {

using namespace std::chrono_literals;
using namespace k7;
using namespace k7test::pam;

// The directory users of the end-to-end fixture (alice, bob, dave) and two more; the
// local accounts the module sees (dave has none; localadmin is unknown to the
// directory; root and svc are not normal accounts).
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PamAgentTest : public E2ETest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "writes PAM service files to /etc/pam.d: run as root";
    E2ETest::SetUp();
    for (auto [name, status] : {std::pair{"carol", "Disabled"}, std::pair{"erin", "Staged"}}) {
      dirsim::UserSeed u;
      u.Username = name;
      u.Password = std::string("pw-") + name;
      u.UserStatus = status;
      ASSERT_FALSE(sim_->AddUser(u));
    }
    accounts_root_ = dir_.Path("root");
    WriteAccounts(accounts_root_, {"root:x:0:0:root:/root:/bin/bash",
                                   "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin",
                                   "alice:x:1001:1001:Alice:/home/alice:/bin/bash",
                                   "bob:x:1002:1002:Bob:/home/bob:/bin/bash",
                                   "carol:x:1003:1003:Carol:/home/carol:/bin/bash",
                                   "erin:x:1004:1004:Erin:/home/erin:/bin/bash",
                                   "localadmin:x:1005:1005:Admin:/home/localadmin:/bin/bash",
                                   "svc:x:1006:1006:Service:/srv:/usr/sbin/nologin"});
    Provision("init", "updated");
    StartAgent();
    ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
    // Sign-ins are answered by the directory once the first full sync is through.
    ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; })) << ServiceLog();
  }

  std::string Socket() const { return dir_.Path("zarnk7ia-service"); }
  // The agent's list of the accounts the directory manages, in the test's data folder;
  // no fail delay (its own test below has it).
  std::string Line(int timeout_seconds = 10, const std::string& control = "required",
                   const std::string& delay = "nodelay") const {
    return ModuleLine(Socket(), accounts_root_, timeout_seconds, control,
                      "managed=" + ManagedList() + (delay.empty() ? "" : " " + delay));
  }
  // Beside the data folder, where the agent keeps it.
  std::string ManagedList() const { return df_.root() + "/Ostrinda/managed_accounts"; }
  bool WaitListed(const std::string& name) const {
    return Eventually([&] { return ReadFile(ManagedList()).find(name + "\n") != std::string::npos; }, 15s);
  }

  // The sign-in activities the directory received: (level, actor, rendered text);
  // the agent's own ("system") left out.
  std::set<std::tuple<std::string, std::string, std::string>> Trail() const {
    std::set<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& m : sim_->ReceivedMessages("log")) {
      std::vector<protocol::ActivityMessage> batch;
      if (json::Decode(m.Data, batch)) continue;
      for (const auto& a : batch) {
        if (a.Actor != "system") out.emplace(a.Level, a.Actor, a.Event);
      }
    }
    return out;
  }

  std::string accounts_root_;
};

std::string HostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(PamAgentTest, DirectoryPasswordDecidesAndEveryAnsweredSignInIsRecorded) {
  ServiceFile service(Line());
  struct Case {
    const char* user;
    const char* password;
    int want;
  } cases[] = {
      {"alice", "pw-alice", PAM_SUCCESS},
      {"alice", "pw-bob", PAM_AUTH_ERR},
      {"bob", "pw-bob", PAM_SUCCESS},
      {"localadmin", "local-secret", PAM_USER_UNKNOWN},  // a local account the directory does not know
      {"dave", "pw-dave", PAM_USER_UNKNOWN},             // a directory user without a local account
      {"root", "pw-alice", PAM_USER_UNKNOWN},            // system accounts are not the directory's
      {"svc", "pw-alice", PAM_USER_UNKNOWN},             // no login shell
      {"carol", "pw-carol", PAM_ACCT_EXPIRED},           // disabled in the directory
      {"erin", "pw-erin", PAM_PERM_DENIED},              // staged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    const Ran r = Pamtester(service.name(), c.user, c.password);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(CodeName(PamtesterCode(r)), CodeName(c.want)) << r.output;
  }
  // The directory forbids bob from now on, and the sign-in meets it before any event
  // does (once the agent has applied it, bob is no longer listed and his account is
  // disabled): his account is the directory's, so no other module may let him in either.
  ASSERT_FALSE(sim_->SetForbidden("bob", true, /*push=*/false));
  const Ran forbidden = Pamtester(service.name(), "bob", "pw-bob");
  EXPECT_EQ(CodeName(PamtesterCode(forbidden)), CodeName(PAM_PERM_DENIED)) << forbidden.output;
  EXPECT_TRUE(WaitAccount("bob", [](const Local& l) { return l.exists && !l.enabled; })) << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return ReadFile(ManagedList()).find("bob\n") == std::string::npos; }, 15s));

  // The directory hears of every sign-in the agent answered, and of no other.
  const std::string host = HostName();
  const std::set<std::tuple<std::string, std::string, std::string>> want = {
      {"info", "alice", "alice has signed in to " + host + " successfully."},
      {"warning", "alice", "alice has failed to sign in to " + host + "."},
      {"info", "bob", "bob has signed in to " + host + " successfully."},
      {"warning", "bob", "bob has failed to sign in to " + host + "."},
      {"warning", "localadmin", "localadmin has failed to sign in to " + host + "."},
      {"warning", "carol", "carol has failed to sign in to " + host + "."},
      {"warning", "erin", "erin has failed to sign in to " + host + "."},
  };
  // The agent sends one batch a minute.
  EXPECT_TRUE(Eventually([&] { return Trail() == want; }, 100s)) << ::testing::PrintToString(Trail());
  for (const auto& [level, actor, text] : Trail()) {
    for (const char* never : {"dave", "root", "svc"}) EXPECT_EQ(text.find(never), std::string::npos) << text;
  }
}

TEST_F(PamAgentTest, FrozenOrStoppedAgentIsUnavailableWithinTheTimeout) {
  ServiceFile service(Line(2));
  ASSERT_TRUE(WaitListed("alice")) << "the agent lists the accounts it keeps in step: " << ReadFile(ManagedList());
  ASSERT_EQ(::kill(agent_->pid(), SIGSTOP), 0);
  const Ran frozen = Pamtester(service.name(), "alice", "pw-alice");
  ASSERT_EQ(::kill(agent_->pid(), SIGCONT), 0);
  // alice's account is the directory's: an agent that cannot answer refuses it.
  EXPECT_EQ(CodeName(PamtesterCode(frozen)), CodeName(PAM_AUTH_ERR)) << frozen.output << ServiceLog();
  EXPECT_GE(frozen.took, 2s);
  EXPECT_LT(frozen.took, 5s) << "the time-out covers the whole sign-in";

  // Thawed, it signs in again.
  const Ran thawed = Pamtester(service.name(), "alice", "pw-alice");
  EXPECT_EQ(CodeName(PamtesterCode(thawed)), CodeName(PAM_SUCCESS)) << thawed.output;

  // Slow, but within the time-out: the sign-in waits for it.
  ServiceFile patient(Line(6));
  ASSERT_EQ(::kill(agent_->pid(), SIGSTOP), 0);
  Ran slow;
  std::thread caller([&] { slow = Pamtester(patient.name(), "alice", "pw-alice"); });
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(agent_->pid(), SIGCONT), 0);
  caller.join();
  EXPECT_EQ(CodeName(PamtesterCode(slow)), CodeName(PAM_SUCCESS)) << slow.output;
  EXPECT_GE(slow.took, 2s);

  StopAgent();
  const Ran stopped = Pamtester(service.name(), "alice", "pw-alice");
  EXPECT_EQ(CodeName(PamtesterCode(stopped)), CodeName(PAM_AUTH_ERR)) << stopped.output;
  EXPECT_LT(stopped.took, 2s);
  // A local account the directory does not manage is left to the other modules.
  const Ran local = Pamtester(service.name(), "localadmin", "local-secret");
  EXPECT_EQ(CodeName(PamtesterCode(local)), CodeName(PAM_AUTHINFO_UNAVAIL)) << local.output;
}

// The stack README.md gives administrators, with pam_permit standing in for pam_unix
// (which would check the local password). An account the directory manages is decided
// by the directory alone: a wrong password, a refusal, and an agent that is saturated,
// frozen or stopped all end the sign-in. A local account the directory does not know is
// left to the local password whenever the agent cannot decide.
TEST_F(PamAgentTest, DocumentedStackNeverLeavesAManagedAccountToTheLocalPassword) {
  ServiceFile service(Line(2, "[success=2 authinfo_unavail=ignore user_unknown=ignore default=die]") +
                      "auth [success=1 default=ignore] pam_permit.so\n"
                      "auth requisite pam_deny.so\n"
                      "auth required pam_permit.so\n");
  ASSERT_TRUE(WaitListed("alice")) << "the agent lists the accounts it keeps in step";
  struct Case {
    const char* user;
    const char* password;
    int want;
  } running[] = {
      {"alice", "pw-alice", PAM_SUCCESS},
      {"alice", "wrong", PAM_AUTH_ERR},
      {"carol", "pw-carol", PAM_ACCT_EXPIRED},
      {"localadmin", "local-secret", PAM_SUCCESS},  // left to the local password
  };
  for (const auto& c : running) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    const Ran r = Pamtester(service.name(), c.user, c.password);
    EXPECT_EQ(CodeName(PamtesterCode(r)), CodeName(c.want)) << r.output;
  }
  // The directory forbids bob from now on (the sign-in meets it before any event does):
  // his local password does not open the door.
  ASSERT_FALSE(sim_->SetForbidden("bob", true, /*push=*/false));
  const Ran forbidden = Pamtester(service.name(), "bob", "local-password");
  EXPECT_EQ(CodeName(PamtesterCode(forbidden)), CodeName(PAM_PERM_DENIED)) << forbidden.output;

  const std::string syslog_file = dir_.Path("syslog");
  // `why`: the reasons the module may give, any one of them.
  auto away = [&](const std::string& how, const std::vector<std::string>& why) {
    SCOPED_TRACE(how);
    std::remove(syslog_file.c_str());
    const Ran managed = PamCall(service.name(), "alice", "local-password", syslog_file);
    EXPECT_EQ(CodeName(managed.exit_code), CodeName(PAM_AUTH_ERR)) << managed.output;
    bool said = false;
    for (const auto& l : ReadLines(syslog_file)) {
      for (const auto& w : why) {
        said = said || (l.find(w) != std::string::npos && l.find("no other module decides") != std::string::npos);
      }
    }
    EXPECT_TRUE(said) << "no syslog line saying " << ::testing::PrintToString(why) << ":\n"
                      << ::testing::PrintToString(ReadLines(syslog_file));
    const Ran local = Pamtester(service.name(), "localadmin", "local-secret");
    EXPECT_EQ(CodeName(PamtesterCode(local)), CodeName(PAM_SUCCESS)) << local.output;
  };
  {
    // Every slot and the whole queue taken by processes of root's (16 connections each).
    std::vector<int> holds;
    for (int i = 0; i < 40; ++i) {
      int hold = -1;
      ASSERT_EQ(RunPipeClient(Socket(), "-", 16, "stall", &hold), (std::vector<std::string>{"ready"}));
      holds.push_back(hold);
    }
    // The refused connection is closed at once: before the module's request, or after.
    away("saturated", {"connection closed by the service", "Broken pipe", "Connection reset"});
    for (int fd : holds) ::close(fd);
  }
  ASSERT_EQ(::kill(agent_->pid(), SIGSTOP), 0);
  away("frozen", {"the agent did not answer in time"});
  ASSERT_EQ(::kill(agent_->pid(), SIGCONT), 0);
  StopAgent();
  away("stopped", {"cannot reach the agent"});
}

// A sign-in program that does not run as root (a screen locker under the user's own
// account) cannot reach the agent: it reads the list like anyone, refuses the accounts the
// directory manages and leaves the others to the local password.
TEST_F(PamAgentTest, CallersThatAreNotRootReadTheListToo) {
  ASSERT_TRUE(WaitListed("alice"));
  // What the module reads must be reachable by the caller: the folders the test made.
  for (const std::string& folder : {dir_.path(), df_.root()}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  TempDir open;
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  ServiceFile service(Line(2, "[success=2 authinfo_unavail=ignore user_unknown=ignore default=die]") +
                      "auth [success=1 default=ignore] pam_permit.so\n"
                      "auth requisite pam_deny.so\n"
                      "auth required pam_permit.so\n");
  auto asNobody = [&](const std::string& user, const std::string& password) {
    std::string hex;
    for (unsigned char c : user) hex += fmt::format("{:02x}", c);
    return RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CallerPath(), service.name(), hex},
                      password, {"K7_PAM_SYSLOG=" + open.Path("syslog")});
  };
  const Ran managed = asNobody("alice", "pw-alice");
  EXPECT_EQ(CodeName(managed.exit_code), CodeName(PAM_AUTH_ERR)) << managed.output;
  const Ran local = asNobody("localadmin", "local-secret");
  EXPECT_EQ(CodeName(local.exit_code), CodeName(PAM_SUCCESS)) << local.output;
}

// The list is written at every start from the stores, without the directory (whose
// master key the verifier store waits for): a managed account stays refused to the local
// password when the agent restarts while the directory is away.
TEST_F(PamAgentTest, TheListIsWrittenAtStartWithoutTheDirectory) {
  ASSERT_TRUE(WaitListed("alice"));
  StopAgent();
  StopDirectory();
  ASSERT_EQ(std::remove(ManagedList().c_str()), 0);
  StartAgent();
  EXPECT_TRUE(WaitListed("alice")) << ServiceLog();
  struct stat st {};
  ASSERT_EQ(::stat(ManagedList().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by sign-in programs that are not root";
  ServiceFile service(Line(2, "[success=2 authinfo_unavail=ignore user_unknown=ignore default=die]") +
                      "auth [success=1 default=ignore] pam_permit.so\n"
                      "auth requisite pam_deny.so\n"
                      "auth required pam_permit.so\n");
  const Ran managed = Pamtester(service.name(), "alice", "local-password");
  EXPECT_EQ(CodeName(PamtesterCode(managed)), CodeName(PAM_AUTH_ERR)) << managed.output;
}

// A failed sign-in costs the caller libpam's fail delay (as pam_unix's does) unless the
// line says nodelay.
TEST_F(PamAgentTest, AFailureDelaysTheCaller) {
  ServiceFile delayed(Line(10, "required", ""));
  ServiceFile quick(Line());
  const Ran fast = Pamtester(quick.name(), "alice", "");
  EXPECT_EQ(CodeName(PamtesterCode(fast)), CodeName(PAM_AUTH_ERR)) << fast.output;
  const Ran slow = Pamtester(delayed.name(), "alice", "");
  EXPECT_EQ(CodeName(PamtesterCode(slow)), CodeName(PAM_AUTH_ERR)) << slow.output;
  // libpam draws the delay around the 2 s asked for, never below half of it.
  EXPECT_GE(slow.took, 950ms);
  EXPECT_GT(slow.took, fast.took);
}

TEST_F(PamAgentTest, BadInputGetsAPamErrorAndASyslogLineNeverASuccess) {
  ServiceFile service(Line());
  const std::string syslog_file = dir_.Path("syslog");
  struct Case {
    std::string label;
    std::string user;
    std::string password;
    int want;
    std::string logged;  // in the module's syslog line
  } cases[] = {
      {"control character", "ali\x01" "ce", "pw-alice", PAM_USER_UNKNOWN, "ali\\x01ce"},
      {"line feed", "alice\nalice", "pw-alice", PAM_USER_UNKNOWN, "alice\\x0aalice"},
      {"300 characters", std::string(300, 'a'), "pw-alice", PAM_USER_UNKNOWN, "refused"},
      {"NUL first", std::string("\0alice", 6), "pw-alice", PAM_USER_UNKNOWN, "refused"},
      {"NUL inside", std::string("ali\0ce", 6), "pw-alice", PAM_USER_UNKNOWN, "ali has no normal local account"},
      {"invalid UTF-8", "alic\xff", "pw-alice", PAM_USER_UNKNOWN, "alic\\xff"},
      {"empty password", "alice", "", PAM_AUTH_ERR, "empty password"},
      {"1 MiB password", "alice", std::string(1 << 20, 'p'), PAM_AUTH_ERR, "authentication failure for alice"},
      {"1 MiB of bytes", "alice", std::string(1 << 20, '\xfe'), PAM_AUTH_ERR, "authentication failure for alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove(syslog_file.c_str());
    const Ran r = PamCall(service.name(), c.user, c.password, syslog_file);
    ASSERT_EQ(r.term_signal, 0) << "the calling program crashed";
    EXPECT_EQ(CodeName(r.exit_code), CodeName(c.want)) << r.output;
    const auto lines = ReadLines(syslog_file);
    bool found = false;
    for (const auto& l : lines) {
      found = found || (l.find("pam_k7") != std::string::npos && l.find(c.logged) != std::string::npos);
      EXPECT_EQ(l.find("pw-alice"), std::string::npos) << l;
      if (c.password.size() > 8) {
        EXPECT_EQ(l.find(c.password.substr(0, 8)), std::string::npos) << l;
      }
    }
    EXPECT_TRUE(found) << "no syslog line with \"" << c.logged << "\":\n" << ::testing::PrintToString(lines);
  }
  // Still serving: the right password after all that.
  const Ran right = PamCall(service.name(), "alice", "pw-alice", syslog_file);
  EXPECT_EQ(CodeName(right.exit_code), CodeName(PAM_SUCCESS)) << right.output;
  EXPECT_NE(right.output.find("setcred: Success"), std::string::npos) << right.output;
  EXPECT_EQ(ServiceLog().find("pw-alice"), std::string::npos);
}

}  // namespace
}  // namespace k7test

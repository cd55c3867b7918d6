// The directory's answers at scale and in every order, against the real agent process:
// a message over the limit, hundreds of sign-ins at once while the directory does not
// answer them, and one directory password that must not open a second local account.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "platform/linux/run_tool.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/signin_client/client.h"

namespace k7test {
namespace {

using namespace k7;
using namespace std::chrono_literals;
using dirsim::Hostility;

// The activities the directory received whose text holds `text`.
size_t ActivitiesWith(const dirsim::DirectorySim& sim, const std::string& text) {
  size_t n = 0;
  for (const auto& m : sim.ReceivedMessages("log")) {
    for (size_t at = m.Data.find(text); at != std::string::npos; at = m.Data.find(text, at + 1)) ++n;
  }
  return n;
}

class ScaleTest : public E2ETest {};

// A message over the limit is read past and dropped, with its size and the limit in the
// log; the connection ends and is dialled again after the back-off of a failed dial
// (never at once), however often the directory sends it; the directory hears of it once.
TEST_F(ScaleTest, MessageOverTheLimitIsDroppedNamedAndRedialledAfterABackOff) {
  agent_env_.emplace_back("K7_BACKOFF_UNIT_MS", "20");
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; })) << ServiceLog();
  sim_->SetHostility(Hostility::kGiantMessage);
  const size_t admitted = sim_->Admitted();
  ASSERT_FALSE(sim_->Disconnect(uuid()));
  ASSERT_TRUE(Eventually([&] { return sim_->Admitted() >= admitted + 4; }, 90s)) << ServiceLog();
  // Sign-ins went on all along (from the local stores while no connection was up).
  EXPECT_FALSE(SignIn("alice", "pw-alice"));
  sim_->SetHostility(Hostility::kNone);
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 20s)) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return ActivitiesWith(*sim_, "was over the agent's limit") >= 1; }, 30s));

  const auto dropped = LogLines("directory message dropped: ");
  ASSERT_GE(dropped.size(), 3u);
  EXPECT_NE(dropped[0].find("209715" /* 200 MiB and the envelope */), std::string::npos) << dropped[0];
  EXPECT_NE(dropped[0].find("over the limit of 100663296 bytes"), std::string::npos) << dropped[0];
  // Each drop is followed by a wait that grows as after failed dials: no "sleep 0s"
  // after the first drop until the directory behaves again.
  const std::string log = ServiceLog();
  const size_t first = log.find("directory message dropped: ");
  const size_t last = log.rfind("directory message dropped: ");
  std::vector<std::string> sleeps;
  for (size_t at = log.find("msg=\"sleep ", first); at != std::string::npos && at < last;
       at = log.find("msg=\"sleep ", at + 1)) {
    sleeps.push_back(log.substr(at + 11, log.find('"', at + 11) - at - 11));
  }
  ASSERT_GE(sleeps.size(), 2u);
  for (const auto& s : sleeps) EXPECT_NE(s, "0s") << "an immediate redial after a dropped message";
  EXPECT_EQ(ActivitiesWith(*sim_, "was over the agent's limit"), 1u) << "reported once";
}

// Hundreds of sign-ins at once while the directory does not answer them: the waits run
// out, the agent closes the silent connection, and the full sync of the next one removes
// no stored user, so every sign-in is served from the local stores. Each user has a
// stored record and no local account (a sync would otherwise prune it). Half of them
// start at once; the other half at once after the new connection's full sync began, so
// that their fallback comes after it.
TEST_F(ScaleTest, ThreeHundredSignInsAtOnceAreServedWhenTheDirectoryIsSilent) {
  constexpr size_t kSignIns = 300;
  for (size_t i = 0; i < kSignIns; ++i) {
    dirsim::UserSeed u;
    u.Username = "s" + std::to_string(i);
    u.Password = "pw-" + u.Username;
    ASSERT_FALSE(sim_->AddUser(u));
  }
  df_.Write("login_timeout", "1");
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; })) << ServiceLog();
  // Each signs in once with the directory up: its record is stored.
  for (size_t i = 0; i < kSignIns; ++i) {
    const std::string name = "s" + std::to_string(i);
    ASSERT_FALSE(SignIn(name, "pw-" + name)) << name << "\n" << ServiceLog();
  }
  // From now on the directory answers no "user" query: every sign-in's wait runs out.
  // (No new connection first: its full sync would prune these users, who have no local
  // account, before any sign-in began.)
  sim_->SetHostility(Hostility::kSilentUsers);
  const size_t admitted = sim_->Admitted();
  auto byId = [&] {
    size_t n = 0;
    for (const auto& m : sim_->ReceivedMessages("user")) n += m.Data.find(R"("idType":"ID")") != std::string::npos;
    return n;
  };
  const size_t syncs = byId();

  int waves[2][2];
  ASSERT_EQ(::pipe(waves[0]), 0);
  ASSERT_EQ(::pipe(waves[1]), 0);
  struct Child {
    int pid = -1;
    int out = -1;
  };
  std::vector<Child> children;
  const auto env = EnvironmentWith({});
  for (size_t i = 0; i < kSignIns; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string name = "s" + std::to_string(i);
    Child c;
    c.pid = SpawnTied({BuiltProgram("tests/e2e/signin_child"), name, "pw-" + name}, env,
                      {waves[i < kSignIns / 2 ? 0 : 1][0], out[1], -1});
    ASSERT_GT(c.pid, 0);
    ::close(out[1]);
    c.out = out[0];
    children.push_back(c);
  }
  for (auto& w : waves) ::close(w[0]);
  ::close(waves[0][1]);  // the first half, all at once
  // Their waits run out, the silent connection is closed, a new one begins its sync.
  EXPECT_TRUE(Eventually([&] { return sim_->Admitted() > admitted && byId() > syncs; }, 30s)) << ServiceLog();
  ::close(waves[1][1]);  // the second half, all at once
  size_t signedIn = 0;
  std::vector<std::string> failures;
  for (auto& c : children) {
    std::string text;
    char buf[512];
    for (ssize_t r; (r = ::read(c.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(r));
    ::close(c.out);
    ::waitpid(c.pid, nullptr, 0);
    if (text.rfind("ok ", 0) == 0) {
      ++signedIn;
    } else {
      failures.push_back(text);
    }
  }
  EXPECT_EQ(signedIn, kSignIns) << failures.size() << " failed, the first: " << (failures.empty() ? "" : failures[0]);
  EXPECT_TRUE(WaitLog("no stored user is removed in this pass: it follows a sign-in's time-out")) << ServiceLog();
  sim_->SetHostility(Hostility::kNone);
}

// One password, one account: on Linux "alicia" and "ALICIA" are two accounts, and the
// directory user alicia matches both under the case rule. Neither is signed in by
// alicia's directory password, online or from the local stores; the sync changes
// neither and reports the conflict once.
TEST_F(ScaleTest, OneDirectoryPasswordNeverOpensASecondLocalAccount) {
  if (auto why = UseLinuxRoot({"alicia", "bob"}); !why.empty()) GTEST_SKIP() << why;
  dirsim::UserSeed u;
  u.Username = "alicia";
  u.DisplayName = "Alicia Directory";
  u.Password = "pw-alicia";
  ASSERT_FALSE(sim_->AddUser(u));
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(WaitAccount("alicia", [](const Local& l) { return l.display == "Alicia Directory"; })) << ServiceLog();
  ASSERT_FALSE(SignIn("alicia", "pw-alicia")) << "one account: signed in";

  // An administrator makes ALICIA with the system's own tool, which allows it.
  auto run = platform::linux_impl::RunTool("/usr/sbin/useradd", {"-P", root_, "-s", "/bin/bash", "--", "ALICIA"}, {});
  ASSERT_TRUE(run.ok() && run->exit_code == 0) << (run.ok() ? run->output : run.error().message());
  auto files = [&] {
    std::string all;
    for (const char* f : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
      all += platform::ReadFile(root_ + f).value_or("");
    }
    return all;
  };
  ASSERT_FALSE(sim_->SetPrivilege("alicia", "administrator"));  // the directory changes the user
  ASSERT_FALSE(sim_->GroupChanged("again"));                      // and a full sync follows
  ASSERT_TRUE(WaitLog("'alicia' not applied to a local account: 2 local accounts: alicia, ALICIA")) << ServiceLog();
  const std::string before = files();

  for (const char* name : {"alicia", "ALICIA"}) {
    Error err = SignIn(name, "pw-alicia");
    EXPECT_TRUE(err) << name << " signed in online";
    EXPECT_NE(err.message().find("request server failed"), std::string::npos) << err;
  }
  // The directory away: the same from the local stores.
  const uint16_t port = sim_->port();
  constexpr const char* kReport = "has not been applied to a local account";
  // Activities go up in batches, at most one a minute: the report has gone to this
  // directory, or it waits in the agent for the next connection. One that has gone is
  // waited for here, as a batch still on its way is lost with a directory that closes.
  const auto sent = [&] {
    const auto lines = LogLines(">>> [log]");
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(kReport) != l.npos; });
  };
  if (sent()) {
    ASSERT_TRUE(Eventually([&] { return ActivitiesWith(*sim_, kReport) >= 1; }, 30s)) << ServiceLog();
  }
  const size_t reportedBefore = ActivitiesWith(*sim_, kReport);
  StopDirectory();
  ASSERT_TRUE(WaitLog("readConn thread done")) << ServiceLog();
  for (const char* name : {"alicia", "ALICIA"}) {
    Error err = SignIn(name, "pw-alicia");
    EXPECT_TRUE(err) << name << " signed in from the local stores";
  }
  EXPECT_GE(LogLines("fallback to get db user data").size(), 2u);
  EXPECT_EQ(files(), before) << "neither account was changed";
  EXPECT_FALSE(Account("alicia").privilege == "administrator");

  // The directory back (a new one that knows alicia too): the report, if it has not gone
  // yet, goes now; a full sync meets the same conflict, logs it again and does not report
  // it again.
  StartDirectory(port);
  ASSERT_FALSE(sim_->AddUser(u));
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 30s)) << ServiceLog();
  auto reported = [&] { return reportedBefore + ActivitiesWith(*sim_, kReport); };
  ASSERT_TRUE(Eventually([&] { return reported() >= 1; }, 30s)) << ServiceLog();
  const size_t logged = LogLines("'alicia' not applied to a local account").size();
  ASSERT_FALSE(sim_->GroupChanged("once more"));
  ASSERT_TRUE(Eventually([&] { return LogLines("'alicia' not applied to a local account").size() > logged; }, 30s))
      << ServiceLog();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(reported(), 1u);
  EXPECT_EQ(files(), before) << "neither account was changed";
}

}  // namespace
}  // namespace k7test

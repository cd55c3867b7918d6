/*
 * Runs the agent as a child process on a temporary data folder and judges it from outside, by its
 * log, its status file, its stores and its exit status. The folder is prepared before the start,
 * and since the child runs at its own pace, the tests poll for a log text or a file change before
 * they look further or stop it. Two tests at the end instead call Program::Stop inside the test
 * process, with workers started here. Those workers and the stop signal are shared by the whole
 * process, so a worker must not outlive its test.
 */
#include "lib/service/program.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/db/engine.h"
#include "lib/db/stores.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/utils/device_status.h"
#include "lib/utils/json.h"
#include "lib/utils/system_lock.h"
#include "platform/accounts.h"
#include "tests/support/mode.h"
#include "tests/support/support.h"

namespace k7::service {
namespace {

// The agent started as a process of its own: on Linux only for now.
#ifdef _WIN32
#define K7_NEEDS_AGENT_PROCESS() GTEST_SKIP() << "starts the agent as a process: not on Windows yet"
#else
// The other form skips by returning from the function it stands in, so the macro belongs directly
// in the test body and ahead of any set-up. Here it is an empty statement.
#define K7_NEEDS_AGENT_PROCESS() (void)0
#endif


using namespace std::chrono_literals;

// What the installation ships besides the status: the configuration version and the
// first device signature, taken from this machine.
void Provision(const k7test::TempDataFolder& df) {
  df.Write("config_version", "6");
  device_uuid::DeviceSignature sig;
  // A signature of the running machine lets the start's hardware check pass; the tests for other
  // hardware overwrite the file afterwards. A failed assertion leaves only this helper, not the
  // test.
  ASSERT_FALSE(device_uuid::CollectDeviceSignature(1, sig));
  ASSERT_FALSE(device_uuid::SaveToFile(df.Path("device_signature"), sig));
}

// The agent with its standard output kept for reading, on a sandbox computer of its
// own: handing the accounts back on other hardware must not touch this machine's.
class Agent : public k7test::AgentProcess {
 public:
  // The output path is built twice because the base class is initialised before out_ and cannot
  // use it yet.
  explicit Agent(const std::string& programdata)
      : AgentProcess(programdata, programdata + "/agent.out",
                     {{"K7_ACCOUNTS", "sandbox:" + programdata + "/accounts.json"}}),
        out_(programdata + "/agent.out") {}
  // Reads the file afresh on each call, so it can be polled while the agent is still writing. A
  // file not there yet gives an empty text.
  std::string Stdout() const {
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string out_;
};

// Binary mode keeps line ends as they are, which the check for \r\n needs. A missing file gives an
// empty text, so a caller for whom that would look like success has to test for it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives up with false after 10 seconds. The whole file is searched, so a text left by an earlier
// run matches as well: wait for one that only the new run can have written.
bool WaitForText(const std::string& path, const std::string& text) {
  return k7test::Eventually([&] { return ReadAll(path).find(text) != std::string::npos; }, 10s);
}

TEST(Service, FreshInstallationAsksForARebootThenRunsNormally) {
  K7_NEEDS_AGENT_PROCESS();
  k7test::TempDataFolder df;
  Provision(df);
  df.Write("device_status", "newly_installed");
  df.Write("tenant", "acme");
  df.Write("domain", "k7.example.com");
  std::string log = df.Path("log/service.log");
  {
    Agent agent(df.root());
    ASSERT_TRUE(WaitForText(log, "Service start with status 'newly_installed'")) << ReadAll(log);
    // The log line is written with the old status, so the change to the new one is waited for
    // separately.
    ASSERT_TRUE(k7test::Eventually([&] { return df.Read("device_status") == "reboot_needed"; }, 5s));
    // Starts at -1, so a status that Stop never filled in cannot pass for a clean 0.
    int status = -1;
    auto took = agent.Stop(&status);
    ASSERT_GE(took.count(), 0) << "the agent did not stop";
    EXPECT_LT(took, 5s);
    EXPECT_EQ(status, 0);
  }
  // Read after the agent has ended, so the closing lines are in it.
  std::string content = ReadAll(log);
  EXPECT_NE(content.find("msg=\"====== Start service: 1.0.0-00302 ======\""), std::string::npos);
  EXPECT_NE(content.find("msg=\"Service stopping ...\""), std::string::npos);
  EXPECT_NE(content.find("msg=\"====== Stop service: 1.0.0-00302 ======\""), std::string::npos);
  EXPECT_NE(content.find("\r\n"), std::string::npos);
  // A doubled \r would mean that a line end already written as \r\n was converted once more.
  EXPECT_EQ(content.find("\r\r"), std::string::npos);
  EXPECT_EQ(df.Read("device_status"), "init") << "a stop in reboot_needed turns it into init";
  EXPECT_NE(ReadAll(df.Path("log/stderr.txt")).find("Init at "), std::string::npos);
  EXPECT_EQ(k7test::ModeOf(df.Path("log")), k7test::ModeShown(std::filesystem::perms::owner_all))
      << "the log folder is the agent's own";

  // The next start finds "init" and leaves it.
  Agent again(df.root());
  // The first run logged 'newly_installed', so this text can only come from the second start.
  ASSERT_TRUE(WaitForText(log, "Service start with status 'init'"));
  EXPECT_GE(again.Stop(nullptr).count(), 0);
  EXPECT_EQ(df.Read("device_status"), "init");
}

#ifndef _WIN32
// The shipped program started by hand with arguments: it answers and ends, it never
// starts a second agent beside a running one.
TEST(Service, ArgumentsAreAnsweredWithoutStartingTheAgent) {
  k7test::TempDataFolder df;
  Provision(df);
  df.Write("device_status", "init");
  // Each case gives the arguments, the exit status and a text the answer must contain. Of several
  // arguments the first is the one named: "run now" is answered with 'run'.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "takes no arguments"},
      {{"--version"}, 0, "zarnk7ia-service 1.0.0-00302"},
      {{"--bogus"}, 2, "unexpected argument '--bogus'"},
      {{"run", "now"}, 2, "unexpected argument 'run'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    int out[2];
    // Close-on-exec keeps stray copies of the pipe out of the child, which gets just the write end
    // passed to it as its output.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv = {k7test::BuiltProgram("main/zarnk7ia-service")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Both outputs go to the same pipe, so the answer is found whichever of the two it is written
    // to.
    const int pid = k7test::SpawnTied(argv, k7test::EnvironmentWith({"PROGRAMDATA=" + df.root()}), {-1, out[1], out[1]});
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    std::string said;
    char buf[512];
    // The loop ends when the last write end is closed. That is why the parent closes its own copy
    // right after the spawn: with it open, read would wait for ever even after the child had
    // ended.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = -1;
    ASSERT_TRUE(k7test::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s))
        << "still running: it started an agent";
    // The exit status means something only after a normal end, not after a signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
  EXPECT_FALSE(df.Exists("log/service.log")) << "no start-up ran";
}

// Test hooks live in the test build of the agent only: the shipped program holds no
// name of them (the test build does, so the search below can find them).
TEST(Service, TheShippedAgentHoldsNoTestHook) {
  const std::string shipped = ReadAll(k7test::BuiltProgram("main/zarnk7ia-service"));
  const std::string test_build = ReadAll(k7test::BuiltProgram("main/k7-e2e-agent"));
  // ReadAll gives an empty text for a missing file, and no hook would be found in that, so the
  // test would pass without having looked at anything.
  ASSERT_FALSE(shipped.empty());
  for (const char* hook : {"K7_BACKOFF_UNIT_MS", "K7_ACCOUNTS", "sandbox:"}) {
    EXPECT_EQ(shipped.find(hook), std::string::npos) << hook;
    // Finding each name in the test build shows that the search works and that the names are still
    // current. A renamed hook fails here instead of slipping past the check above.
    EXPECT_NE(test_build.find(hook), std::string::npos) << hook;
  }
}
#endif

TEST(Service, RebootNeededBecomesInitAtStart) {
  K7_NEEDS_AGENT_PROCESS();
  k7test::TempDataFolder df;
  Provision(df);
  df.Write("device_status", "reboot_needed");
  Agent agent(df.root());
  ASSERT_TRUE(WaitForText(df.Path("log/service.log"), "Service start with status 'reboot_needed'"));
  // Checked before Stop is called, because a stop also turns reboot_needed into init and would
  // hide a start that did not.
  ASSERT_TRUE(k7test::Eventually([&] { return df.Read("device_status") == "init"; }, 5s));
  EXPECT_GE(agent.Stop(nullptr).count(), 0);
}

TEST(Service, RemovedDeviceOnlyServesSignIn) {
  K7_NEEDS_AGENT_PROCESS();
  k7test::TempDataFolder df;
  Provision(df);
  df.Write("device_status", "removed");
  Agent agent(df.root());
  ASSERT_TRUE(WaitForText(df.Path("log/service.log"), "Device status: removed"));
  EXPECT_EQ(df.Read("device_status"), "removed");
  EXPECT_GE(agent.Stop(nullptr).count(), 0);
}

TEST(Service, MissingDeviceSignatureEndsTheStart) {
  K7_NEEDS_AGENT_PROCESS();
  k7test::TempDataFolder df;
  // Provision is left out and its other file written by hand, so the signature is the one thing
  // missing.
  df.Write("config_version", "6");
  df.Write("device_status", "init");
  Agent agent(df.root());
  ASSERT_TRUE(WaitForText(df.Path("log/service.log"), "checkDeviceSignature failed ("));
  EXPECT_GE(agent.Stop().count(), 0);
  EXPECT_FALSE(df.Exists("device_signature")) << "the check never creates the file";
}

TEST(Service, OtherHardwareMarksTheDeviceAndClearsTheStores) {
  K7_NEEDS_AGENT_PROCESS();
  k7test::TempDataFolder df;
  Provision(df);
  df.Write("device_status", "approved");
  device_uuid::DeviceSignature other;
  // Differs from the 1 that Provision collects with, so the later check can tell a version carried
  // over from a default.
  other.Version = 3;
  other.BiosUuid = "00000000-1111-2222-3333-444444444444";
  other.DiskUuids = {"not-this-disk"};
  other.MacAddrs = {"02:00:00:00:00:01"};
  ASSERT_FALSE(device_uuid::SaveToFile(df.Path("device_signature"), other));
  // Stores with content, as on an enrolled device.
  db::ResetStoresForTest();
  ASSERT_FALSE(db::RandomDb().InitWithPath(df.Path("random.db")));
  ASSERT_FALSE(db::RandomDb().InsertUser({db::RandomDbUserCtx{.UserID = "u1", .Username = "alice"}}));
  db::ResetStoresForTest();
  {
    // Both connections go out of scope at the end of this block, before the agent opens the same
    // files.
    auto random = db::Conn::Open(df.Path("random.db"));
    ASSERT_TRUE(random.ok());
    ASSERT_FALSE(random->ExecBatch("INSERT INTO random (userid, value, type, algo) "
                                   "VALUES ('device', x'0102', 1, 'aes-256-gcm')"));
    std::filesystem::create_directories(df.Path("data"));
    const std::string key(64, 'a');
    // Afterwards only the existence of this file is checked, so one small table is content enough.
    auto verifier = db::Conn::Open(df.Path("data/verifier.db"), std::span<const char>(key.data(), key.size()));
    ASSERT_TRUE(verifier.ok());
    ASSERT_FALSE(verifier->ExecBatch("CREATE TABLE user_table (userid TEXT)"));
  }
  // Rows of a random store table; -1 when it cannot be read.
  auto rows = [&](const std::string& table) -> int64_t {
    // Each call opens a connection of its own, so polling sees what the agent has written since
    // and holds nothing open in between. The -1 for a failure keeps a store that cannot be read at
    // the moment from counting as empty.
    auto c = db::Conn::Open(df.Path("random.db"));
    if (!c.ok()) return -1;
    auto st = c->Prepare("SELECT count(*) FROM " + table);
    if (!st.ok() || !st->Step().ok()) return -1;
    auto n = st->Int64(0);
    return n.ok() ? *n : -1;
  };
  // One row in each table to begin with, so the zeros expected later show a deletion and not a
  // store that was empty all along.
  ASSERT_EQ(rows("user"), 1);
  ASSERT_EQ(rows("random"), 1);

  Agent agent(df.root());
  ASSERT_TRUE(k7test::Eventually([&] { return df.Read("device_status") == "device_signature_changed"; }, 10s))
      << ReadAll(df.Path("log/service.log"));
  // Read once, without waiting: this relies on the agent saving the signature before it sets the
  // status seen above.
  auto saved = device_uuid::LoadFromFile(df.Path("device_signature"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Version, 3) << "the version is carried over";
  EXPECT_NE(saved->BiosUuid, other.BiosUuid) << "the stored signature follows the hardware";
  // The verifier store is destroyed and both tables of the random store are emptied.
  EXPECT_TRUE(k7test::Eventually([&] { return !df.Exists("data/verifier.db"); }, 10s))
      << ReadAll(df.Path("log/service.log"));
  EXPECT_TRUE(k7test::Eventually([&] { return rows("user") == 0 && rows("random") == 0; }, 10s))
      << ReadAll(df.Path("log/service.log"));
  EXPECT_GE(agent.Stop().count(), 0);
}

TEST(Service, OtherHardwareHandsTheAccountsBackBeforeTheStoresAreCleaned) {
  K7_NEEDS_AGENT_PROCESS();
  k7test::TempDataFolder df;
  Provision(df);
  df.Write("device_status", "approved");
  device_uuid::DeviceSignature other;
  other.Version = 1;
  other.BiosUuid = "00000000-1111-2222-3333-444444444444";
  ASSERT_FALSE(device_uuid::SaveToFile(df.Path("device_signature"), other));
  // A sandbox computer whose only enabled administrator is the agent's own account, and
  // the built-in administrator as the first approval found it.
  namespace acc = platform::accounts;
  auto computer = acc::AccountsModel::DefaultComputer();
  // bob starts disabled and is the account the agent has to enable again.
  computer.accounts.push_back({.name = "bob", .flags = acc::kUfNormalAccount | acc::kUfAccountDisable});
  computer.groups[0].members.push_back("bob");
  acc::SandboxAccounts sandbox(df.root() + "/accounts.json");
  // The same file is named in K7_ACCOUNTS below, so the agent works on this computer and leaves
  // its result there for the checks at the end.
  ASSERT_FALSE(sandbox.Save(computer));
  // Records Administrator as disabled, so handing back must leave that account disabled.
  df.Write("quit_manager", R"({"user_map":{"Administrator":{"enabled":false}}})");
  std::filesystem::create_directories(df.Path("data"));
  df.Write("data/verifier.db", "stale");
  // The clean-up cannot finish while the store lock is held here: the accounts must be
  // handed back meanwhile.
  utils::SystemLock db_lock(df.Path("K7IdentityAgentDBSync"));
  // Taken before the agent starts; otherwise the clean-up could get there first and the order
  // would show nothing.
  ASSERT_FALSE(db_lock.Lock());
  const std::string log = df.Path("log/service.log");
  k7test::AgentProcess agent(df.root(), "/dev/null", {{"K7_ACCOUNTS", "sandbox:" + df.root() + "/accounts.json"}});
  // The result is kept and asserted only after the lock is released, so a failure does not leave
  // the test with the lock still held.
  const bool quit = k7test::Eventually(
      [&] { return ReadAll(log).find("DoQuitRecover for Administrator") != std::string::npos; }, 4s);
  // Taken while the lock is still held. A later copy could contain the clean-up's own lines, and
  // the check on their absence would then fail for no reason.
  const std::string seen = ReadAll(log);
  ASSERT_FALSE(db_lock.Unlock());
  ASSERT_TRUE(quit) << seen;
  EXPECT_NE(seen.find("DoQuit: There's no enabled admin, do quit"), std::string::npos);
  EXPECT_EQ(seen.find("lock DBCritical"), std::string::npos) << "the clean-up came first";
  EXPECT_TRUE(df.Exists("data/verifier.db"));
  EXPECT_TRUE(k7test::Eventually([&] { return !df.Exists("data/verifier.db"); }, 10s)) << "then the stores are cleaned";
  EXPECT_EQ(df.Read("device_status"), "device_signature_changed");
  auto after = sandbox.Load();
  ASSERT_TRUE(after.ok()) << after.error();
  for (auto& a : after->accounts) {
    if (a.name == "bob") {
      // Checks the one bit and ignores the others: bob was saved with it set, so 0 here means the
      // agent cleared it.
      EXPECT_EQ(a.flags & acc::kUfAccountDisable, 0u) << "re-enabled";
    }
    if (a.name == "Administrator") {
      EXPECT_NE(a.flags & acc::kUfAccountDisable, 0u) << "back as tracked";
    }
  }
  EXPECT_GE(agent.Stop().count(), 0);
}

TEST(Service, MissingStatusFileLeavesTheServiceIdleUntilStopped) {
  K7_NEEDS_AGENT_PROCESS();
  k7test::TempDataFolder df;
  Provision(df);
  // Lines that make no sense and bytes that are not text: the start has to get past them and reach
  // the status check.
  std::ofstream(df.Path("component.debug")) << "lib_utils=junk\n\x01\x02\xff\n";
  Agent agent(df.root());
  ASSERT_TRUE(WaitForText(df.Path("log/service.log"), "ReloadDeviceStatus failed ("));
  int status = -1;
  auto took = agent.Stop(&status);
  ASSERT_GE(took.count(), 0);
  // An agent with nothing to do must still answer a stop promptly and end with status 0.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(df.Exists("device_status"));
}

TEST(Service, NoDataFolderLogsAndStaysIdle) {
  K7_NEEDS_AGENT_PROCESS();
  k7test::TempDir empty;  // no Ostrinda/K7IdentityAgent inside
  Agent agent(empty.path());
  // There is no folder to hold a log, so the message is looked for in the standard output that
  // Agent keeps.
  ASSERT_TRUE(k7test::Eventually([&] { return agent.Stdout().find("InitStdErrFile failed") != std::string::npos; }, 10s))
      << agent.Stdout();
  int status = -1;
  EXPECT_GE(agent.Stop(&status).count(), 0);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(empty.path() + "/Ostrinda"));
}

TEST(Service, ADataFolderThatCannotBeMadePrivateEndsTheStart) {
  K7_NEEDS_AGENT_PROCESS();
  // A link in the data folder's place, to a provisioned folder elsewhere: the agent
  // must not write its logs and keys through it.
  k7test::TempDataFolder df;
  Provision(df);
  df.Write("device_status", "init");
  // Made in advance, so that a missing service.log at the end means that nothing was written, not
  // that there was no folder to write it in.
  std::filesystem::create_directory(df.Path("log"));
  const std::string real = df.root() + "/elsewhere";
  // The folder is moved first, because the link takes over its old path.
  std::filesystem::rename(df.data(), real);
  std::filesystem::create_directory_symlink(real, df.data());
  Agent agent(df.root());
  ASSERT_TRUE(k7test::Eventually([&] { return agent.Stdout().find("Protect data folder failed") != std::string::npos; }, 10s))
      << agent.Stdout();
  int status = -1;
  EXPECT_GE(agent.Stop(&status).count(), 0);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(real + "/log/service.log")) << "the start went on through the link";
}

TEST(Program, StopGivesUpOnWorkersAfterTheWait) {
  k7test::TempDataFolder df;
  // Stop is expected to turn this into init even when it gives up on the workers, which the status
  // check below confirms.
  df.Write("device_status", "reboot_needed");
  k7test::LogCapture logs;
  // Loads the status from this folder into the test process, where Program::Stop runs.
  ASSERT_FALSE(utils::ReloadDeviceStatus());
  // The worker captures a copy, and raising this one later still releases it, since copies share
  // one signal.
  StopSignal release;
  StartWorker([release] { release.WaitFor(10s); });  // ignores the service stop
  Program program(Options{.stop_wait = 300ms});
  auto start = Clock::now();
  ASSERT_FALSE(program.Stop());
  auto took = Clock::now() - start;
  // The lower bound shows that Stop did wait for the worker. The upper one shows that it kept to
  // its 300 ms and not to the worker's 10 seconds.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(logs.Contains(logger::Level::kWarning, "stopping service timeout"));
  EXPECT_TRUE(utils::IsServiceAborted());
  EXPECT_EQ(df.Read("device_status"), "init");
  // The worker is let go and waited for, so that it does not run on into the next test and hold up
  // the Stop there.
  release.Raise();
  EXPECT_TRUE(Workers().WaitFor(2s));
}

TEST(Program, StopReturnsAsSoonAsWorkersEnd) {
  k7test::TempDataFolder df;
  k7test::LogCapture logs;
  // This worker ends only when the service stop is signalled, so Stop has to raise the signal
  // before it waits for the workers.
  StartWorker([] { utils::ServiceStopSignal().Wait(); });
  Program program;
  auto start = Clock::now();
  ASSERT_FALSE(program.Stop());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(logs.Contains("stopping service timeout"));
}

}  // namespace
}  // namespace k7::service

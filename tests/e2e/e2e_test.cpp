// End-to-end: the real agent process, the directory simulator and the sign-in client.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "lib/ipc/server.h"
#include "tools/signin_client/client.h"

namespace k7test {

using namespace k7;
namespace {

using namespace std::chrono_literals;

// The two roads: a sign-in checked against the directory, and a change in the
// directory carried onto the local account.
TEST_F(E2ETest, SignInAndDirectoryChangeReachTheComputer) {
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  // The full sync after the connection mirrors the directory onto existing accounts.
  EXPECT_TRUE(WaitAccount("alice", [](const Local& l) {
    return l.display == "Alice Liddell" && l.privilege == "administrator" && l.enabled;
  })) << ServiceLog();
  EXPECT_TRUE(WaitAccount("bob", [](const Local& l) { return l.display == "Bob Builder"; }));
  // The agent never creates accounts.
  EXPECT_FALSE(Account("dave").exists);
  EXPECT_TRUE(Account("localadmin").enabled);

  auto right = SignIn("alice", "pw-alice");
  EXPECT_FALSE(right) << right << "\n" << ServiceLog();
  auto wrong = SignIn("alice", "not-her-password");
  EXPECT_TRUE(wrong) << "a wrong password was accepted";
  EXPECT_FALSE(wrong.Is(signin::ErrConnectionClosed())) << wrong;

  // The directory disables bob and raises him to administrator.
  ASSERT_FALSE(sim_->SetPrivilege("bob", "administrator"));
  ASSERT_FALSE(sim_->SetEnabled("bob", false));
  EXPECT_TRUE(WaitAccount("bob", [](const Local& l) { return !l.enabled && l.privilege == "administrator"; }))
      << ServiceLog();
  // A rename follows onto the account.
  ASSERT_FALSE(sim_->Rename("alice", "alicia"));
  EXPECT_TRUE(WaitAccount("alicia", [](const Local& l) { return l.exists && l.display == "Alice Liddell"; }))
      << ServiceLog();
  EXPECT_FALSE(Account("alice").exists);
  // The directory hears what happened on the computer.
  EXPECT_TRUE(sim_->WaitReceived("systemInfo", 1, 5s));
  EXPECT_TRUE(sim_->WaitReceived("log", 1, 90s)) << "no activity reached the directory";
  EXPECT_GE(StopAgent().count(), 0);
}

// A verifier store that cannot be opened is opened again on the next connection, not
// only on the one that brought the master key: the key is held from then on.
TEST_F(E2ETest, AFailedStoreOpeningIsTriedAgainOnTheNextConnection) {
  Provision("init", "updated");
  df_.Write("data/verifier.db/in-the-way", "x");  // a folder where the store belongs
  agent_env_.emplace_back("K7_BACKOFF_UNIT_MS", "20");
  StartAgent();
  ASSERT_TRUE(WaitLog("initializeVerifierDb failed")) << ServiceLog();
  std::filesystem::remove_all(df_.Path("data/verifier.db"));
  ASSERT_TRUE(WaitLog("Verifier db ready", 30s)) << ServiceLog();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  // The store works: the full sync fills it, and a sign-in falls back on it when the
  // directory has gone.
  ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; })) << ServiceLog();
  EXPECT_FALSE(SignIn("alice", "pw-alice")) << ServiceLog();
  StopDirectory();
  EXPECT_FALSE(SignIn("alice", "pw-alice")) << ServiceLog();
  EXPECT_GE(StopAgent().count(), 0);
}

// Guessing online against the real agent: after five wrong passwords in a row the user
// is locked out, the right password included, and the directory hears of it.
TEST_F(E2ETest, GuessingLocksTheUserOut) {
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; })) << ServiceLog();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    Error wrong = SignIn("alice", "guess-" + std::to_string(i));
    EXPECT_NE(wrong.message().find("(code 3)"), std::string::npos) << wrong;
  }
  // Each refusal waited longer than the one before: 1 + 2 + 4 + 8 + 8 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 23s);
  Error locked = SignIn("alice", "pw-alice");
  EXPECT_NE(locked.message().find("(code 12)"), std::string::npos) << locked;
  EXPECT_FALSE(SignIn("bob", "pw-bob")) << "another user signs in";
  // A new connection sends the stored activities at once (one batch a minute otherwise).
  ASSERT_FALSE(sim_->Disconnect(uuid()));
  auto reported = [&] {
    for (const auto& m : sim_->ReceivedMessages("log")) {
      if (m.Data.find("alice has been locked out on") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually(reported, 30s)) << "the lock-out did not reach the directory";
  EXPECT_GE(StopAgent().count(), 0);
}

// Statuses the directory sets, and the errors it sends, as the device experiences them.
TEST_F(E2ETest, DirectoryVerdictsChangeTheDeviceStatus) {
  Provision("init", "staged");
  StartAgent();
  ASSERT_TRUE(WaitStatus("staged")) << ServiceLog();
  // Approval as the directory gives it: the new verdict and a notification, upon which
  // the agent reconnects and reads its status afresh.
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 10s));
  ASSERT_FALSE(sim_->SetDeviceStatus(uuid(), "updated", false));
  ASSERT_FALSE(sim_->Notify(uuid(), "approve"));
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; }));
  // Restriction through a notification and a reconnection.
  ASSERT_FALSE(sim_->SetDeviceStatus(uuid(), "restricted", false));
  ASSERT_FALSE(sim_->Notify(uuid(), "restrict"));
  ASSERT_TRUE(WaitStatus("restricted")) << ServiceLog();
  // Error 5 keeps it restricted and hands the accounts back; error 3 removes the device.
  ASSERT_FALSE(sim_->SendError(uuid(), 3, "removed by the administrator"));
  ASSERT_TRUE(WaitStatus("removed")) << ServiceLog();
  EXPECT_TRUE(WaitLog("deviceStatus go into removed, break")) << ServiceLog();
  EXPECT_GE(StopAgent().count(), 0);
}

TEST_F(E2ETest, ErrorCodesEndInTheirStatuses) {
  struct Case {
    int code;
    const char* status;
  } cases[] = {{4, "device_uuid_duplicated"}, {5, "restricted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Provision("init", "updated");
    StartAgent();
    ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
    ASSERT_TRUE(sim_->WaitConnected(uuid(), 10s));
    ASSERT_FALSE(sim_->SendError(uuid(), c.code, "verdict"));
    EXPECT_TRUE(WaitStatus(c.status)) << ServiceLog();
    EXPECT_GE(StopAgent().count(), 0);
    df_.Write("device_status", "init");
  }
}

TEST_F(E2ETest, FreshInstallationReportsOnceThenRunsAfterTheReboot) {
  Provision("newly_installed", "updated");
  // The installer of the upgrade that brought this version is not needed any more.
  std::filesystem::create_directories(df_.Path("installers"));
  df_.Write("installers/k7-1.0.0-00301.msi", "installer");
  StartAgent();
  ASSERT_TRUE(WaitStatus("reboot_needed")) << ServiceLog();
  EXPECT_FALSE(df_.Exists("installers/k7-1.0.0-00301.msi"));
  EXPECT_TRUE(sim_->WaitReceived("systemInfo", 1, 15s)) << ServiceLog();
  EXPECT_TRUE(sim_->WaitReceived("systemStatus", 1, 5s));
  // Nothing else: no master key or status query in "reboot_needed".
  EXPECT_TRUE(sim_->ReceivedMessages("deviceMetaKey").empty());
  EXPECT_GE(StopAgent().count(), 0);
  EXPECT_EQ(Status(), "init");
  StartAgent();
  EXPECT_TRUE(WaitStatus("approved")) << ServiceLog();
}

TEST_F(E2ETest, ChangedHardwareHandsTheComputerBackAndStaysOffline) {
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(WaitAccount("bob", [](const Local& l) { return l.display == "Bob Builder"; }));
  EXPECT_GE(StopAgent().count(), 0);
  // Another machine's signature: the stored one no longer matches this hardware.
  std::string sig = df_.Read("device_signature");
  auto pos = sig.find("\"bios_uuid\"");
  if (pos == std::string::npos) pos = sig.find("uuid");
  ASSERT_NE(pos, std::string::npos) << sig;
  const auto first_digit = sig.find_first_of("0123456789abcdef", sig.find(':', pos) + 1);
  sig[first_digit] = sig[first_digit] == '0' ? '1' : '0';
  df_.Write("device_signature", sig);
  const size_t dials_before = sim_->ReceivedMessages("systemInfo").size();
  StartAgent();
  EXPECT_TRUE(WaitStatus("device_signature_changed")) << ServiceLog();
  EXPECT_TRUE(WaitLog("deviceStatus go into device_signature_changed, break")) << ServiceLog();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sim_->ReceivedMessages("systemInfo").size(), dials_before) << "the agent dialled after the change";
  EXPECT_FALSE(df_.Exists("data/verifier.db"));
}

TEST_F(E2ETest, AgentRedialsWhenTheDirectoryDropsTheConnection) {
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 10s));
  // Each cut comes once the connection is set up (its full sync asks for the users): one
  // cut while it is set up is a failed connection, redialled after a back-off.
  ASSERT_TRUE(sim_->WaitReceived("user", 1, 10s)) << ServiceLog();
  for (int i = 1; i <= 3; ++i) {
    const size_t infos = sim_->ReceivedMessages("systemInfo").size();
    const size_t queries = sim_->ReceivedMessages("user").size();
    ASSERT_FALSE(sim_->Disconnect(uuid()));
    // A connection that worked is redialled at once: each new one starts with systemInfo.
    EXPECT_TRUE(sim_->WaitReceived("systemInfo", infos + 1, 10s)) << i << "\n" << ServiceLog();
    ASSERT_TRUE(sim_->WaitReceived("user", queries + 1, 10s)) << i << "\n" << ServiceLog();
  }
  // Still serving sign-ins after the reconnections.
  EXPECT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; }));
  EXPECT_FALSE(SignIn("alice", "pw-alice"));
  const auto took = StopAgent();
  EXPECT_GE(took.count(), 0);
  EXPECT_LT(took, 5s);
}


// Connected devices as the directory sees them.
bool Connected(const dirsim::DirectorySim& sim, const std::string& uuid) {
  for (const auto& d : sim.Devices()) {
    if (d.Uuid == uuid) return d.Connected;
  }
  return false;
}

TEST_F(E2ETest, DirectoryRestartsAreRedialledWithBackOffAndLeakNothing) {
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 10s));
  ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; }));
  std::this_thread::sleep_for(500ms);  // the connection's threads settle
  const size_t threads = AgentThreads(), fds = AgentDescriptors();
  const uint16_t port = sim_->port();
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    StopDirectory();
    // Refused dials back off: 0 s, then up to 2 s, then up to 6 s ...
    EXPECT_TRUE(WaitLog("sleep ", 10s));
    std::this_thread::sleep_for(2s);
    StartDirectory(port);
    ASSERT_TRUE(sim_->WaitConnected(uuid(), 20s)) << ServiceLog();
    ASSERT_TRUE(sim_->WaitReceived("systemInfo", 1, 10s));
  }
  // The new directory's salts reach the computer: a sign-in checks against them.
  EXPECT_TRUE(Eventually([&] { return !SignIn("alice", "pw-alice"); }, 15s)) << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return AgentThreads() <= threads && AgentDescriptors() <= fds; }, 5s))
      << "threads " << threads << " -> " << AgentThreads() << ", descriptors " << fds << " -> "
      << AgentDescriptors();
  const auto took = StopAgent();
  EXPECT_GE(took.count(), 0);
  EXPECT_LT(took, 5s);
}

// The sign-in component's "disconnected" switch holds the agent off the directory
// until it is turned back.
TEST_F(E2ETest, SetConnectedOffAndOn) {
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 10s));
  auto call = [&](bool connected) -> Error {
    auto c = signin::Client::Dial(ipc::kPipeName, 10s);
    if (!c.ok()) return c.error();
    auto r = (*c)->Call("set_connected", connected ? R"({"connected":true})" : R"({"connected":false})");
    if (!r.ok()) return r.error();
    if (!r->Success) return Error::New("set_connected was refused");
    return {};
  };
  ASSERT_FALSE(call(false));
  EXPECT_TRUE(Eventually([&] { return !Connected(*sim_, uuid()); }, 10s)) << ServiceLog();
  EXPECT_TRUE(WaitLog("DisconnectedMock set, don't connect"));
  const size_t infos = sim_->ReceivedMessages("systemInfo").size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(Connected(*sim_, uuid()));
  EXPECT_EQ(sim_->ReceivedMessages("systemInfo").size(), infos) << "dialled while switched off";
  ASSERT_FALSE(call(true));
  EXPECT_TRUE(sim_->WaitConnected(uuid(), 15s)) << ServiceLog();
  EXPECT_TRUE(sim_->WaitReceived("systemInfo", infos + 1, 10s));
}

// Sign-ins in flight and directory-driven syncs do not hold the stop up.
TEST_F(E2ETest, StopsWithinFiveSecondsUnderLoad) {
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 10s));
  ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; }));
  std::atomic<bool> done{false};
  std::atomic<int> signins{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 6; ++i) {
    load.emplace_back([&, i] {
      while (!done) {
        if (!SignIn(i % 2 ? "alice" : "bob", i % 2 ? "pw-alice" : "pw-bob")) ++signins;
      }
    });
  }
  load.emplace_back([&] {
    while (!done) {
      (void)sim_->GroupChanged("membership");
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(2s);
  const auto took = StopAgent();
  done = true;
  for (auto& t : load) t.join();
  EXPECT_GT(signins.load(), 0) << "no sign-in succeeded under load";
  EXPECT_GE(took.count(), 0) << "the agent did not stop";
  EXPECT_LT(took, 5s);
}

// A status the agent does not know is stored as received; the connection is left to
// itself (no channel routed, never marked connected) and the sign-in pipe is served.
TEST_F(E2ETest, UnknownStatusIsStoredAndEndsTheConnection) {
  Provision("init", "frobnicated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("frobnicated")) << ServiceLog();
  EXPECT_TRUE(WaitLog("deviceStatus go into frobnicated, break")) << ServiceLog();
  {
    auto c = signin::Client::Dial(ipc::kPipeName, 5s);
    ASSERT_TRUE(c.ok()) << c.error();
    auto r = (*c)->Call("check_websocket_connected");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->Success);
    EXPECT_EQ(r->Data.text, R"({"ready":false})");
  }
  const auto took = StopAgent();
  EXPECT_GE(took.count(), 0);
  EXPECT_LT(took, 5s) << ServiceLog();
}

}  // namespace
}  // namespace k7test

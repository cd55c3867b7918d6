// Local clients that misbehave against the real agent: floods, oversized frames,
// stalls, thousands of connections at once and a thousand reconnections. The agent
// keeps serving a well-behaved client, stays small and leaks nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "lib/ipc/server.h"
#include "platform/pipe.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/signin_client/client.h"

namespace k7test {
namespace {

using namespace k7;
using namespace std::chrono_literals;

long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::unique_ptr<platform::PipeConnection> Connect() {
  auto c = platform::DialPipe(ipc::kPipeName);
  return c.ok() ? std::move(*c) : nullptr;
}

Error Write(platform::PipeConnection& c, const std::string& s) {
  return c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reads until end of stream or error; true when the agent ended the connection.
bool EndedByAgent(platform::PipeConnection& c) {
  (void)c.SetReadTimeout(10s);
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n.ok()) return !n.error().Is(platform::ErrPipeTimeout());
    if (*n == 0) return true;
  }
}

// A sign-in by the k7-signin tool, a client process of its own: its exit status (0:
// signed in) and how long it took.
std::pair<int, std::chrono::milliseconds> SignInFromAnotherProcess(const std::string& user, const std::string& password) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {-1, {}};
  const auto start = std::chrono::steady_clock::now();
  const int pid = SpawnTied({BuiltProgram("tools/signin/k7-signin"), "--user", user, "auth"}, EnvironmentWith({}),
                            {in[0], -1, -1});
  ::close(in[0]);
  const std::string line = password + "\n";
  (void)!::write(in[1], line.data(), line.size());
  ::close(in[1]);
  int status = -1;
  if (pid < 0 || !Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) return {-1, {}};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now() - start)};
}

class HostileClientTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    Provision("init", "updated");
    StartAgent();
    ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
    ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; }));
    std::this_thread::sleep_for(300ms);
    threads_ = AgentThreads();
    fds_ = AgentDescriptors();
  }
  // A well-behaved sign-in still works.
  void ExpectServed() { EXPECT_FALSE(SignIn("alice", "pw-alice")) << ServiceLog(); }
  void ExpectNothingLeaked() {
    EXPECT_TRUE(Eventually([&] { return AgentThreads() <= threads_ && AgentDescriptors() <= fds_; }, 10s))
        << "threads " << threads_ << " -> " << AgentThreads() << ", descriptors " << fds_ << " -> "
        << AgentDescriptors();
  }
  size_t threads_ = 0, fds_ = 0;
};

TEST_F(HostileClientTest, OversizedFramesAndFloodsEndOnlyTheirOwnConnection) {
  // A frame that never ends.
  auto big = Connect();
  ASSERT_TRUE(big);
  (void)Write(*big, std::string(1 << 20, 'x'));
  EXPECT_TRUE(EndedByAgent(*big));
  // A flood of garbage frames, each answered or refused, while another client signs in.
  auto flood = Connect();
  ASSERT_TRUE(flood);
  std::atomic<bool> done{false};
  std::thread flooder([&] {
    std::string junk;
    for (int i = 0; i < 200; ++i) junk += "{\"action\":\"nope\",\"data\":" + std::to_string(i) + "}\n";
    while (!done && !Write(*flood, junk)) {
    }
  });
  std::thread reader([&] {
    uint8_t buf[65536];
    while (!done) {
      auto n = flood->Read(buf);
      if (!n.ok() || *n == 0) break;
    }
  });
  std::this_thread::sleep_for(500ms);
  ExpectServed();
  done = true;
  (void)flood->Close();
  flooder.join();
  reader.join();
  big.reset();
  flood.reset();
  ExpectNothingLeaked();
}

// Clients that connect and stall (as stopped "su" programs whose sign-in conversation
// holds a connection do) take their share of the slots and lose them at the step's
// deadline; a sign-in from anyone else is served meanwhile.
TEST_F(HostileClientTest, StalledClientsNeverKeepASignInOut) {
  std::vector<std::unique_ptr<platform::PipeConnection>> stalled;
  for (int i = 0; i < 300; ++i) {
    if (auto c = Connect()) stalled.push_back(std::move(c));
  }
  ASSERT_FALSE(stalled.empty());
  const auto refused_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(EndedByAgent(*stalled.back())) << "beyond this process's share";
  EXPECT_LT(std::chrono::steady_clock::now() - refused_at, 5s) << "a refusal is seen at once";
  // 300 more held by the set-user-id programs of one unprivileged user, 30 processes.
  std::vector<int> holds;
  if (::geteuid() == 0) {
    for (int i = 0; i < 30; ++i) {
      int hold = -1;
      auto said = RunPipeClient(platform::PipePath(ipc::kPipeName), "65534", 10, "stall", &hold);
      ASSERT_EQ(said, (std::vector<std::string>{"ready"}));
      holds.push_back(hold);
    }
  }
  auto [status, took] = SignInFromAnotherProcess("alice", "pw-alice");
  EXPECT_EQ(status, 0) << ServiceLog();
  EXPECT_LT(took, ipc::ServerOptions{}.step_timeout) << "served within the step's deadline";
  // The agent drops the stalled connections at the step's deadline.
  (void)stalled.front()->SetReadTimeout(30s);
  uint8_t byte;
  auto n = stalled.front()->Read(std::span(&byte, 1));
  EXPECT_TRUE(n.ok() && *n == 0) << "not ended by the agent";
  for (int fd : holds) ::close(fd);
  stalled.clear();
  ExpectServed();
  ExpectNothingLeaked();
}

// Requests whose wait cannot end soon ("set_connected" while the directory cannot be
// reached), 270 of them from 30 processes, more than the pipe's slots: each is answered
// within its bound with the state reached, and sign-ins are served again without a
// restart.
TEST_F(HostileClientTest, HangingRequestsNeverFillThePipeForGood) {
  StopDirectory();
  ASSERT_TRUE(Eventually([&] { return ServiceLog().find("create connection failed") != std::string::npos; }, 30s));
  const std::string call = R"({"action":"set_connected","data":{"connected":true}})";
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int i = 0; i < 30; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return RunPipeClient(platform::PipePath(ipc::kPipeName), "-", 9, "send", nullptr, call);
    }));
  }
  size_t answered = 0, refused = 0;
  for (auto& c : callers) {
    for (const auto& v : c.get()) (v == "served" ? answered : refused)++;
  }
  EXPECT_EQ(answered + refused, 270u);
  EXPECT_GE(answered, 200u) << "the slots' calls are answered when their wait ends";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
  EXPECT_NE(ServiceLog().find("===== setconnected!!!! true done"), std::string::npos);
  // The local stores answer the sign-in while the directory is away.
  auto [status, took] = SignInFromAnotherProcess("alice", "pw-alice");
  EXPECT_EQ(status, 0) << ServiceLog();
  const auto stopped = StopAgent();
  EXPECT_GE(stopped.count(), 0);
  EXPECT_LT(stopped, 5s);
}

TEST_F(HostileClientTest, AThousandReconnectionsLeakNothing) {
  for (int i = 0; i < 1000; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c) << i;
    // Half of them leave mid-frame.
    if (i % 2) (void)Write(*c, "{\"action\":\"check_mast");
  }
  // From a process of its own: this one's share of the slots is held until the agent
  // has seen its last connections go.
  EXPECT_EQ(SignInFromAnotherProcess("alice", "pw-alice").first, 0) << ServiceLog();
  ExpectNothingLeaked();
}

TEST_F(HostileClientTest, ThousandsOfIdleConnectionsDoNotStopTheService) {
  // More connections than the agent may have descriptors: it must keep accepting
  // once they go.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t want = std::min<rlim_t>(lim.rlim_max, 12000);
  lim.rlim_cur = want;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  const size_t target = want > 10500 ? 10000 : want - 500;
  std::vector<std::unique_ptr<platform::PipeConnection>> idle;
  for (size_t i = 0; i < target; ++i) {
    auto c = Connect();
    if (!c) break;
    idle.push_back(std::move(c));
  }
  ASSERT_GT(idle.size(), static_cast<size_t>(ipc::ServerOptions{}.max_connections) + 10);
  // Beyond the share of one client a connection is closed at once; those within it
  // stay served.
  EXPECT_TRUE(EndedByAgent(*idle.back()));
  std::this_thread::sleep_for(1s);
#ifndef __SANITIZE_ADDRESS__  // shadow memory and quarantine make the resident size meaningless
  const long rss = RssKiB(agent_->pid());
  EXPECT_LT(rss, 64 * 1024) << "resident KiB with " << idle.size() << " connections";
#endif
  idle.clear();
  EXPECT_TRUE(Eventually([&] { return !SignIn("alice", "pw-alice"); }, 20s)) << "not served after the storm";
  ExpectNothingLeaked();
  const auto took = StopAgent();
  EXPECT_GE(took.count(), 0);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace k7test

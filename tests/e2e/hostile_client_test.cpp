// Local clients that misbehave against the real agent: floods, oversized frames,
// stalls, thousands of connections at once and a thousand reconnections. The agent
// keeps serving a well-behaved client, stays small and leaks nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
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

TEST_F(HostileClientTest, AThousandReconnectionsLeakNothing) {
  for (int i = 0; i < 1000; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c) << i;
    // Half of them leave mid-frame.
    if (i % 2) (void)Write(*c, "{\"action\":\"check_mast");
  }
  ExpectServed();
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

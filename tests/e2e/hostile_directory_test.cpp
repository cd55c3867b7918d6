// A directory that misbehaves, against the real agent process: floods of junk, records
// of several megabytes, records nested a hundred thousand levels deep, a "user" answer
// of 100,000 records, silence, a frame cut off in its middle, and a thousand
// reconnections. Through all of it the agent answers on its sign-in pipe, stays within
// its memory budget (160 MiB resident, what it may take for the largest answer it accepts,
// one of 100,000 users), leaks no threads or descriptors and stops within 5 seconds.
//
// K7_HOSTILE_RECONNECTS sets the number of reconnections (1,000 by default).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "lib/ipc/server.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/signin_client/client.h"

namespace k7test {
namespace {

using namespace k7;
using namespace std::chrono_literals;
using dirsim::Hostility;

constexpr long kResidentLimitKiB = 160 * 1024;

// VmRSS and VmHWM (the peak) of a process, in KiB.
struct Memory {
  long rss = -1, hwm = -1;
};
Memory ReadMemory(int pid) {
  Memory m;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) m.hwm = std::stol(line.substr(6));
  }
  return m;
}

size_t Reconnections() {
  const char* v = std::getenv("K7_HOSTILE_RECONNECTS");
  const long n = v && *v ? std::atol(v) : 0;
  return n > 0 ? static_cast<size_t>(n) : 1000;
}

class HostileDirectoryTest : public E2ETest {
 protected:
  void SetUp() override {
    // Redials come after milliseconds, not seconds.
    agent_env_.emplace_back("K7_BACKOFF_UNIT_MS", "1");
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    Provision("init", "updated");
    StartAgent();
    ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
    ASSERT_TRUE(WaitAccount("alice", [](const Local& l) { return l.display == "Alice Liddell"; }));
  }

  // One request on the pipe, answered (whatever the answer) within `limit`.
  bool PipeAnswers(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto c = signin::Client::Dial(ipc::kPipeName, limit);
    if (!c.ok()) return false;
    auto r = (*c)->Call("check_websocket_connected");
    return r.ok() && std::chrono::steady_clock::now() - start < limit;
  }
};

// Each misbehaviour from a fresh agent's first dial on: the pipe answers all along, the
// resident size never passes the limit, and the stop takes less than 5 seconds.
TEST_F(HostileDirectoryTest, EachMisbehaviourLeavesTheAgentServingSmallAndStoppable) {
  ASSERT_GE(StopAgent().count(), 0);
  const Hostility cases[] = {Hostility::kFlood,    Hostility::kHugeMessages, Hostility::kDeepNesting,
                             Hostility::kHugeUserAnswer, Hostility::kSilent, Hostility::kCutMidFrame};
  for (Hostility h : cases) {
    SCOPED_TRACE(std::string(dirsim::HostilityName(h)));
    sim_->SetHostility(h);
    const size_t admitted = sim_->Admitted();
    const size_t queries = sim_->ReceivedMessages("user").size();
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return sim_->Admitted() > admitted; }, 15s)) << ServiceLog();
    if (h == Hostility::kHugeUserAnswer) {
      // The flood of records comes with the answer to the sync's query.
      ASSERT_TRUE(sim_->WaitReceived("user", queries + 1, 15s)) << ServiceLog();
    }
    int asked = 0, answered = 0;
    Memory peak;
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
      ++asked;
      if (PipeAnswers(3s)) ++answered;
      peak = ReadMemory(agent_->pid());
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, asked) << "the sign-in pipe went unanswered";
#ifndef __SANITIZE_ADDRESS__  // shadow memory and quarantine make the resident size meaningless
    EXPECT_LT(peak.hwm, kResidentLimitKiB) << "peak resident KiB (now " << peak.rss << ")";
#endif
    std::printf("[ hostile  ] %-10s pipe %d/%d answered, resident %ld KiB, peak %ld KiB\n",
                std::string(dirsim::HostilityName(h)).c_str(), answered, asked, peak.rss, peak.hwm);
    const auto took = StopAgent();
    EXPECT_GE(took.count(), 0) << "the agent did not stop";
    EXPECT_LT(took, 5s);
  }
  // A well-behaved directory again: everything works as before.
  sim_->SetHostility(Hostility::kNone);
  StartAgent();
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 20s)) << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return !SignIn("alice", "pw-alice"); }, 20s)) << ServiceLog();
}

// A directory that cuts every connection in the middle of a frame, redialled a thousand
// times: afterwards the agent runs as many threads and descriptors as before.
TEST_F(HostileDirectoryTest, AThousandCutConnectionsLeakNothing) {
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 10s));
  std::this_thread::sleep_for(500ms);  // the connection's threads settle
  const size_t threads = AgentThreads(), fds = AgentDescriptors();
  const size_t want = Reconnections();
  sim_->SetHostility(Hostility::kCutMidFrame);
  const size_t admitted = sim_->Admitted();
  ASSERT_FALSE(sim_->Disconnect(uuid()));
  size_t peak_threads = 0, peak_fds = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        peak_threads = std::max(peak_threads, AgentThreads());
        peak_fds = std::max(peak_fds, AgentDescriptors());
        return sim_->Admitted() >= admitted + want;
      },
      std::chrono::milliseconds(want * 200)))
      << sim_->Admitted() - admitted << " reconnections\n"
      << ServiceLog().substr(ServiceLog().size() > 4000 ? ServiceLog().size() - 4000 : 0);
  // Still answering during the storm.
  EXPECT_TRUE(PipeAnswers(3s));
  sim_->SetHostility(Hostility::kNone);
  ASSERT_TRUE(sim_->WaitConnected(uuid(), 20s)) << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return !SignIn("alice", "pw-alice"); }, 20s)) << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return AgentThreads() <= threads && AgentDescriptors() <= fds; }, 10s))
      << "threads " << threads << " -> " << AgentThreads() << ", descriptors " << fds << " -> "
      << AgentDescriptors();
  std::printf("[ hostile  ] %zu reconnections: threads %zu -> %zu (peak %zu), descriptors %zu -> %zu (peak %zu)\n",
              sim_->Admitted() - admitted, threads, AgentThreads(), peak_threads, fds, AgentDescriptors(), peak_fds);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(ReadMemory(agent_->pid()).hwm, kResidentLimitKiB);
#endif
  const auto took = StopAgent();
  EXPECT_GE(took.count(), 0);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace k7test

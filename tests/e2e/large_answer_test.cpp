// The largest answer a directory sends, against the real agent process: a test of its
// own, run alone (it keeps every core busy for some seconds).
#include <fstream>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace k7test {
namespace {

using namespace k7;
using namespace std::chrono_literals;
using dirsim::Hostility;

class LargeAnswerTest : public E2ETest {};

// An answer of 100,000 users (about 80 MB; a directory that answers with its whole
// tenant) is stored and applied within the agent's memory budget (peak resident under
// 160 MiB) and in under 20 s; 10,000 of the users have local accounts on the sandbox
// computer. The budget holds for the pass of an agent that already knows them all too.
TEST_F(LargeAnswerTest, AnAnswerOfAHundredThousandUsersIsAppliedWithinTheBudget) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "sized for the plain build: shadow memory and quarantine make the resident size meaningless";
#endif
  constexpr size_t kUsers = 100000, kAccounts = 10000;
  constexpr long kBudgetKiB = 160 * 1024;
  std::vector<dirsim::UserSeed> seeds;
  for (size_t i = 0; i < kUsers; ++i) {
    dirsim::UserSeed u;
    u.Username = "u" + std::to_string(i);
    u.DisplayName = "User " + std::to_string(i) + " of the Examples";
    // About 0.8 KiB in an answer, as the directory's records are.
    u.SrpSalt = std::string(32, 'a');
    u.SrpVerifier = std::string(512, 'b');
    u.HashMeta = R"({"iterations":2,"memory":65536})";
    u.TOTPKey = std::string(32, 'K');
    seeds.push_back(std::move(u));
  }
  ASSERT_FALSE(sim_->AddUsers(seeds));
  ASSERT_FALSE(box_->Update([&](platform::accounts::AccountsModel::State& st) {
    for (size_t i = 0; i < kAccounts; ++i) {
      platform::accounts::AccountsModel::Account a;
      a.name = "u" + std::to_string(i);
      a.flags = platform::accounts::kUfScript | platform::accounts::kUfNormalAccount;
      st.accounts.push_back(a);
    }
  }));
  // The agent's line about each user would fill its log many times over.
  df_.Write("component.debug", "lib_handler=3\nlib_user_platform=3\nlib_db=3\n");
  sim_->SetHostility(Hostility::kAllUsers);
  Provision("init", "updated");
  StartAgent();
  ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
  // The first full sync asks about the local accounts by name and gets every user.
  ASSERT_TRUE(sim_->WaitReceived("user", 1, 60s)) << ServiceLog();
  auto handled = [&] { return LogLines("Handle message 'user' done").size(); };
  auto pass = [&](size_t before) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return handled() > before; }, 60s)) << "the answer was not handled";
    return std::chrono::steady_clock::now() - t0;
  };
  const auto first = pass(0);
  ASSERT_TRUE(WaitAccount("u9999", [](const Local& l) { return l.display == "User 9999 of the Examples"; }, 30s));
  // Everyone known now: the next full sync's answer changes nothing and must fit as well.
  const size_t before = handled();
  ASSERT_FALSE(sim_->GroupChanged("again"));
  const auto again = pass(before);
  std::ifstream status("/proc/" + std::to_string(agent_->pid()) + "/status");
  long peak = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  const auto big = LogLines("<<< [user] (");
  ASSERT_FALSE(big.empty());
  std::printf("[ large    ] %s; passes %.1f s and %.1f s, peak resident %ld KiB\n",
              big.front().substr(big.front().find("<<<")).substr(0, 40).c_str(),
              std::chrono::duration<double>(first).count(), std::chrono::duration<double>(again).count(), peak);
  EXPECT_LT(peak, kBudgetKiB) << "peak resident KiB";
  // The time is the budget of a machine like the one it was measured on (15 cores); a
  // two-core machine runs the directory, the agent and this test on the same two.
  if (std::thread::hardware_concurrency() >= 4) {
    EXPECT_LT(first, 20s);
    EXPECT_LT(again, 20s);
  }
  sim_->SetHostility(Hostility::kNone);
}

}  // namespace
}  // namespace k7test

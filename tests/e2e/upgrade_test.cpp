// The self-upgrade of the real agent process: the directory orders upgrades, a loopback
// HTTPS server serves the packages and their signatures, and a stand-in "msiexec" on
// the agent's PATH records whether it was started.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/auto_update/auto_update.h"
#include "lib/protocol/messages.h"
#include "tests/auto_update/fixture.h"
#include "tests/auto_update/https_server.h"
#include "tests/auto_update/test_publisher.h"
#include "tests/e2e/e2e_fixture.h"

namespace k7test {
namespace {

using namespace k7;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UpgradeTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    // The agent trusts the directory's authority alone (SSL_CERT_FILE): the download
    // server's certificate comes from it too.
    auto ca = TestCa::FromPem(sim_->Authority());
    ASSERT_TRUE(ca);
    ca_.emplace(std::move(*ca));
  }
  // Provisioned and approved, with the publisher the installation wrote.
  void StartApproved() {
    Provision("init", "updated");
    df_.Write(auto_update::kPublisherFile, publisher_.cert_pem());
    StartAgent();
    ASSERT_TRUE(WaitStatus("approved")) << ServiceLog();
    // The full sync runs once the approved status's handlers are in place: orders sent
    // before would reach the initialisation's, which drop them.
    ASSERT_TRUE(WaitAccount("bob", [](const Local& l) { return l.enabled && l.display == "Bob Builder"; }))
        << ServiceLog();
  }
  protocol::DeviceUpgrade Order(const std::string& build, const std::string& url, const std::string& checksum) {
    return protocol::DeviceUpgrade{"1", "0", "0", build, url, checksum};
  }
  // How many times the agent's log holds `text`.
  size_t LogCount(const std::string& text) const {
    const std::string log = ServiceLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::optional<TestCa> ca_;
  TestPublisher publisher_;
  NoProxy no_proxy_;
  FakeMsiexec msiexec_;
};

// Every order the agent must not carry out is refused, logged and reported to the
// directory; then the publisher's package is installed.
TEST_F(UpgradeTest, OnlyThePublishersPackageIsStarted) {
  const std::string good = "stand-in installer of build 303";
  const std::string big(1024 * 1024 + 1, 'b');
  const TestPublisher stranger("Someone Else");
  HttpsServer server(*ca_, {{"/good.msi", {200, good}},
                            {"/good.msi.sig", {200, publisher_.Sign(good)}},
                            {"/unsigned.msi", {200, good}},
                            {"/stranger.msi", {200, good}},
                            {"/stranger.msi.sig", {200, stranger.Sign(good)}},
                            {"/altered.msi", {200, good + "!"}},
                            {"/altered.msi.sig", {200, publisher_.Sign(good)}},
                            {"/big.msi", {200, big}}});
  const std::string port = std::to_string(server.port());
  server.SetRoute("/to-http", {302, "", "http://localhost:" + port + "/good.msi"});
  df_.Write(auto_update::kSizeLimitKey, "1");
  ASSERT_NO_FATAL_FAILURE(StartApproved());

  struct Case {
    std::string name;
    protocol::DeviceUpgrade order;
    std::string logged;  // in "Failed to update, ..."
  };
  const std::vector<Case> cases = {
      {"plain http", Order("00303", "http://localhost:" + port + "/good.msi", Md5Hex(good)), "is not an https address"},
      {"a redirect to http", Order("00303", server.Url("/to-http"), Md5Hex(good)), "which is not an https address"},
      {"a lower build", Order("00301", server.Url("/good.msi"), Md5Hex(good)), "is lower than the running build 302"},
      {"too large", Order("00303", server.Url("/big.msi"), Md5Hex(big)), "larger than the limit of 1048576 bytes"},
      {"a wrong checksum", Order("00303", server.Url("/good.msi"), Md5Hex("something else")),
       "file checksum not match for"},
      {"no signature", Order("00303", server.Url("/unsigned.msi"), Md5Hex(good)), "no detached signature at"},
      {"a wrong signer", Order("00303", server.Url("/stranger.msi"), Md5Hex(good)), "not by the publisher"},
      {"a bad signature", Order("00303", server.Url("/altered.msi"), Md5Hex(good + "!")),
       "does not verify over the installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = LogCount("Failed to update, ");
    ASSERT_FALSE(sim_->SendUpgrade(uuid(), c.order));
    ASSERT_TRUE(Eventually([&] { return LogCount("Failed to update, ") > before; }, 30s))
        << "the order was not refused\n" << ServiceLog();
    const std::string log = ServiceLog();
    const std::string last = log.substr(log.rfind("Failed to update, "));
    EXPECT_NE(last.substr(0, last.find('\n')).find(c.logged), std::string::npos) << last.substr(0, last.find('\n'));
  }
  EXPECT_TRUE(msiexec_.NeverCalled()) << "a refused package was started";
  EXPECT_EQ(LogCount("RunInstaller '"), 0u);

  // Each refusal reaches the directory as an activity; a new connection sends what is
  // waiting at once.
  ASSERT_FALSE(sim_->Disconnect(uuid()));
  auto refusals = [&] {
    size_t n = 0;
    for (const auto& m : sim_->ReceivedMessages("log")) {
      for (size_t at = m.Data.find("refused the upgrade to build 0030"); at != std::string::npos;
           at = m.Data.find("refused the upgrade to build 0030", at + 1)) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return refusals() >= cases.size(); }, 30s))
      << refusals() << " refusals reported\n" << ServiceLog();

  ASSERT_TRUE(sim_->WaitConnected(uuid(), 15s));
  ASSERT_FALSE(sim_->SendUpgrade(uuid(), Order("00303", server.Url("/good.msi"), Md5Hex(good))));
  auto call = msiexec_.WaitCall();
  ASSERT_TRUE(call) << "the publisher's package was not started\n" << ServiceLog();
  ASSERT_EQ(call->args.size(), 3u);
  EXPECT_EQ(call->args[0], "/i");
  EXPECT_EQ(call->args[2], "/qn");
  EXPECT_EQ(fs::path(call->args[1]).parent_path(), fs::path(df_.Path("installers")));
  EXPECT_EQ(ReadBytes(call->args[1]), good);
  EXPECT_TRUE(WaitLog("detached signature of '" + call->args[1] + "' is the publisher's")) << ServiceLog();
  EXPECT_GE(StopAgent().count(), 0);
}

// A download from a server that sends a byte a second holds up no directory decision,
// and the agent still stops within its bound while it runs.
TEST_F(UpgradeTest, ASlowDownloadHoldsUpNoOtherMessage) {
  Route slow{200, std::string(600, 's')};
  slow.send = Route::Send::kTrickle;
  slow.trickle_piece = 1;
  slow.trickle_pause = 1s;
  HttpsServer server(*ca_, {{"/slow.msi", slow}});
  ASSERT_NO_FATAL_FAILURE(StartApproved());

  ASSERT_FALSE(sim_->SendUpgrade(uuid(), Order("00303", server.Url("/slow.msi"), Md5Hex(slow.body))));
  ASSERT_TRUE(WaitLog("No md5-matched file exists, download from '" + server.Url("/slow.msi") + "'"))
      << ServiceLog();
  // The directory disables bob while the download trickles on.
  const auto start = Clock::now();
  ASSERT_FALSE(sim_->SetEnabled("bob", false));
  EXPECT_TRUE(WaitAccount("bob", [](const Local& l) { return !l.enabled; }, 15s)) << ServiceLog();
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_FALSE(SignIn("bob", "pw-bob").ok()) << "a disabled user signed in";
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/slow.msi"}) << "the download is over already";
  EXPECT_FALSE(ServiceLog().find("RunInstaller") != std::string::npos);

  const auto took = StopAgent();
  EXPECT_GE(took.count(), 0) << "the agent did not stop";
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(msiexec_.NeverCalled());
}

}  // namespace
}  // namespace k7test

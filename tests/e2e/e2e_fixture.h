// The whole system on one machine: the real agent process on a provisioned data
// folder and a sandbox computer, the directory simulator on loopback TLS, and the
// sign-in client on the agent's pipe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/user/user.h"
#include "platform/accounts.h"
#include "tests/support/support.h"
#include "tools/directory_sim/directory_sim.h"

namespace k7test {

class E2ETest : public ::testing::Test {
 protected:
  static constexpr const char* kTenant = "tenant-e2e";

  // Provisions the device with `first_status`, registers it with `directory_status`
  // as the directory's answer, and fills the sandbox computer with accounts named
  // like some directory users.
  void SetUp() override;
  void TearDown() override;

  void Provision(const std::string& first_status, const std::string& directory_status);
  // The sandbox computer in `file`, with the accounts an administrator made before the
  // agent came (alice, bob, localadmin); K7_ACCOUNTS names it.
  void UseComputer(const std::string& file);
  // Local accounts on the Linux system realisation instead: the account files under a
  // throw-away root holding these login accounts. Empty: why it cannot be used here
  // (not root), the test then skips.
  std::string UseLinuxRoot(const std::vector<std::string>& names);
  // The directory goes away; it comes back on the given port (any when 0) with the
  // same authority, users and device.
  void StopDirectory();
  void StartDirectory(uint16_t port = 0);
  void StartAgent();
  // Stops the agent; how long it took (-1 ms when it did not end within 10 s).
  std::chrono::milliseconds StopAgent();
  // Ends the agent with SIGKILL, as a power cut or a crash would: no stop sequence.
  void KillAgent();

  // The device's identifier as the directory knows it.
  const std::string& uuid() const { return uuid_; }
  std::string Status() const { return df_.Read("device_status"); }
  std::string ServiceLog() const { return df_.Read("log/service.log"); }
  // The lines of the agent's log, all of its files (rotated ones included), that hold `text`.
  std::vector<std::string> LogLines(const std::string& text) const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  bool WaitStatus(const std::string& status, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // The local account as the agent's account layer sees it.
  struct Local {
    bool exists = false;
    bool enabled = false;
    std::string privilege;
    std::string display;
  };
  Local Account(const std::string& name);
  bool WaitAccount(const std::string& name, const std::function<bool(const Local&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // The "auth" handshake with the sign-in client; no error on success.
  k7::Error SignIn(const std::string& name, const std::string& password);

  // Threads and open descriptors of the agent process.
  size_t AgentThreads() const;
  size_t AgentDescriptors() const;

  TempDataFolder df_;
  TempDir dir_;
  std::unique_ptr<k7::dirsim::DirectorySim> sim_;
  std::string ca_file_;
  std::string accounts_file_;
  std::shared_ptr<k7::platform::accounts::SandboxAccounts> box_;
  std::string root_;  // of the Linux accounts, when UseLinuxRoot chose them
  std::optional<ScopedEnv> accounts_env_, pipe_env_, registry_env_, certs_env_, ssl_env_;
  std::optional<AgentProcess> agent_;
  std::string uuid_;
  std::optional<k7::dirsim::DeviceRegistration> registration_;
  std::optional<k7test::CertAndKey> authority_;
  // Messages the directory keeps (the oldest are dropped beyond it).
  size_t max_received_ = 10000;
  // More environment for the agent (its test knobs).
  std::vector<std::pair<std::string, std::string>> agent_env_;
  // Where the agent's standard error goes (empty: the test's).
  std::string agent_stderr_;
};

}  // namespace k7test

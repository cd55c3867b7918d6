// What the simulator tests share: a simulator with one tenant, its authority trusted
// the documented way (SSL_CERT_FILE), the agent's own dial and conversation on it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"
#include "tests/cloud/test_ca.h"
#include "tests/support/support.h"
#include "tools/directory_sim/directory_sim.h"

namespace k7test {

inline constexpr const char* kSimTenant = "tenant-sim";

// A public key in PEM for an RSA test key (base64 PKCS#1 DER).
std::string PublicPem(const std::string& pkcs1_base64);
// A second RSA key, different from SharedRsaKey, made once per test program.
const std::string& OtherPkcs1Key();

// Every message of one channel that reached the agent's conversation.
class Inbox : public k7::websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
  // The `n`-th message (from 1), waiting up to 10 s; empty when it did not come.
  std::string Wait(size_t n);
  size_t Count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

class SimTest : public ::testing::Test {
 protected:
  SimTest();
  ~SimTest() override;

  k7::dirsim::DeviceRegistration Device(const std::string& uuid, const std::string& pkcs1_base64,
                                        const std::string& meta_key = "") const;
  k7::Result<std::shared_ptr<k7::websocket::ConnectionInterface>> Dial(const std::string& uuid,
                                                                       const std::string& pkcs1_base64,
                                                                       const std::string& tenant = kSimTenant);
  // Dials as `uuid` and runs the agent's conversation on the connection, with an inbox
  // per channel the directory sends on.
  void Converse(const std::string& uuid, const std::string& pkcs1_base64);
  Inbox& In(const std::string& channel) { return *inboxes_.at(channel); }

  std::unique_ptr<k7::dirsim::DirectorySim> sim_;
  std::optional<TrustedCa> trust_;
  ScopedEnv no_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_proxy_lower_{"https_proxy", std::nullopt};
  LogCapture logs_;
  k7::websocket::Conversation conv_;
  std::map<std::string, std::shared_ptr<Inbox>> inboxes_;
  std::thread runner_;
};

}  // namespace k7test

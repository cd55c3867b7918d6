// What the cloud tests share: a test authority trusted through SSL_CERT_FILE, no proxy
// from the machine's environment, the device key and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/websocket/connection.h"
#include "tests/cloud/test_ca.h"
#include "tests/cloud/ws_server.h"
#include "tests/support/support.h"

namespace k7test {

inline const TestCa& SharedCa() {
  static const TestCa ca;
  return ca;
}

class CloudTest : public ::testing::Test {
 protected:
  static constexpr const char* kDevice = "4C4C4544-0042-3510-8052-B3C04F4A4E32";
  static constexpr const char* kTenant = "tenant-a";

  k7::Result<std::shared_ptr<k7::websocket::ConnectionInterface>> Dial(const std::string& address,
                                                                       k7::websocket::DialOptions options = {}) {
    return k7::websocket::GetConnection(kDevice, kTenant, address, SharedRsaKey().pkcs1_base64, options);
  }

  // A dialled connection and the server's side of it; empty when either failed.
  struct Link {
    std::shared_ptr<k7::websocket::ConnectionInterface> conn;
    std::shared_ptr<ServerConn> peer;
    explicit operator bool() const { return conn && peer; }
  };
  Link Open(WsServer& server, k7::websocket::DialOptions options = {}) {
    auto conn = Dial(server.Address(), options);
    if (!conn.ok()) {
      ADD_FAILURE() << "dial: " << conn.error();
      return {};
    }
    auto peer = server.Accept(std::chrono::seconds(5));
    if (!peer) ADD_FAILURE() << "the server saw no websocket";
    return {*conn, peer};
  }

  TrustedCa trust_{SharedCa()};
  ScopedEnv no_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_proxy_lower_{"https_proxy", std::nullopt};
  ScopedEnv no_exceptions_upper_{"NO_PROXY", std::nullopt};
  ScopedEnv no_exceptions_lower_{"no_proxy", std::nullopt};
  LogCapture logs_;
};

}  // namespace k7test

// The signed websocket connection to the cloud directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/utils/error.h"
#include "lib/utils/json.h"
#include "lib/utils/sync.h"

namespace k7::websocket {

// Message types of the websocket protocol (RFC 6455).
inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;

struct WsMessage {
  int type = 0;
  std::string data;
};

// One open websocket. One reader and one writer may work at the same time; Close may
// be called from any thread and makes a blocked ReadMessage return an error.
class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  virtual Error Close() = 0;
  // The next complete message.
  virtual Result<WsMessage> ReadMessage() = 0;
  // Sends one complete message.
  virtual Error WriteMessage(int type, std::string_view data) = 0;
  // Waits until the peer's system has acknowledged every byte written so far: true
  // once it has, false when the connection ends or `timeout` passes first. Written
  // bytes the peer never acknowledged die with this process. Where nothing can tell
  // (a connection without a socket below it, a system that does not say), true.
  virtual bool WaitAcknowledged(Duration timeout) {
    (void)timeout;
    return true;
  }
};

// The client-info record of the "X-K7-User-Info" header.
struct WebsocketClientInfo {
  std::string Company;  // the tenant
  std::string Role;     // "device"
  std::string ID;       // the device identifier
  static constexpr auto Fields() {
    return std::tuple{json::F("tenant", &WebsocketClientInfo::Company), json::F("role", &WebsocketClientInfo::Role),
                      json::F("uuid", &WebsocketClientInfo::ID)};
  }
};

inline constexpr std::string_view kSignatureHeader = "X-K7-Signature";
inline constexpr std::string_view kUserInfoHeader = "X-K7-User-Info";
inline constexpr std::string_view kWebsocketPath = "/ws/v1/websocket";

struct DialOptions {
  // Limit for the whole opening: name lookup, proxy tunnel, TLS and websocket handshakes.
  Duration handshake_timeout = std::chrono::seconds(45);
  // Largest incoming message accepted; a larger one ends the connection with an error.
  // The largest the directory sends is a "user" answer, about 0.8 KiB a user: 8 MiB
  // holds one for some ten thousand local accounts, and keeps what a message can cost
  // in memory (its text, decoded form and records) well within the agent's budget.
  size_t read_limit = 8u << 20;
  // Raised, ends an opening still under way (the dial fails with "dial: cancelled").
  std::optional<StopSignal> cancel;
};

// Dials "wss://" + server_address + "/ws/v1/websocket" with the signature and
// client-info headers. `private_key` is the base64 text of the device's PKCS#1 DER
// RSA private key; a bad key fails before any network traffic. The server certificate
// is verified against the system's trusted roots (OpenSSL's default locations, which
// SSL_CERT_FILE and SSL_CERT_DIR override) and the host name; a proxy is taken from
// https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY.
Result<std::shared_ptr<ConnectionInterface>> GetConnection(std::string_view device_id, std::string_view tenant,
                                                           std::string_view server_address,
                                                           std::string_view private_key,
                                                           const DialOptions& options = {});

}  // namespace k7::websocket

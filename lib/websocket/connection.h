// The signed websocket connection to the cloud directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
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

// The text of one incoming message in one block of memory that grows in place, so that
// a message of many megabytes is neither copied nor kept twice while it is read and
// handed on (on Linux a large block grows by remapping its pages).
class MessageText {
 public:
  MessageText() = default;
  MessageText(std::string_view text) { Append(text); }  // NOLINT: a copy of the text
  MessageText(const std::string& text) : MessageText(std::string_view(text)) {}  // NOLINT
  MessageText(const char* text) : MessageText(std::string_view(text)) {}  // NOLINT
  MessageText(MessageText&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_), block_(o.block_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
    o.block_ = false;
  }
  MessageText& operator=(MessageText&& o) noexcept;
  MessageText(const MessageText&) = delete;
  MessageText& operator=(const MessageText&) = delete;
  ~MessageText();

  std::string_view view() const { return {data_ ? data_ : "", size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room for `n` more bytes after the text: where to put them (nullptr when out of
  // memory); Commit then adds the `n` written.
  char* Prepare(size_t n);
  void Commit(size_t n) { size_ += n; }
  void Append(std::string_view text);
  void Clear();

  friend bool operator==(const MessageText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const MessageText& t) { return os << t.view(); }

 private:
  void Release();
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool block_ = false;  // a block of the platform's (large), else the heap's (small)
};

struct WsMessage {
  int type = 0;
  MessageText data;
};

// A message larger than the read limit: it was read to its end (or as far as the limit on
// reading past it) and dropped, and the connection is of no further use. `size` is the
// bytes counted (`at_least`: the counting stopped before the message ended).
struct TooLarge {
  uint64_t size = 0;
  bool at_least = false;
  uint64_t limit = 0;
};
// The read error that says so ("message of N bytes over the limit of L bytes, dropped"),
// and what it says, through any wrapping.
Error MessageTooLargeError(TooLarge t);
std::optional<TooLarge> TooLargeOf(const Error& err);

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
  // Largest incoming message accepted. The largest the directory sends is a "user"
  // answer, about 0.8 KiB a user: 96 MiB holds one of more than 100,000 users. The text
  // is read into one block and its records are decoded a few at a time, so a message
  // costs the agent little more than its own size. A larger one is read to its end
  // without being kept (at most `drain_limit` bytes of it), then the read fails with
  // ErrMessageTooLarge, which names its size and the limit.
  size_t read_limit = 96u << 20;
  uint64_t drain_limit = uint64_t{1} << 30;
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

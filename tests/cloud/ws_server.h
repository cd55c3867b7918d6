// A real TLS websocket server on loopback for tests: it presents a certificate of a
// test authority, records each opening request and lets a test exchange messages with
// the client. Behaviours for broken servers (closing mid-handshake, never answering,
// refusing the upgrade) are chosen per server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/cloud/test_ca.h"

namespace k7test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The opening request as the server received it.
struct OpeningRequest {
  std::string method;
  std::string target;
  Headers headers;
  // First value of a header (names without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct ServerMessage {
  bool text = true;
  std::string data;
};

// One accepted websocket connection.
class ServerConn {
 public:
  struct State;
  explicit ServerConn(std::shared_ptr<State> state) : s_(std::move(state)) {}
  ~ServerConn();

  const OpeningRequest& request() const;
  bool SendText(std::string_view data);
  bool SendBinary(std::string_view data);
  // {"channel":...,"data":...} with `data_json` as the record.
  bool SendEnvelope(std::string_view channel, std::string_view data_json);
  // The next message from the client; none on time-out or once the client is gone.
  std::optional<ServerMessage> Receive(std::chrono::milliseconds timeout);
  // Websocket closing handshake.
  void Close();
  // Closes the TCP connection without any closing handshake.
  void Drop();
  // Writes bytes on the TLS stream under the websocket layer (a broken or partial
  // frame, say); true once written.
  bool SendRaw(std::string_view bytes);
  // Stops taking the client's messages after the one already awaited (its bytes then
  // pile up in the system's buffers); ResumeReading takes them again.
  void PauseReading();
  void ResumeReading();
  // True once the client has gone (its close, or the connection broke).
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<State> s_;
};

class WsServer {
 public:
  enum class Mode {
    kWebsocket,          // a normal websocket server
    kCloseAtConnect,     // closes every TCP connection at once
    kCloseAfterRequest,  // reads the opening request, then closes without an answer
    kSilent,             // accepts TCP and never answers
    kRefuse,             // answers the opening request with 403
  };
  struct Options {
    std::vector<std::string> cert_hosts = {"localhost", "127.0.0.1"};
    Mode mode = Mode::kWebsocket;
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    // When set, decides on each opening request of a websocket server; a refused
    // request is answered with 401 and never upgraded.
    std::function<bool(const OpeningRequest&)> admit;
  };

  explicit WsServer(const TestCa& ca);
  WsServer(const TestCa& ca, Options options);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  uint16_t port() const;
  // "host:port", the form of the "domain" setting.
  std::string Address(std::string_view host = "localhost") const;
  // TCP connections accepted so far.
  int tcp_accepts() const;
  // Opening requests read so far (also those the server then refused or dropped).
  std::vector<OpeningRequest> requests() const;
  // The next upgraded websocket connection.
  std::shared_ptr<ServerConn> Accept(std::chrono::milliseconds timeout);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace k7test

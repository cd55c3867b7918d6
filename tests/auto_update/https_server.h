// A small HTTPS file server on loopback for the installer download tests, on Linux and
// Windows. Each path answers with a fixed status and body; a path can also redirect,
// stop sending half way through its body until the server ends, send its body in slow
// pieces, declare a length of its own or send the body chunked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud/raw_socket.h"
#include "tests/cloud/test_ca.h"

namespace k7test {

struct Route {
  enum class Send { kWhole, kStallHalfway, kTrickle };
  int status = 200;
  std::string body;
  std::string location;  // a Location header (for a redirect status)
  Send send = Send::kWhole;
  // kTrickle: `trickle_piece` bytes (0: an eighth of the body), then a pause, and so on.
  std::chrono::milliseconds trickle_pause{250};
  size_t trickle_piece = 0;
  // Content-Length as sent when set (it may lie); chunked: no length, chunked encoding.
  std::optional<uint64_t> declared_length;
  bool chunked = false;
};

class HttpsServer {
 public:
  HttpsServer(const TestCa& ca, std::map<std::string, Route> routes,
              std::vector<std::string> cert_hosts = {"localhost", "127.0.0.1"});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://<host>:<port><path>"
  std::string Url(const std::string& path, const std::string& host = "localhost") const;
  // Request targets in arrival order.
  std::vector<std::string> requests() const;
  // Adds or replaces a route while the server runs.
  void SetRoute(const std::string& path, Route route);

 private:
  struct Tls;
  void AcceptLoop();
  void Serve(rawsock::Fd fd);

  std::map<std::string, Route> routes_;
  Tls* tls_;
  rawsock::Fd listen_fd_ = rawsock::kInvalid;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::vector<std::string> requests_;
  std::vector<rawsock::Fd> fds_;
  std::vector<std::thread> workers_;
};

}  // namespace k7test

// A small HTTPS file server on loopback for the installer download tests. Each path
// answers with a fixed status and body; a path can also redirect, stop sending half
// way through its body until the server ends, or send its body in slow pieces.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud/test_ca.h"

namespace k7test {

struct Route {
  enum class Send { kWhole, kStallHalfway, kTrickle };
  int status = 200;
  std::string body;
  std::string location;  // a Location header (for a redirect status)
  Send send = Send::kWhole;
  std::chrono::milliseconds trickle_pause{250};  // kTrickle: between pieces of 1/8 of the body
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
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // Request targets in arrival order.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  void AcceptLoop();
  void Serve(int fd);

  std::map<std::string, Route> routes_;
  Impl* impl_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::vector<std::string> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

}  // namespace k7test

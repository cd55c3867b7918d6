// A small HTTP CONNECT proxy on loopback for tests. It resolves the names a test
// gives it itself (so a client can only reach such a name through the proxy), records
// each CONNECT request and relays the tunnel's bytes both ways.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud/raw_socket.h"

namespace k7test {

class ConnectProxy {
 public:
  // `hosts` maps the names the proxy knows to IPv4 addresses.
  explicit ConnectProxy(std::map<std::string, std::string> hosts);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  struct Request {
    std::string line;           // e.g. "CONNECT k7.test:443 HTTP/1.1"
    std::string authorization;  // the Proxy-Authorization value, if any
  };
  std::vector<Request> requests() const;

 private:
  void AcceptLoop();
  void Serve(rawsock::Fd client);

  std::map<std::string, std::string> hosts_;
  rawsock::Fd listen_fd_ = rawsock::kInvalid;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<rawsock::Fd> fds_;
  std::vector<std::thread> workers_;
};

}  // namespace k7test

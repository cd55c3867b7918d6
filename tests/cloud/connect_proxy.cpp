/*
 * Relays HTTP CONNECT tunnels for tests: an accept thread hands each client to a worker, which
 * reads the request head, records it, looks the host up in the given map, connects to the mapped
 * address and copies bytes until one side ends. The accept and relay loops wait for short spells
 * so that they notice the stop flag. Descriptors stay in a shared list, guarded by the mutex with
 * the requests, and are closed by the destructor after the workers have been joined.
 */
#include "tests/cloud/connect_proxy.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "tests/cloud/raw_socket.h"

namespace k7test {
namespace {

using rawsock::Fd;

// Needs pos <= s.size(), or the unsigned subtraction wraps; HeaderValue passes a position just
// after a CRLF it found.
bool StartsWithNoCase(const std::string& s, size_t pos, const std::string& prefix) {
  if (s.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    // The colon check keeps a longer header name that begins with `name` from matching.
    if (StartsWithNoCase(head, pos, name) && head[pos + name.size()] == ':') {
      size_t start = head.find_first_not_of(' ', pos + name.size() + 1);
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return {};
}

}  // namespace

ConnectProxy::ConnectProxy(std::map<std::string, std::string> hosts) : hosts_(std::move(hosts)) {
  listen_fd_ = rawsock::ListenLoopback(&port_);
  if (listen_fd_ == rawsock::kInvalid) std::abort();
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  acceptor_.join();  // it looks at stopping_ between short waits
  rawsock::Close(listen_fd_);
  {
    // A worker may still be adding its upstream here. One added after this loop misses the
    // shutdown, but its relay loop tests stopping_ before it waits.
    std::lock_guard l(mu_);
    for (Fd fd : fds_) rawsock::Shutdown(fd);
  }
  for (auto& t : workers_) t.join();
  for (Fd fd : fds_) rawsock::Close(fd);
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ConnectProxy::Request> ConnectProxy::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void ConnectProxy::AcceptLoop() {
  while (!stopping_) {
    Fd c = rawsock::Accept(listen_fd_, 100);
    if (c == rawsock::kInvalid) continue;
    std::lock_guard l(mu_);
    fds_.push_back(c);
    workers_.emplace_back([this, c] { Serve(c); });
  }
}

void ConnectProxy::Serve(Fd client) {
  std::string head;
  char buf[4096];
  // One read may bring part of the head or more than all of it; any surplus stays in `head` for
  // the tunnel.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const long n = rawsock::Recv(client, buf, sizeof(buf));
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard l(mu_);
    requests_.push_back({line, HeaderValue(head, "Proxy-Authorization")});
  }
  // "CONNECT host:port HTTP/1.1"
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // With "CONNECT k7.test:443 HTTP/1.1" the spaces are at 7 and 19, which leaves the 11 characters
  // "k7.test:443".
  const std::string authority = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t colon = authority.rfind(':');
  auto it = hosts_.find(authority.substr(0, colon));
  if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos || it == hosts_.end()) {
    rawsock::SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const Fd upstream = rawsock::Connect(it->second, static_cast<uint16_t>(std::atoi(authority.c_str() + colon + 1)));
  if (upstream == rawsock::kInvalid) {
    rawsock::SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    std::lock_guard l(mu_);
    fds_.push_back(upstream);
  }
  if (!rawsock::SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  // Bytes the client sent after the request head belong to the tunnel.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (!early.empty() && !rawsock::SendAll(upstream, early)) return;

  const Fd fds[2] = {client, upstream};
  while (!stopping_) {
    bool ready[2];
    if (rawsock::WaitReadable(fds, 2, 200, ready) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!ready[i]) continue;
      const long n = rawsock::Recv(fds[i], buf, sizeof(buf));
      // 1 - i is the other end. When either side closes or fails, both are shut down so that each
      // peer sees the tunnel end.
      if (n <= 0 || !rawsock::SendAll(fds[1 - i], buf, static_cast<size_t>(n))) {
        rawsock::Shutdown(client);
        rawsock::Shutdown(upstream);
        return;
      }
    }
  }
}

}  // namespace k7test

// The few BSD socket calls the tests' own loopback servers use, the same on Linux and
// Windows (Winsock): a listening socket on 127.0.0.1, accept with a time-out so that a
// stopping server never hangs in accept, send without SIGPIPE, shutdown and close.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace k7test::rawsock {

#ifdef _WIN32
using Fd = SOCKET;
inline constexpr Fd kInvalid = INVALID_SOCKET;
#else
using Fd = int;
inline constexpr Fd kInvalid = -1;
#endif

// Winsock wants a WSAStartup before the first call (counted, so calling it per server is
// harmless); Linux needs nothing.
inline bool Init() {
#ifdef _WIN32
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
#else
  return true;
#endif
}

// A TCP socket listening on 127.0.0.1 at a free port, written to `port`; kInvalid on failure.
inline Fd ListenLoopback(uint16_t* port) {
  if (!Init()) return kInvalid;
#ifdef _WIN32
  Fd fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  Fd fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (fd == kInvalid) return kInvalid;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    return kInvalid;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A TCP connection to ipv4:port; kInvalid on failure.
inline Fd Connect(const std::string& ipv4, uint16_t port) {
  if (!Init()) return kInvalid;
#ifdef _WIN32
  Fd fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  Fd fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (fd == kInvalid) return kInvalid;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    return kInvalid;
  }
  return fd;
}

// Waits up to timeout_ms for one of `fds` (at most 2) to be readable (or closed, or in
// error); -1 on failure, else how many are ready, with `ready[i]` set for each.
inline int WaitReadable(const Fd* fds, int n, int timeout_ms, bool* ready) {
  pollfd p[2] = {};
  for (int i = 0; i < n; ++i) p[i] = {fds[i], POLLIN, 0};
#ifdef _WIN32
  const int r = ::WSAPoll(p, static_cast<ULONG>(n), timeout_ms);
#else
  const int r = ::poll(p, static_cast<nfds_t>(n), timeout_ms);
#endif
  for (int i = 0; i < n; ++i) ready[i] = r > 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return r;
}

// Accepts one connection; kInvalid when none came within timeout_ms or on failure.
inline Fd Accept(Fd listener, int timeout_ms) {
  bool ready = false;
  if (WaitReadable(&listener, 1, timeout_ms, &ready) <= 0 || !ready) return kInvalid;
#ifdef _WIN32
  return ::accept(listener, nullptr, nullptr);
#else
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// Bytes received, 0 at the peer's end, negative on failure.
inline long Recv(Fd fd, char* buf, size_t n) {
  return static_cast<long>(::recv(fd, buf, static_cast<int>(n), 0));
}

// Sends all of p[0..n); false when the connection broke.
inline bool SendAll(Fd fd, const char* p, size_t n) {
#ifdef _WIN32
  constexpr int kFlags = 0;  // Winsock raises no signal on a broken connection
#else
  constexpr int kFlags = MSG_NOSIGNAL;
#endif
  while (n > 0) {
    const long w = static_cast<long>(::send(fd, p, static_cast<int>(n), kFlags));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool SendAll(Fd fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Ends both directions: a blocked recv or send on it returns.
inline void Shutdown(Fd fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

inline void Close(Fd fd) {
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
}

}  // namespace k7test::rawsock

/*
 * Carries bytes between the module and the agent over a non-blocking Unix stream socket. Dial
 * connects, checks who serves the path and hands out an object that owns the descriptor. Read and
 * Write try the system call first and turn to wait only when the kernel would block, so their
 * waiting is a poll bounded by the shared deadline_. Once Close has run, fd_ is -1 and further
 * reads, writes and half-closes report EBADF.
 */
#include "pam/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/fs.h"

namespace k7::pam {

namespace {

// Zero makes poll return at once. The cap keeps the cast to int in range; wait loops, so 150 s
// left are polled as 60, 60 and 30 s.
int remainingMillis(TimePoint deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

const Error& ErrAgentNotRunning() {
  static const Error e = Error::New("the agent is not running");
  return e;
}

const Error& ErrAgentTimeout() {
  static const Error e = Error::New("the agent did not answer in time");
  return e;
}

const Error& ErrNotTheAgent() {
  static const Error e = Error::New("the socket is not served by root");
  return e;
}

Result<std::unique_ptr<AgentConnection>> AgentConnection::Dial(const std::string& path, TimePoint deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the copy below includes through size()
  // + 1.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return Errorf("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return platform::OsError("socket", path, errno);
  // From here the object owns fd, so each early return below closes it through the destructor.
  std::unique_ptr<AgentConnection> c(new AgentConnection(fd, path, deadline));
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ECONNREFUSED) return Wrapf(ErrAgentNotRunning(), "{} ({})", ErrAgentNotRunning(), path);
    // A Unix socket refuses a non-blocking connect while the server's backlog is
    // full: the server is alive but not accepting. Try again until the deadline.
    if (err != EAGAIN) return platform::OsError("connect", path, err);
    // Tested only after a failed attempt, so even a deadline already past gets one try at
    // connecting.
    if (Clock::now() >= deadline) return ErrAgentTimeout();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return platform::OsError("peer of", path, errno);
  // The agent runs as root; anybody else serving this path could answer "yes" to
  // any password of their own choosing.
  if (cred.uid != 0) return Wrapf(ErrNotTheAgent(), "{} (uid {} serves {})", ErrNotTheAgent(), cred.uid, path);
  return c;
}

AgentConnection::~AgentConnection() { (void)Close(); }

Error AgentConnection::wait(short events) {
  for (;;) {
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, remainingMillis(deadline_));
    // Hang-ups and socket errors also count as ready: the caller's repeated recv or send then
    // reports what happened.
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::OsError("poll", path_, errno);
    // A poll that returns 0 may only have reached the 60 s cap, so the clock decides whether time
    // is up.
    if (Clock::now() >= deadline_) return ErrAgentTimeout();
  }
}

Result<size_t> AgentConnection::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return platform::OsError("read", path_, EBADF);
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return size_t{0};  // the agent went away: end of stream
    if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::OsError("read", path_, errno);
    if (auto err = wait(POLLIN)) return err;
  }
}

Error AgentConnection::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return platform::OsError("write", path_, EBADF);
  while (!data.empty()) {
    // MSG_NOSIGNAL: a vanished agent is an error here, never a SIGPIPE for the caller.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take part of the data: if 1000 of 4096 bytes go out, the loop continues
      // with the other 3096. After an error, part of the message may already be sent.
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::OsError("write", path_, errno);
    if (auto err = wait(POLLOUT)) return err;
  }
  return {};
}

Error AgentConnection::CloseWrite() {
  if (fd_ < 0) return platform::OsError("shutdown", path_, EBADF);
  // ENOTCONN counts as success, since there is no connection left to half-close.
  if (::shutdown(fd_, SHUT_WR) != 0 && errno != ENOTCONN) return platform::OsError("shutdown", path_, errno);
  return {};
}

Error AgentConnection::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before close, so the destructor after an explicit Close does nothing instead of
  // closing a descriptor number that may since have been reused.
  fd_ = -1;
  if (::close(fd) != 0) return platform::OsError("close", path_, errno);
  return {};
}

Error AgentConnection::SetReadTimeout(Duration timeout) {
  // Writes use the same deadline, so this moves their limit too.
  deadline_ = Clock::now() + timeout;
  return {};
}

}  // namespace k7::pam

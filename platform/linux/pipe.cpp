#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"

namespace k7::platform {

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr const char* kDefaultPipeDir = "/run/ostrinda";
constexpr int kBacklog = 128;

// The variable is read on each call, so server and client need the same value to meet at one path.
// An empty value counts as unset.
std::string pipeDir() {
  const char* dir = std::getenv("K7_PIPE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : kDefaultPipeDir;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit together with its closing NUL: sun_path holds 108 bytes on Linux, so 107
  // characters pass and 108 are refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Error::Code(fmt::format("pipe path too long: {}", path), "os", ENAMETOOLONG, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The real user id of a process, from its status file ("Uid: real effective saved fs");
// -1 when it cannot be read (the process is gone, or lives in another namespace).
int64_t realUserOf(pid_t pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  int64_t uid = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long real = 0;
    if (std::sscanf(line, "Uid: %lu", &real) == 1) {
      uid = static_cast<int64_t>(real);
      break;
    }
  }
  std::fclose(f);
  return uid;
}

PipePeer peerOf(int fd) {
  PipePeer peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return peer;
  peer.process = cred.pid > 0 ? static_cast<uint64_t>(cred.pid) : 0;
  // The process's real user when it can be read, else the effective one of the connect.
  peer.user = realUserOf(cred.pid);
  if (peer.user < 0) peer.user = static_cast<int64_t>(cred.uid);
  return peer;
}

class SocketConnection final : public PipeConnection {
 public:
  SocketConnection(int fd, std::string path) : fd_(fd), path_(std::move(path)), peer_(peerOf(fd)) {}
  ~SocketConnection() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return OsError("read", path_, EBADF);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      // The peer went away without a clean close: that is the end of its stream too.
      if (errno == ECONNRESET || errno == EPIPE) return size_t{0};
      // This is how a limit set by SetReadTimeout shows up; the connection stays open and Read may
      // be called again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrPipeTimeout();
      return OsError("read", path_, errno);
    }
  }

  Error Write(std::span<const uint8_t> data) override {
    if (fd_ < 0) return OsError("write", path_, EBADF);
    while (!data.empty()) {
      // MSG_NOSIGNAL: a vanished peer is an error here, not a SIGPIPE for the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrPipeTimeout();
        return OsError("write", path_, errno);
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  // Ends only the sending direction: the peer reads end of stream, while Read here can still fetch
  // its answer.
  Error CloseWrite() override {
    if (fd_ < 0) return OsError("shutdown", path_, EBADF);
    if (::shutdown(fd_, SHUT_WR) != 0 && errno != ENOTCONN) return OsError("shutdown", path_, errno);
    return {};
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return OsError("close", path_, errno);
    return {};
  }

  Error SetReadTimeout(Duration timeout) override { return setTimeout(SO_RCVTIMEO, timeout, "set read timeout"); }
  Error SetWriteTimeout(Duration timeout) override { return setTimeout(SO_SNDTIMEO, timeout, "set write timeout"); }

  PipePeer Peer() const override { return peer_; }

 private:
  Error setTimeout(int option, Duration timeout, std::string_view op) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) return OsError(op, path_, errno);
    return {};
  }

  int fd_;
  std::string path_;
  PipePeer peer_;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// A descriptor of -1 is not open and an inode of 0 means no socket file is recorded yet, so Close
// and the destructor can run on a listener that Listen abandoned halfway.
struct PipeListener::Impl {
  int fd = -1;
  int wake_fd = -1;
  int lock_fd = -1;
  uint64_t inode = 0;
};

PipeListener::PipeListener() : impl_(std::make_unique<Impl>()) {}

std::string PipePath(std::string_view name) {
  // With K7_PIPE_DIR set to /tmp/p, the name \\.\pipe\agent becomes /tmp/p/agent. A name without
  // the prefix is used as a path unchanged.
  if (name.starts_with(kPipePrefix)) return pipeDir() + "/" + std::string(name.substr(kPipePrefix.size()));
  return std::string(name);
}

Result<std::unique_ptr<PipeListener>> PipeListener::Listen(std::string_view name) {
  std::unique_ptr<PipeListener> l(new PipeListener());
  l->path_ = PipePath(name);
  const std::string& path = l->path_;
  auto addr = socketAddress(path);
  if (!addr.ok()) return addr.error();
  if (name.starts_with(kPipePrefix)) {
    // The pipe folder is the owner's alone.
    if (::mkdir(pipeDir().c_str(), 0700) != 0 && errno != EEXIST) return OsError("mkdir", pipeDir(), errno);
  }

  // Who holds the lock file serves the name; the lock dies with its process, so a
  // socket file found while holding it is a dead server's and may be replaced.
  const std::string lockPath = path + ".lock";
  l->impl_->lock_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (l->impl_->lock_fd < 0) return OsError("open", lockPath, errno);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // An open file description lock also conflicts between two listeners in one process, which a
  // plain fcntl lock does not. The call does not wait, and since inode is still 0 on this return,
  // the destructor leaves the holder's socket file in place.
  if (::fcntl(l->impl_->lock_fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) return Wrapf(ErrPipeBusy(), "listen {}: {}", path, ErrPipeBusy());
    return OsError("lock", lockPath, errno);
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link here is refused like an ordinary file and only
  // a socket is unlinked.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error::Code(fmt::format("listen {}: exists and is not a socket", path), "os", EEXIST, EEXIST);
    }
    if (::unlink(path.c_str()) != 0) return OsError("remove stale socket", path, errno);
  }

  l->impl_->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->impl_->fd < 0) return OsError("socket", path, errno);
  if (::bind(l->impl_->fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return OsError("bind", path, errno);
  }
  // Owner only, before anyone can connect: connecting needs write permission on the
  // socket, and nobody can connect before listen().
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return OsError("chmod", path, err);
  }
  // Lets Close tell this listener's socket file from another one later placed at the same path.
  l->impl_->inode = st.st_ino;
  if (::listen(l->impl_->fd, kBacklog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return OsError("listen", path, err);
  }
  l->impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->impl_->wake_fd < 0) {
    int err = errno;
    ::unlink(path.c_str());
    return OsError("eventfd", path, err);
  }
  return l;
}

PipeListener::~PipeListener() {
  (void)Close();
  // Closed only here, so no thread may still be inside Accept when the listener is destroyed.
  closeFd(impl_->fd);
  closeFd(impl_->wake_fd);
}

Result<std::unique_ptr<PipeConnection>> PipeListener::Accept() {
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (closed_) return ErrPipeClosed();
    }
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return OsError("accept", path_, errno);
    }
    // Tested before the socket, because Close shuts that down as well and makes it readable. The
    // eventfd is never read, so its count stays up for every thread waiting in Accept.
    if (fds[1].revents != 0) return ErrPipeClosed();
    int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before being accepted is no failure of the listener, so the wait
      // starts again.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      std::lock_guard g(mu_);
      // Close may have shut the socket down between poll and accept4; the failure is then reported
      // as a closed pipe.
      if (closed_) return ErrPipeClosed();
      return OsError("accept", path_, errno);
    }
    return std::unique_ptr<PipeConnection>(new SocketConnection(fd, path_));
  }
}

Error PipeListener::Close() {
  std::lock_guard g(mu_);
  if (closed_) return {};
  closed_ = true;
  Error err;
  // Wake a waiting Accept; the descriptors stay open until destruction so that a
  // concurrent poll never sees a reused number.
  if (impl_->wake_fd >= 0) {
    uint64_t one = 1;
    if (::write(impl_->wake_fd, &one, sizeof(one)) < 0) err = OsError("wake", path_, errno);
  }
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
  struct stat st {};
  if (impl_->inode != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == impl_->inode) {
    if (::unlink(path_.c_str()) != 0 && !err) err = OsError("remove", path_, errno);
  }
  // Closing the descriptor releases the lock, so it comes after the unlink: otherwise a new
  // listener could put its own socket at the path between the inode check and the removal. The
  // lock file itself stays.
  closeFd(impl_->lock_fd);
  return err;
}

// Makes no wait for a server to appear: a missing socket file gives ENOENT, and one left by a dead
// server ECONNREFUSED.
Result<std::unique_ptr<PipeConnection>> DialPipe(std::string_view name) {
  const std::string path = PipePath(name);
  auto addr = socketAddress(path);
  if (!addr.ok()) return addr.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError("socket", path, errno);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return OsError("dial", path, err);
  }
  return std::unique_ptr<PipeConnection>(new SocketConnection(fd, path));
}

}  // namespace k7::platform

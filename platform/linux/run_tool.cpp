/*
 * Runs a program with its standard streams on two pipes and collects its output and exit code.
 * RunTool spawns the child, then a single poll loop feeds the input and drains the output, so
 * neither side can block the other on a full pipe. The loop ends when the output pipe closes or
 * the deadline passes, and only then is the child reaped. Fd owns the pipe ends, and a descriptor
 * of -1 is the loop's sign that an end is finished.
 */
#include "platform/linux/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"

namespace k7::platform::linux_impl {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;

// Copying is disabled because two owners would close the same number twice, possibly hitting a
// descriptor opened in between.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Overwrites the number without closing it, so use it only on an Fd that holds nothing.
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

Error MakePipe(Fd* read_end, Fd* write_end, const std::string& program) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of spawned programs; the dup2 copies made for the child lose
  // the flag. A child that inherited the write end of its own input would never see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return OsError("pipe", program, errno);
  *read_end->out() = fds[0];
  *write_end->out() = fds[1];
  return {};
}

// A program that ends without reading its input must not kill us with SIGPIPE: block
// it in this thread for the write and take back the one it raised.
ssize_t WriteNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data.data(), data.size());
  if (w < 0 && errno == EPIPE) {
    // The caller decides by errno, which sigtimedwait may overwrite. The zero timeout only
    // collects a pending signal and never waits.
    int saved = errno;
    timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
    errno = saved;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return w;
}

}  // namespace

// Must be the first call on `attr`; further settings, such as the process group in StartDetached,
// come after it.
void InitChildSpawnAttr(posix_spawnattr_t* attr, short flags) {
  posix_spawnattr_init(attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  // The mask and the default set take effect only with these two flags.
  posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

Result<ToolResult> RunTool(const std::string& program, const std::vector<std::string>& args, std::string_view input,
                           std::chrono::milliseconds timeout) {
  Fd in_read, in_write, out_read, out_write;
  if (auto err = MakePipe(&in_read, &in_write, program)) return err;
  if (auto err = MakePipe(&out_read, &out_write, program)) return err;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang_env[] = "LC_ALL=C";
  char* envp[] = {path_env, lang_env, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 2);
  posix_spawnattr_t attr;
  InitChildSpawnAttr(&attr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return OsError("start", program, rc);
  // While this process held a copy of the write end, out_read would never reach end of file.
  in_read.Close();
  out_write.Close();

  ToolResult result;
  size_t written = 0;
  if (input.empty()) in_write.Close();
  ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  while (out_read.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // The output end comes first so that the input entry can be left out of the count once it is
    // closed.
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}};
    int n = ::poll(fds, in_write.get() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t r = ::read(out_read.get(), buf, sizeof buf);
      if (r > 0) {
        // Output beyond the limit is read but dropped, so the child doesn't stall on a full pipe.
        // With 65000 bytes stored and 4096 read, 536 are appended.
        result.output.append(buf, std::min(static_cast<size_t>(r), kMaxOutput - std::min(kMaxOutput, result.output.size())));
      } else if (r == 0 || errno != EINTR) {
        out_read.Close();
      }
    }
    if (in_write.get() >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = WriteNoSigpipe(in_write.get(), input.substr(written));
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading early is no error: EPIPE just ends the feeding, and its output
      // is still collected.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_write.Close();
    }
  }
  in_write.Close();
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return OsError("wait", program, errno);
  }
  if (timed_out) return Errorf("{} did not finish within {} ms", program, timeout.count());
  // A child killed by SIGKILL (9) yields 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace k7::platform::linux_impl

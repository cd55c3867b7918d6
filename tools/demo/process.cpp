/*
 * Starts child programs and follows them to their end, in two ways. Run feeds a program its input,
 * collects its output through pipes and returns once it has ended; Start sends the output to a log
 * file and hands back a Child that the caller polls and stops. CatchInterrupts has to come before
 * Run for an interrupt to cut a run short, since its handler sets the flag that Run's loop polls.
 * A process known only by its pid cannot be waited for like a child, so Alive and TerminateOther
 * probe it with signals.
 */
#include "tools/demo/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

extern char** environ;

namespace k7::demo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted = true; }

// A file descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The pointers lead into the strings of `argv`, which must stay alive and unchanged until the
// spawn is done. The closing null ends the list for exec.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Children get the default dispositions back: this process ignores SIGPIPE, and an
// ignored signal would stay ignored across exec.
void DefaultSignals(posix_spawnattr_t& attr, short extra_flags) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Blocked signals are inherited across exec as well, so the child starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two signal sets count only when their flags are set. The call replaces all flags, so extra
  // ones have to go in here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
}

}  // namespace

void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a child that closes its input early must not end us
}

bool Interrupted() { return g_interrupted; }

Result<RunResult> Run(const std::vector<std::string>& argv, const std::string& input,
                      std::chrono::milliseconds timeout) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  // Each pair is wrapped at once, so that a failure further down closes what is already open.
  Fd in_r{in[0]}, in_w{in[1]};
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  Fd out_r{out[0]}, out_w{out[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  DefaultSignals(attr, 0);
  pid_t pid = -1;
  auto args = Argv(argv);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. It returns the
  // error number rather than setting errno.
  const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("cannot start {}: {}", argv[0], std::strerror(rc));
  // The child has its own copies now. While this process kept the write end of the output open,
  // the read below would never see the end.
  in_r.Reset();
  out_w.Reset();

  // The inputs are a line or two: far below the pipe's buffer, so this cannot block.
  if (!input.empty()) (void)!::write(in_w.fd, input.data(), input.size());
  // Closing the write end is what tells the child that its input is complete.
  in_w.Reset();

  RunResult r;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{out_r.fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the deadline and the interrupt flag be looked at while the
    // child is silent: a timeout of 250 ms is noticed after about 300 ms.
    const int ready = ::poll(&p, 1, 100);
    if (ready > 0) {
      char buf[4096];
      const ssize_t n = ::read(out_r.fd, buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno != EINTR) break;
    }
    if (Clock::now() >= deadline || Interrupted()) {
      r.timed_out = !Interrupted();
      ::kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that exits with 3 gives 3; one ended by a signal has no exit status and gives -1.
  r.exit_code = WIFEXITED(status) && !r.timed_out ? WEXITSTATUS(status) : -1;
  return r;
}

Result<Child> Start(const std::vector<std::string>& argv, const std::string& log_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in order, so standard output is already the log here and both streams share
  // one file offset.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  DefaultSignals(attr, POSIX_SPAWN_SETSID);
  Child child;
  auto args = Argv(argv);
  const int rc = ::posix_spawn(&child.pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("cannot start {}: {}", argv[0], std::strerror(rc));
  return child;
}

bool Child::Running() {
  // waitpid takes 0 and negative numbers for groups of children, and a child already reaped cannot
  // be waited for again.
  if (pid <= 0 || wait_status) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == 0) return true;
  // Reaped now (or, should waitpid fail, taken as gone with an unknown status).
  wait_status = r == pid ? st : -1;
  return false;
}

std::optional<std::chrono::milliseconds> Child::Terminate(std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  // Running is asked first, so that no signal goes to a pid that was reaped and may belong to
  // another process by now.
  if (Running()) ::kill(pid, SIGTERM);
  while (Running()) {
    if (Clock::now() - start >= limit) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The unknown status -1 does not pass for a normal exit, so it counts as not clean.
bool Child::ExitedCleanly() const { return wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == 0; }

// Signal 0 only tests whether the process exists; EPERM means that it does, under another user. An
// ended process counts as alive until its parent reaps it.
bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::optional<std::chrono::milliseconds> TerminateOther(pid_t pid, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  ::kill(pid, SIGTERM);
  while (Alive(pid)) {
    if (Clock::now() - start >= limit) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string ProgramOf(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  // A program rebuilt while it runs shows as "<path> (deleted)".
  std::string path = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // The suffix has 10 characters: "/opt/agent (deleted)" is cut from 20 to 10.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace k7::demo

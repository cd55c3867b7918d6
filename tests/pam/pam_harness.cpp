/*
 * Runs PAM client programs as child processes against service files that live in /etc/pam.d only
 * while a test needs them. A test fills a ServiceFile with lines from ModuleLine, keeps the object
 * alive while callers use its name, and passes that name to Pamtester or PamCall. Both go through
 * RunProgram, which feeds the child from a thread, gathers its output and error in one string and
 * kills it at a time limit. PamtesterCode then turns the printed message back into a PAM code.
 */
#include "tests/pam/pam_harness.h"

#include <fcntl.h>
#include <security/pam_appl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/support.h"

namespace k7test::pam {

std::string ModulePath() { return K7_PAM_MODULE; }
std::string CallerPath() { return K7_PAM_CALL; }

namespace {
// Service files that an earlier test process left behind when it was killed (its name
// carries its pid, and no such process runs any more).
void RemoveStaleServiceFiles() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/pam.d", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0, n = 0;
    // A pid of zero or below must not reach kill(), which would take it as a process group.
    if (std::sscanf(name.c_str(), "k7-test-%d-%d", &pid, &n) != 2 || pid <= 0) continue;
    // Signal 0 only asks whether the process exists. EPERM also means it does, so nothing but
    // ESRCH allows the removal.
    if (::kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), ec);
  }
}
}  // namespace

ServiceFile::ServiceFile(const std::string& content) {
  // A static initializer runs once per process, so the sweep happens before the first service file
  // is written and not again.
  static const bool swept = (RemoveStaleServiceFiles(), true);
  (void)swept;
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates files within one. The sweep parses this
  // same pattern, so the two must change together.
  name_ = fmt::format("k7-test-{}-{}", ::getpid(), counter++);
  path_ = "/etc/pam.d/" + name_;
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // a caller can use the name.
  std::ofstream(path_) << content;
}

ServiceFile::~ServiceFile() { std::remove(path_.c_str()); }

std::string ModuleLine(const std::string& socket, const std::string& accounts_root, int timeout_seconds,
                       const std::string& control, const std::string& extra) {
  return fmt::format("auth {} {} socket={} timeout={} accounts_root={} debug{}{}\n", control, ModulePath(), socket,
                     timeout_seconds, accounts_root, extra.empty() ? "" : " ", extra);
}

Ran RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& env) {
  // No sign-in takes this long: a caller still running then has hung, and the test says
  // so instead of waiting for CTest's time-out.
  constexpr auto kLimit = std::chrono::seconds(60);
  Ran r;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return r;
  const auto start = std::chrono::steady_clock::now();
  const int pid = k7test::SpawnTied(argv, k7test::EnvironmentWith(env), {in[0], out[1], out[1]});
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    r.output = fmt::format("cannot start {}", argv[0]);
    return r;
  }
  // The input may be larger than a pipe holds: write it while the output is read.
  std::thread writer([fd = in[1], &input] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  bool hung = false;
  char buf[4096];
  for (;;) {
    // Taken anew each round, so a child that keeps printing cannot stretch the limit.
    const auto left = kLimit - (std::chrono::steady_clock::now() - start);
    pollfd p{out[0], POLLIN, 0};
    // Rounded up, so 0.4 ms left polls for 1 ms rather than 0; once the time is used up, 0 stands
    // for a time-out without polling.
    const int ready =
        left.count() > 0 ? ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) : 0;
    if (ready == 0) {
      hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (ready < 0) break;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The thread still refers to input, and destroying an unjoined std::thread ends the process.
  writer.join();
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  if (hung) r.output += fmt::format("\n[{} did not end within {} s and was killed]", argv[0], kLimit.count());
  return r;
}

int PamtesterCode(const Ran& r) {
  if (r.exit_code == 0 && r.output.find("successfully authenticated") != std::string::npos) return PAM_SUCCESS;
  // Codes are tried in ascending order, so if two texts match, the lower code wins.
  for (int code = 1; code < 40; ++code) {
    const char* text = pam_strerror(nullptr, code);
    if (text != nullptr && r.output.find(fmt::format("pamtester: {}", text)) != std::string::npos) return code;
  }
  return -1;
}

Ran Pamtester(const std::string& service, const std::string& user, const std::string& password) {
  std::vector<std::string> env;
#ifdef K7_PAM_PRELOAD
  // pamtester's own leaks are not ours to find.
  env = {"LD_PRELOAD=" K7_PAM_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"};
#endif
  return RunProgram({"pamtester", service, user, "authenticate"}, password + "\n", env);
}

Ran PamCall(const std::string& service, const std::string& user, const std::string& password,
            const std::string& syslog_file) {
  std::string hex;
  // Hex carries any byte through an argument; unsigned char keeps bytes above 7f at two digits.
  for (unsigned char c : user) hex += fmt::format("{:02x}", c);
  return RunProgram({CallerPath(), service, hex}, password, {"K7_PAM_SYSLOG=" + syslog_file});
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteAccounts(const std::string& root, const std::vector<std::string>& passwd_lines) {
  std::filesystem::create_directories(root + "/etc");
  std::ofstream out(root + "/etc/passwd");
  for (const auto& l : passwd_lines) out << l << "\n";
}

std::string CodeName(int pam_code) {
  // PamtesterCode's -1 is no PAM code, so it is named here without asking pam_strerror.
  if (pam_code < 0) return fmt::format("unreadable ({})", pam_code);
  return fmt::format("{} ({})", pam_strerror(nullptr, pam_code), pam_code);
}

}  // namespace k7test::pam

/*
 * Writes service and passwd files, runs child programs with their output captured, and turns the
 * results into PAM codes. A test puts ModuleLine's text into a ServiceFile and passes its name to
 * Pamtester or PamCall, which both go through RunProgram and return a Ran. PamtesterCode digs the
 * verdict out of pamtester's messages, while PamCall's exit code already is the PAM value, apart
 * from 100 to 102 for the caller's own failures. The ServiceFile has to outlive the run, since its
 * destructor deletes the file PAM looks up.
 */
#include "tests/pam/pam_harness.h"

#include <fcntl.h>
#include <security/pam_appl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace k7test::pam {

std::string ModulePath() { return K7_PAM_MODULE; }
std::string CallerPath() { return K7_PAM_CALL; }

ServiceFile::ServiceFile(const std::string& content) {
  static std::atomic<int> counter{0};
  // The process ID keeps parallel test programs apart, the counter the files within one:
  // k7-test-4321-0, then k7-test-4321-1.
  name_ = fmt::format("k7-test-{}-{}", ::getpid(), counter++);
  path_ = "/etc/pam.d/" + name_;
  std::ofstream(path_) << content;
}

ServiceFile::~ServiceFile() { std::remove(path_.c_str()); }

std::string ModuleLine(const std::string& socket, const std::string& accounts_root, int timeout_seconds,
                       const std::string& control) {
  return fmt::format("auth {} {} socket={} timeout={} accounts_root={} debug\n", control, ModulePath(), socket,
                     timeout_seconds, accounts_root);
}

Ran RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& env) {
  Ran r;
  int in[2], out[2];
  // dup2 clears O_CLOEXEC on the copies, so of these pipes the child keeps only its standard
  // streams. If it inherited in[1], it would never see the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& add) {
      // Compares up to and including the '=': with K7_PAM_SYSLOG=/a given, only an inherited
      // K7_PAM_SYSLOG= entry is dropped. Each entry of env must therefore contain a '='.
      return kv.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
    });
    if (!replaced) env_s.push_back(kv);
  }
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = argv;
  for (auto& s : argv_s) args.push_back(s.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    r.output = fmt::format("cannot start {}", argv[0]);
    return r;
  }
  // The input may be larger than a pipe holds: write it while the output is read.
  std::thread writer([fd = in[1], &input] {
    // A write may take only part of the data, so each round goes on from done. The close
    // afterwards is the end of input that k7-pam-call reads up to.
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  char buf[4096];
  // End of file comes only when no copy of out[1] is open, hence the parent's close right after
  // the spawn.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

int PamtesterCode(const Ran& r) {
  if (r.exit_code == 0 && r.output.find("successfully authenticated") != std::string::npos) return PAM_SUCCESS;
  // The lowest code whose text follows "pamtester: " wins; 0 is left to the success test above.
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
  // unsigned char keeps bytes above 0x7f positive: the byte 0xe9 becomes "e9", not a negative
  // number.
  for (unsigned char c : user) hex += fmt::format("{:02x}", c);
  // The password goes without the newline Pamtester adds, since k7-pam-call takes every input byte
  // as part of it.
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
  if (pam_code < 0) return fmt::format("unreadable ({})", pam_code);
  return fmt::format("{} ({})", pam_strerror(nullptr, pam_code), pam_code);
}

}  // namespace k7test::pam

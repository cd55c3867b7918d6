// What the PAM tests need around the module: a throw-away service file in
// /etc/pam.d, the calling programs (pamtester and k7-pam-call) run as child
// processes, the syslog lines the module wrote, and a local-accounts root for the
// module's account check.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace k7test::pam {

// Built paths, from CMake.
std::string ModulePath();
std::string CallerPath();

// /etc/pam.d/<unique name> with the given lines, removed afterwards.
class ServiceFile {
 public:
  explicit ServiceFile(const std::string& content);
  ~ServiceFile();
  ServiceFile(const ServiceFile&) = delete;
  ServiceFile& operator=(const ServiceFile&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string path_;
};

// "auth required <module> socket=... timeout=... accounts_root=... debug <extra>".
std::string ModuleLine(const std::string& socket, const std::string& accounts_root, int timeout_seconds,
                       const std::string& control = "required", const std::string& extra = "");

// A finished child process.
struct Ran {
  int exit_code = -1;    // -1 when it did not exit normally
  int term_signal = 0;   // the signal that ended it, if one did
  std::string output;    // standard output and error
  std::chrono::milliseconds took{0};
};

// Runs `argv` with `input` on its standard input; `env` adds variables.
Ran RunProgram(const std::vector<std::string>& argv, const std::string& input,
               const std::vector<std::string>& env = {});

// pamtester's verdict as a PAM return value (parsed from its message), -1 when
// unreadable.
int PamtesterCode(const Ran& r);
Ran Pamtester(const std::string& service, const std::string& user, const std::string& password);

// k7-pam-call: exit status = PAM return value; syslog lines appended to `syslog_file`.
Ran PamCall(const std::string& service, const std::string& user, const std::string& password,
            const std::string& syslog_file);
std::vector<std::string> ReadLines(const std::string& path);

// <root>/etc/passwd with these lines (name:x:uid:gid:gecos:home:shell).
void WriteAccounts(const std::string& root, const std::vector<std::string>& passwd_lines);

std::string CodeName(int pam_code);

}  // namespace k7test::pam

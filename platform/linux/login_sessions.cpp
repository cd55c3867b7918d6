#include "platform/linux/login_sessions.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "platform/linux/account_files.h"
#include "platform/linux/run_tool.h"

namespace k7::platform::linux_impl {
namespace {

// A logind record lives as long as the machine runs systemd (sd_booted's test).
bool LogindRuns(const std::string& root) {
  struct stat st {};
  return ::stat(UnderRoot(root, "run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric ids in numeric order first, then the others by name.
void SortById(std::vector<LoginSession>& sessions) {
  std::sort(sessions.begin(), sessions.end(), [](const LoginSession& a, const LoginSession& b) {
    bool na = AllDigits(a.id), nb = AllDigits(b.id);
    if (na != nb) return na;
    if (na && a.id.size() != b.id.size()) return a.id.size() < b.id.size();
    return a.id < b.id;
  });
}

// ---- logind: /run/systemd/sessions/<id>, KEY=VALUE lines ----

Result<std::vector<LoginSession>> LogindSessions(const std::string& root) {
  std::string dir = UnderRoot(root, "run/systemd/sessions");
  std::vector<LoginSession> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return OsError("open", dir, errno);
  }
  while (dirent* e = ::readdir(d)) {
    std::string id = e->d_name;
    // Session ids are letters and digits; "<id>.ref" are the sessions' pipes.
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      continue;
    auto text = ReadFile(dir + "/" + id);
    if (!text.ok()) continue;  // ended while we looked
    std::istringstream in(*text);
    std::string user, tty, seat, cls, state;
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "USER") user = value;
      if (key == "TTY") tty = value;
      if (key == "SEAT") seat = value;
      if (key == "CLASS") cls = value;
      if (key == "STATE") state = value;
    }
    // Only people's sessions: no greeters, lock screens or background jobs.
    if (user.empty() || (!cls.empty() && cls != "user") || state == "closing") continue;
    out.push_back({id, tty.empty() ? seat : tty, user});
  }
  ::closedir(d);
  SortById(out);
  return out;
}

// ---- utmp ----

struct UtmpRecord {
  pid_t pid;
  std::string line;
  std::string user;
  long login_time;
};

std::string UtmpPath(const std::string& root) {
  std::string run = UnderRoot(root, "run/utmp");
  struct stat st {};
  if (::stat(run.c_str(), &st) == 0) return run;
  return UnderRoot(root, "var/run/utmp");
}

Result<std::vector<UtmpRecord>> UtmpUserRecords(const std::string& root) {
  std::string path = UtmpPath(root);
  std::vector<UtmpRecord> out;
  auto data = ReadFile(path);
  if (!data.ok()) {
    if (data.error().code() == ENOENT) return out;  // no login records: nobody is logged in
    return data.error();
  }
  for (size_t off = 0; off + sizeof(utmpx) <= data->size(); off += sizeof(utmpx)) {
    utmpx u;
    std::memcpy(&u, data->data() + off, sizeof u);
    if (u.ut_type != USER_PROCESS || u.ut_pid <= 0) continue;
    std::string user(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user));
    if (user.empty()) continue;
    out.push_back({u.ut_pid, std::string(u.ut_line, strnlen(u.ut_line, sizeof u.ut_line)), user,
                   static_cast<long>(u.ut_tv.tv_sec)});
  }
  return out;
}

// Seconds since 1970 when the process started, from /proc.
std::optional<long> ProcessStartTime(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Fields after the command name start at field 3; the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) std::from_chars(field.data(), field.data() + field.size(), start_ticks);
  }
  std::ifstream proc_stat("/proc/stat");
  long boot = -1;
  for (std::string key; proc_stat >> key;) {
    if (key == "btime") {
      proc_stat >> boot;
      break;
    }
  }
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks <= 0 || start_ticks == 0) return std::nullopt;
  return boot + static_cast<long>(start_ticks / static_cast<unsigned long long>(ticks));
}

// A record names a live session when its process runs and is no younger than the
// record: a stale record whose process id was reused must not lead to a stranger.
bool SessionAlive(const UtmpRecord& r) {
  if (::kill(r.pid, 0) != 0 && errno != EPERM) return false;
  auto started = ProcessStartTime(r.pid);
  return started && *started <= r.login_time + 2;
}

Result<std::vector<LoginSession>> UtmpSessions(const std::string& root) {
  auto records = UtmpUserRecords(root);
  if (!records.ok()) return records.error();
  std::vector<LoginSession> out;
  for (const auto& r : *records) {
    if (SessionAlive(r)) out.push_back({std::to_string(r.pid), r.line, r.user});
  }
  SortById(out);
  return out;
}

// What /proc/<pid>/status says about a process's identity.
struct ProcessStatus {
  pid_t ppid = 0;
  uint32_t uid[3] = {};  // real, effective, saved
  bool zombie = false;
};

std::optional<ProcessStatus> ReadProcessStatus(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text.ok()) return std::nullopt;  // ended while we looked
  ProcessStatus st;
  bool have_uid = false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "State:") {
      std::string state;
      fields >> state;
      st.zombie = state == "Z" || state == "X";
    } else if (key == "PPid:") {
      fields >> st.ppid;
    } else if (key == "Uid:") {
      have_uid = static_cast<bool>(fields >> st.uid[0] >> st.uid[1] >> st.uid[2]);
    }
  }
  if (!have_uid) return std::nullopt;
  return st;
}

std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = 0;
      auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
      if (ec == std::errc() && *p == '\0' && pid > 0) out.push_back(pid);
    }
    ::closedir(d);
  }
  return out;
}

// A process belongs to the account only when every user id it holds is the account's:
// a setuid program or a process of anyone else is never the account's to end.
bool WhollyOwnedBy(const ProcessStatus& st, uint32_t uid) {
  return st.uid[0] == uid && st.uid[1] == uid && st.uid[2] == uid;
}

// Sends SIGHUP and SIGCONT to `pid` when it is still a process of the account, and the
// leader or in one of `sessions`. The check is made while a pidfd pins the process:
// the process still alive after the check is the one that was checked, so a process
// id freed and reused meanwhile never receives the signal.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool HangUpIfOwned(pid_t pid, uint32_t uid, pid_t leader, const std::set<pid_t>& sessions) {
  int fd = PidfdOpen(pid);
  if (fd < 0) return false;
  auto st = ReadProcessStatus(pid);
  bool ours = st && !st->zombie && WhollyOwnedBy(*st, uid) && (pid == leader || sessions.count(::getsid(pid)) != 0);
  if (ours && PidfdSignal(fd, 0) == 0) {
    PidfdSignal(fd, SIGHUP);
    PidfdSignal(fd, SIGCONT);
  } else {
    ours = false;
  }
  ::close(fd);
  return ours;
}

// Hangs up the processes of the login session led by `leader`, as a terminal hang-up
// does, and wakes stopped ones so they see it; only those of the account `uid`. The
// session is the leader's own and, for a leader that started the user's shell in a
// session of its own (login does), the sessions its children lead. Returns how many
// processes were signalled.
size_t HangUpSession(pid_t leader, uint32_t uid) {
  const pid_t self = ::getpid();
  std::set<pid_t> sessions{leader};
  std::vector<pid_t> candidates;
  for (pid_t pid : ProcessIds()) {
    if (pid <= 1 || pid == self) continue;
    pid_t sid = ::getsid(pid);
    if (sid == pid) {
      auto st = ReadProcessStatus(pid);
      if (st && st->ppid == leader) sessions.insert(pid);
    }
    candidates.push_back(pid);
  }
  size_t signalled = 0;
  for (pid_t pid : candidates) {
    if (pid != leader && sessions.count(::getsid(pid)) == 0) continue;
    if (HangUpIfOwned(pid, uid, leader, sessions)) ++signalled;
  }
  return signalled;
}

Error NoSuchSession(const std::string& id) { return Errorf("no login session {}", id); }

}  // namespace

Result<std::vector<LoginSession>> ListLoginSessions(const std::string& root) {
  return LogindRuns(root) ? LogindSessions(root) : UtmpSessions(root);
}

Error EndLoginSession(const std::string& root, const std::string& id, const std::string& loginctl) {
  if (LogindRuns(root)) {
    auto sessions = LogindSessions(root);
    if (!sessions.ok()) return sessions.error();
    if (std::none_of(sessions->begin(), sessions->end(), [&](const LoginSession& s) { return s.id == id; })) {
      return NoSuchSession(id);
    }
    auto run = RunTool(loginctl, {"terminate-session", "--", id});
    if (!run.ok()) return run.error();
    if (run->exit_code != 0) return Errorf("loginctl terminate-session {} failed ({}): {}", id, run->exit_code, run->output);
    return {};
  }
  auto records = UtmpUserRecords(root);
  if (!records.ok()) return records.error();
  for (const auto& r : *records) {
    if (std::to_string(r.pid) != id || !SessionAlive(r)) continue;
    auto accounts = ReadPasswd(root);
    if (!accounts.ok()) return accounts.error();
    auto account = std::find_if(accounts->begin(), accounts->end(), [&](const PasswdEntry& pw) { return pw.name == r.user; });
    if (account == accounts->end()) return Errorf("login session {} names no account ({})", id, r.user);
    if (HangUpSession(r.pid, account->uid) == 0) return Errorf("login session {} has no process of {}", id, r.user);
    return {};
  }
  return NoSuchSession(id);
}

std::vector<pid_t> ProcessesOfUser(uint32_t uid) {
  std::vector<pid_t> out;
  for (pid_t pid : ProcessIds()) {
    auto st = ReadProcessStatus(pid);
    if (st && !st->zombie && (st->uid[0] == uid || st->uid[1] == uid || st->uid[2] == uid)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> WaitForProcessesOfUser(uint32_t uid, std::chrono::milliseconds timeout) {
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = ProcessesOfUser(uid);
    auto now = std::chrono::steady_clock::now();
    if (left.empty() || now >= deadline) return left;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
  }
}

}  // namespace k7::platform::linux_impl

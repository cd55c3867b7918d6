#include "platform/linux/login_sessions.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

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

// Hangs up every process of the session led by `leader` (the leader too), as a
// terminal hang-up does, and wakes stopped ones so they see it.
void HangUpSession(pid_t leader) {
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = 0;
      auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
      if (ec != std::errc() || *p != '\0' || pid <= 1 || pid == leader) continue;
      if (::getsid(pid) == leader) {
        ::kill(pid, SIGHUP);
        ::kill(pid, SIGCONT);
      }
    }
    ::closedir(d);
  }
  ::kill(leader, SIGHUP);
  ::kill(leader, SIGCONT);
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
    if (std::to_string(r.pid) == id && SessionAlive(r)) {
      HangUpSession(r.pid);
      return {};
    }
  }
  return NoSuchSession(id);
}

}  // namespace k7::platform::linux_impl

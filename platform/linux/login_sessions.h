// The login sessions of the machine: from systemd-logind when it runs, else from the
// utmp login records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace k7::platform::linux_impl {

struct LoginSession {
  std::string id;       // logind: the session id; utmp: the session leader's process id
  std::string station;  // terminal or seat
  std::string user;
};

// The user sessions, in a stable order. Files are read under `root`.
Result<std::vector<LoginSession>> ListLoginSessions(const std::string& root);

// Ends a session without waiting for it: logind sessions through
// `loginctl terminate-session`, utmp sessions by hanging up their processes. A utmp
// record only names a process: of the session it names, only the processes that
// belong wholly to the record's account (by the uid the passwd file under `root`
// gives it) are signalled; a session with none of them is an error.
Error EndLoginSession(const std::string& root, const std::string& id, const std::string& loginctl);

// The running processes that hold `uid` as their real, effective or saved user id
// (the rule usermod applies before a rename). Zombies hold nothing and do not count.
std::vector<pid_t> ProcessesOfUser(uint32_t uid);

// Waits until no process holds `uid`, polling; the processes still running when
// `timeout` has passed (empty: none is left).
std::vector<pid_t> WaitForProcessesOfUser(uint32_t uid, std::chrono::milliseconds timeout);

}  // namespace k7::platform::linux_impl

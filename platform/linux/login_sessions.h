// The login sessions of the machine: from systemd-logind when it runs, else from the
// utmp login records.
#pragma once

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
// `loginctl terminate-session`, utmp sessions by hanging up their processes.
Error EndLoginSession(const std::string& root, const std::string& id, const std::string& loginctl);

}  // namespace k7::platform::linux_impl

// The options of the module's line in a PAM service file:
//
//   auth ... pam_k7.so [socket=PATH] [timeout=SECONDS] [debug] [accounts_root=DIR]
//                      [managed=PATH] [nodelay]
//
// The socket path comes from here or the built-in default only, never from the
// environment: a setuid caller (su, sudo) runs with the invoking user's environment,
// who could otherwise point the module at a server of their own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace k7::pam {

// Where the agent serves its sign-in pipe on Linux.
inline constexpr const char* kDefaultSocket = "/run/ostrinda/zarnk7ia-service";
// The agent's list of the local accounts the directory manages: beside its data folder
// (which only root may enter), readable by callers that do not run as root.
inline constexpr const char* kDefaultManagedList = "/var/lib/Ostrinda/managed_accounts";
// What a failed sign-in costs the caller before it may try again (libpam's fail delay).
inline constexpr std::chrono::milliseconds kFailDelay{2000};
// Above the agent's own wait for the directory (5 s by default), after which it
// answers from its local stores.
inline constexpr std::chrono::seconds kDefaultTimeout{10};
inline constexpr std::chrono::seconds kMaxTimeout{300};

struct Options {
  std::string socket = kDefaultSocket;
  // The whole sign-in, from connecting to the agent's last answer.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  bool debug = false;
  // Local accounts are read from <accounts_root>/etc/passwd and etc/login.defs.
  std::string accounts_root = "/";
  // The accounts the directory manages: never left to another module when the
  // agent cannot decide.
  std::string managed = kDefaultManagedList;
  // No fail delay of our own (as pam_unix's option).
  bool nodelay = false;
};

struct ParsedOptions {
  Options options;
  // One text per option that was not understood; the default stays in force.
  std::vector<std::string> problems;
};

ParsedOptions ParseOptions(int argc, const char** argv);

}  // namespace k7::pam

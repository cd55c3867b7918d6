// The agent's Windows service in the service control manager: created with its display
// name and description, started, stopped, queried and removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace k7::service_install {

struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  std::string program;            // the program's path; made full before it is stored
  std::vector<std::string> args;  // after the program on the service's command line
  bool auto_start = true;         // started with the system, else on demand
};

// The command line the manager runs: the program's full path in quotes (a path with a
// blank would otherwise be read up to that blank, "C:\Program.exe" first), then each
// argument quoted by the rules the C runtime reads back.
Result<std::string> ServiceCommandLine(const std::string& program, const std::vector<std::string>& args);

// How long the manager waits at shutdown for the service to stop ("preshutdown"): the
// agent's stop waits at most 5 s for its workers, a few steps come around that.
inline constexpr std::chrono::milliseconds kPreshutdownTimeout{10000};

// Creates the service as its own process under the local system account, with the
// description, then configures it (Configure). An existing service of the name is an
// error.
Error Install(const ServiceDefinition& definition);
// What the service's entry in the manager cannot say by itself, also for an installer
// that creates the service with its own means: the program's path in quotes, the
// preshutdown time-out, and a restart after a failure (a crash, or a stop with an
// error): after 5 s, 30 s and 60 s, the count starting over after a day without failure.
Error Configure(const std::string& name);
// Stops the service when it runs (waiting up to `stop_wait`), then deletes it.
Error Uninstall(const std::string& name, std::chrono::milliseconds stop_wait = std::chrono::seconds(10));

Error Start(const std::string& name);
// Asks the service to stop and waits until it has, at most `wait`.
Error Stop(const std::string& name, std::chrono::milliseconds wait);

struct Status {
  uint32_t state = 0;               // SERVICE_STOPPED, SERVICE_RUNNING, ...
  uint32_t controls_accepted = 0;   // SERVICE_ACCEPT_STOP, ...
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t process_id = 0;
};
Result<Status> Query(const std::string& name);
// Polls until the service is in `state`, at most `wait`; the last status read.
Result<Status> WaitFor(const std::string& name, uint32_t state, std::chrono::milliseconds wait);

// The stored configuration, as the manager hands it back.
struct Config {
  std::string command_line;
  std::string display_name;
  std::string description;
  uint32_t start_type = 0;
  uint32_t service_type = 0;
  std::optional<uint32_t> preshutdown_timeout_ms;  // none where the manager does not tell
  // The actions after a failure (SC_ACTION_RESTART, ...) with their delays, the reset
  // period and whether failures without a crash count; none where the manager does
  // not tell.
  struct FailureAction {
    uint32_t type = 0;
    uint32_t delay_ms = 0;
  };
  std::optional<std::vector<FailureAction>> failure_actions;
  uint32_t failure_reset_seconds = 0;
  std::optional<bool> failure_actions_on_non_crash;
};
Result<Config> ReadConfig(const std::string& name);

// "running", "stopped", ... for people.
std::string StateName(uint32_t state);

}  // namespace k7::service_install

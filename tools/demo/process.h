// Child processes of the demonstration: tool runs with their output captured and a
// deadline, and long-running programs (the simulator, the agent) in sessions of their
// own, so that they can outlive the demonstration and a Ctrl-C in its terminal reaches
// only the demonstration, which stops them itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/utils/error.h"

namespace k7::demo {

// SIGINT and SIGTERM set a flag that every wait of the demonstration watches.
void CatchInterrupts();
bool Interrupted();

struct RunResult {
  int exit_code = -1;  // -1: ended by a signal, or killed at the deadline
  bool timed_out = false;
  std::string output;  // standard output and standard error, interleaved
};

// Runs `argv` to its end with `input` on its standard input; kills it at the deadline
// or on an interrupt.
Result<RunResult> Run(const std::vector<std::string>& argv, const std::string& input,
                      std::chrono::milliseconds timeout);

// A program started in a session of its own (Start).
struct Child {
  pid_t pid = -1;
  std::optional<int> wait_status;  // how it ended, once it did

  // Whether it still runs; reaps it when it ended.
  bool Running();
  // SIGTERM, then waits up to `limit` for the end: how long it took, or nothing when it
  // still runs (it is left running).
  std::optional<std::chrono::milliseconds> Terminate(std::chrono::milliseconds limit);
  // Whether it ended with exit status 0.
  bool ExitedCleanly() const;
};

// Starts `argv` in a new session: standard input from /dev/null, standard output and
// error appended to `log_path`.
Result<Child> Start(const std::vector<std::string>& argv, const std::string& log_path);

// A process this one did not start (one an earlier demonstration left running).
bool Alive(pid_t pid);
std::optional<std::chrono::milliseconds> TerminateOther(pid_t pid, std::chrono::milliseconds limit);

// The program a process runs (the target of /proc/<pid>/exe), empty when unknown.
std::string ProgramOf(pid_t pid);

}  // namespace k7::demo

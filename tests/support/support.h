// Shared helpers of the test suite.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/logger/logger.h"

namespace k7test {

// Sets (or, with no value, removes) an environment variable while it lives; its
// earlier value, or its absence, comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A throw-away machine-wide application data folder for one test: $PROGRAMDATA points
// at a fresh temporary folder holding an empty data folder (and its "log" folder).
// The configuration cache and the device status cache are reset. Removed afterwards.
class TempDataFolder {
 public:
  TempDataFolder();
  ~TempDataFolder();
  TempDataFolder(const TempDataFolder&) = delete;
  TempDataFolder& operator=(const TempDataFolder&) = delete;

  const std::string& root() const { return root_; }        // $PROGRAMDATA
  const std::string& data() const { return data_; }        // the data folder
  // `sub` may use slashes; the path is written the way the agent writes its own.
  std::string Path(const std::string& sub) const;
  void Write(const std::string& sub, const std::string& content) const;
  std::string Read(const std::string& sub) const;
  bool Exists(const std::string& sub) const;

 private:
  std::string root_;
  std::string data_;
  std::optional<ScopedEnv> programdata_;
};

// A fresh temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const;

 private:
  std::string path_;
};

// The machine-wide registry (HKEY_LOCAL_MACHINE) as the agent reads it, empty and
// private to this process while it lives: on Windows, where every test process shares
// the machine's registry, a fresh key of its own stands in for the whole hive; on Linux
// $K7_REGISTRY_ROOT points at a fresh folder. Removed afterwards.
class PrivateRegistry {
 public:
  PrivateRegistry();
  ~PrivateRegistry();
  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;
  // `key` is written with slashes: "SOFTWARE/Ostrinda/K7IdentityAgentCustom". False
  // when the key or value could not be written.
  bool MakeKey(const std::string& key) const;
  bool PutString(const std::string& key, const std::string& name, const std::string& value) const;

 private:
#ifdef _WIN32
  std::string own_;  // the stand-in's path below the real hive
  void* key_ = nullptr;
#else
  TempDir dir_;
  std::optional<ScopedEnv> root_;
#endif
};

// Records every log entry written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // True when some entry's message contains `text`.
  bool Contains(const std::string& text) const;
  // Entries of one level containing `text`.
  bool Contains(k7::logger::Level level, const std::string& text) const;
  // Waits until Contains(text) or the time-out.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    std::string component;
    k7::logger::Level level;
    std::string line;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The agent binary running against a sandbox: $PROGRAMDATA points at `programdata`,
// standard output goes to `stdout_path`, `env` adds or replaces variables. The
// destructor stops it (SIGTERM, SIGKILL after 10 s).
class AgentProcess {
 public:
  // `stderr_path` empty: standard error stays the test's.
  explicit AgentProcess(const std::string& programdata, const std::string& stdout_path = "/dev/null",
                        const std::vector<std::pair<std::string, std::string>>& env = {},
                        const std::string& stderr_path = "");
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // SIGTERM, then how long the agent took to exit; -1 ms when it did not within 10 s.
  std::chrono::milliseconds Stop(int* exit_status = nullptr);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// A program run to its end (Linux): exit status (-1 after a signal), standard output
// and standard error. `env` adds or replaces variables; past `limit` the program is
// killed and `timed_out` set.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

#ifndef _WIN32
// The process's environment with `extra` ("NAME=value") added, replacing variables of
// the same names.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

// Starts `argv` (looked up in PATH when it holds no slash) with `env` as a child that
// ends with this test process: it gets SIGKILL when the test's thread that started it
// ends, so an agent or a tool never outlives a test that CTest stopped. `stdio[i]`, when
// not -1, becomes the child's descriptor i; every descriptor above 2 is closed.
// Returns the pid, or -1 (errno set) when it could not start.
int SpawnTied(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::vector<int>& stdio = {-1, -1, -1});

// tests/signin/signin_pipe_client in a process of its own (see its header): what it
// printed, one verdict a connection ("served", "refused"), or "ready" for a "stall"
// run, which then keeps its connections until `*hold` (set here) is closed.
// "send" runs take `message`. A run that does not end within 120 s is killed, and its
// verdicts are those it printed.
std::vector<std::string> RunPipeClient(const std::string& path, const std::string& real_uid, int count,
                                       const char* mode, int* hold = nullptr, const std::string& message = "");
#endif

// Whether the program runs under Wine rather than Windows itself (always false on Linux).
bool UnderWine();

// Polls `pred` until true or the time-out.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Path of a built program next to the test binaries (tools, the agent).
std::string BuiltProgram(const std::string& name);

}  // namespace k7test

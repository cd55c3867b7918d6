// What the agent has done since it started, for the administrator's status command
// and the service manager: the directory connection, the last full sync, a start-up
// that failed. Nothing secret: times, outcomes and error texts the log has as well.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace k7::utils {

// Milliseconds since 1970-01-01 00:00 UTC; 0: never.
int64_t NowMillis();

struct AgentStateSnapshot {
  int64_t started = 0;               // when the start-up began
  std::string startup_failure;       // the start-up step that failed; empty when it did not
  bool connected = false;            // a settled directory connection
  int64_t connected_since = 0;       // when the current one settled
  int64_t last_connected = 0;        // when the last one settled (the current one included)
  std::string connection_error;      // why the last attempt failed (empty after a success)
  int64_t connection_error_at = 0;
  int64_t last_full_sync = 0;        // when the last full sync ended
  std::string last_full_sync_result; // what it did, or its error
  std::string not_connecting;        // why the agent stopped connecting, for good
};

class AgentState {
 public:
  void Started();
  void StartupFailed(std::string step);
  void Connected(bool connected);
  void ConnectionFailed(std::string error);
  void FullSyncDone(std::string result);
  void StoppedConnecting(std::string why);
  AgentStateSnapshot Snapshot();
  // Called after every change, outside the state's lock (the service tells the
  // service manager).
  void SetObserver(std::function<void(const AgentStateSnapshot&)> observer);
  // Forgets everything (tests).
  void ResetForTest();

 private:
  void changed();
  std::mutex notify_mu_;
  std::mutex mu_;
  AgentStateSnapshot s_;
  std::function<void(const AgentStateSnapshot&)> observer_;
};

// The process-wide state.
AgentState& State();

}  // namespace k7::utils

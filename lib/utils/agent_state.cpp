#include "lib/utils/agent_state.h"

#include <chrono>

namespace k7::utils {

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void AgentState::Started() {
  {
    std::lock_guard l(mu_);
    s_.started = NowMillis();
    s_.startup_failure.clear();
  }
  changed();
}

void AgentState::StartupFailed(std::string step) {
  {
    std::lock_guard l(mu_);
    s_.startup_failure = std::move(step);
  }
  changed();
}

void AgentState::Connected(bool connected) {
  {
    std::lock_guard l(mu_);
    if (connected) {
      s_.connected_since = s_.last_connected = NowMillis();
      s_.connection_error.clear();
      s_.connection_error_at = 0;
    } else {
      s_.connected_since = 0;
    }
    s_.connected = connected;
  }
  changed();
}

void AgentState::ConnectionFailed(std::string error) {
  {
    std::lock_guard l(mu_);
    s_.connection_error = std::move(error);
    s_.connection_error_at = NowMillis();
  }
  changed();
}

void AgentState::FullSyncDone(std::string result) {
  {
    std::lock_guard l(mu_);
    s_.last_full_sync = NowMillis();
    s_.last_full_sync_result = std::move(result);
  }
  changed();
}

void AgentState::StoppedConnecting(std::string why) {
  {
    std::lock_guard l(mu_);
    s_.not_connecting = std::move(why);
  }
  changed();
}

AgentStateSnapshot AgentState::Snapshot() {
  std::lock_guard l(mu_);
  return s_;
}

void AgentState::SetObserver(std::function<void(const AgentStateSnapshot&)> observer) {
  std::lock_guard l(mu_);
  observer_ = std::move(observer);
}

void AgentState::ResetForTest() {
  std::lock_guard l(mu_);
  s_ = {};
  observer_ = nullptr;
}

void AgentState::changed() {
  // One notification at a time, each with the state as it is then: the last one told
  // is never older than the last change.
  std::lock_guard n(notify_mu_);
  std::function<void(const AgentStateSnapshot&)> observer;
  AgentStateSnapshot snapshot;
  {
    std::lock_guard l(mu_);
    observer = observer_;
    snapshot = s_;
  }
  if (observer) observer(snapshot);
}

AgentState& State() {
  static auto* s = new AgentState();
  return *s;
}

}  // namespace k7::utils

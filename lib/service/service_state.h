// What the agent tells the service manager (Linux: systemd's READY and STATUS) and the
// administrator's console (the journal) beside its log file: its state in a few words,
// and after a failed start what to do about it.
#pragma once

#include <string>

#include "lib/utils/agent_state.h"

namespace k7::service {

// The one-line state for the service manager.
std::string StatusLine(const utils::AgentStateSnapshot& state, const std::string& device_status,
                       const std::string& domain);

// Tells the service manager every change of the agent's state from now on.
void WatchAgentState();
// The start-up went as far as it goes: the service is ready (with its state line).
void NotifyStarted();

// A start-up step failed (`step` in the log's words). Records it, tells the service
// manager and writes to the console what the administrator should do: when the data
// folder lacks a file that provisioning writes, run k7-provision.
void StartupFailed(const std::string& step);

// The file that provisioning writes and the data folder lacks; empty when none.
std::string MissingProvisionedFile();

}  // namespace k7::service

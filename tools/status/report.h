// What k7-status reports: the agent's answer to "status", or, when the agent does not
// answer, what its data folder shows; the health that decides the exit status; the
// text for people.
#pragma once

#include <optional>
#include <string>

#include "lib/ipc/handler/actions.h"
#include "lib/utils/json.h"

namespace k7::status {

// Exit statuses, for monitoring checks.
enum Health : int {
  kHealthy = 0,       // running, connected, approved
  kDegraded = 1,      // running, but not connected or not approved
  kDown = 2,          // not running, not provisioned, or its start-up failed
  kUnknown = 3,       // the state could not be read (not root, an agent that does not answer)
};

struct Report {
  bool running = false;      // the agent answered
  bool provisioned = false;  // the data folder holds what provisioning writes
  std::string missing;       // the first file provisioning writes that is missing
  std::string problem;       // why the agent could not be asked, when it could not
  Health health = kUnknown;
  std::string summary;       // the state in a few words
  ipc::StatusResult agent;   // from the agent, or from the data folder when not running
};

// From the agent's answer.
Report FromAgent(const ipc::StatusResult& answer);
// From the data folder alone: the agent does not run (`problem`: how the dial failed)
// or could not be asked (`unknown`).
Report FromFiles(const std::string& problem, bool unknown);

// The report as JSON: the agent's fields and "running", "provisioned", "health",
// "summary", "problem".
json::Json ToJson(const Report& r);
// The report for people, several lines; times in local time, with how long ago
// measured from `now_ms`.
std::string ToText(const Report& r, int64_t now_ms);

}  // namespace k7::status

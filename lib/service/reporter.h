// The system information and status reporter of one cloud connection: what the
// computer is, once per connection, and how it is doing, whenever that changed.
#pragma once

#include <chrono>
#include <functional>

#include "lib/protocol/messages.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::service {

inline constexpr const char* kAgentAPIVersion = "0.3.46";
inline constexpr int64_t kDefaultReportPeriodSeconds = 3600;

// Reads a period in seconds from the configuration: `fallback` when missing, not a
// decimal number or below 5.
int64_t configPeriodSeconds(const char* key, int64_t fallback);

// True when the status is worth sending: a new boot time or storage total, a usage
// change of more than 1 % of the last sent usage, or a new encryption state or address.
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& current);

Error reportSystemInfo();
Error reportSystemStatus();

// The last status handed to the conversation (tests).
protocol::SystemStatus LastSentStatusForTest();
void ResetLastSentStatusForTest();

struct ReporterOptions {
  // Overrides the configured period (tests); zero keeps the configuration.
  Duration period{};
};

// Sends the information and the status, then the status every period while the
// device may report, until `stop` is raised; counts itself out of `group`.
void runReporter(WaitGroup& group, const StopSignal& stop, const ReporterOptions& options = {});

}  // namespace k7::service

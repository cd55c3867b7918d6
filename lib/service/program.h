// The service program: start-up sequence, worker threads and the stop sequence.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "lib/auto_update/auto_update.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"
#include "platform/service.h"

namespace k7::service {

inline constexpr const char* kServiceName = "zarnk7ia-service";
inline constexpr const char* kDisplayName = "Ostrinda K7 Identity Agent Service";
inline constexpr const char* kDescription = "Ostrinda K7 Identity Agent Service";
// One version for the reports, the start-up log and the self-upgrade's comparison.
using auto_update::kAgentVersion;

struct Options {
  // How long the stop waits for the workers.
  Duration stop_wait = std::chrono::seconds(5);
  // The unit of the redial back-off: the wait after n failed dials is
  // min(2^n - 1, 10) of it (see backoffDelay).
  Duration backoff_unit = std::chrono::seconds(1);
};

// The counter of running worker threads (at most three).
WaitGroup& Workers();
// Starts `fn` on its own thread, counted as a worker until it returns.
void StartWorker(std::function<void()> fn);

// The device identifier sent when dialling the directory: the BIOS UUID of the
// signature collected at start (after the custom prefix merge); empty before that.
std::string DeviceIdentifier();
// Loads the stored signature, collects the current one, saves it and tells whether
// the hardware changed.
Result<bool> checkDeviceSignature();

class Program : public platform::ServiceProgram {
 public:
  explicit Program(Options options = {}) : options_(options) {}

  // Starts the start-up sequence on its own thread and returns at once.
  Error Start() override;
  // Raises the stop signal, waits for the workers (bounded), resets "reboot_needed".
  Error Stop() override;

  // The start-up sequence. On a failure it logs and returns, leaving the service
  // idle until it is stopped.
  void run();

  // Raised when `run` has returned.
  const StopSignal& run_done() const { return run_done_; }

 private:
  Options options_;
  StopSignal run_done_;
};

}  // namespace k7::service

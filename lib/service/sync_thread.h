// The sync thread: the periodic local user sync while the device is approved, and the
// error log report once one is due.
#pragma once

#include <chrono>

#include "lib/handler/sync_service.h"
#include "lib/utils/sync.h"

namespace k7::service {

inline constexpr int64_t kDefaultSyncPeriodSeconds = 43200;

struct SyncThreadOptions {
  Duration tick = std::chrono::seconds(1);
  // Overrides the configured period (tests); zero keeps the configuration.
  Duration period{};
};

void syncThread(const StopSignal& stop, handler::ISyncService& sync, const SyncThreadOptions& options = {});

}  // namespace k7::service

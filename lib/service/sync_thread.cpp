#include "lib/service/sync_thread.h"

#include "lib/logger/report.h"
#include "lib/protocol/messages.h"
#include "lib/service/log.h"
#include "lib/service/reporter.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/files.h"
#include "lib/websocket/conversation.h"
#include "platform/registers.h"

namespace k7::service {

namespace {
void sendLogReport() {
  Log().Info("!!!!!!!! really send log report once");
  auto folder = utils::GetDataFolder("log");
  if (folder.ok()) {
    for (auto& [file, lines] : logger::CollectLogs(*folder)) {
      (void)websocket::BufferResponse("deviceLog", protocol::DeviceLogMessage{file, lines});
    }
  }
  logger::SetLastErrorSent(logger::WallClock::now());
}
}  // namespace

void syncThread(const StopSignal& stop, handler::ISyncService& sync, const SyncThreadOptions& options) {
  Log().Info("[syncThread] start");
  auto last_sync = Clock::now();
  Duration period = options.period;
  if (period == Duration::zero()) {
    const int64_t seconds = configPeriodSeconds(utils::kTwoWaySyncPeriod, kDefaultSyncPeriodSeconds);
    period = std::chrono::seconds(seconds);
    Log().Info("Sync period: {}", seconds);
  } else {
    Log().Info("Sync period: {}", std::chrono::duration_cast<std::chrono::seconds>(period).count());
  }
  // A fresh timer each pass: a slow sync delays the next check instead of piling ticks up.
  while (!stop.WaitFor(options.tick)) {
    if (Clock::now() - last_sync >= period && utils::Flags().Get(utils::DeviceStatusReady) &&
        utils::GetDeviceStatus() == utils::kStatusApproved) {
      (void)sync.SyncUser(true);
      last_sync = Clock::now();
      // The pass's records went through the registers.
      platform::ClearVectorRegisters();
    }
    if (utils::Flags().Get(utils::WebsocketConnected) && logger::NeedReport()) sendLogReport();
  }
  Log().Info("[syncThread] stopped");
}

}  // namespace k7::service

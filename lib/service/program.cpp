#include "lib/service/program.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/crypto/key2.h"
#include "lib/activity/activity.h"
#include "lib/db/stores.h"
#include "lib/logger/stderr_file.h"
#include "lib/logger/logger.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/service/log.h"
#include "lib/service/ipc_thread.h"
#include "lib/service/service_state.h"
#include "lib/service/sync_thread.h"
#include "lib/service/ws_thread.h"
#include "lib/handler/sync.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/utils/device_status.h"
#include "lib/utils/files.h"
#include "lib/updater/upgraders.h"
#include "lib/utils/system_lock.h"
#include "platform/fs.h"
#include "platform/notify.h"
#include "platform/private_folder.h"
#include "platform/stdio.h"

namespace k7::service {

WaitGroup& Workers() {
  static auto* wg = new WaitGroup();
  return *wg;
}

void StartWorker(std::function<void()> fn) {
  Workers().Add(1);
  std::thread([fn = std::move(fn)] {
    fn();
    Workers().Done();
  }).detach();
}

namespace {
std::mutex g_device_id_mu;
std::string g_device_id;

// The full sync, with its outcome kept for the administrator's status.
class recordedSync final : public handler::ISyncService {
 public:
  Error SyncUser(bool syncLocally) override {
    Error err = inner_.SyncUser(syncLocally);
    if (err) {
      utils::State().FullSyncDone(err.message());
    } else {
      // A sync with the directory asks for the users; their answers are applied as
      // they arrive.
      utils::State().FullSyncDone(syncLocally ? "ok: stored records applied" : "ok: users asked of the directory");
    }
    return err;
  }

 private:
  handler::AgentSyncService inner_;
};
}  // namespace

std::string DeviceIdentifier() {
  std::lock_guard l(g_device_id_mu);
  return g_device_id;
}

Result<bool> checkDeviceSignature() {
  auto path = utils::GetDataFolder("device_signature");
  if (!path.ok()) return path.error();
  auto stored = device_uuid::LoadFromFile(*path);
  if (!stored.ok()) return stored.error();
  device_uuid::DeviceSignature current;
  if (auto err = device_uuid::CollectDeviceSignature(stored->Version, current)) return err;
  {
    std::lock_guard l(g_device_id_mu);
    g_device_id = current.BiosUuid;
  }
  const bool changed = device_uuid::CompareSignature(*stored, current);
  // The stored signature follows the hardware whatever the verdict.
  if (auto err = device_uuid::SaveToFile(*path, current)) return err;
  return changed;
}

Error Program::Start() {
  // Detached: a start-up still waiting for workers that ignore the stop must not hold
  // up the end of the process.
  std::thread([this] {
    run();
    run_done_.Raise();
  }).detach();
  return {};
}

void Program::run() {
  using utils::GetDataFolder;
  // Warnings and errors also go to the standard error the service was started with
  // (the journal under systemd), which step 3 replaces by a file.
  if (auto console = platform::OpenConsole(); console.ok()) logger::SetConsole(std::move(console->file), console->journal);
  utils::State().Started();
  WatchAgentState();
  // 1. The data folder.
  auto data = GetDataFolder();
  if (!data.ok()) {
    Log().Error("GetDataFolder failed ({})", data.error());
    StartupFailed("GetDataFolder failed");
    return;
  }
  // Private before anything is written into it: the keys live here. The installation
  // makes it so (the agent does not make the data folder); one opened up since
  // (C:\ProgramData lets every user read and create folders), its parent included, is
  // repaired at each start. One that cannot be repaired is not used: others could read
  // the keys or plant the server address and the upgrade publisher.
  if (std::error_code ec; std::filesystem::is_directory(utils::PathOf(*data), ec)) {
    if (auto err = utils::ProtectDataFolder(*data, platform::SharedFolder::kRepair)) {
      Log().Error("Protect data folder failed ({})", err);
      StartupFailed("Protect data folder failed");
      return;
    }
  }
  // 2. The log folder; the owner's write bit clears the read-only attribute on Windows.
  // Owner-only (0700, not the 0755 of old): on Linux the other bits are real, and the
  // logs are the agent's own.
  auto log_dir = GetDataFolder("log");
  if (!log_dir.ok()) {
    Log().Error("GetDataFolder failed ({})", log_dir.error());
    StartupFailed("GetDataFolder failed");
    return;
  }
  if (auto err = platform::Chmod(*log_dir, 0700)) {
    Log().Error("Failed to change log folder to proper permission: {}", err);
  }
  // 3. Standard error.
  if (auto err = logger::InitStdErrFile(*log_dir + "/stderr.txt")) {
    Log().Error("InitStdErrFile failed");
    StartupFailed("InitStdErrFile failed");
    return;
  }
  // 4. Every component logger to the service log.
  auto levels = GetDataFolder("component.debug");
  logger::ResetLogPathAndLogLevel(*log_dir + "/service.log", levels.ok() ? *levels : "");
  // 5.
  Log().Info("====== Start service: {} ======", auto_update::AgentVersion());
  // 6. Installers of an earlier upgrade are not needed any more.
  if (auto installers = GetDataFolder(auto_update::kInstallersFolder); installers.ok()) {
    // Never entering a junction: one planted inside would make the system delete what
    // it points to. Errors are ignored: nothing left there is ever run.
    (void)platform::RemoveTree(*installers);
  }
  // 7. The data folder's files at the current configuration version.
  if (updater::ConfigUpdater config; auto err = updater::Update(config)) {
    Log().Error("updater.ConfigUpdater failed ({})", err);
    StartupFailed("updater.ConfigUpdater failed");
    return;
  }
  // 8. The hardware-bound key.
  if (auto err = crypto::Init()) {
    Log().Error("key2 Init failed ({})", err);
    StartupFailed("key2 Init failed");
    return;
  }
  // 9. The device status file.
  if (auto err = utils::ReloadDeviceStatus()) {
    Log().Error("ReloadDeviceStatus failed ({})", err);
    StartupFailed("ReloadDeviceStatus failed");
    return;
  }
  // 10.
  const std::string start_status = utils::GetDeviceStatus();
  Log().Info("Service start with status '{}'", start_status);
  // 11. Start-up transitions: a fresh installation needs one more start (a reboot) before
  // it runs normally.
  std::string next;
  if (start_status == utils::kStatusNewlyInstalled) next = utils::kStatusRebootNeeded;
  if (start_status == utils::kStatusRebootNeeded) next = utils::kStatusInit;
  if (!next.empty()) {
    if (auto err = utils::SetDeviceStatus(next)) {
      Log().Error("SetDeviceStatus failed ({})", err);
      StartupFailed("SetDeviceStatus failed");
      return;
    }
  }
  // 12-13. Random and activity databases.
  if (auto err = db::RandomDb().Init()) {
    Log().Error("Unable to init random db ({})", err);
    StartupFailed("Unable to init random db");
    return;
  }
  // The accounts the directory manages, for the sign-in module, from this start on.
  db::PublishManagedAccountsFromRandomStore();
  if (auto err = db::ActivityDb().Init()) {
    Log().Error("Unable to init activity db ({})", err);
    StartupFailed("Unable to init activity db");
    return;
  }
  // Activities left by an earlier run go out without waiting for a new one.
  if (auto err = activity::InitPendingFlag()) Log().Error("ListActivityCache: {}", err);
  // 14. The hardware must still be the one the enrolment was made on.
  auto changed = checkDeviceSignature();
  if (!changed.ok()) {
    Log().Error("checkDeviceSignature failed ({})", changed.error());
    StartupFailed("checkDeviceSignature failed");
    return;
  }
  if (*changed) {
    if (auto err = utils::SetDeviceStatus(utils::kStatusDeviceSignatureChanged)) {
      Log().Error("SetDeviceStatus failed ({})", err);
    }
    // Other hardware: the computer goes back to its local administrators before the
    // stores are emptied.
    quit_manager::DoQuit();
    if (auto err = db::CleanUpRDBAndVDB()) Log().Error("CleanUpRDBAndVDB failed ({})", err);
  }
  // 15. Upgrade activity.
  activity::UpdateIfAgentUpgraded(auto_update::AgentVersion());
  // 16. The sign-in pipe thread.
  StartWorker([unit = options_.backoff_unit] { ipcThread(utils::ServiceStopSignal(), {unit}); });
  // 17. Statuses in which only the sign-in service runs.
  if (start_status == utils::kStatusRemoved || start_status == utils::kStatusUninstalling ||
      start_status == utils::kStatusDeviceUuidDuplicated || start_status == utils::kStatusDeviceSignatureChanged) {
    Log().Info("Device status: {}", start_status);
    utils::State().StoppedConnecting("device status " + start_status +
                                     ": no directory connection until the next start, the sign-in pipe serves");
    NotifyStarted();
    Workers().Wait();
    return;
  }
  // 18. The directory connection and the periodic sync.
  auto sync = std::make_shared<recordedSync>();
  WebsocketOptions ws;
  ws.handlers = defaultHandlers(sync);
  ws.sync = sync;
  ws.device_id = DeviceIdentifier;
  ws.backoff_unit = options_.backoff_unit;
  StartWorker([ws] { websocketThread(utils::ServiceStopSignal(), ws); });
  StartWorker([sync] { syncThread(utils::ServiceStopSignal(), *sync); });
  NotifyStarted();
  Workers().Wait();
}

Error Program::Stop() {
  Log().Info("Service stopping ...");
  platform::NotifyServiceManager("STOPPING=1\nSTATUS=stopping");
  utils::ServiceStopSignal().Raise();
  if (!Workers().WaitFor(options_.stop_wait)) Log().Warn("stopping service timeout");
  Log().Info("====== Stop service: {} ======", auto_update::AgentVersion());
  // A restart has the effect of the reboot a fresh installation asks for.
  if (utils::GetDeviceStatus() == utils::kStatusRebootNeeded) (void)utils::SetDeviceStatus(utils::kStatusInit);
  return {};
}

}  // namespace k7::service

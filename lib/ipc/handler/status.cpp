// "status": what an administrator checks on a machine, gathered from the process's own
// state; the stores are only counted.
#include "lib/auto_update/auto_update.h"
#include "lib/crypto/key2.h"
#include "lib/db/stores.h"
#include "lib/ipc/handler/handlers.h"
#include "lib/utils/agent_state.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/files.h"

namespace k7::ipc {

// Fills the result from one copy of the agent state plus flags, settings and store counts read one
// after another, so these may be slightly newer than the copy. A read that fails does not fail the
// request: texts fall back to empty, counts to -1, and the answer is still a success.
Response StatusHandler::Handle(const json::RawJson&) {
  StatusResult r;
  r.Version = auto_update::kAgentVersion;
  const auto state = utils::State().Snapshot();
  r.Started = state.started;
  r.StartupFailure = state.startup_failure;
  r.Tenant = utils::Config().GetConfig(utils::kTenant).value_or("");
  r.Domain = utils::Config().GetConfig(utils::kDomain).value_or("");
  auto& flags = utils::Flags();
  r.DeviceStatus = utils::GetDeviceStatus();
  r.DeviceStatusConfirmed = flags.Get(utils::DeviceStatusReady);
  r.Connected = flags.Get(utils::WebsocketConnected);
  // Zero while disconnected, so the start of an earlier connection is not shown as current.
  r.ConnectedSince = r.Connected ? state.connected_since : 0;
  r.LastConnected = state.last_connected;
  r.ConnectionError = state.connection_error;
  r.ConnectionErrorAt = state.connection_error_at;
  r.NotConnecting = state.not_connecting;
  r.LastFullSync = state.last_full_sync;
  r.LastFullSyncResult = state.last_full_sync_result;
  r.MasterKey = crypto::IsMasterKeyReady();
  r.VerifierStore = flags.Get(utils::VerifierDbReady);
  // -1 marks a count that failed, as distinct from 0 for an empty store.
  r.StoredUsers = db::RandomDb().CountUsers().value_or(-1);
  // The verifier store is touched only once its ready flag is set; otherwise the field keeps its
  // default.
  if (r.VerifierStore) r.VerifierUsers = db::VerifierDb()->CountUsers().value_or(-1);
  r.PendingActivities = db::ActivityDb().CountActivityCache().value_or(-1);
  r.DataFolder = utils::GetDataFolder().value_or("");
  r.LogFile = utils::GetDataFolder("log/service.log").value_or("");
  return Response{true, json::RawJson{json::Encode(r)}};
}

}  // namespace k7::ipc

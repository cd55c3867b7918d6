#include "lib/handler/handlers.h"

#include "lib/activity/activity.h"
#include "lib/auto_update/auto_update.h"
#include "lib/crypto/key2.h"
#include "lib/db/records.h"
#include "lib/db/stores.h"
#include "lib/handler/log.h"
#include "lib/protocol/messages.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/user/user.h"
#include "lib/utils/device_status.h"
#include "lib/utils/json.h"
#include "lib/utils/system_lock.h"

namespace k7::handler {

namespace {

// The first two both lead to the approved status in DeviceStatus::Handle; the third is stored as
// removed. These are the words of the message, not the values that are kept.
constexpr std::string_view kStatusUpdated = "updated";
constexpr std::string_view kStatusNonUpdated = "non-updated";
constexpr std::string_view kStatusConsoleRemoved = "console-removed";

// Values of ErrorMessage.Code. ErrorHandler logs any other code and changes nothing.
constexpr int64_t kErrorCodeRemoved = 3;
constexpr int64_t kErrorCodeDuplicated = 4;
constexpr int64_t kErrorCodeRestricted = 5;

// A failure is logged and not returned, so the callers' remaining shutdown steps still run.
void cleanUpStores() {
  if (k7::Error err = db::CleanUpRDBAndVDB()) Log().Error("CleanUpRDBAndVDB failed ({})", err);
}

void closeConnection() {
  if (k7::Error err = websocket::GetConversation().CloseConnection()) Log().Error("Fail to close connection: {}", err);
}

// The one-user query for a changed user, if the user is known here: by id when stored,
// by name when only a local account of that name exists. Runs under DBCritical.
void queryChangedUser(const protocol::UserChangeMessage& msg) {
  protocol::GetUsers query;
  // An empty id would select every stored row, and a store of one user would then
  // answer with that unrelated user.
  Result<user::UserCtx> stored = db::ErrUserNotFound();
  // With an empty id the initial not-found result stands, and the lookup falls through to the
  // search by name.
  if (!msg.UserID.empty()) stored = db::VerifierDb()->GetByUserID(msg.UserID);
  if (stored.ok()) {
    query.Users.push_back({stored->UserID, stored->Version});
    query.IDType = protocol::kIDTypeID;
  } else if (!stored.error().Is(db::ErrUserNotFound())) {
    // A store that cannot be read does not show that the user is unknown, so the query is dropped
    // instead of falling back to the name.
    Log().Error("GetByUserID failed {}", stored.error());
    return;
  } else {
    auto& users = user::Get();
    // The guest account exists on the machine but is not a directory user, so a change under that
    // name sends no query.
    if (users.SameUsername(msg.Username, user::kGuestAccount)) return;
    auto exists = users.IsExists(msg.Username);
    if (!exists.ok()) {
      Log().Error("user IsExists failed {}", exists.error());
      return;
    }
    if (!*exists) return;
    // No record is held for this account, so there is no version to report and 0 is sent.
    query.Users.push_back({msg.Username, 0});
    query.IDType = protocol::kIDTypeUsername;
  }
  if (k7::Error err = websocket::BufferResponse(protocol::kChannelUser, query)) {
    Log().Error("Failed to buffer response '{}'", err);
  }
}

}  // namespace

void UserChange::Handle(std::string_view data) {
  protocol::UserChangeMessage msg;
  if (k7::Error err = json::Decode(data, msg)) {
    Log().Error("Fail to parse user change: {}", err);
    return;
  }
  if (k7::Error err = utils::EnterCritical(utils::DBCritical(), utils::kCriticalTimeout)) {
    if (err.Is(utils::ErrServiceAborted())) {
      Log().Error("lock db.DBCritical, service aborted");
    } else {
      Log().Error("lock db.DBCritical, {}", err);
    }
    return;
  }
  // The query has several early returns. Kept in a function of its own, each of them comes back
  // here and reaches the unlock below.
  queryChangedUser(msg);
  if (k7::Error err = utils::DBCritical().Unlock()) Log().Error("unlock db.DBCritical, {}", err);
}

void GroupChange::Handle(std::string_view data) {
  protocol::GroupChangeMessage msg;
  // The decoded content is not used further: whatever group changed, the reaction is the same full
  // sync. Decoding only filters out malformed messages.
  if (k7::Error err = json::Decode(data, msg)) {
    Log().Error("Fail to parse group change: {}", err);
    return;
  }
  if (!SyncService) {
    Log().Error("Fail to do Sync, {}", "no sync service");
    return;
  }
  if (k7::Error err = SyncService->SyncUser(false)) Log().Error("Fail to do Sync, {}", err);
}

void NotifyDevice::Handle(std::string_view data) {
  protocol::NotifyDeviceMessage msg;
  if (k7::Error err = json::Decode(data, msg)) {
    Log().Error("Fail to parse notify device: {}", err);
    return;
  }
  const std::string& action = msg.Action;
  if (action == "remove" || action == "approve" || action == "restrict" || action == "unrestrict") {
    // The session restarts and picks up the new device status.
    closeConnection();
  } else if (action == "fullsync") {
    // SyncUser reads and prunes the verifier store, so it must not start before that store is
    // ready. An instance built without a sync service takes the same warning branch.
    if (utils::Flags().Get(utils::VerifierDbReady) && SyncService) {
      if (k7::Error err = SyncService->SyncUser(false)) Log().Error("Fail to do Sync3, {}", err);
    } else {
      Log().Warn("verifier DB not ready, no fullsync");
    }
  } else {
    Log().Warn("Unknown notify action: {}", action);
  }
}

void DeviceStatus::Handle(std::string_view data) {
  protocol::DeviceStatusMessage msg;
  if (k7::Error err = json::Decode(data, msg)) {
    Log().Error("Fail to parse device status: {}", err);
    return;
  }
  std::string next;
  if (msg.Status == kStatusUpdated || msg.Status == kStatusNonUpdated) {
    // The activity is recorded only on the change to approved. The old status must therefore be
    // read before SetDeviceStatus below overwrites it; a repeated "updated" on an approved device
    // adds nothing.
    if (utils::GetDeviceStatus() != utils::kStatusApproved) activity::AddAgentApproved();
    if (k7::Error err = quit_manager::Track()) Log().Error("quit_manager.Track failed {}", err);
    next = utils::kStatusApproved;
  } else if (msg.Status == kStatusConsoleRemoved) {
    quit_manager::DoQuit();
    cleanUpStores();
    next = utils::kStatusRemoved;
  } else {
    // Other words have no mapping and no side effect here; the text itself becomes the device
    // status.
    next = msg.Status;
  }
  // When the write fails, the return keeps DeviceStatusReady from being raised for a status that
  // was not stored.
  if (k7::Error err = utils::SetDeviceStatus(next)) {
    Log().Error("Fail to SetDeviceStatus: {}", err);
    return;
  }
  utils::Flags().set(true, {utils::DeviceStatusReady});
}

void DeviceMetaKey::Handle(std::string_view data) {
  protocol::DeviceMetaKeyMessage msg;
  if (k7::Error err = json::Decode(data, msg)) {
    Log().Error("Fail to parse device meta key: {}", err);
    return;
  }
  if (k7::Error err = crypto::DecryptMasterKey(msg.Key)) {
    Log().Error("DecryptMasterKey failed: {}", err);
    return;
  }
  // Raised only after the decryption has succeeded, so the flag never announces a key that could
  // not be decrypted.
  utils::Flags().set(true, {utils::MasterKeyReady});
  Log().Info("master key ready");
}

void setDeviceStatusAndDoQuit(const std::string& status) {
  // A failed write leaves the flag as it was, but unlike in DeviceStatus::Handle it does not end
  // the procedure: the quit must follow the directory's verdict either way.
  if (k7::Error err = utils::SetDeviceStatus(status)) {
    Log().Error("SetDeviceStatus: {}", err);
  } else {
    utils::Flags().set(true, {utils::DeviceStatusReady});
  }
  quit_manager::DoQuit();
}

void ErrorHandler::Handle(std::string_view data) {
  protocol::ErrorMessage msg;
  if (k7::Error err = json::Decode(data, msg)) {
    Log().Error("Fail to parse error: {}", err);
    return;
  }
  switch (msg.Code) {
    case kErrorCodeRemoved:
      // The status is written before the stores are cleaned and the connection closed, so the
      // reason is on record before the teardown goes on.
      setDeviceStatusAndDoQuit(utils::kStatusRemoved);
      cleanUpStores();
      closeConnection();
      break;
    case kErrorCodeDuplicated:
      setDeviceStatusAndDoQuit(utils::kStatusDeviceUuidDuplicated);
      cleanUpStores();
      closeConnection();
      break;
    // A restricted device keeps its stores and its connection, so a later message such as
    // "unrestrict" can still arrive.
    case kErrorCodeRestricted:
      setDeviceStatusAndDoQuit(utils::kStatusRestricted);
      break;
    default:
      Log().Warn("Unknown error code: {}", msg.Code);
  }
}

void Command::Handle(std::string_view data) {
  protocol::CommandMessage msg;
  if (k7::Error err = json::Decode(data, msg)) Log().Error("Fail to parse command: {}", err);
  // Commands from the directory are never run.
}

namespace {

void upgradeDone(const auto_update::Order& order, const k7::Error& err) {
  if (!err) return;
  Log().Error("Failed to update, {}", err);
  if (auto_update::RefusalOf(err)) activity::AddAgentUpgradeRefused(order.build_number, err.message());
}

}  // namespace

DeviceUpgrade::DeviceUpgrade()
    : DeviceUpgrade([](const std::string& major, const std::string& minor, const std::string& hotfix,
                       const std::string& build_number, const std::string& url, const std::string& checksum,
                       const StopSignal& stop) {
        auto_update::Options options;
        options.stop = &stop;
        return auto_update::Update(major, minor, hotfix, build_number, url, checksum, options);
      }) {}

DeviceUpgrade::DeviceUpgrade(UpdateFunc update)
    : worker_(
          [update = std::move(update)](const auto_update::Order& o, const StopSignal& stop) {
            return update(o.major, o.minor, o.hotfix, o.build_number, o.url, o.checksum, stop);
          },
          upgradeDone, utils::ServiceStopSignal()) {}

void DeviceUpgrade::Handle(std::string_view data) {
  protocol::DeviceUpgrade msg;
  if (k7::Error err = json::Decode(data, msg)) {
    Log().Error("Fail to parse device upgrade: {}", err);
    return;
  }
  worker_.Submit({msg.Major, msg.Minor, msg.Hotfix, msg.BuildNumber, msg.Url, msg.Checksum});
}

// The payload is not even decoded, so content of any form is accepted and dropped.
void Dummy::Handle(std::string_view) { Log().Debug("Handle Dummy"); }

}  // namespace k7::handler

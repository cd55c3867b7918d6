// The handlers of the directory's short messages: a user or a group changed, the
// device's status, the master key, an error about the device, a notification, an
// upgrade order, a command. Each decodes its record, checks it and starts work that
// lives elsewhere (a one-user query, a full sync, a status change, the quit procedure,
// the store clean-up, the master-key decryption, the self-upgrade). Every failure is
// logged and the message dropped; nothing is answered except the one-user query.
// All of them run on the conversation's handle loop, one message at a time; the
// upgrade order only starts there, and is carried out on a worker of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/auto_update/worker.h"
#include "lib/handler/sync_service.h"
#include "lib/utils/error.h"
#include "lib/websocket/conversation.h"

namespace k7::handler {

// "userChangedEvent": asks the directory for the changed user's record when the user
// is stored or has a local account.
class UserChange final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// "groupChangedEvent": a full sync, asking the directory.
class GroupChange final : public websocket::MessageHandlerInterface {
 public:
  explicit GroupChange(std::shared_ptr<ISyncService> syncService) : SyncService(std::move(syncService)) {}
  void Handle(std::string_view data) override;
  std::shared_ptr<ISyncService> SyncService;
};

// "notifyDevice": a status change closes the connection (the session restarts and
// picks the new status up); "fullsync" syncs once the verifier store is open. The
// initialisation's instance holds no sync service.
class NotifyDevice final : public websocket::MessageHandlerInterface {
 public:
  explicit NotifyDevice(std::shared_ptr<ISyncService> syncService = nullptr)
      : SyncService(std::move(syncService)) {}
  void Handle(std::string_view data) override;
  std::shared_ptr<ISyncService> SyncService;
};

// "deviceStatus": approval (tracking the built-in administrator once), removal from
// the console (quit and clean-up) or any other status, stored as received.
class DeviceStatus final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// "deviceMetaKey": decrypts and holds the master key.
class DeviceMetaKey final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// "error": the directory's verdicts 3 (removed), 4 (duplicate device identifier) and
// 5 (restricted). Named apart from k7::Error, the error value, which a class called
// Error would hide for every other declaration of this namespace.
class ErrorHandler final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// Writes the status (raising DeviceStatusReady when written) and runs the quit
// procedure whether or not the write succeeded.
void setDeviceStatusAndDoQuit(const std::string& status);

// "command": decoded and dropped; no command is run.
class Command final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// "deviceUpgrade": the self-upgrade.
class DeviceUpgrade final : public websocket::MessageHandlerInterface {
 public:
  // major, minor, hotfix, build number, url, checksum; ended early when `stop` is raised.
  using UpdateFunc = std::function<k7::Error(const std::string&, const std::string&, const std::string&,
                                             const std::string&, const std::string&, const std::string&,
                                             const StopSignal& stop)>;
  // The agent's self-upgrade, ended early when the service stops.
  DeviceUpgrade();
  explicit DeviceUpgrade(UpdateFunc update);
  // Hands the order to the upgrade worker and returns: the download does not hold up
  // the directory's other messages. A failed order is logged; a refused one is also
  // reported to the directory as the activity "agent_upgrade_refused".
  void Handle(std::string_view data) override;
  // True once no order waits or runs, within `timeout` (tests).
  bool WaitIdle(Duration timeout) { return worker_.WaitIdle(timeout); }

 private:
  auto_update::Worker worker_;
};

// Any channel without a real handler at the moment: dropped.
class Dummy final : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

}  // namespace k7::handler

/*
 * Builds the set of message handlers that the service program gives to its websocket thread.
 */
#include "lib/handler/handlers.h"
#include "lib/handler/user.h"
#include "lib/service/ws_thread.h"

namespace k7::service {

Handlers defaultHandlers(std::shared_ptr<handler::ISyncService> sync) {
  Handlers h;
  h.dummy = std::make_shared<handler::Dummy>();
  h.user = std::make_shared<handler::User>();
  h.userChange = std::make_shared<handler::UserChange>();
  // This is the same sync object that the program's sync thread uses, so group changes and
  // notifications act on one service.
  h.groupChange = std::make_shared<handler::GroupChange>(sync);
  h.notifyDevice = std::make_shared<handler::NotifyDevice>(sync);
  // Built without a sync service, unlike the one above.
  h.notifyDeviceNoSync = std::make_shared<handler::NotifyDevice>();
  h.deviceStatus = std::make_shared<handler::DeviceStatus>();
  h.deviceMetaKey = std::make_shared<handler::DeviceMetaKey>();
  h.error = std::make_shared<handler::ErrorHandler>();
  h.command = std::make_shared<handler::Command>();
  h.deviceUpgrade = std::make_shared<handler::DeviceUpgrade>();
  return h;
}

}  // namespace k7::service

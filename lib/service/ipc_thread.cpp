#include "lib/service/ipc_thread.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/ipc/handler/dispatcher.h"
#include "lib/ipc/server.h"
#include "lib/service/log.h"
#include "lib/utils/device_status.h"

namespace k7::service {

ipc::Router getIpcRouteMap(const std::string& status, const StopSignal& stop) {
  ipc::Router r;
  r.routeMap[std::string(ipc::kActionSetConnected)] = {false, std::make_shared<ipc::SetConnectedHandler>(stop)};
  r.routeMap[std::string(ipc::kActionStatus)] = {false, std::make_shared<ipc::StatusHandler>()};
  if (status == utils::kStatusRemoved || status == utils::kStatusRestricted ||
      status == utils::kStatusDeviceUuidDuplicated || status == utils::kStatusDeviceSignatureChanged) {
    return r;
  }
  r.routeMap[std::string(ipc::kActionGetRandomKey)] = {true, std::make_shared<ipc::GetRandomKeyHandler>()};
  r.routeMap[std::string(ipc::kActionCheckWebsocketConnected)] = {
      false, std::make_shared<ipc::CheckWebsocketConnectedHandler>()};
  r.routeMap[std::string(ipc::kActionCheckMasterKey)] = {false, std::make_shared<ipc::CheckMasterKeyHandler>()};
  r.routeMap[std::string(ipc::kActionCheckLogin)] = {false, std::make_shared<ipc::CheckLoginHandler>()};
  r.routeMap[std::string(ipc::kActionAddActivity)] = {false, std::make_shared<ipc::AddActivityHandler>()};
  return r;
}

namespace {

// The server of the current pass, shared between the server task and the stop path.
struct serverSlot {
  std::mutex lock;
  ipc::Server* current = nullptr;
};

void serverTask(const StopSignal& stop, serverSlot& slot) {
  // Servers of earlier passes stay open until the task ends.
  std::vector<std::unique_ptr<ipc::Server>> servers;
  while (!stop.IsRaised()) {
    auto router = std::make_shared<const ipc::Router>(getIpcRouteMap(utils::GetDeviceStatus(), stop));
    ipc::Server* server = nullptr;
    {
      std::lock_guard l(slot.lock);
      // Checked under the lock: once the stop path has run, no new server may appear.
      if (stop.IsRaised()) break;
      auto created = ipc::NewServer(ipc::kPipeName, ipc::NewRequestHandler(router));
      if (!created.ok()) {
        Log().Error("create ipc server failed: {}", created.error());
        break;
      }
      // This raw pointer stays valid after the move below, which hands over ownership but leaves
      // the server where it is.
      server = created->get();
      slot.current = server;
      servers.push_back(std::move(*created));
    }
    // Handle is repeated until it returns true; the outer loop then checks the stop before making
    // a server for the new status.
    while (!server->Handle()) {
    }
  }
  // The slot is cleared under the lock before the servers are destroyed, so the stop path finds a
  // live server or null.
  std::lock_guard l(slot.lock);
  slot.current = nullptr;
  servers.clear();  // closes them
}

}  // namespace

void ipcThread(const StopSignal& stop) {
  Log().Info("[ipcThread] start");
  Log().Info("create ipc server");
  serverSlot slot;
  std::thread task([&] { serverTask(stop, slot); });
  stop.Wait();
  {
    // The stop is already raised here, so the task either put its server in the slot before this
    // lock or sees the stop after it.
    std::lock_guard l(slot.lock);
    if (slot.current) (void)slot.current->Close();
  }
  task.join();
  Log().Info("[ipcThread] stopped");
}

}  // namespace k7::service

// The sign-in pipe thread: serves the local sign-in component on the pipe until the
// service stops, with the action table of the device status at the time the server
// is created.
#pragma once

#include <string>

#include "lib/ipc/handler/handlers.h"
#include "lib/utils/sync.h"

namespace k7::service {

// "set_connected" always; the other five actions unless the status blocks the device.
// The waits of "set_connected" end when `stop` is raised.
ipc::Router getIpcRouteMap(const std::string& status, const StopSignal& stop);

// Runs until `stop` is raised; then closes the server, which waits for the clients
// still connected.
void ipcThread(const StopSignal& stop);

}  // namespace k7::service

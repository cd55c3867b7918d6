// The sign-in pipe thread: serves the local sign-in component on the pipe until the
// service stops, with the action table of the device status at the time the server
// is created.
#pragma once

#include <chrono>
#include <string>

#include "lib/ipc/handler/handlers.h"
#include "lib/utils/sync.h"

namespace k7::service {

// "set_connected" always; the other five actions unless the status blocks the device.
// The waits of "set_connected" end when `stop` is raised.
ipc::Router getIpcRouteMap(const std::string& status, const StopSignal& stop);

struct IpcOptions {
  // The unit of the listen retry's back-off: while another process holds the pipe's
  // name, listening is tried again after min(2^n - 1, 10) of it (the websocket
  // thread's back-off).
  Duration backoff_unit = std::chrono::seconds(1);
};

// Runs until `stop` is raised; then closes the server, which waits for the clients
// still connected. While the pipe cannot be served (another process holds its name),
// listening is retried with the back-off until it succeeds or `stop` is raised.
void ipcThread(const StopSignal& stop, const IpcOptions& options = {});

}  // namespace k7::service

// What the service tells the system's service manager about its state.
#pragma once

#include <string_view>

namespace k7::platform {

// Newline-separated assignments such as "READY=1\nSTATUS=connected, approved".
// Linux: a datagram to systemd's notification socket ($NOTIFY_SOCKET, sd_notify(3)),
// nothing when the service manager gave none. Windows: nothing (the service control
// manager learns the state from the service wrapper). Failures are ignored: the
// service runs the same without them.
void NotifyServiceManager(std::string_view state);

}  // namespace k7::platform

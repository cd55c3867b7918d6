// The dispatcher of the sign-in pipe: every message a connection delivers is a
// request naming an action. "auth" runs the handshake and switches the connection to
// encryption; every other action is looked up in the router, refused on a connection
// that has not signed in when it needs that, and answered with its handler's response.
#pragma once

#include <memory>
#include <string>

#include "lib/ipc/channel.h"
#include "lib/ipc/handler/handlers.h"
#include "lib/ipc/server.h"

namespace k7::ipc {

// One message of one connection.
void handleRequest(const Router& router, const Bytes& message, bool& authenticated, ChannelPipe& channel);

// The server's request handler over a router.
RequestHandler NewRequestHandler(std::shared_ptr<const Router> router);

// Writes {"success": false, "data": {"code": ..., "reason": ...}}.
void responseError(IChannel& channel, int code, std::string reason);

}  // namespace k7::ipc

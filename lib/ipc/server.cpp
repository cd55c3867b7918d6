#include "lib/ipc/server.h"

#include <exception>
#include <system_error>
#include <thread>

#include "lib/ipc/log.h"

namespace k7::ipc {

Result<std::unique_ptr<Server>> NewServer(std::string_view pipeName, RequestHandler handler) {
  auto listener = platform::PipeListener::Listen(pipeName);
  if (!listener.ok()) return listener.error();
  std::unique_ptr<Server> s(new Server());
  s->listener_ = std::move(*listener);
  s->routeMap_ = std::move(handler);
  return s;
}

Server::~Server() { (void)Close(); }

Error Server::Handle() {
  wg_.Add();
  auto conn = listener_->Accept();
  if (!conn.ok()) {
    wg_.Done();
    if (abort_.IsRaised()) {
      Log().Info("ipc need to stop, stop handle");
    } else {
      Log().Error("accept failed ({})", conn.error());
    }
    return conn.error();
  }
  if (active_.load() >= kMaxConnections) {
    wg_.Done();
    if (!refusing_.exchange(true)) Log().Warn("{} connections served at once, refusing more", kMaxConnections);
    (void)(*conn)->Close();
    return {};
  }
  // The connection is counted before the accept is uncounted, so that Close never
  // sees zero work between the two.
  ++active_;
  wg_.Add();
  wg_.Done();
  try {
    std::thread([this, c = std::move(*conn)]() mutable { serveConnection(std::move(c)); }).detach();
  } catch (const std::system_error& e) {
    // The connection went with the failed thread's closure.
    Log().Error("start connection handler failed ({})", e.what());
    --active_;
    wg_.Done();
  }
  return {};
}

void Server::serveConnection(std::unique_ptr<platform::PipeConnection> conn) {
  {
    bool authenticated = false;
    StringIpc framing(*conn, kDelimiter);
    ChannelPipe channel(framing);
    Error err;
    try {
      for (;;) {
        auto msg = channel.Read();
        if (!msg.ok()) {
          err = msg.error();
          break;
        }
        if (!msg->has_value()) break;
        routeMap_(**msg, authenticated, channel);
      }
    } catch (const std::exception& e) {
      // A failure inside a handler ends this connection only.
      err = Errorf("request handling failed: {}", e.what());
    }
    if (err) {
      Log().Error("channel closed unexpectedly ({})", err);
    } else {
      Log().Debug("channel closed by client");
    }
    (void)conn->Close();
  }
  if (--active_ < kMaxConnections) refusing_ = false;
  // Last: once uncounted, Close may return and the server may be destroyed.
  wg_.Done();
}

Error Server::Close() {
  std::lock_guard g(lock_);
  if (stopped_) return {};
  stopped_ = true;
  abort_.Raise();
  Error err = listener_->Close();
  if (err) Log().Warn("ipc close failed {}", err);
  wg_.Wait();
  return err;
}

}  // namespace k7::ipc

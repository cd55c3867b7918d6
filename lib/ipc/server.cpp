#include "lib/ipc/server.h"

#include <exception>
#include <system_error>
#include <thread>

#include "lib/ipc/log.h"
#include "platform/registers.h"

namespace k7::ipc {

Result<std::unique_ptr<Server>> NewServer(std::string_view pipeName, RequestHandler handler, ServerOptions options) {
  auto listener = platform::PipeListener::Listen(pipeName);
  if (!listener.ok()) return listener.error();
  std::unique_ptr<Server> s(new Server());
  s->listener_ = std::move(*listener);
  s->routeMap_ = std::move(handler);
  s->options_ = options;
  return s;
}

Server::~Server() { (void)Close(); }

namespace {
// Root's processes (the system's own sign-in programs) are bounded per process only;
// an unprivileged user's set-user-id programs are bounded together.
bool boundedUser(const platform::PipePeer& peer) { return peer.user > 0; }
}  // namespace

bool Server::admit(const platform::PipePeer& peer) {
  // A process the system does not name is bounded by the overall limit only.
  if (peer.process != 0) {
    auto it = per_process_.find(peer.process);
    if (it != per_process_.end() && it->second >= options_.max_per_process) return false;
  }
  if (boundedUser(peer)) {
    auto it = per_user_.find(peer.user);
    if (it != per_user_.end() && it->second >= options_.max_per_user) return false;
  }
  if (peer.process != 0) ++per_process_[peer.process];
  if (boundedUser(peer)) ++per_user_[peer.user];
  return true;
}

void Server::release(const platform::PipePeer& peer) {
  if (auto it = per_process_.find(peer.process); it != per_process_.end() && --it->second <= 0) per_process_.erase(it);
  if (boundedUser(peer)) {
    if (auto it = per_user_.find(peer.user); it != per_user_.end() && --it->second <= 0) per_user_.erase(it);
  }
}

void Server::refuse(std::unique_ptr<platform::PipeConnection> conn, const char* why) {
  {
    std::lock_guard l(slots_mu_);
    if (!refusing_) Log().Warn("refusing sign-in connections: {}", why);
    refusing_ = true;
  }
  (void)conn->Close();
}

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
  const platform::PipePeer peer = (*conn)->Peer();
  const char* refused = nullptr;
  bool serve = false;
  {
    std::lock_guard l(slots_mu_);
    if (abort_.IsRaised()) {
      refused = "the server is closing";
    } else if (served_ >= options_.max_connections && static_cast<int>(waiting_.size()) >= options_.max_waiting) {
      refused = "every slot is taken and the queue is full";
    } else if (!admit(peer)) {
      refused = "a client reached its share of the slots";
    } else if (served_ < options_.max_connections) {
      ++served_;
      serve = true;
      if (waiting_.empty()) refusing_ = false;
    } else {
      waiting_.push_back({std::move(*conn), peer, Clock::now() + options_.slot_wait});
      if (!watching_) {
        watching_ = true;
        wg_.Add();
        try {
          std::thread([this] { watchWaiting(); }).detach();
        } catch (const std::system_error& e) {
          Log().Error("start slot watcher failed ({})", e.what());
          watching_ = false;
          wg_.Done();
        }
      }
    }
  }
  if (refused) {
    wg_.Done();
    refuse(std::move(*conn), refused);
    return {};
  }
  if (!serve) {
    waiting_cv_.notify_all();
    wg_.Done();
    return {};
  }
  // The connection is counted before the accept is uncounted, so that Close never
  // sees zero work between the two.
  wg_.Add();
  wg_.Done();
  try {
    std::thread([this, c = std::move(*conn), peer]() mutable { serveConnections(std::move(c), peer); }).detach();
  } catch (const std::system_error& e) {
    // The connection went with the failed thread's closure.
    Log().Error("start connection handler failed ({})", e.what());
    {
      std::lock_guard l(slots_mu_);
      --served_;
      release(peer);
    }
    wg_.Done();
  }
  return {};
}

void Server::serveConnections(std::unique_ptr<platform::PipeConnection> conn, platform::PipePeer peer) {
  for (;;) {
    serveConnection(*conn);
    conn.reset();
    std::lock_guard l(slots_mu_);
    release(peer);
    // The slot passes to the longest waiting connection whose time has not run out.
    while (!waiting_.empty() && !abort_.IsRaised()) {
      Waiter next = std::move(waiting_.front());
      waiting_.pop_front();
      if (next.until < Clock::now()) {
        release(next.peer);
        (void)next.conn->Close();
        continue;
      }
      conn = std::move(next.conn);
      peer = next.peer;
      break;
    }
    if (!conn) {
      if (--served_ < options_.max_connections && waiting_.empty()) refusing_ = false;
      break;
    }
  }
  // Last: once uncounted, Close may return and the server may be destroyed.
  wg_.Done();
}

void Server::serveConnection(platform::PipeConnection& conn) {
  bool authenticated = false;
  StringIpc framing(conn, kDelimiter);
  ChannelPipe channel(framing);
  // A client that never takes its answers cannot hold the thread either.
  (void)conn.SetWriteTimeout(options_.step_timeout);
  Error err;
  try {
    for (;;) {
      // Until the handshake is through, every message (the handshake's own steps
      // included) has the step's time; afterwards the connection may idle longer.
      framing.SetMessageTimeout(authenticated ? options_.idle_timeout : options_.step_timeout);
      auto msg = channel.Read();
      if (!msg.ok()) {
        err = msg.error();
        break;
      }
      if (!msg->has_value()) break;
      routeMap_(**msg, authenticated, channel);
      // Before the next wait: the registers still hold what the request handled.
      platform::ClearVectorRegisters();
    }
  } catch (const std::exception& e) {
    // A failure inside a handler ends this connection only.
    err = Errorf("request handling failed: {}", e.what());
  }
  if (err.Is(platform::ErrPipeTimeout())) {
    Log().Warn("channel closed: the client took longer than its deadline");
  } else if (err) {
    Log().Error("channel closed unexpectedly ({})", err);
  } else {
    Log().Debug("channel closed by client");
  }
  (void)conn.Close();
}

void Server::watchWaiting() {
  std::unique_lock l(slots_mu_);
  while (!abort_.IsRaised()) {
    const auto now = Clock::now();
    while (!waiting_.empty() && waiting_.front().until <= now) {
      Waiter late = std::move(waiting_.front());
      waiting_.pop_front();
      release(late.peer);
      (void)late.conn->Close();
    }
    if (waiting_.empty()) {
      waiting_cv_.wait(l, [&] { return abort_.IsRaised() || !waiting_.empty(); });
    } else {
      waiting_cv_.wait_until(l, waiting_.front().until);
    }
  }
  watching_ = false;
  l.unlock();
  wg_.Done();
}

int Server::Served() {
  std::lock_guard l(slots_mu_);
  return served_;
}

int Server::Waiting() {
  std::lock_guard l(slots_mu_);
  return static_cast<int>(waiting_.size());
}

Error Server::Close() {
  std::lock_guard g(lock_);
  if (stopped_) return {};
  stopped_ = true;
  std::deque<Waiter> waiting;
  {
    std::lock_guard l(slots_mu_);
    abort_.Raise();
    waiting.swap(waiting_);
    for (auto& w : waiting) release(w.peer);
  }
  waiting_cv_.notify_all();
  for (auto& w : waiting) (void)w.conn->Close();
  Error err = listener_->Close();
  if (err) Log().Warn("ipc close failed {}", err);
  wg_.Wait();
  return err;
}

}  // namespace k7::ipc

#include "lib/login_manager/login_manager.h"

#include <atomic>

#include "lib/login_manager/log.h"
#include "lib/protocol/messages.h"
#include "lib/user/user.h"
#include "lib/utils/device_status.h"
#include "lib/utils/system_lock.h"
#include "lib/websocket/conversation.h"

namespace k7::login_manager {

const Error& ErrInternal() {
  static const Error e = Error::New("Internal error");
  return e;
}

const Error& ErrLoginRequestTimeout() {
  static const Error e = Error::New("login request timeout");
  return e;
}

const Error& ErrUserForbidden() {
  static const Error e = Error::New("user forbidden");
  return e;
}

namespace {
std::atomic<bool> g_closed_for_timeout{false};
}  // namespace

bool ClosedForTimeout() { return g_closed_for_timeout.load(); }
bool TakeClosedForTimeout() { return g_closed_for_timeout.exchange(false); }

loginManager::loginManager(StopSignal stop) : stop_(std::move(stop)) {}

bool loginManager::Waiting(const std::string& username) {
  std::lock_guard l(lock_);
  for (const auto& req : requests_) {
    if (user::SameUsername(req->Username, username)) return true;
  }
  return false;
}

size_t loginManager::Pending() {
  std::lock_guard l(lock_);
  return requests_.size();
}

void loginManager::remove(const std::shared_ptr<loginRequest>& req) {
  std::lock_guard l(lock_);
  requests_.erase(req);
}

Result<user::UserCtx> loginManager::Request(const std::string& username, Duration timeout) {
  if (!utils::Flags().Get(utils::WebsocketConnected)) return ErrLoginRequestTimeout();

  auto req = std::make_shared<loginRequest>();
  req->Username = username;
  {
    std::lock_guard l(lock_);
    requests_.insert(req);
  }
  Log().Debug("loginManager newRequest {}", username);

  const protocol::GetUsers query{{protocol::GetSingleUser{username, 0}}, std::string(protocol::kIDTypeUsername)};
  if (Error err = websocket::BufferResponse(protocol::kChannelUser, query)) {
    remove(req);
    // A conversation that is over (the connection dropped, a new one not yet made) cannot
    // answer either: the caller falls back to the local stores as after a time-out.
    if (err.Is(websocket::ErrWebsocketTimeout()) || err.Is(websocket::ErrConversationOver())) {
      return ErrLoginRequestTimeout();
    }
    Log().Error("failed to buffer response {}", err);
    return ErrInternal();
  }

  // The wait ends early only when the service stops; that is no sign of a dead session.
  auto& conv = websocket::GetConversation();
  const uint64_t heard = conv.Heard();
  LinkedSignal wake(req->Done, stop_);
  const bool answered = wake.signal().WaitFor(timeout) && req->Done.IsRaised();
  remove(req);
  if (!answered) {
    Log().Debug("loginManager wait {} timeout", username);
    // The answer may wait behind a long message the agent is still handling (a full
    // sync's answer): closing then would only start another full sync behind it.
    if (!stop_.IsRaised() && conv.Heard() == heard && !conv.Handling()) {
      g_closed_for_timeout = true;
      (void)conv.CloseConnection();
    } else if (!stop_.IsRaised()) {
      Log().Info("loginManager wait {} timeout, the directory's messages are still being handled", username);
    }
    return ErrLoginRequestTimeout();
  }
  Log().Debug("loginManager wait {} done", username);
  // Done wrote Ctx and Forbidden before raising the signal and no longer touches them.
  if (req->Forbidden) return ErrUserForbidden();
  return std::move(req->Ctx);
}

void loginManager::Done(const user::UserCtx& u, bool forbidden) {
  std::lock_guard l(lock_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    const auto& req = *it;
    if (!user::SameUsername(req->Username, u.Username)) {
      ++it;
      continue;
    }
    req->Ctx = u;
    req->Forbidden = forbidden;
    req->Done.Raise();
    it = requests_.erase(it);
  }
}

ILoginManager& GetLoginManager() {
  // Never destroyed: pipe threads may still wait in it while the process ends.
  static auto* manager = new loginManager(utils::ServiceStopSignal());
  return *manager;
}

}  // namespace k7::login_manager

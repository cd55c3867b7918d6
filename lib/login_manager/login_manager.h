// The login manager: before a sign-in, the directory is asked for the user's current
// record, so that a changed password, a disabled user or a new user takes effect at
// once. Request queues the query on the cloud channel "user" and waits; the answer
// comes back through the directory sync, which hands each record to Done.
//
//   auto user = login_manager::GetLoginManager().Request("alice", 5s);   // pipe thread
//   login_manager::GetLoginManager().Done(record, false);                // sync thread
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lib/user/context/user_ctx.h"
#include "lib/utils/error.h"
#include "lib/utils/sync.h"

namespace k7::login_manager {

// Fixed errors, compared by identity.
const Error& ErrInternal();             // "Internal error"
const Error& ErrLoginRequestTimeout();  // "login request timeout"
const Error& ErrUserForbidden();        // "user forbidden"

class ILoginManager {
 public:
  virtual ~ILoginManager() = default;
  // Answers every pending request for the record's user name (any letter case).
  // `forbidden`: the directory refused the user (the record then carries only the name).
  virtual void Done(const user::UserCtx& user, bool forbidden) = 0;
  // The directory's record of the user, ErrUserForbidden, or ErrLoginRequestTimeout
  // (also at once while the cloud session is down). A time-out closes the cloud
  // connection when the directory was silent for the whole wait (nothing received, no
  // message being handled): a directory that does not answer is taken as a dead
  // session, but one whose answer waits behind the agent's own work is not.
  virtual Result<user::UserCtx> Request(const std::string& username, Duration timeout) = 0;
  // Whether a sign-in is waiting for the directory's answer about that user (any case).
  virtual bool Waiting(const std::string& /*username*/) { return false; }
};

// Set when a time-out closed the cloud connection; the full sync of the connection that
// follows takes it (TakeClosedForTimeout) and removes no stored user in that pass, so
// that the local fallback of those sign-ins still finds them.
bool ClosedForTimeout();
bool TakeClosedForTimeout();

struct loginRequest {
  std::string Username;
  user::UserCtx Ctx;
  bool Forbidden = false;
  StopSignal Done;  // raised once by Done; raising never blocks
};

class loginManager final : public ILoginManager {
 public:
  // Waits also end when `stop` is raised (the service stopping).
  explicit loginManager(StopSignal stop);

  void Done(const user::UserCtx& user, bool forbidden) override;
  Result<user::UserCtx> Request(const std::string& username, Duration timeout) override;
  bool Waiting(const std::string& username) override;

  // Requests waiting for an answer (tests).
  size_t Pending();

 private:
  void remove(const std::shared_ptr<loginRequest>& req);

  std::mutex lock_;
  std::set<std::shared_ptr<loginRequest>> requests_;
  StopSignal stop_;
};

// The process-wide login manager, created on first use.
ILoginManager& GetLoginManager();

}  // namespace k7::login_manager

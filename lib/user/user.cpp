#include "lib/user/user.h"

#include <mutex>

#include "lib/user/log.h"
#include "lib/user/platform/user_platform.h"
#include "platform/accounts.h"

namespace k7::user {

const Error& ErrUserExistsWhileRename() {
  static const Error e = Error::New("user already exists while rename");
  return e;
}

const Error& ErrUserAlreadyLoggedOut() {
  static const Error e = Error::New("user is already logged-out");
  return e;
}

const Error& ErrUserEnumDone() {
  static const Error e = Error::New("user enum done");
  return e;
}

bool SameUsername(std::string_view a, std::string_view b) { return platform::accounts::EqualFold(a, b); }

// Case is ignored, so "Guest" is as reserved as "guest".
bool IsReservedName(std::string_view name) {
  return SameUsername(name, kGuestAccount) || SameUsername(name, kAgentAccount);
}

AccountsPass::AccountsPass() : AccountsPass(Get()) {}

AccountsPass::AccountsPass(UserInterface& users) : users_(&users) {
  if (Error err = users_->BeginPass()) {
    Log().Error("accounts pass not begun ({}), each change is written on its own", err);
    return;
  }
  begun_ = true;
}

Error AccountsPass::Write() {
  if (!begun_) return {};  // each change was written on its own
  Error err = users_->EndPass();
  if (Error again = users_->BeginPass()) {
    Log().Error("accounts pass not begun again ({}), each change is written on its own", again);
    begun_ = false;
  }
  return err;
}

AccountsPass::~AccountsPass() {
  if (!begun_) return;
  if (Error err = users_->EndPass()) Log().Error("writing the accounts pass's changes failed ({})", err);
}

namespace {
std::mutex instance_mu;
std::shared_ptr<UserInterface> instance;
}  // namespace

UserInterface& Get() {
  std::lock_guard lock(instance_mu);
  // The lock covers only this check and creation; calls through the returned reference run outside
  // it.
  if (!instance) instance = std::make_shared<UserPlatform>(platform::accounts::OpenAccounts());
  return *instance;
}

std::shared_ptr<UserInterface> Replace(std::shared_ptr<UserInterface> next) {
  std::lock_guard lock(instance_mu);
  // Afterwards `next` holds the previous instance, or null if there was none; passing null in
  // makes the next Get build a new one.
  std::swap(instance, next);
  return next;
}

}  // namespace k7::user

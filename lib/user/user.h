// The local-account operations: everything the agent does to a local account goes
// through one process-wide UserInterface. Callers compare account names only with
// SameUsername, and skip the reserved names themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/user/context/user_ctx.h"
#include "lib/utils/error.h"

namespace k7::user {

// "user already exists while rename": Rename when the new name is taken.
const Error& ErrUserExistsWhileRename();
// "user is already logged-out": Logout when the account has no session.
const Error& ErrUserAlreadyLoggedOut();
// "user enum done": the enumeration's last page was read (never leaves List).
const Error& ErrUserEnumDone();

// Privilege texts.
inline constexpr std::string_view kPrivilegeAdministrator = "administrator";
inline constexpr std::string_view kPrivilegeGeneral = "general";

// The built-in guest account and the agent's own account: never changed by the sync,
// refused by the sign-in service.
inline constexpr std::string_view kGuestAccount = "guest";
inline constexpr std::string_view kAgentAccount = "zarnk7iaaccount";

// Case-insensitive equality of account names under Unicode simple case folding.
bool SameUsername(std::string_view a, std::string_view b);
// Whether the name is one of the reserved names (under SameUsername).
bool IsReservedName(std::string_view name);

// Who an account is: its name now, its SID, and whether it is one of the system's own
// (the built-in administrator and guest, Linux's root and system accounts). Names can
// change; the SID cannot.
struct AccountIdentity {
  std::string name;
  std::string sid;
  bool builtin = false;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Removes per-user settings of the account (nothing to do here: always succeeds).
  virtual Error CleanupUserSetting(const std::string& name) = 0;
  // Creates the account `user.Username` with the password, then sets its display
  // name (when not empty) and its privilege.
  virtual Error Create(const UserCtx& user, const std::string& password) = 0;
  // Renames `old_name` to `new_name`; an account that holds `new_name` is signed out
  // and renamed to the first free conflict name (`pattern` with the name and 1, 2,
  // ... `limit`: "{}-{}", or the printf form "%s-%d"), cut to 20 bytes.
  virtual Error ForceRename(const std::string& old_name, const std::string& new_name, const std::string& pattern,
                            int limit) = 0;
  virtual Result<std::string> GetDisplayName(const std::string& name) = 0;
  virtual Result<bool> GetEnabled(const std::string& name) = 0;
  // "administrator" when the account is in the Administrators group (also
  // indirectly), else "general".
  virtual Result<std::string> GetPrivilege(const std::string& name) = 0;
  // Whether the account exists; an unknown name is false without an error.
  virtual Result<bool> IsExists(const std::string& name) = 0;
  virtual Result<bool> IsUserInAdminGroup(const std::string& name) = 0;
  // The names of the normal local accounts, in the platform's order.
  virtual Result<std::vector<std::string>> List() = 0;
  // Logs off the account's session; ErrUserAlreadyLoggedOut when it has none.
  virtual Error Logout(const std::string& name) = 0;
  // Logs off the account's session if it has one.
  virtual Error LogoutWithoutCheck(const std::string& name) = 0;
  // Display name, privilege, enabled state, in that order, up to the first failure;
  // a record that says disabled disables the account even after a failure.
  virtual Error Modify(const UserCtx& user) = 0;
  virtual Error Remove(const UserCtx& user) = 0;
  // ErrUserExistsWhileRename when the new name is taken.
  virtual Error Rename(const std::string& old_name, const std::string& new_name) = 0;
  virtual bool SameUsername(std::string_view a, std::string_view b) const = 0;
  virtual Error SetDisplayName(const std::string& name, const std::string& display_name) = 0;
  virtual Error SetEnabled(const std::string& name, bool enabled) = 0;
  // "administrator": in Administrators and not in Users; anything else: the reverse.
  virtual Error SetPrivilege(const std::string& name, const std::string& privilege) = 0;

  // Beyond the operations above, for the rule of account_map.h and for passes.
  // The normal accounts whose names equal `name` under SameUsername, the one of exactly
  // that name first (several only where the platform tells names apart by case).
  virtual Result<std::vector<std::string>> FindAccounts(const std::string& name) = 0;
  // The identity of the account of that name (a system account included); none when
  // there is no such account.
  virtual Result<std::optional<AccountIdentity>> GetIdentity(const std::string& name) = 0;
  // The current name of the account with that SID; none when no account has it.
  virtual Result<std::optional<std::string>> NameOfSid(const std::string& sid) = 0;
  // A pass of many operations (see platform::accounts::AccountsApi::BeginPass).
  virtual Error BeginPass() = 0;
  virtual Error EndPass() = 0;
};

// Begins a pass on the process-wide instance (or the one given) and ends it when it goes
// out of scope; a failure to write what the pass changed is logged.
class AccountsPass {
 public:
  AccountsPass();
  explicit AccountsPass(UserInterface& users);
  ~AccountsPass();
  AccountsPass(const AccountsPass&) = delete;
  AccountsPass& operator=(const AccountsPass&) = delete;
  // Writes what the pass changed so far, and goes on as a pass; the write's error.
  Error Write();

 private:
  UserInterface* users_;
  bool begun_ = false;
};

// The process-wide instance, created on first use: a UserPlatform over the accounts
// the platform's setting chooses (platform::accounts::OpenAccounts).
UserInterface& Get();
// Puts another instance in place (tests, tools) and returns the one it replaces.
// Not for use while other threads are calling the instance.
std::shared_ptr<UserInterface> Replace(std::shared_ptr<UserInterface> instance);

}  // namespace k7::user

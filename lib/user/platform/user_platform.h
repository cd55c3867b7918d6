// The account operations written once against the platform's account calls.
#pragma once

#include <memory>
#include <string>

#include "lib/user/user.h"
#include "platform/accounts.h"

namespace k7::user {

// The local group names, looked up at start-up from the well-known SIDs of the
// built-in groups; a failed lookup is logged and leaves the default.
struct GroupNames {
  std::string administrators = "Administrators";
  std::string users = "Users";
};
GroupNames LookupGroupNames(platform::accounts::AccountsApi& api);

// The conflict name for ForceRename: the pattern formatted with the name and i; when
// longer than 20 bytes, the name's end is cut (on a character boundary) so that the
// result fits.
Result<std::string> ConflictName(const std::string& pattern, const std::string& name, int i);

class UserPlatform : public UserInterface {
 public:
  // Looks the group names up once, here.
  explicit UserPlatform(std::shared_ptr<platform::accounts::AccountsApi> api);

  const GroupNames& group_names() const { return groups_; }

  Error CleanupUserSetting(const std::string& name) override;
  Error Create(const UserCtx& user, const std::string& password) override;
  Error ForceRename(const std::string& old_name, const std::string& new_name, const std::string& pattern,
                    int limit) override;
  Result<std::string> GetDisplayName(const std::string& name) override;
  Result<bool> GetEnabled(const std::string& name) override;
  Result<std::string> GetPrivilege(const std::string& name) override;
  Result<bool> IsExists(const std::string& name) override;
  Result<bool> IsUserInAdminGroup(const std::string& name) override;
  Result<std::vector<std::string>> List() override;
  Error Logout(const std::string& name) override;
  Error LogoutWithoutCheck(const std::string& name) override;
  Error Modify(const UserCtx& user) override;
  Error Remove(const UserCtx& user) override;
  Error Rename(const std::string& old_name, const std::string& new_name) override;
  bool SameUsername(std::string_view a, std::string_view b) const override;
  Error SetDisplayName(const std::string& name, const std::string& display_name) override;
  Error SetEnabled(const std::string& name, bool enabled) override;
  Error SetPrivilege(const std::string& name, const std::string& privilege) override;
  Result<std::vector<std::string>> FindAccounts(const std::string& name) override;
  Result<std::optional<AccountIdentity>> GetIdentity(const std::string& name) override;
  Result<std::optional<std::string>> NameOfSid(const std::string& sid) override;
  Error BeginPass() override;
  Error EndPass() override;

 private:
  struct Account {
    uint32_t flags = 0;
    std::string full_name;
  };
  Result<Account> ReadAccount(const std::string& name);
  Result<std::string> ComputerName();
  // The session of the account, if it has one (empty id: none).
  Result<std::string> FindSession(const std::string& name);
  // Whether two names that are equal under SameUsername stand for the same account.
  bool SameAccount(const std::string& a, const std::string& b);
  Error LogoutSession(const std::string& name, bool must_have_session);

  std::shared_ptr<platform::accounts::AccountsApi> api_;
  GroupNames groups_;
};

}  // namespace k7::user

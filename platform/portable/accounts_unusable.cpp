#include "platform/accounts.h"

namespace k7::platform::accounts {
namespace {

class Unusable : public AccountsApi {
 public:
  explicit Unusable(Error why) : why_(std::move(why)) {}
  UserPage EnumUsers(uint32_t*) override { return {Internal()}; }
  Reply<UserInfo1> GetUserInfo1(const std::string&) override { return {Internal()}; }
  Reply<UserInfo10> GetUserInfo10(const std::string&) override { return {Internal()}; }
  Reply<UserInfo23> GetUserInfo23(const std::string&) override { return {Internal()}; }
  Reply<std::vector<std::string>> FindUsers(const std::string&) override { return {Internal()}; }
  Status AddUser(const UserInfo1&, uint32_t*) override { return Internal(); }
  Status DeleteUser(const std::string&) override { return Internal(); }
  Status SetUserName(const std::string&, const std::string&) override { return Internal(); }
  Status SetUserFlags(const std::string&, uint32_t) override { return Internal(); }
  Status SetUserFullName(const std::string&, const std::string&) override { return Internal(); }
  Reply<std::vector<std::string>> GetLocalGroups(const std::string&) override { return {Internal()}; }
  Status AddLocalGroupMember(const std::string&, const std::string&) override { return Internal(); }
  Status DelLocalGroupMember(const std::string&, const std::string&) override { return Internal(); }
  Result<std::vector<SessionInfo>> EnumerateSessions() override { return why_; }
  Result<std::string> QuerySessionUserName(const std::string&) override { return why_; }
  Error LogoffSession(const std::string&, bool) override { return why_; }
  Status GetComputerNameEx(int, uint32_t*, std::string*) override { return Internal(); }
  Result<std::string> CreateWellKnownSid(int) override { return why_; }
  Status LookupAccountSid(const std::string&, uint32_t*, std::string*, uint32_t*, std::string*) override {
    return Internal();
  }

 private:
  // Copies why_ rather than moving it, so the same reason is there for the next call.
  Status Internal() const { return {kNerrInternalError, why_}; }
  Error why_;
};

}  // namespace

std::shared_ptr<AccountsApi> UnusableAccounts(Error why) { return std::make_shared<Unusable>(std::move(why)); }

}  // namespace k7::platform::accounts
